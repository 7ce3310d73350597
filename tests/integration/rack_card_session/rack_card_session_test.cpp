// One rack card's MQTT session end to end, with the server played by the real
// broker and its relay plugin and the rack behind a fake serial port: the
// link report on every CONNACK, the "unconfirmed" problem and the repeated
// report while a confirming slot engine waits for the status answer, the
// served and refused answers, the PINGRESP idle rule while a request waits
// for the port, and the serial worker's replay memory across a reconnect.
// Timings are shortened in-process.

#include <functional>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "broker_fixture.hpp"
#include "com_port/cards/serial_worker.hpp"
#include "com_port/cards/session.hpp"
#include "com_port/cards/session_payloads.hpp"
#include "com_port/state.hpp"
#include "com_port/transport/port_handle.hpp"
#include "config/cache.hpp"
#include "mqtt/client.hpp"
#include "mqtt/topics.hpp"
#include "rt/rt.hpp"
#include "support/fake_serial_port.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"
#include "test_client.hpp"
#include "ui_state/global_app_handle.hpp"
#include "support/eventually.hpp"

namespace vqt::com_port::cards::session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* CARD = "DRV0000000000007";
constexpr const char* ICCID = "0102030405060708";
constexpr const char* RACK = "SC0009";
constexpr std::uint16_t SLOT = 3;
constexpr const char* STATUS = "A501005A";
constexpr const char* STATUS_REPLY = "5A0001A5";

std::string from(const std::string& topic) { return fmt::format("from/{}/{}", CARD, topic); }

// The shared poll, with this file's default deadline.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline = 15s) {
    return vqt::test::eventually(cond, deadline);
}

std::string report(bool local_ops) {
    return fmt::format(R"({{"status":{{"iccid":"{}","local_ops":{},"rack":"{}","serial_transactions":true,"slot":{}}}}})",
                       ICCID, local_ops, RACK, SLOT);
}

class RackCardSession : public ::testing::Test {
protected:
    test::FakeSerialPort* fake = nullptr;
    transport::SharedPort port;
    std::shared_ptr<ClientCell> cell = std::make_shared<ClientCell>();
    std::shared_ptr<std::atomic<bool>> online = std::make_shared<std::atomic<bool>>(false);
    rt::TaskHandle task;

    void SetUp() override {
        saved_session_ = timings();
        saved_status_ = mqtt::topics::status_timings();
        saved_client_ = mqtt::client::timings();
        // A second of a reconnect or retry delay lasts 10 ms.
        timings().second = 10ms;
        mqtt::topics::status_timings().second = 10ms;

        auto broker = test::MqttBroker::start();
        ASSERT_TRUE(broker) << broker.error();
        broker_ = std::move(*broker);
        auto tester = test::MqttTestClient::connect(broker_->port());
        ASSERT_TRUE(tester) << tester.error();
        tester_ = std::move(*tester);

        config::types::ConfigurationFile f;
        f.server = config::types::ServerConfig{fmt::format("127.0.0.1:{}", broker_->port()), false, {}, {}};
        config::types::CardConfig card;
        card.iccid = ICCID;
        f.cards[CARD] = card;
        config::cache::load_config_to_cache(f);

        global_app_handle::testing::reset();
        global_app_handle::set_app_handle(handle_);
        state::update_rack_card_ui(RACK, SLOT, ICCID, std::string(CARD), nullptr);

        auto owned = std::make_unique<test::FakeSerialPort>("/dev/fake-rack");
        fake = owned.get();
        fake->set_responder([](test::FakeSerialPort& p, const test::FakeSerialPort::Bytes& written) {
            if (written == test::FakeSerialPort::Bytes{0xA5, 0x01, 0x00, 0x5A}) p.arrive({0x5A, 0x00, 0x01, 0xA5});
        });
        port = transport::make_port_handle(std::move(owned));
    }

    void TearDown() override {
        task.abort();
        task.wait_for(5s);
        set_engine_queries({});
        tester_.reset();
        broker_.reset();
        state::clear();
        config::cache::testing::reset();
        global_app_handle::testing::reset();
        timings() = saved_session_;
        mqtt::topics::status_timings() = saved_status_;
        mqtt::client::timings() = saved_client_;
    }

    void start() {
        task = rt::spawn_task("rack_card_test", rack_card_mqtt_loop(CARD, ICCID, RACK, SLOT, port, cell, online));
    }

    global_app_handle::RackCard row() { return state::snapshot()[RACK].at(0); }

    std::string next(const std::string& topic, std::chrono::milliseconds deadline = 15s) {
        auto m = tester_->wait_message(from(topic), deadline);
        return m ? m->payload : std::string("<nothing>");
    }

    std::unique_ptr<test::MqttBroker> broker_;
    std::unique_ptr<test::MqttTestClient> tester_;
    std::shared_ptr<test::RecordingAppHandle> handle_ = std::make_shared<test::RecordingAppHandle>();
    Timings saved_session_;
    mqtt::topics::StatusTimings saved_status_;
    mqtt::client::Timings saved_client_;
};

TEST_F(RackCardSession, ConfirmingEngineRepeatsTheReportUntilTheServerAnswers) {
    mqtt::client::timings().keep_alive = 5s;  // a PINGREQ every 5 s of silence
    set_engine_queries({[](const std::string& r) { return r == RACK; }, [](const std::string& r) { return r == RACK; }});
    test::LogCapture logs;
    start();
    EXPECT_EQ(next("rack"), report(true));
    ASSERT_TRUE(eventually([&] { return online->load(); }));
    EXPECT_TRUE(cell->get().has_value());
    EXPECT_EQ(row().online, true);
    EXPECT_EQ(row().authentication, false);
    EXPECT_EQ(row().problem, std::optional<std::string>("unconfirmed"));
    // No answer yet: the next PINGRESP repeats the report.
    EXPECT_EQ(next("rack", 12s), report(true));
    // The line follows the publish, which may reach the server first.
    EXPECT_TRUE(eventually([&] {
        return logs.contains(fmt::format("RACKCARD {} | [MQTT] status=link_report_repeated reason=no_status_answer", CARD));
    }));

    // Refused: the reason is the card's problem, and the session reconnects
    // itself after the retry delay (60 "seconds" of 10 ms): a new report.
    tester_->send_to(CARD, "status", R"({"served":false,"reason":"blocked"})");
    ASSERT_TRUE(eventually([&] { return row().problem == std::optional<std::string>("blocked"); }));
    // The line follows the row's change.
    EXPECT_TRUE(eventually([&] {
        return logs.contains(fmt::format("RACKCARD {} | [MQTT] status=not_served reason=blocked slot=3 retry_secs=60", CARD));
    }));
    EXPECT_EQ(next("rack"), report(true));
    ASSERT_TRUE(eventually([&] { return row().problem == std::optional<std::string>("unconfirmed"); }));

    // Served: the problem clears and the report is not repeated any more.
    tester_->send_to(CARD, "status", R"({"served":true})");
    ASSERT_TRUE(eventually([&] { return !row().problem.has_value(); }));
    const auto repeats = logs.matching("status=link_report_repeated").size();
    const auto pings = logs.matching("event=ping_resp status=idle").size();
    ASSERT_TRUE(eventually([&] { return logs.matching("event=ping_resp status=idle").size() > pings; }, 12s));
    EXPECT_EQ(logs.matching("status=link_report_repeated").size(), repeats);
}

TEST_F(RackCardSession, ReplayMemoryLastsOneConnectionAndBusyHoldsOffIdle) {
    mqtt::client::timings().keep_alive = 5s;
    // A confirming engine without an answer: every PINGRESP repeats the
    // report, which shows when one came in.
    set_engine_queries({nullptr, [](const std::string& r) { return r == RACK; }});
    test::LogCapture logs;
    start();
    EXPECT_NE(next("$connected"), "<nothing>");
    EXPECT_EQ(next("rack"), report(false));

    const std::string request = fmt::format(R"({{"serial_cmd":"{}"}})", STATUS);
    const std::string reply = fmt::format(R"({{"serial_err":"","serial_resp":"{}"}})", STATUS_REPLY);
    tester_->send_to(CARD, "request/1", request);
    EXPECT_EQ(next("response/1"), reply);
    tester_->send_to(CARD, "request/1", request);
    EXPECT_EQ(next("response/1"), reply);
    EXPECT_EQ(fake->write_count(), 1u);
    // A topic that is neither "status" nor a request is ignored.
    tester_->send_to(CARD, "request", request);
    ASSERT_TRUE(eventually([&] {
        return logs.contains(fmt::format("RACKCARD {} | [MQTT] status=ignored reason=unknown_topic topic=request", CARD));
    }));

    // A new connection: the same request runs on the rack again.
    ASSERT_TRUE(tester_->kick(CARD));
    EXPECT_NE(next("$connected"), "<nothing>");
    tester_->send_to(CARD, "request/1", request);
    EXPECT_EQ(next("response/1"), reply);
    EXPECT_EQ(fake->write_count(), 2u);

    // While a request waits for the port, a PINGRESP leaves the row alone.
    std::optional<transport::PortLock> held = transport::try_lock_port(port);
    ASSERT_TRUE(held.has_value());
    tester_->send_to(CARD, "request/2", request);
    ASSERT_TRUE(eventually([&] { return logs.contains("event=command topic=request/2"); }));
    const auto idle_before = logs.matching("event=ping_resp status=idle").size();
    const auto repeats_before = logs.matching("status=link_report_repeated").size();
    ASSERT_TRUE(eventually([&] { return logs.matching("status=link_report_repeated").size() > repeats_before; }, 12s));
    EXPECT_EQ(logs.matching("event=ping_resp status=idle").size(), idle_before);
    held.reset();
    EXPECT_EQ(next("response/2"), reply);
    ASSERT_TRUE(eventually([&] { return logs.matching("event=ping_resp status=idle").size() > idle_before; }, 12s));
}

// Refusals in a row keep one pending reconnect: the session reconnects once,
// the last refusal's delay after that refusal; a served answer before a
// reconnect is due cancels it. (A "second" of the delay lasts 10 ms here.)
TEST_F(RackCardSession, RefusalsInARowReconnectOnceAfterTheLastDelay) {
    test::LogCapture logs;
    start();
    EXPECT_EQ(next("rack"), report(false));
    ASSERT_TRUE(eventually([&] { return online->load(); }));
    const std::string reconnecting = fmt::format("RACKCARD {} | [CONN] status=reconnecting reason=not_served", CARD);

    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tester_->send_to(CARD, "status", R"({"served":false})"));
    ASSERT_TRUE(eventually([&] { return logs.contains("retry_secs=240"); }));  // 60, 120, then 240
    const auto last = Clock::now();
    EXPECT_NE(next("$disconnected", 10s), "<nothing>");
    EXPECT_GE(Clock::now() - last, 2000ms);  // not at 600 or 1,200 ms
    EXPECT_EQ(next("rack"), report(false));  // back, and reporting again
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(logs.matching(reconnecting).size(), 1u);

    ASSERT_TRUE(tester_->send_to(CARD, "status", R"({"served":true})"));
    ASSERT_TRUE(tester_->send_to(CARD, "status", R"({"served":false})"));
    ASSERT_TRUE(tester_->send_to(CARD, "status", R"({"served":true})"));
    ASSERT_TRUE(eventually([&] { return logs.matching("status=served slot=3").size() == 2; }));
    std::this_thread::sleep_for(1500ms);  // well past the 600 ms the refusal asked for
    EXPECT_EQ(logs.matching(reconnecting).size(), 1u);
    EXPECT_EQ(tester_->count(from("$disconnected")), 0u);
}

// A reply belongs to the link its request came on. Here the reply is ready
// after that link has ended and the connection is up again, while the
// worker's link generation still names the old connection (the session had
// not noticed the loss when the reply passed that check): the reply is
// dropped, never published on the new link.
TEST_F(RackCardSession, AReplyNeverLeavesOnALaterLink) {
    auto [client, loop] = mqtt::client::build_mqtt_client(CARD, "127.0.0.1", broker_->port());
    struct Links {
        std::mutex mutex;
        std::vector<std::uint64_t> opened;  // guarded by mutex
    } links;
    auto poller = rt::spawn_task("poller", [](mqtt::client::EventLoop& l, Links& seen) -> asio::awaitable<void> {
        for (;;) {
            auto event = co_await l.poll();
            if (!event) {
                co_await rt::sleep_for(50ms);
                continue;
            }
            if (const auto* ack = std::get_if<mqtt::client::ConnAck>(&*event)) {
                std::lock_guard lock(seen.mutex);
                seen.opened.push_back(ack->link);
            }
        }
    }(loop, links));
    auto opened = [&] {
        std::lock_guard lock(links.mutex);
        return links.opened;
    };
    auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
    auto busy = std::make_shared<std::atomic<bool>>(false);
    {
        auto [jobs, worker] = spawn_serial_worker(
            WorkerArgs{ICCID, CARD, SLOT, next_auth_session(), port, client, generation, busy, session_label(CARD)});
        ASSERT_TRUE(eventually([&] { return opened().size() == 1; }));
        const std::uint64_t first = opened().front();
        const std::string request = fmt::format(R"({{"serial_cmd":"{}"}})", STATUS);

        // The request waits for the port while its link ends and the next one opens.
        test::LogCapture logs;
        std::optional<transport::PortLock> held = transport::try_lock_port(port);
        ASSERT_TRUE(held.has_value());
        ASSERT_EQ(send_job(jobs, CardJob{CardJob::Request{"request/1", request, generation->load(), first}}),
                  JobPush::queued);
        ASSERT_TRUE(eventually([&] { return busy->load(); }));
        ASSERT_TRUE(tester_->kick(CARD));
        ASSERT_TRUE(eventually([&] { return opened().size() == 2; }));
        const std::uint64_t second = opened().back();
        ASSERT_NE(second, first);
        held.reset();

        // A request of the new link is answered on it, after the first one
        // (one at a time, in order); the old reply never came.
        ASSERT_EQ(send_job(jobs, CardJob{CardJob::Request{"request/2", request, generation->load(), second}}),
                  JobPush::queued);
        EXPECT_EQ(next("response/2"), fmt::format(R"({{"serial_err":"","serial_resp":"{}"}})", STATUS_REPLY));
        EXPECT_EQ(tester_->count(from("response/1")), 0u);
        EXPECT_TRUE(logs.contains(
            fmt::format("{} | [MQTT] status=reply_dropped reason=connection_replaced topic=response/1", CARD)));
        EXPECT_EQ(fake->write_count(), 2u);
    }
    poller.abort();
    poller.wait_for(5s);
}

// The worker queue holds a bounded number of requests: while the worker is
// held up (the port is taken), the requests beyond the bound are answered at
// once with "request_queue_full" on their own reply topics; the ones that fit
// are answered normally once the port is free. Every request is answered once.
TEST_F(RackCardSession, RequestsBeyondTheQueueBoundAreRefusedAtOnce) {
    test::LogCapture logs;
    start();
    EXPECT_EQ(next("rack"), report(false));
    ASSERT_TRUE(eventually([&] { return online->load(); }));

    constexpr std::size_t EXTRA = 20;
    const std::size_t total = JOB_QUEUE_REQUESTS + EXTRA;
    // The reply is complete once the rack has been silent for 20 ms.
    const std::string request = fmt::format(R"({{"serial_cmd":"{}","idle_ms":20}})", STATUS);
    std::optional<transport::PortLock> held = transport::try_lock_port(port);
    ASSERT_TRUE(held.has_value());
    for (std::size_t n = 1; n <= total; ++n) ASSERT_TRUE(tester_->send_to(CARD, fmt::format("request/{}", n), request));

    // The worker has taken at most one request out of the queue: EXTRA or EXTRA - 1 refusals.
    const std::string full = R"({"serial_err":"request_queue_full","serial_resp":""})";
    auto refused = [&] {
        std::size_t n = 0;
        for (const auto& m : tester_->messages())
            if (m.topic.starts_with(from("response/")) && m.payload == full) ++n;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return refused() >= EXTRA - 1; })) << refused();
    EXPECT_LE(refused(), EXTRA);
    EXPECT_EQ(fake->write_count(), 0u);  // refused before the worker sees them: the port is still held

    held.reset();
    const std::string ok = fmt::format(R"({{"serial_err":"","serial_resp":"{}"}})", STATUS_REPLY);
    std::map<std::string, std::string> answers;
    ASSERT_TRUE(eventually([&] {
        answers.clear();
        for (const auto& m : tester_->messages())
            if (m.topic.starts_with(from("response/"))) answers[m.topic] += m.payload == ok ? "ok" : m.payload == full ? "full" : m.payload;
        return answers.size() == total;
    }, 30s)) << answers.size() << " answers, " << fake->write_count() << " writes, " << refused() << " refused";
    std::size_t oks = 0;
    for (const auto& [topic, answer] : answers) {
        EXPECT_TRUE(answer == "ok" || answer == "full") << topic << ": " << answer;  // once each
        oks += answer == "ok";
    }
    EXPECT_EQ(oks, total - refused());
    EXPECT_EQ(fake->write_count(), oks);
    // Room again: the next request is answered.
    tester_->send_to(CARD, "request/9999", request);
    EXPECT_EQ(next("response/9999"), ok);
}

}  // namespace
}  // namespace vqt::com_port::cards::session
