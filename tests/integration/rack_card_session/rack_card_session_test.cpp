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
#include <thread>

#include <fmt/format.h>

#include "broker_fixture.hpp"
#include "com_port/cards/session.hpp"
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
    EXPECT_TRUE(logs.contains(fmt::format("RACKCARD {} | [MQTT] status=link_report_repeated reason=no_status_answer", CARD)));

    // Refused: the reason is the card's problem, and the session reconnects
    // itself after the retry delay (60 "seconds" of 10 ms): a new report.
    tester_->send_to(CARD, "status", R"({"served":false,"reason":"blocked"})");
    ASSERT_TRUE(eventually([&] { return row().problem == std::optional<std::string>("blocked"); }));
    EXPECT_TRUE(logs.contains(fmt::format("RACKCARD {} | [MQTT] status=not_served reason=blocked slot=3 retry_secs=60", CARD)));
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

}  // namespace
}  // namespace vqt::com_port::cards::session
