// A settings command's reply, then the reconnect that tears the application
// connection down, while the connection's request queue is full (a burst of
// replies that the server has not acknowledged yet). Played against a
// scripted server that acknowledges only when the test says so, so the queue
// is full for as long as the test wants:
//  - room comes within the clean-close wait: the DISCONNECT waits for it, the
//    reply goes out ahead of it, and the connection closes cleanly;
//  - room never comes: the connection is aborted at the end of the wait, and
//    the reply lost with it is logged as failed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "mqtt/client.hpp"
#include "mqtt/credentials.hpp"
#include "rt/rt.hpp"
#include "scripted_server.hpp"
#include "server_link/commands/commands_settings.hpp"
#include "server_link/commands/reply.hpp"
#include "server_link/served_client.hpp"
#include "server_link/teardown.hpp"
#include "smart_card/smart_card.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "ui_state/global_app_handle.hpp"

namespace vqt {
namespace {

using namespace std::chrono_literals;

constexpr const char* IDENT = "VQT1734000000002";
constexpr std::uint8_t PUBLISH = 3;
constexpr std::uint8_t DISCONNECT = 14;

// The connection's owner: polls until our DISCONNECT went out or the link ended.
asio::awaitable<void> session(mqtt::client::EventLoop loop) {
    for (;;) {
        auto r = co_await loop.poll();
        if (!r || std::holds_alternative<mqtt::client::OutgoingDisconnect>(*r)) co_return;
    }
}

std::uint16_t packet_id(const test::ScriptedPacket& p) {
    const auto topic = test::ScriptedServer::topic_of(p);
    const std::size_t at = 2 + topic.size();
    return static_cast<std::uint16_t>((static_cast<unsigned char>(p.body[at]) << 8) |
                                      static_cast<unsigned char>(p.body[at + 1]));
}

std::string puback(std::uint16_t id) {
    return std::string{'\x40', '\x02', static_cast<char>(id >> 8), static_cast<char>(id & 0xFF)};
}

class ReplyBeforeTeardown : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = mqtt::teardown::timings();
        mqtt::credentials::set_config_reads(
            {[] { return false; }, [] { return std::optional<mqtt::credentials::Credentials>(); }});
        mqtt::credentials::set_session_credentials(std::nullopt);
        global_app_handle::testing::reset();
        server_ = test::ScriptedServer::start();
        ASSERT_TRUE(server_);
        auto [client, loop] = mqtt::client::build_mqtt_client(IDENT, "127.0.0.1", server_->port());
        client_ = client;
        task_ = rt::spawn_task("session", session(std::move(loop)));
        ASSERT_TRUE(server_->wait_connected());
    }
    void TearDown() override {
        task_.abort();
        task_.wait_for(5s);
        mqtt::teardown::timings() = saved_;
        mqtt::credentials::set_config_reads({});
    }

    // Ten publishes in flight that the server has not acknowledged, and nine
    // more waiting behind them: the queue has room for one more (the reply).
    void fill_all_but_one() {
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(client_.try_publish(fmt::format("settings/{}/done", i), "{}"));
        ASSERT_TRUE(test::eventually([&] { return client_.in_flight() == 10 && client_.queued() == 0; }));
        for (int i = 10; i < 19; ++i) ASSERT_TRUE(client_.try_publish(fmt::format("settings/{}/done", i), "{}"));
        ASSERT_EQ(client_.queued(), 9u);
    }

    // The "set_server" command's tail: its reply, then the teardown of the
    // connection (reason "remove_all", as the reconnect of every connection).
    rt::TaskHandle reply_then_teardown() {
        smart_card::ProcessingCard entry{IDENT, std::nullopt, std::nullopt,
                                         std::make_shared<server_link::MqttServedClient>(client_), task_, 1};
        auto teardown = [entry](std::string) -> asio::awaitable<void> {
            std::vector<smart_card::ProcessingCard> entries{entry};
            std::string reason = "remove_all";
            co_await mqtt::teardown::shutdown_connections(std::move(entries), std::move(reason));
        };
        return rt::spawn_task("set_server",
                              commands_settings::reply_then_reconnect(
                                  client_, fmt::format("{} |", IDENT), "server/50/done",
                                  nlohmann::json{{"host", "127.0.0.1:1884"}, {"name", "set_server"}},
                                  "set_server_command", true, teardown));
    }

    std::unique_ptr<test::ScriptedServer> server_;
    mqtt::client::MqttClient client_;
    rt::TaskHandle task_;
    mqtt::teardown::Timings saved_;
};

TEST_F(ReplyBeforeTeardown, TheDisconnectWaitsForRoomAndTheReplyGoesOutAheadOfIt) {
    test::LogCapture log(logger::Level::Info);
    fill_all_but_one();
    auto command = reply_then_teardown();
    // The reply took the last place; the DISCONNECT finds the queue full.
    ASSERT_TRUE(test::eventually([&] {
        return log.contains("phase=shutdown status=disconnect_waiting") || log.contains("status=force_abort");
    }));
    EXPECT_FALSE(log.contains("status=force_abort")) << "the connection was aborted while its queue was full";
    EXPECT_TRUE(log.contains(fmt::format("{} | [CONN] phase=shutdown status=disconnect_waiting reason=remove_all "
                                         "err=request queue is full",
                                         IDENT)));

    // The server takes the replies now: it acknowledges every publish, until the DISCONNECT.
    std::set<std::uint16_t> acknowledged;
    ASSERT_TRUE(test::eventually(
        [&] {
            bool disconnected = false;
            for (const auto& p : server_->packets()) {
                if (p.type() == DISCONNECT) disconnected = true;
                if (p.type() != PUBLISH) continue;
                const auto id = packet_id(p);
                if (acknowledged.insert(id).second) server_->send(puback(id));
            }
            return disconnected;
        },
        10s))
        << "no DISCONNECT";
    ASSERT_TRUE(command.wait_for(10s).has_value());

    // Every publish queued before the DISCONNECT went out ahead of it, the reply among them.
    std::vector<std::string> order;
    for (const auto& p : server_->packets()) {
        if (p.type() == PUBLISH) order.push_back(test::ScriptedServer::topic_of(p));
        if (p.type() == DISCONNECT) order.push_back("DISCONNECT");
    }
    ASSERT_EQ(order.size(), 21u) << fmt::format("{}", fmt::join(order, " "));
    EXPECT_EQ(order[19], "server/50/done");
    EXPECT_EQ(order[20], "DISCONNECT");
    EXPECT_TRUE(log.contains(fmt::format("{} | [CONN] phase=shutdown status=disconnect_queued reason=remove_all", IDENT)));
    EXPECT_TRUE(log.contains(fmt::format("{} | [CONN] phase=shutdown status=closed_cleanly reason=remove_all", IDENT)));
    EXPECT_FALSE(log.contains("status=force_abort"));
    EXPECT_FALSE(log.contains("status=reply_failed"));
}

// The replies to the commands that came before the settings change wait in
// the reply queue, far more than the connection's request queue holds, and
// the server acknowledges each as it comes. The change's reply takes its
// turn behind them, and the teardown's DISCONNECT comes after all of them.
TEST_F(ReplyBeforeTeardown, RepliesQueuedBeforeTheChangeGoOutAheadOfItsReplyAndTheDisconnect) {
    test::LogCapture log(logger::Level::Info);
    constexpr int EARLIER = 60;
    for (int i = 0; i < EARLIER; ++i) {
        command_reply::queue(command_reply::Queued{client_, fmt::format("settings/{}/done", i),
                                                   [] { return std::string("{}"); }, 60s, {}, {}});
    }
    auto command = reply_then_teardown();
    std::set<std::uint16_t> acknowledged;
    ASSERT_TRUE(test::eventually(
        [&] {
            bool disconnected = false;
            for (const auto& p : server_->packets()) {
                if (p.type() == DISCONNECT) disconnected = true;
                if (p.type() != PUBLISH) continue;
                const auto id = packet_id(p);
                if (acknowledged.insert(id).second) server_->send(puback(id));
            }
            return disconnected;
        },
        20s))
        << "no DISCONNECT";
    ASSERT_TRUE(command.wait_for(10s).has_value());

    std::vector<std::string> order;
    for (const auto& p : server_->packets()) {
        if (p.type() == PUBLISH) order.push_back(test::ScriptedServer::topic_of(p));
        if (p.type() == DISCONNECT) order.push_back("DISCONNECT");
    }
    std::vector<std::string> expected;
    for (int i = 0; i < EARLIER; ++i) expected.push_back(fmt::format("settings/{}/done", i));
    expected.push_back("server/50/done");
    expected.push_back("DISCONNECT");
    EXPECT_EQ(order, expected) << fmt::format("{}", fmt::join(order, " "));
    EXPECT_TRUE(log.contains(fmt::format("{} | [CONN] phase=shutdown status=closed_cleanly reason=remove_all", IDENT)));
    EXPECT_FALSE(log.contains("status=force_abort"));
    EXPECT_FALSE(log.contains("status=reply_failed"));
}

TEST_F(ReplyBeforeTeardown, WithoutRoomTheConnectionIsAbortedAtTheEndOfTheWaitAndTheLostReplyIsLogged) {
    mqtt::teardown::timings().clean_close = 600ms;
    test::LogCapture log(logger::Level::Info);
    fill_all_but_one();
    const auto begun = std::chrono::steady_clock::now();
    auto command = reply_then_teardown();
    ASSERT_TRUE(command.wait_for(10s).has_value());
    // Not at once: the whole clean-close wait was given to the queue.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 600ms);
    EXPECT_TRUE(log.contains(
        fmt::format("{} | [CONN] phase=shutdown status=force_abort reason=remove_all err=request queue is full", IDENT)));
    EXPECT_FALSE(log.contains("status=closed_cleanly"));
    // The aborted connection dropped the reply it had queued: that is said.
    ASSERT_TRUE(test::eventually([&] { return log.contains("status=reply_failed"); }));
    EXPECT_TRUE(log.contains(
        fmt::format("{} | [CONN] status=reply_failed topic=server/50/done err=event loop is gone", IDENT)));
    for (const auto& p : server_->packets()) {
        EXPECT_NE(p.type(), DISCONNECT);
        if (p.type() == PUBLISH) {
            EXPECT_NE(test::ScriptedServer::topic_of(p), "server/50/done");
        }
    }
}

}  // namespace
}  // namespace vqt
