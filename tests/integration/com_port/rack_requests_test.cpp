// Rack requests on the application connection against the real broker with
// its relay plugin, the rack behind a fake serial port: a reply stays on the
// link its request came on, and a rack's request queue is bounded, what does
// not fit answered at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "broker_fixture.hpp"
#include "com_port/discovery.hpp"
#include "com_port/links.hpp"
#include "com_port/rack.hpp"
#include "mqtt/client.hpp"
#include "mqtt/credentials.hpp"
#include "rt/rt.hpp"
#include "support/eventually.hpp"
#include "support/fake_serial_port.hpp"
#include "logger/budget.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"
#include "test_client.hpp"
#include "ui_state/global_app_handle.hpp"

namespace vqt::com_port {
namespace {

using namespace std::chrono_literals;
using mqtt::client::ConnAck;
using mqtt::client::Publish;
using PollResult = std::expected<mqtt::client::Event, mqtt::client::ConnectionError>;

constexpr const char* IDENT = "VQT1734000000001";
constexpr const char* RACK = "SC5";

std::string from(const std::string& topic) { return fmt::format("from/{}/{}", IDENT, topic); }

std::string reply(std::string_view err, std::string_view resp = "") {
    return fmt::format(R"({{"serial_err":"{}","serial_resp":"{}"}})", err, resp);
}

// The application connection as the rack side sees it, played by the test:
// the test polls the client and calls the rack side's hooks as the
// application connection does.
class RackRequestsOverMqtt : public ::testing::Test {
protected:
    void SetUp() override {
        saved_client_ = mqtt::client::timings();
        mqtt::client::timings().connect_timeout = 3s;
        // Whatever an earlier test in this process left configured: no login.
        mqtt::credentials::set_config_reads(
            {[] { return false; }, [] { return std::optional<mqtt::credentials::Credentials>(); }});
        mqtt::credentials::set_session_credentials(std::nullopt);
        global_app_handle::testing::reset();
        global_app_handle::set_app_handle(handle_);
        rack::testing::reset_app_state();

        auto broker = test::MqttBroker::start();
        ASSERT_TRUE(broker) << broker.error();
        broker_ = std::move(*broker);
        connect_tester();
        std::tie(client_, loop_) = mqtt::client::build_mqtt_client(IDENT, "127.0.0.1", broker_->port());
        rack::register_app_client(client_);
        auto first = poll();
        ASSERT_TRUE(first && std::holds_alternative<ConnAck>(*first));
        rack::on_app_connack(client_);

        auto owned = std::make_unique<test::FakeSerialPort>("/dev/fake-rack");
        fake_ = owned.get();
        on_rack_connected(discovery::RackInfo{"/dev/fake-rack", RACK, "Lisle Design Ltd", "Smart Card Rack", "chip",
                                              &discovery::LISLE_RACK, 0x0403, 0x6015},
                          std::move(owned));
        ASSERT_TRUE(linked_rack(RACK));
        ASSERT_TRUE(tester_->wait_message(from(fmt::format("rack/{}/link", RACK))));
    }

    void TearDown() override {
        stop_all_racks();
        rack::testing::reset_app_state();
        loop_ = {};
        client_ = {};
        tester_.reset();
        broker_.reset();
        global_app_handle::testing::reset();
        mqtt::credentials::set_config_reads({});
        mqtt::client::timings() = saved_client_;
    }

    void connect_tester() {
        auto tester = test::MqttTestClient::connect(broker_->port());
        ASSERT_TRUE(tester) << tester.error();
        tester_ = std::move(*tester);
    }

    // One poll of the application client (as its event loop task would).
    PollResult poll(std::chrono::milliseconds deadline = 20s) {
        std::promise<PollResult> done;
        auto result = done.get_future();
        auto task = rt::spawn_task("app_poll", [](mqtt::client::EventLoop& loop,
                                                  std::promise<PollResult>& out) -> asio::awaitable<void> {
            out.set_value(co_await loop.poll());
        }(loop_, done));
        if (result.wait_for(deadline) != std::future_status::ready) {
            task.abort();
            task.wait_for(5s);
            return std::unexpected(mqtt::client::ConnectionError{{}, 0, "the test's poll deadline"});
        }
        return result.get();
    }

    // Polls until a publish arrives (other events are skipped).
    Publish next_publish() {
        for (int i = 0; i < 100; ++i) {
            auto r = poll();
            if (!r) {
                ADD_FAILURE() << "poll failed: " << r.error().description;
                return {};
            }
            if (auto* p = std::get_if<Publish>(&*r)) return *p;
        }
        ADD_FAILURE() << "no publish";
        return {};
    }

    // The server sends a rack request; the application hands it to the rack side.
    void request(int n, const std::string& payload) {
        ASSERT_TRUE(tester_->send_to(IDENT, fmt::format("rack/{}/request/{}", RACK, n), payload));
        auto p = next_publish();
        EXPECT_TRUE(rack::handle_app_publish(client_, p.topic, p.payload, p.link));
    }

    std::unique_ptr<test::MqttBroker> broker_;
    std::unique_ptr<test::MqttTestClient> tester_;
    mqtt::client::MqttClient client_;
    mqtt::client::EventLoop loop_;
    test::FakeSerialPort* fake_ = nullptr;  // owned by the rack's port handle
    std::shared_ptr<test::RecordingAppHandle> handle_ = std::make_shared<test::RecordingAppHandle>();
    mqtt::client::Timings saved_client_;
};

// The reply to a request of the first link, computed while that link was up
// and still waiting for room in the client's queue when the link is lost:
// once the connection is back it is dropped, never published on the new link,
// while the publishes queued without a link go out.
TEST_F(RackRequestsOverMqtt, AReplyStaysOnTheLinkItsRequestCameOn) {
    test::LogCapture logs;
    fake_->set_responder([](test::FakeSerialPort& p, const test::FakeSerialPort::Bytes&) {
        p.arrive({0x5A, 0xCC}, 300ms);
    });
    request(1, R"({"serial_cmd":"A5CC","idle_ms":50,"deadline_ms":2000})");

    // The way out stalls: the broker answers nothing, ten publishes wait for
    // their acknowledgement and ten more fill the client's queue.
    broker_->pause();
    ASSERT_TRUE(test::eventually(
        [&] {
            while (client_.try_publish("filler", "x")) {
            }
            return client_.in_flight() == mqtt::client::IN_FLIGHT_CAPACITY &&
                   client_.queued() == mqtt::client::REQUEST_QUEUE_CAPACITY;
        },
        5s));
    // The reply is made on the first link and waits for room.
    ASSERT_TRUE(test::eventually([&] { return client_.queued() == mqtt::client::REQUEST_QUEUE_CAPACITY + 1; }, 5s));
    EXPECT_EQ(fake_->write_count(), 1u);

    broker_->kill();
    ASSERT_FALSE(poll());
    rack::on_app_offline();
    ASSERT_TRUE(broker_->restart());
    connect_tester();
    auto back = poll();
    ASSERT_TRUE(back && std::holds_alternative<ConnAck>(*back));
    EXPECT_EQ(std::get<ConnAck>(*back).link, 2u);
    rack::on_app_connack(client_);

    // The fillers, queued without a link, go out on the new link; the reply does not.
    ASSERT_TRUE(tester_->wait_message(from("filler")));
    EXPECT_FALSE(tester_->wait_message(from(fmt::format("rack/{}/response/1", RACK)), 1500ms))
        << "the reply of the first link went out on the second";
    EXPECT_TRUE(test::eventually(
        [&] {
            return logs.contains(fmt::format("{} | [MQTT] status=reply_dropped reason=connection_replaced "
                                             "topic=rack/{}/response/1",
                                             IDENT, RACK));
        },
        5s));

    // A request of the new link is answered on it.
    fake_->set_responder([](test::FakeSerialPort& p, const test::FakeSerialPort::Bytes&) { p.arrive({0x5A, 0x01}); });
    request(2, R"({"serial_cmd":"A501","idle_ms":50})");
    auto answered = tester_->wait_message(from(fmt::format("rack/{}/response/2", RACK)));
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->payload, reply("", "5A01"));
}

// A flood of requests to a rack that does not answer: its queue keeps
// REQUEST_QUEUE_CAPACITY of them behind the one that runs; each request
// beyond is answered at once with "request_queue_full", without touching the
// port and without being remembered (sent again later, it runs). Once the
// rack answers, the queue drains in order and takes requests again.
TEST_F(RackRequestsOverMqtt, AFullQueueAnswersTheRestAtOnce) {
    test::LogCapture logs;
    // A budget of one line per place, so that a few refusals make an overflow the log holds back.
    auto tight = logger::LogBudget::defaults();
    tight.normal.place = tight.debug.place = {1, 1};
    logger::testing::reset_log_budget(tight);
    std::atomic<bool> answering{false};
    fake_->set_responder([&answering](test::FakeSerialPort& p, const test::FakeSerialPort::Bytes&) {
        if (answering) p.arrive({0x5A, 0x01});
    });
    const std::string body = R"({"serial_cmd":"A501","idle_ms":20,"deadline_ms":1500})";
    request(1, body);
    ASSERT_TRUE(test::eventually([&] { return fake_->write_count() == 1; }, 5s));  // it runs, the rack is silent

    constexpr int QUEUED = static_cast<int>(REQUEST_QUEUE_CAPACITY);
    constexpr int REFUSED = 5;
    const auto sent = std::chrono::steady_clock::now();
    for (int n = 2; n <= 1 + QUEUED + REFUSED; ++n) request(n, body);
    for (int n = 2 + QUEUED; n <= 1 + QUEUED + REFUSED; ++n) {
        auto refused = tester_->wait_message(from(fmt::format("rack/{}/response/{}", RACK, n)), 5s);
        ASSERT_TRUE(refused) << "request " << n;
        EXPECT_EQ(refused->payload, reply("request_queue_full")) << "request " << n;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1500ms) << "the refusals waited for the rack";
    EXPECT_EQ(fake_->write_count(), 1u);
    EXPECT_EQ(logs.matching(fmt::format("RACK {} | [MQTT] status=refused reason=request_queue_full waiting={} "
                                        "topic=request/{}",
                                        RACK, QUEUED, 2 + QUEUED))
                  .size(),
              1u);
    // The first refusal of the overflow is logged, the rest counted.
    EXPECT_EQ(logs.matching("status=refused reason=request_queue_full").size(), 1u);

    // The rack answers again: every queued request is answered in turn, and
    // the queue takes requests again, a refused id among them.
    answering = true;
    const auto last = 1 + QUEUED;
    auto drained = tester_->wait_message(from(fmt::format("rack/{}/response/{}", RACK, last)), 20s);
    ASSERT_TRUE(drained);
    EXPECT_EQ(drained->payload, reply("", "5A01"));
    for (int n = 1; n < last; ++n) EXPECT_EQ(tester_->count(from(fmt::format("rack/{}/response/{}", RACK, n))), 1u);
    const int first_refused = 2 + QUEUED;
    request(first_refused, body);
    auto again = tester_->wait_message(from(fmt::format("rack/{}/response/{}", RACK, first_refused)), 5s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->payload, reply("", "5A01"));
    EXPECT_TRUE(logs.contains(
        fmt::format("RACK {} | [MQTT] status=request_queue_overflow_ended refused={} unanswered=0", RACK, REFUSED)));
    // The end of the overflow writes what the log held back of it.
    const auto held = logs.matching(fmt::format("RACK {} repeated {} times in ", RACK, REFUSED - 1));
    ASSERT_EQ(held.size(), 1u);
    EXPECT_NE(held[0].find(fmt::format("s, not written: request_queue_full; first: RACK {} | [MQTT] status=refused "
                                       "reason=request_queue_full waiting={} topic=request/{}; last: ",
                                       RACK, QUEUED, 2 + QUEUED + 1)),
              std::string::npos)
        << held[0];
}

}  // namespace
}  // namespace vqt::com_port
