// The rack request procedure on a scripted port: the request format, the
// refusals and their replay rules, idempotent replay without serial traffic,
// serial transactions and discovery leases.
#include <gtest/gtest.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "com_port/rack.hpp"
#include "com_port_test_util.hpp"
#include "mqtt/topics.hpp"
#include "support/log_capture.hpp"

namespace vqt::com_port::rack {
namespace {

using namespace testutil;
using Reply = std::optional<std::pair<std::string, std::string>>;

TEST(SerialControlRule, KeysValuesAndCombinations) {
    struct Case {
        const char* json;
        std::optional<std::string> text;  // none: bad_serial_control
    };
    const Case cases[] = {
        {R"({"serial_cmd":"A5"})", "Plain"},
        {R"([1,2])", "Plain"},
        {R"({})", "Plain"},
        {R"({"serial_cmd":"A5","serial_hold_ms":500})", "Hold(500)"},
        {R"({"serial_cmd":"A5","serial_continue":7})", "Continue(7)"},
        {R"({"serial_release":7})", "Release(7)"},
        {R"({"serial_cmd":"A5","serial_hold_ms":18446744073709551615})", "Hold(18446744073709551615)"},
        {R"({"serial_cmd":"A5","serial_hold_ms":0})", std::nullopt},
        {R"({"serial_cmd":"A5","serial_hold_ms":-3})", std::nullopt},
        {R"({"serial_cmd":"A5","serial_hold_ms":"5"})", std::nullopt},
        {R"({"serial_cmd":"A5","serial_hold_ms":5.0})", std::nullopt},
        {R"({"serial_cmd":"A5","serial_hold_ms":5,"serial_continue":5})", std::nullopt},
        {R"({"serial_release":7,"serial_cmd":null})", std::nullopt},
        {R"({"serial_release":7,"serial_cmd":"A5"})", std::nullopt},
        {R"({"serial_cmd":"","serial_hold_ms":5})", std::nullopt},
        {R"({"serial_cmd":12,"serial_continue":5})", std::nullopt},
        {R"({"serial_hold_ms":5})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_serial_control(nlohmann::json::parse(c.json));
        if (c.text) {
            ASSERT_TRUE(got) << c.json;
            EXPECT_EQ(got->text(), *c.text) << c.json;
        } else {
            ASSERT_FALSE(got) << c.json;
            EXPECT_EQ(got.error(), "bad_serial_control") << c.json;
        }
    }
}

class RackRequest : public TransportTest {
protected:
    FakeRack rack = fake_rack();
    IdempotencySlot slot;
    test::LogCapture logs{logger::Level::Trace, pool_safe_levels()};

    void SetUp() override {
        TransportTest::SetUp();
        rack.fake->set_responder(answer({{"A50100", "5A0001"}, {"A50200", "5A0002"}, {"A50300", "5A0003"}}));
    }
    Reply request(const std::string& sub, const std::string& payload, std::optional<AuthContext> auth = {}) {
        return run(run_serial_request("RACK R1 |", sub, payload, rack.port, slot, std::move(auth)));
    }
    static std::string reply(std::string_view err, std::string_view resp = "") {
        return nlohmann::json{{"serial_err", err}, {"serial_resp", resp}}.dump();
    }
};

TEST_F(RackRequest, RefusalsAndTheirMemory) {
    ASSERT_EQ(request("request/10", R"({"serial_cmd":"A50100"})"),
              Reply({"response/10", reply("", "5A0001")}));
    struct Case {
        const char* name;
        std::string sub;
        std::string payload;
        std::string want_err;  // "" with a response, or the code
        bool remembered;
    };
    const Case cases[] = {
        {"not JSON, even on a remembered id", "request/10", "", "bad_json", false},
        {"bad control", "request/11", R"({"serial_cmd":"A5","serial_hold_ms":0})", "bad_serial_control", false},
        {"same id, whitespace differs", "request/10", R"({"serial_cmd": "A50100"})", "request_conflict", false},
        {"lower id", "request/9", R"({"serial_cmd":"A50100"})", "stale_request", false},
        {"command not a string", "request/12", R"({"serial_cmd":12})", "bad_hex", false},
        {"malformed hex", "request/13", R"({"serial_cmd":"0"})", "bad_hex", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before_id = slot.last_id();
        const auto writes = rack.fake->write_count();
        auto got = request(c.sub, c.payload);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, "response/" + c.sub.substr(8));
        EXPECT_EQ(got->second, reply(c.want_err));
        EXPECT_EQ(rack.fake->write_count(), writes);
        if (c.remembered) {
            EXPECT_EQ(slot.last_id(), mqtt::topics::request_id_from_topic(c.sub));
        } else {
            EXPECT_EQ(slot.last_id(), before_id);
        }
    }
    // A higher id after a conflict still runs.
    EXPECT_EQ(request("request/20", R"({"serial_cmd":"A50200"})"), Reply({"response/20", reply("", "5A0002")}));
}

TEST_F(RackRequest, ARepeatIsAnsweredFromMemoryWithoutSerialTraffic) {
    const std::string payload = R"({"serial_cmd":"A50100"})";
    auto first = request("request/5", payload);
    ASSERT_EQ(rack.fake->write_count(), 1u);
    auto again = request("request/5", payload);
    EXPECT_EQ(again, first);
    EXPECT_EQ(rack.fake->write_count(), 1u);
    EXPECT_TRUE(logs.contains("RACK R1 | [XCHG] req=5 status=replayed_from_cache has_reply=true"));
    // After a reset the same request runs again.
    slot.reset();
    EXPECT_EQ(request("request/5", payload), first);
    EXPECT_EQ(rack.fake->write_count(), 2u);
}

TEST_F(RackRequest, IgnoredAndEmptyRequests) {
    for (const char* payload : {"{}", "[]"}) {
        SCOPED_TRACE(payload);
        logs.clear();
        EXPECT_EQ(request("request/1", payload), Reply{});
        EXPECT_EQ(logs.matching("RACK R1 | [MQTT] status=ignored reason=no_serial_cmd").size(), 1u);
    }
    EXPECT_EQ(request("request/2", R"({"serial_cmd":""})"), Reply({"response/2", reply("")}));
    EXPECT_EQ(rack.fake->write_count(), 0u);
    // A request without id runs and is not remembered.
    EXPECT_EQ(request("request/abc", R"({"serial_cmd":"A50100"})"), Reply({"response/abc", reply("", "5A0001")}));
    EXPECT_EQ(slot.last_id(), 2u);
}

TEST_F(RackRequest, SerialTransactions) {
    const auto hold = [](int id, int ms) {
        return std::make_pair(fmt::format("request/{}", id),
                              fmt::format(R"({{"serial_cmd":"A50100","serial_hold_ms":{}}})", ms));
    };
    auto [sub, body] = hold(30, 2000);
    EXPECT_EQ(request(sub, body), Reply({"response/30", reply("", "5A0001")}));
    ASSERT_TRUE(slot.lease);
    EXPECT_TRUE(slot.lease->is_live());
    // Another hold while live: refused.
    std::tie(sub, body) = hold(31, 500);
    EXPECT_EQ(request(sub, body), Reply({"response/31", reply("serial_transaction_active")}));
    // Continue with the wrong id, then the right one.
    EXPECT_EQ(request("request/32", R"({"serial_cmd":"A50200","serial_continue":99})"),
              Reply({"response/32", reply("serial_transaction_expired")}));
    EXPECT_EQ(request("request/33", R"({"serial_cmd":"A50200","serial_continue":30})"),
              Reply({"response/33", reply("", "5A0002")}));
    // A release with the wrong id leaves it; the right one ends it; neither is answered.
    EXPECT_EQ(request("request/34", R"({"serial_release":99})"), Reply{});
    EXPECT_TRUE(slot.lease);
    EXPECT_EQ(request("request/35", R"({"serial_release":30})"), Reply{});
    EXPECT_FALSE(slot.lease);
    EXPECT_EQ(slot.last_id(), 33u);
    // A plain request ends a held transaction first.
    std::tie(sub, body) = hold(40, 5000);
    ASSERT_TRUE(request(sub, body));
    ASSERT_TRUE(slot.lease);
    EXPECT_EQ(request("request/41", R"({"serial_cmd":"A50300"})"), Reply({"response/41", reply("", "5A0003")}));
    EXPECT_FALSE(slot.lease);
    // A hold without id.
    EXPECT_EQ(request("request/x", R"({"serial_cmd":"A50100","serial_hold_ms":5})"),
              Reply({"response/x", reply("bad_request_id")}));
    // A short hold expires: continuing it afterwards is refused.
    std::tie(sub, body) = hold(50, 1);
    ASSERT_TRUE(request(sub, body));
    ASSERT_TRUE(test::eventually([&] { return !slot.lease->is_live(); }, 2s));
    EXPECT_EQ(request("request/51", R"({"serial_cmd":"A50200","serial_continue":50})"),
              Reply({"response/51", reply("serial_transaction_expired")}));
}

TEST_F(RackRequest, DiscoveryLeasesAgainstAuthentication) {
    // A card session holds slot 3: a discovery request is refused at once.
    ASSERT_TRUE(run(access::acquire(rack.port, 3, access::LeaseKind::auth, 1)));
    EXPECT_EQ(request("request/60", R"({"serial_cmd":"A50100","discovery_slot":3})"),
              Reply({"response/60", reply("card_busy")}));
    EXPECT_TRUE(logs.contains("RACK R1 | [XCHG] req=60 slot=3 status=refused reason=card_busy discovery=true"));
    EXPECT_EQ(rack.fake->write_count(), 0u);
    EXPECT_FALSE(slot.last_id());
    // Invalid slots count as absent.
    EXPECT_EQ(request("request/61", R"({"serial_cmd":"A50100","discovery_slot":"3"})"),
              Reply({"response/61", reply("", "5A0001")}));
    EXPECT_EQ(request("request/62", R"({"serial_cmd":"A50100","discovery_slot":241})"),
              Reply({"response/62", reply("", "5A0001")}));
    // A discovery lease on slot 4 keeps a card session's authentication out (it would wait).
    EXPECT_EQ(request("request/63", R"({"serial_cmd":"A50100","discovery_slot":4})"),
              Reply({"response/63", reply("", "5A0001")}));
    access::timings().max_wait_secs = 0;
    AuthContext auth{"I4", "ABCDEFGHIJKLMNOP", 4, 9};
    EXPECT_EQ(request("request/64", R"({"serial_cmd":"A50100","finish":false})", auth),
              Reply({"response/64", reply("card_busy")}));
    // Once the server's leases are cancelled, the authentication gets the slot.
    access::cancel_discovery();
    EXPECT_EQ(request("request/65", R"({"serial_cmd":"A50100","finish":false})", auth),
              Reply({"response/65", reply("", "5A0001")}));
    EXPECT_TRUE(access::auth_active(rack.port, 4));
}

// The answer to a request that found its rack's queue full holds one of the
// rack's places for refusals on their way, and gives it back however the
// queue of command replies ends with it: published, failed, or dropped
// without an answer (its task aborted, or ended by a panic, before it
// reported). At most PENDING_REFUSALS_CAPACITY are on their way at once.
TEST(RackQueueFullReply, GivesItsPlaceBackHoweverItEnds) {
    auto queue = std::make_shared<RackJobQueue>(RackJobQueue::Bounds{REQUEST_QUEUE_CAPACITY});
    const mqtt::client::MqttClient client;
    const std::expected<void, std::string> published{};
    const std::expected<void, std::string> failed = std::unexpected(std::string("timeout"));
    struct Case {
        const char* name;
        const std::expected<void, std::string>* outcome;  // null: dropped without an answer
    };
    for (const auto& c : {Case{"published", &published}, Case{"failed", &failed}, Case{"dropped", nullptr}}) {
        SCOPED_TRACE(c.name);
        auto reply = queue_full_reply(queue, client, "SC1", "RACK SC1 |", "request/7/x");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->topic, "rack/SC1/response/7/x");
        EXPECT_EQ(reply->payload(), R"({"serial_err":"request_queue_full","serial_resp":""})");
        EXPECT_EQ(queue->refusals_pending(), 1u);
        if (c.outcome) reply->done(*c.outcome);
        reply.reset();
        EXPECT_EQ(queue->refusals_pending(), 0u);
    }

    std::vector<command_reply::Queued> waiting;
    for (std::size_t i = 0; i < PENDING_REFUSALS_CAPACITY; ++i) {
        auto reply = queue_full_reply(queue, client, "SC1", "RACK SC1 |", "request/8");
        ASSERT_TRUE(reply) << i;
        waiting.push_back(std::move(*reply));
    }
    EXPECT_FALSE(queue_full_reply(queue, client, "SC1", "RACK SC1 |", "request/9"));
    waiting.pop_back();
    EXPECT_TRUE(queue_full_reply(queue, client, "SC1", "RACK SC1 |", "request/9"));
    waiting.clear();
    EXPECT_EQ(queue->refusals_pending(), 0u);
}

}  // namespace
}  // namespace vqt::com_port::rack
