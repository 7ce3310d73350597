// A reader card's MQTT session end to end, with the server played by the real
// broker and its relay plugin and the card behind the scripted PC/SC fake:
// the server's status answers and the reconnect they lead to, the session's
// retirement, the idle keep-alive, and the card requests (protocol choice, a
// start while an authentication is open, malformed requests, the reply cache
// across card resets and reconnects). Timings are shortened in-process.

#include <functional>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "broker_fixture.hpp"
#include "config/cache.hpp"
#include "config/init.hpp"
#include "ui_state/global_app_handle.hpp"
#include "server_link/card_session.hpp"
#include "mqtt/client.hpp"
#include "server_link/teardown.hpp"
#include "mqtt/topics.hpp"
#include "platform/pcsc.hpp"
#include "rt/rt.hpp"
#include "smart_card/card.hpp"
#include "base/hex.hpp"
#include "smart_card/smart_card.hpp"
#include "support/fake_pcsc.hpp"
#include "logger/budget.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"
#include "test_client.hpp"
#include "support/eventually.hpp"

namespace vqt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace pcsc = platform::pcsc;

constexpr const char* CARD = "DRV0000000000002";
constexpr const char* ICCID = "0102030405060708";
constexpr const char* OTHER_ICCID = "0A0B0C0D0E0F1011";
constexpr const char* READER = "Fake Reader 00";
constexpr const char* ATR = "3b80800101";
constexpr const char* SELECT_EF_ICC = "00A4020C020002";
constexpr const char* READ_EF_ICC = "00B0000108";
constexpr const char* GET_CHALLENGE = "0084000008";

std::string from(const std::string& topic) { return fmt::format("from/{}/{}", CARD, topic); }

// The shared poll, with this file's default deadline.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline = 15s) {
    return vqt::test::eventually(cond, deadline);
}

void run_on_runtime(asio::awaitable<void> op, std::chrono::milliseconds deadline = 30s) {
    auto task = rt::spawn_task("test", std::move(op));
    auto outcome = task.wait_for(deadline);
    if (!outcome || !outcome->completed()) throw std::runtime_error("task did not complete");
}

// One fake for the whole program: a card dropped by a session is closed on a
// pool thread that may still be inside the fake when its test ends.
test::FakePcsc& fake() {
    static auto* f = new test::FakePcsc;
    return *f;
}

// What the card in the fake reader answers: the ICCID file, a challenge that
// is new each time (so a replayed reply tells itself apart from a new one),
// "9000" for anything else.
struct CardScript {
    std::mutex mutex;
    std::string iccid = ICCID;
    int challenges = 0;
};

std::vector<std::uint8_t> answer(CardScript& script, const std::vector<std::uint8_t>& command) {
    std::lock_guard lock(script.mutex);
    const auto hex = smart_card::hex::encode_upper(command);
    std::vector<std::uint8_t> out;
    if (hex == READ_EF_ICC) {
        out = *smart_card::hex::decode(script.iccid);
    } else if (hex == GET_CHALLENGE) {
        ++script.challenges;
        out.assign(8, static_cast<std::uint8_t>(script.challenges));
    }
    out.push_back(0x90);
    out.push_back(0x00);
    return out;
}

// The reply to the n-th GET CHALLENGE the card answered.
std::string challenge_reply(int n) {
    std::string bytes;
    for (int i = 0; i < 8; ++i) bytes += fmt::format("{:02x}", n);
    return fmt::format(R"({{"payload":"{}9000"}})", bytes);
}

class CardSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_session_ = mqtt::card_session::timings();
        saved_status_ = mqtt::topics::status_timings();
        saved_client_ = mqtt::client::timings();
        // One second of a reconnect or retry delay lasts 10 ms: a refusal's
        // 60 s is 600 ms, the first backoff 10 s is 100 ms (with its jitter).
        mqtt::card_session::timings().second = 10ms;
        mqtt::topics::status_timings().second = 10ms;

        auto broker = test::MqttBroker::start();
        ASSERT_TRUE(broker) << broker.error();
        broker_ = std::move(*broker);
        auto tester = test::MqttTestClient::connect(broker_->port());
        ASSERT_TRUE(tester) << tester.error();
        tester_ = std::move(*tester);

        char tmpl[] = "/tmp/vqt-card-session-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        std::filesystem::create_directories(home_ / "Documents" / "vqt");
        std::ofstream(home_ / "Documents" / "vqt" / "config.yaml")
            << "name: Kestrum\nversion: \"0.8.2\"\ndescription: \"\"\nident: VQT1734000000001\n"
            << "server:\n  host: \"127.0.0.1:" << broker_->port() << "\"\n"
            << "cards:\n  " << CARD << ":\n    iccid: \"" << ICCID << "\"\n    name: First\n";
        old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        ::setenv("HOME", home_.c_str(), 1);
        config::init::testing::reset();
        config::cache::testing::reset();
        ASSERT_TRUE(config::init::init_config().has_value());

        global_app_handle::testing::reset();
        handle_ = std::make_shared<test::RecordingAppHandle>();
        global_app_handle::set_app_handle(handle_);
        mqtt::teardown::install_card_services();

        fake().reset();
        fake().set_readers({READER});
        fake().set_card([s = script_](const std::vector<std::uint8_t>& c) { return answer(*s, c); });
    }

    void TearDown() override {
        run_on_runtime(mqtt::teardown::remove_connections_all());
        // The sessions' cards are closed on pool threads: wait for every context.
        EXPECT_TRUE(eventually([] { return fake().open_contexts() == 0; }, 10s)) << "a card handle was never closed";
        fake().set_card(nullptr);
        tester_.reset();
        broker_.reset();
        global_app_handle::testing::reset();
        mqtt::card_session::timings() = saved_session_;
        mqtt::topics::status_timings() = saved_status_;
        mqtt::client::timings() = saved_client_;
        ::setenv("HOME", old_home_.c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }

    // Opens the card on `protocol` and starts its session as the sweep does;
    // returns once the session asked the status question.
    void start_session(std::uint32_t protocol = pcsc::PROTOCOL_T1) {
        auto card = smart_card::card::ManagedCard::create(READER, protocol, fake());
        ASSERT_TRUE(card) << card.error().message();
        run_on_runtime(mqtt::card_session::ensure_connection(READER, CARD, ATR, std::move(*card)));
        auto status = tester_->wait_message(from("status"), 20s);
        ASSERT_TRUE(status) << "the session never asked the status question";
        EXPECT_EQ(status->payload, "{}");
    }

    void serve() { ASSERT_TRUE(tester_->send_to(CARD, "status", R"({"served":true})")); }

    // Sends one request and returns its reply (empty when none came).
    std::string ask(const std::string& topic, const std::string& payload, std::chrono::milliseconds d = 15s) {
        EXPECT_TRUE(tester_->send_to(CARD, topic, payload));
        auto reply = tester_->wait_message(from(mqtt::topics::request_to_response_topic(topic)), d);
        return reply ? reply->payload : std::string();
    }

    // The card calls made since the last clear_calls (connects, transmits, reconnects).
    std::vector<std::string> card_calls() const {
        std::vector<std::string> out;
        for (auto& c : fake().calls())
            if (c.starts_with("transmit") || c.starts_with("reconnect") || c.starts_with("connect") ||
                c.starts_with("disconnect"))
                out.push_back(c);
        return out;
    }
    std::size_t transmits_of(const std::string& apdu) const {
        std::size_t n = 0;
        for (auto& c : fake().calls_starting("transmit"))
            if (c.ends_with(" " + apdu)) ++n;
        return n;
    }

    std::vector<nlohmann::ordered_json> rows() const {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& e : handle_->events_named("global-cards-sync"))
            if (e.payload["reader_name"] == READER) out.push_back(e.payload);
        return out;
    }
    // The card's last row, or an empty object before the first.
    nlohmann::ordered_json last_row() const {
        auto r = rows();
        return r.empty() ? nlohmann::ordered_json::object() : r.back();
    }
    std::optional<smart_card::ProcessingCard> pool_entry() const {
        auto& pool = smart_card::TASK_POOL();
        for (;;) {
            if (auto g = pool.mutex.try_lock()) {
                for (const auto& e : pool.entries)
                    if (e.client_id == CARD) return e;
                return std::nullopt;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    std::optional<std::pair<std::uint64_t, bool>> last_auth() const {
        auto c = config::cache::get_card_config_from_cache(CARD);
        return c ? c->last_auth : std::nullopt;
    }

    std::shared_ptr<CardScript> script_ = std::make_shared<CardScript>();
    mqtt::card_session::Timings saved_session_;
    mqtt::topics::StatusTimings saved_status_;
    mqtt::client::Timings saved_client_;
    std::unique_ptr<test::MqttBroker> broker_;
    std::unique_ptr<test::MqttTestClient> tester_;
    std::filesystem::path home_;
    std::string old_home_;
    std::shared_ptr<test::RecordingAppHandle> handle_;
};

// A refusal shows its reason on the card's row, and after the retry delay the
// session drops its own link, survives that, reconnects and asks again. The
// delays climb while refusals follow each other; a served answer resets them
// and makes a pending reconnect do nothing.
TEST_F(CardSessionTest, RefusalLeadsToADelayedReconnectThatTheSessionSurvives) {
    test::LogCapture log;
    start_session();
    const std::string label = std::string(CARD) + " |";

    ASSERT_TRUE(tester_->send_to(CARD, "status", R"({"served":false,"reason":"card_blocked"})"));
    ASSERT_TRUE(eventually([&] { return log.contains(label + " [CONN] status=not_served reason=card_blocked retry_secs=60"); }));
    ASSERT_TRUE(eventually([&] { return last_row()["problem"] == "card_blocked"; }));

    // 60 "seconds" later: the session's own DISCONNECT, then a new connection and the question again.
    ASSERT_TRUE(tester_->wait_message(from("$disconnected"), 10s)) << "the refusal never led to a reconnect";
    EXPECT_TRUE(log.contains(label + " [CONN] status=reconnecting reason=not_served"));
    EXPECT_TRUE(eventually([&] { return log.contains(label + " [CONN] event=disconnect_sent reason=not_served"); }));
    auto again = tester_->wait_message(from("status"), 10s);
    ASSERT_TRUE(again) << "the session did not come back";
    EXPECT_EQ(again->payload, "{}");
    EXPECT_EQ(tester_->count(from("$connected")), 2u);
    EXPECT_FALSE(log.contains(label + " [CONN] phase=shutdown"));
    auto entry = pool_entry();
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->task.is_finished());

    // A second refusal in a row waits 120; a served answer before it acts
    // clears the problem and resets the count, and the pending reconnect ends without effect.
    ASSERT_TRUE(tester_->send_to(CARD, "status", R"({"served":false})"));
    const auto refused_at = Clock::now();
    ASSERT_TRUE(eventually([&] { return log.contains(label + " [CONN] status=not_served reason=not_served retry_secs=120"); }));
    serve();
    ASSERT_TRUE(eventually([&] { return log.contains(label + " [CONN] status=served"); }));
    ASSERT_TRUE(eventually([&] { return last_row().contains("problem") && last_row()["problem"].is_null(); }));
    // Nothing shows that the pending reconnect woke and gave up, so look
    // again well past its 1.2 s: still the same connection.
    std::this_thread::sleep_until(refused_at + 2500ms);
    EXPECT_EQ(tester_->count(from("$disconnected")), 0u);
    EXPECT_EQ(log.matching("[CONN] status=reconnecting reason=not_served").size(), 1u);

    // The count started again from the served answer: the next refusal waits 60.
    ASSERT_TRUE(tester_->send_to(CARD, "status", "not json"));
    EXPECT_TRUE(eventually([&] { return log.contains(label + " [CONN] status=not_served reason=not_served retry_secs=60"); }));
}

// A connection error finds the session's entry gone from TASK_POOL: the
// session ends ("retired") instead of reconnecting, and shows nothing more.
TEST_F(CardSessionTest, ASessionTakenOutOfThePoolRetiresAtItsNextConnectionError) {
    test::LogCapture log;
    start_session();
    serve();
    ASSERT_TRUE(eventually([&] { return last_row()["online"] == true; }));
    smart_card::ProcessingCard taken;
    {
        auto& pool = smart_card::TASK_POOL();
        auto g = pool.mutex.try_lock();
        ASSERT_TRUE(g);
        ASSERT_EQ(pool.entries.size(), 1u);
        taken = std::move(pool.entries.front());
        pool.entries.clear();
    }
    const auto rows_before = rows().size();
    ASSERT_TRUE(tester_->kick(CARD));
    ASSERT_TRUE(taken.task.wait_for(10s)) << "the session did not end";
    EXPECT_TRUE(log.contains(std::string(CARD) + " | [CONN] phase=shutdown status=retired err="));
    EXPECT_FALSE(log.contains("state=ONLINE->OFFLINE"));
    EXPECT_EQ(rows().size(), rows_before) << "a retired session shows no offline row";
    EXPECT_EQ(tester_->count(from("$connected")), 1u);
}

// The pool is locked by someone else when the link breaks: the session counts
// as pooled, shows the card offline and sleeps its backoff; its entry is gone
// when it wakes, so it ends there without a further line and never reconnects.
TEST_F(CardSessionTest, APoolLockedAtTheErrorDefersRetirementToTheEndOfTheBackoff) {
    // The first backoff of 10 s lasts about 1 s here.
    mqtt::card_session::timings().second = 100ms;
    test::LogCapture log;
    start_session();
    serve();
    ASSERT_TRUE(eventually([&] { return last_row()["online"] == true; }));
    auto& pool = smart_card::TASK_POOL();
    auto g = pool.mutex.try_lock();
    ASSERT_TRUE(g);
    ASSERT_EQ(pool.entries.size(), 1u);
    auto taken = std::move(pool.entries.front());
    ASSERT_TRUE(tester_->kick(CARD));
    const std::string failed =
        std::string(CARD) + " | [CONN] state=ONLINE->OFFLINE kind=server_disconnect_AdministrativeAction retry_in=";
    const bool seen = eventually([&] { return log.contains(failed); }, 10s);
    pool.entries.clear();
    g.reset();
    ASSERT_TRUE(seen);
    EXPECT_EQ(last_row()["online"], false);
    ASSERT_TRUE(taken.task.wait_for(10s)) << "the session did not end after its backoff";
    EXPECT_FALSE(log.contains("status=retired"));
    EXPECT_EQ(tester_->count(from("$connected")), 1u);
}

// With no request for a while, a PINGRESP clears the authenticating mark and
// shows the card idle; a PINGRESP sooner changes nothing, and every later
// idle PINGRESP shows the idle row again.
TEST_F(CardSessionTest, IdlePingResponsesClearTheAuthenticatingMark) {
    mqtt::client::timings().keep_alive = 5s;      // a PINGREQ every 5 s of silence
    mqtt::card_session::timings().idle_clear = 8s;  // in place of 60 s
    test::LogCapture log;
    start_session();
    serve();
    ASSERT_EQ(ask("request/1", R"({"finish":false,"payload":""})"), R"({"payload":"3b80800101","protocol":"T1"})");
    ASSERT_EQ(ask("request/2", fmt::format(R"({{"finish":false,"payload":"{}"}})", GET_CHALLENGE)),
              challenge_reply(1));
    const auto asked = Clock::now();
    ASSERT_TRUE(eventually([&] { return last_row()["authentication"] == true; }));
    log.clear();
    const std::string pong = std::string(CARD) + " | Ping response received from the server.";
    const std::string cleared = std::string(CARD) + " | [CONN] event=ping_resp status=idle action=clear_busy";

    // The first PINGRESP comes about 5 s after the request: too soon.
    ASSERT_TRUE(eventually([&] { return log.contains(pong); }, 15s));
    ASSERT_LT(Clock::now() - asked, 8s) << "the keep-alive came later than its 5 s";
    EXPECT_FALSE(log.contains(cleared));
    EXPECT_EQ(last_row()["authentication"], true);

    // The next one, past 8 s: the mark is cleared and the row shows it.
    ASSERT_TRUE(eventually([&] { return log.contains(cleared); }, 15s));
    ASSERT_TRUE(eventually([&] { return last_row()["authentication"] == false; }));
    EXPECT_EQ(last_row()["online"], true);
    const auto idle_rows = [&] {
        auto r = rows();
        return std::count_if(r.begin(), r.end(), [](const auto& row) { return row["authentication"] == false; });
    };
    const auto seen = idle_rows();
    // Once more, with the mark already clear: the idle row again, no second clear line.
    ASSERT_TRUE(eventually([&] { return idle_rows() > seen; }, 15s));
    EXPECT_EQ(log.matching(cleared).size(), 1u);
}

// The "protocol" member: an unknown name is ignored, a start switches the
// card (and checks it) only when the name differs, an exchange never
// switches. The PC/SC calls each request made are listed exactly.
TEST_F(CardSessionTest, ProtocolRequestsSwitchOnlyAtASessionStart) {
    test::LogCapture log;
    start_session(pcsc::PROTOCOL_T0);
    serve();
    struct Step {
        std::string topic, request, reply;
        std::vector<std::string> calls;
        std::string logged;
    };
    const std::string select = std::string("transmit h=2 ") + SELECT_EF_ICC;
    const std::string read = std::string("transmit h=2 ") + READ_EF_ICC;
    const std::vector<Step> steps = {
        {"request/1", R"({"finish":false,"payload":"","protocol":"T2"})", R"({"payload":"3b80800101","protocol":"T0"})",
         {}, "server requested unknown T protocol 'T2': ignoring"},
        {"request/2", R"({"finish":false,"payload":"","protocol":" t1 "})",
         R"({"payload":"3b80800101","protocol":"T1"})", {"reconnect h=2 p=2 init=1", select, read},
         "Switching card protocol to T1 for reader: Fake Reader 00"},
        {"request/3", R"({"finish":false,"payload":"","protocol":"T1"})", R"({"payload":"3b80800101","protocol":"T1"})",
         {}, "Authentication process started"},
        {"request/4", fmt::format(R"({{"finish":false,"payload":"{}","protocol":"t0"}})", GET_CHALLENGE),
         challenge_reply(1), {std::string("transmit h=2 ") + GET_CHALLENGE},
         "server requested T protocol T0 mid-session while card is on T1: ignoring"},
        {"request/5", R"({"finish":false,"payload":"","protocol":7})", R"({"payload":"3b80800101","protocol":"T1"})",
         {"reconnect h=2 p=2 init=1", select, read}, "Empty payload received while auth in progress"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.request);
        fake().clear_calls();
        log.clear();
        EXPECT_EQ(ask(step.topic, step.request), step.reply);
        EXPECT_EQ(card_calls(), step.calls);
        EXPECT_TRUE(log.contains(step.logged)) << step.logged;
    }
    // A name that is not text is no protocol request: no warning about it.
    EXPECT_FALSE(log.contains("unknown T protocol '7'"));
}

// A session start while an exchange left the authentication open: the open
// one is recorded as failed, the card is reset and checked, and the start is
// answered from the ATR; a second start finds nothing open and touches
// nothing. A finish with nothing open records nothing but still resets.
TEST_F(CardSessionTest, AStartWhileAnAuthenticationIsOpenRecordsItAsFailedAndResets) {
    test::LogCapture log;
    start_session();
    serve();
    const std::string start = R"({"finish":false,"payload":""})";
    const std::string start_reply = R"({"payload":"3b80800101","protocol":"T1"})";
    const std::string challenge = fmt::format(R"({{"finish":false,"payload":"{}"}})", GET_CHALLENGE);
    const std::vector<std::string> reset_and_check = {"reconnect h=2 p=2 init=1",
                                                      std::string("transmit h=2 ") + SELECT_EF_ICC,
                                                      std::string("transmit h=2 ") + READ_EF_ICC};
    const auto recorded = [&](bool success) {
        for (const auto& e : handle_->events_named("global-card-config-updated"))
            if (e.payload["card_number"] == CARD && e.payload["content"]["last_auth"].is_array() &&
                e.payload["content"]["last_auth"][1] == success)
                return true;
        return false;
    };

    ASSERT_EQ(ask("request/1", start), start_reply);
    fake().clear_calls();
    EXPECT_EQ(ask("request/2", R"({"finish":true})"), R"({"payload":""})");
    EXPECT_EQ(card_calls(), reset_and_check) << "a finish resets and checks even with nothing open";

    ASSERT_EQ(ask("request/3", challenge), challenge_reply(1));
    ASSERT_TRUE(eventually([&] { return last_row()["authentication"] == true; }));
    fake().clear_calls();
    EXPECT_EQ(ask("request/4", start), start_reply);
    EXPECT_EQ(card_calls(), reset_and_check);
    EXPECT_TRUE(log.contains(std::string(CARD) + " | Empty payload received while auth in progress. Reconnecting card."));
    EXPECT_EQ(last_row()["authentication"], false);
    ASSERT_TRUE(eventually([&] { return last_auth() && last_auth()->second == false; }))
        << "the open authentication was not recorded as failed";
    // The finish of request 2 had nothing open: no success was ever recorded.
    EXPECT_FALSE(recorded(true));

    fake().clear_calls();
    EXPECT_EQ(ask("request/5", start), start_reply);
    EXPECT_TRUE(card_calls().empty()) << "nothing open: the card is not touched";
    EXPECT_EQ(log.matching("Empty payload received while auth in progress").size(), 1u);

    // The ordinary end of an authentication records its success.
    ASSERT_EQ(ask("request/6", challenge), challenge_reply(2));
    EXPECT_EQ(ask("request/7", R"({"finish":true})"), R"({"payload":""})");
    EXPECT_TRUE(eventually([&] { return last_auth() && last_auth()->second == true; }));
}

// The card check of a request finds another card in the reader: the card
// layer ends the session as a swapped card, and the request is still
// answered (a start "6F00" with the protocol, a finish its empty payload, an
// exchange that met a removed card "6F00") before the session's link closes.
TEST_F(CardSessionTest, ARequestThatFindsAnotherCardIsAnsweredBeforeTheSessionEnds) {
    struct Case {
        const char* name;
        std::string request;
        bool removed_during_exchange;  // the exchange itself meets a removed card
        std::string reply;
    };
    const std::string challenge = fmt::format(R"({{"finish":false,"payload":"{}"}})", GET_CHALLENGE);
    const std::vector<Case> cases = {
        {"start", R"({"finish":false,"payload":""})", false, R"({"payload":"6F00","protocol":"T1"})"},
        {"finish", R"({"finish":true})", false, R"({"payload":""})"},
        {"exchange", challenge, true, R"({"payload":"6F00"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        {
            std::lock_guard lock(script_->mutex);
            script_->iccid = ICCID;
            script_->challenges = 0;
        }
        start_session();
        serve();
        // An exchange opens an authentication, so a start checks the card.
        ASSERT_EQ(ask("request/1", challenge), challenge_reply(1));
        {
            std::lock_guard lock(script_->mutex);
            script_->iccid = OTHER_ICCID;
        }
        if (c.removed_during_exchange) fake().script([](auto& s) { s.transmit = {pcsc::code::REMOVED_CARD}; });
        EXPECT_EQ(ask("request/2", c.request), c.reply);
        EXPECT_TRUE(log.contains(fmt::format("{} Card in reader {} changed (ICCID Some(\"{}\") \xE2\x86\x92 Some(\"{}\")): "
                                             "ending the session and rescanning",
                                             CARD, READER, ICCID, OTHER_ICCID)));
        ASSERT_TRUE(tester_->wait_message(from("$disconnected"), 10s));
        EXPECT_TRUE(eventually([&] {
            return log.contains(std::string(CARD) + " | [CONN] phase=shutdown status=closed_cleanly reason=card_swapped");
        }));
        EXPECT_TRUE(eventually([&] { return !pool_entry(); }));
    }
}

// Requests the session cannot read: no "finish" boolean or no JSON at all
// goes unanswered; no "payload" text is answered "6F00", which is never
// cached, so the same id runs again. None of them touches the card.
TEST_F(CardSessionTest, MalformedRequestsAreDroppedOrAnsweredWithTheErrorWord) {
    test::LogCapture log;
    start_session();
    serve();
    struct Case {
        std::string topic, payload;
        std::optional<std::string> reply;
        std::string logged;
    };
    const std::string no_finish = std::string(CARD) + " | Finish parameter not found or is not a boolean";
    const std::string no_hex = std::string(CARD) + " | Hex value not found or is not a string";
    const std::vector<Case> cases = {
        {"request/10", R"({"payload":""})", std::nullopt, no_finish},
        {"request/11", R"({"finish":"false","payload":""})", std::nullopt, no_finish},
        {"request/12", R"([false])", std::nullopt, no_finish},
        {"request/13", R"({not json)", std::nullopt, std::string(CARD) + " | parsing JSON payload issue"},
        {"request/14", R"({"finish":false})", R"({"payload":"6F00"})", no_hex},
        {"request/15", R"({"finish":false,"payload":9000})", R"({"payload":"6F00"})", no_hex},
        {"request/15", R"({"finish":false,"payload":9000})", R"({"payload":"6F00"})", no_hex},
        {"request/16", R"({"finish":false,"payload":null})", R"({"payload":"6F00"})", no_hex},
    };
    fake().clear_calls();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic + " " + c.payload);
        log.clear();
        // Each case's line is written: the log counts only what goes
        // beyond its budget.
        logger::testing::reset_log_budget();
        ASSERT_TRUE(tester_->send_to(CARD, c.topic, c.payload));
        if (c.reply) {
            auto r = tester_->wait_message(from(mqtt::topics::request_to_response_topic(c.topic)), 15s);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->payload, *c.reply);
        }
        EXPECT_TRUE(eventually([&] { return log.contains(c.logged); }));
        EXPECT_FALSE(log.contains("duplicate request_id"));
    }
    // A later request is answered; nothing came for the dropped ones before it.
    ASSERT_EQ(ask("request/17", R"({"finish":false,"payload":""})"), R"({"payload":"3b80800101","protocol":"T1"})");
    for (const char* dropped : {"response/10", "response/11", "response/12", "response/13"})
        EXPECT_EQ(tester_->count(from(dropped)), 0u) << dropped;
    EXPECT_TRUE(card_calls().empty());
}

// The reply cache holds within one card state: a repeated id is answered
// from it until a reset (here a finish whose topic carries no id, so its own
// reply is not cached) or a reconnect, after which the request runs again.
TEST_F(CardSessionTest, ACardResetOrAReconnectMakesTheCachedReplyStale) {
    test::LogCapture log;
    start_session();
    serve();
    const std::string challenge = fmt::format(R"({{"finish":false,"payload":"{}"}})", GET_CHALLENGE);
    const std::string replayed = std::string(CARD) + " | duplicate request_id=Some(5): re-sending cached response, skipping card exchange";
    const std::string stale = std::string(CARD) + " | duplicate request_id=Some(5) predates a card reset: re-running it on the card instead of replaying the cache";

    ASSERT_EQ(ask("request/5", challenge), challenge_reply(1));
    EXPECT_EQ(ask("request/5", challenge), challenge_reply(1));
    EXPECT_TRUE(log.contains(replayed));
    EXPECT_EQ(transmits_of(GET_CHALLENGE), 1u);

    EXPECT_EQ(ask("request/x", R"({"finish":true})"), R"({"payload":""})");
    EXPECT_EQ(ask("request/5", challenge), challenge_reply(2));
    EXPECT_TRUE(log.contains(stale));
    EXPECT_EQ(transmits_of(GET_CHALLENGE), 2u);
    // Cached again, now for the new card state.
    EXPECT_EQ(ask("request/5", challenge), challenge_reply(2));
    EXPECT_EQ(log.matching(replayed).size(), 2u);
    EXPECT_EQ(transmits_of(GET_CHALLENGE), 2u);

    // A reconnect (CONNACK) empties the cache: the id runs on the card again, without a duplicate line.
    ASSERT_TRUE(tester_->kick(CARD));
    ASSERT_TRUE(tester_->wait_message(from("status"), 15s)) << "the session did not reconnect";
    serve();
    const auto duplicates = log.matching("duplicate request_id").size();
    EXPECT_EQ(ask("request/5", challenge), challenge_reply(3));
    EXPECT_EQ(transmits_of(GET_CHALLENGE), 3u);
    EXPECT_EQ(log.matching("duplicate request_id").size(), duplicates);
}

}  // namespace
}  // namespace vqt
