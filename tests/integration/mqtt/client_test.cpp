// The MQTT client against the real mosquitto broker with the relay plugin.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "broker_fixture.hpp"
#include "ui_state/global_app_handle.hpp"
#include "mqtt/client.hpp"
#include "mqtt/client_events.hpp"
#include "mqtt/credentials.hpp"
#include "mqtt/wire.hpp"
#include "support/eventually.hpp"
#include "rt/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"
#include "scripted_server.hpp"
#include "test_client.hpp"

namespace vqt::mqtt::client {
namespace {

using namespace std::chrono_literals;
using test::MqttBroker;
using test::MqttTestClient;
using PollResult = std::expected<Event, ConnectionError>;

std::string kind_of(const PollResult& r) { return r ? std::string("event") : classify_connection_error(r.error()).first; }

template <class T>
bool holds(const PollResult& r) {
    return r && std::holds_alternative<T>(*r);
}

class MqttClientIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        timings() = Timings{};
        timings().connect_timeout = 3s;
        credentials::set_config_reads({});
        credentials::set_session_credentials(std::nullopt);
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    void TearDown() override {
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
        timings() = Timings{};
        credentials::set_config_reads({});
    }

    std::unique_ptr<MqttBroker> start_broker(test::BrokerOptions options = {}) {
        auto broker = MqttBroker::start(std::move(options));
        if (!broker) ADD_FAILURE() << broker.error();
        return broker ? std::move(*broker) : nullptr;
    }
    std::unique_ptr<MqttTestClient> tester(const MqttBroker& broker, test::TestClientOptions options = {}) {
        auto c = MqttTestClient::connect(broker.port(), std::move(options));
        if (!c) ADD_FAILURE() << c.error();
        return c ? std::move(*c) : nullptr;
    }

    PollResult poll(EventLoop& loop, std::chrono::milliseconds deadline = 30s) {
        auto fut = asio::co_spawn(io, loop.poll(), asio::use_future);
        if (fut.wait_for(deadline) != std::future_status::ready) {
            ADD_FAILURE() << "poll did not finish in time";
            return std::unexpected(ConnectionError{ConnectionError::Kind::Unhandled, 0, "test deadline"});
        }
        return fut.get();
    }
    // Polls until an event of type T or an error (skipping other events).
    template <class T>
    PollResult poll_for(EventLoop& loop, std::chrono::milliseconds deadline = 30s) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                ADD_FAILURE() << "no such event in time";
                return std::unexpected(ConnectionError{ConnectionError::Kind::Unhandled, 0, "test deadline"});
            }
            auto r = poll(loop, left);
            if (!r || std::holds_alternative<T>(*r)) return r;
        }
    }
    PollResult poll_error(EventLoop& loop, std::chrono::milliseconds deadline = 30s) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                ADD_FAILURE() << "no error in time";
                return std::unexpected(ConnectionError{ConnectionError::Kind::Unhandled, 0, "test deadline"});
            }
            auto r = poll(loop, left);
            if (!r) return r;
        }
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> threads;
};

constexpr const char* CARD = "AB12CD34EF56GH78";

asio::awaitable<void> poll_forever(EventLoop loop, std::shared_ptr<std::atomic<int>> polls) {
    for (;;) {
        auto r = co_await loop.poll();
        polls->fetch_add(1);
    }
}

// Polls until the first connection error (so that no reconnect outlives the test).
asio::awaitable<void> poll_until_error(EventLoop loop) {
    for (;;) {
        auto r = co_await loop.poll();
        if (!r) co_return;
    }
}

asio::awaitable<void> publish_once(MqttClient client, std::shared_ptr<std::atomic<int>> results) {
    auto r = co_await client.publish("t", "p", 1, false, std::chrono::milliseconds(60000));
    results->fetch_add(r ? 1 : 100);
}

TEST_F(MqttClientIntegration, ConnectsReceivesUnsubscribedPublishesAndPublishesQos1) {
    auto broker = start_broker();
    ASSERT_TRUE(broker);
    auto t = tester(*broker);
    ASSERT_TRUE(t);

    auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", broker->port());
    auto first = poll(loop);
    ASSERT_TRUE(holds<ConnAck>(first)) << kind_of(first);
    EXPECT_FALSE(std::get<ConnAck>(*first).session_present);
    EXPECT_TRUE(loop.connected());
    ASSERT_TRUE(t->wait_message(std::string("from/") + CARD + "/$connected"));

    ASSERT_TRUE(t->send_to(CARD, "request/5", R"({"payload":"00A4"})", {{"timestamp", "1700000000"}}));
    auto got = poll_for<Publish>(loop);
    ASSERT_TRUE(holds<Publish>(got)) << kind_of(got);
    const auto& p = std::get<Publish>(*got);
    EXPECT_EQ(p.topic, "request/5");
    EXPECT_EQ(p.payload, R"({"payload":"00A4"})");
    EXPECT_EQ(p.qos, 1);
    ASSERT_EQ(p.user_properties.size(), 1u);
    EXPECT_EQ(p.user_properties[0], (std::pair<std::string, std::string>{"timestamp", "1700000000"}));

    ASSERT_TRUE(client.try_publish("response/5", R"({"payload":"9000"})"));
    auto ack = poll_for<PubAck>(loop);
    ASSERT_TRUE(holds<PubAck>(ack)) << kind_of(ack);
    auto mirrored = t->wait_message(std::string("from/") + CARD + "/response/5");
    ASSERT_TRUE(mirrored);
    EXPECT_EQ(mirrored->payload, R"({"payload":"9000"})");
    EXPECT_EQ(mirrored->qos, 1);
}

TEST_F(MqttClientIntegration, LargestIncomingPacketIsAnnouncedToTheServer) {
    auto broker = start_broker();
    ASSERT_TRUE(broker);
    auto t = tester(*broker);
    ASSERT_TRUE(t);
    auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", broker->port());
    ASSERT_TRUE(holds<ConnAck>(poll(loop)));
    ASSERT_TRUE(t->send_to(CARD, "request/1", std::string(12000, 'A')));
    ASSERT_TRUE(t->send_to(CARD, "request/2", std::string(9000, 'B')));
    auto got = poll_for<Publish>(loop);
    ASSERT_TRUE(holds<Publish>(got)) << kind_of(got);
    EXPECT_EQ(std::get<Publish>(*got).topic, "request/2");  // the 12,000-byte one was never sent to us
}

TEST_F(MqttClientIntegration, ABurstThatArrivedWhileTheRuntimeWasBusyIsReadWithoutFurtherTraffic) {
    auto broker = start_broker();
    ASSERT_TRUE(broker);
    auto t = tester(*broker);
    ASSERT_TRUE(t);
    asio::io_context single;  // one thread, so the test can hold the whole runtime up
    auto guard = asio::make_work_guard(single);
    std::thread runner([&] { single.run(); });
    auto [client, loop] = build_mqtt_client(single.get_executor(), CARD, "127.0.0.1", broker->port());
    auto poll1 = [&](std::chrono::milliseconds d) -> PollResult {
        auto fut = asio::co_spawn(single, loop.poll(), asio::use_future);
        if (fut.wait_for(d) != std::future_status::ready) {
            return std::unexpected(ConnectionError{ConnectionError::Kind::Unhandled, 0, "test deadline"});
        }
        return fut.get();
    };
    ASSERT_TRUE(holds<ConnAck>(poll1(10s)));

    std::promise<void> sent;
    asio::post(single, [f = sent.get_future().share()] { f.wait(); });
    constexpr int N = 20;
    for (int i = 0; i < N; ++i) ASSERT_TRUE(t->send_to(CARD, "request/" + std::to_string(i), "x"));
    std::this_thread::sleep_for(100ms);  // let the broker's writes land in our socket buffer
    sent.set_value();

    int got = 0;
    const auto end = std::chrono::steady_clock::now() + 5s;  // well below the 60 s keep-alive
    while (got < N && std::chrono::steady_clock::now() < end) {
        auto r = poll1(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
        if (!r) break;
        if (holds<Publish>(r)) {
            EXPECT_EQ(std::get<Publish>(*r).topic, "request/" + std::to_string(got++));
        }
    }
    EXPECT_EQ(got, N);
    guard.reset();
    single.stop();
    runner.join();
}

TEST_F(MqttClientIntegration, CleanDisconnectThenReconnectOnTheNextPoll) {
    auto broker = start_broker();
    ASSERT_TRUE(broker);
    auto t = tester(*broker);
    ASSERT_TRUE(t);
    auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", broker->port());
    ASSERT_TRUE(holds<ConnAck>(poll(loop)));
    ASSERT_TRUE(client.try_disconnect());
    auto out = poll_for<OutgoingDisconnect>(loop);
    ASSERT_TRUE(holds<OutgoingDisconnect>(out)) << kind_of(out);
    ASSERT_TRUE(t->wait_message(std::string("from/") + CARD + "/$disconnected"));
    // The broker saw a DISCONNECT packet, not a dropped socket.
    EXPECT_NE(broker->log().find(std::string("Received DISCONNECT from ") + CARD), std::string::npos);
    auto err = poll(loop);
    ASSERT_FALSE(err);
    EXPECT_EQ(kind_of(err), "io_NotConnected");
    EXPECT_FALSE(loop.connected());
    EXPECT_TRUE(holds<ConnAck>(poll(loop)));
}

TEST_F(MqttClientIntegration, ServerKickIsClassifiedByItsReason) {
    auto broker = start_broker();
    ASSERT_TRUE(broker);
    auto t = tester(*broker);
    ASSERT_TRUE(t);
    auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", broker->port());
    ASSERT_TRUE(holds<ConnAck>(poll(loop)));
    ASSERT_TRUE(t->kick(CARD));
    auto err = poll_error(loop);
    EXPECT_EQ(kind_of(err), "server_disconnect_AdministrativeAction");
}

TEST_F(MqttClientIntegration, SecondConnectionWithTheSameIdTakesTheSessionOver) {
    auto broker = start_broker();
    ASSERT_TRUE(broker);
    auto [c1, l1] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", broker->port());
    ASSERT_TRUE(holds<ConnAck>(poll(l1)));
    auto [c2, l2] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", broker->port());
    ASSERT_TRUE(holds<ConnAck>(poll(l2)));
    // mosquitto 2.0.11 closes the old socket without a DISCONNECT packet.
    const auto kind = kind_of(poll_error(l1));
    EXPECT_TRUE(kind == "server_disconnect_SessionTakenOver" || kind == "connection_aborted") << kind;
}

TEST_F(MqttClientIntegration, PausedBrokerTimesOutTheConnectAndKeepAliveNoticesALostLink) {
    auto broker = start_broker();
    ASSERT_TRUE(broker);
    timings().keep_alive = 5s;
    timings().misc_interval = 200ms;

    auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", broker->port());
    ASSERT_TRUE(holds<ConnAck>(poll(loop)));
    auto ping = poll_for<PingResp>(loop, 20s);  // the keep-alive answer, read from libmosquitto's debug line
    ASSERT_TRUE(holds<PingResp>(ping)) << kind_of(ping);

    broker->pause();
    auto lost = poll_error(loop, 30s);
    EXPECT_EQ(kind_of(lost), "await_ping_resp");

    const auto started = std::chrono::steady_clock::now();
    auto timed_out = poll(loop);  // TCP connects (the kernel accepts), CONNACK never comes
    EXPECT_EQ(kind_of(timed_out), "timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - started, timings().connect_timeout - 100ms);
    broker->resume();
    EXPECT_TRUE(holds<ConnAck>(poll(loop)));
}

// A reply computed for a request of the first link, queued after that link
// was lost: dropped when the next link comes up, never sent on it, while an
// unbound publish queued behind it goes out.
TEST_F(MqttClientIntegration, AReplyBoundToALostLinkIsDroppedNotSentOnTheNextOne) {
    test::LogCapture logs;
    auto broker = start_broker();
    ASSERT_TRUE(broker);
    auto t = tester(*broker);
    ASSERT_TRUE(t);
    auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", broker->port());
    auto first = poll(loop);
    ASSERT_TRUE(holds<ConnAck>(first));
    EXPECT_EQ(std::get<ConnAck>(*first).link, 1u);
    ASSERT_TRUE(t->send_to(CARD, "request/1", "apdu"));
    auto request = poll_for<Publish>(loop);
    ASSERT_TRUE(holds<Publish>(request));
    const auto link = std::get<Publish>(*request).link;
    EXPECT_EQ(link, 1u);

    t.reset();
    broker->kill();
    ASSERT_FALSE(poll_error(loop));
    // Computed after the loss: bound to link 1, then an unbound publish.
    ASSERT_TRUE(client.for_link(link).try_publish("response/1", "late"));
    ASSERT_TRUE(client.try_publish("status", "{}"));
    ASSERT_TRUE(broker->restart());
    t = tester(*broker);
    ASSERT_TRUE(t);
    auto second = poll_for<ConnAck>(loop);
    ASSERT_TRUE(holds<ConnAck>(second));
    EXPECT_EQ(std::get<ConnAck>(*second).link, 2u);
    // The unbound publish went out; the bound one, queued before it, did not.
    ASSERT_TRUE(t->wait_message(std::string("from/") + CARD + "/status"));
    EXPECT_EQ(t->count(std::string("from/") + CARD + "/response/1"), 0u);
    EXPECT_EQ(logs.matching(std::string(CARD) + " | [MQTT] status=reply_dropped reason=connection_replaced "
                                                "topic=response/1").size(),
              1u);
    // A reply bound to the new link goes out.
    ASSERT_TRUE(client.for_link(2).try_publish("response/2", "now"));
    auto sent = t->wait_message(std::string("from/") + CARD + "/response/2");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->payload, "now");
}

// A DISCONNECT asked for while the owner still owes a reply waits for it: the
// reply goes out first. Without an owed reply, or once the wait has run out,
// the DISCONNECT goes at once.
TEST_F(MqttClientIntegration, ADisconnectWaitsForTheReplyTheOwnerOwes) {
    timings().disconnect_defer = 10s;
    auto broker = start_broker();
    ASSERT_TRUE(broker);
    auto t = tester(*broker);
    ASSERT_TRUE(t);
    auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", broker->port());
    ASSERT_TRUE(holds<ConnAck>(poll(loop)));
    const std::string disconnected = std::string("from/") + CARD + "/$disconnected";
    {
        auto owed = client.owe_reply();
        ASSERT_TRUE(client.try_disconnect());
        // The DISCONNECT is held back while the reply is owed.
        EXPECT_FALSE(t->wait_message(disconnected, 300ms));
        ASSERT_TRUE(client.try_publish("response/1", "6F00"));
    }
    auto out = poll_for<OutgoingDisconnect>(loop, 5s);
    ASSERT_TRUE(holds<OutgoingDisconnect>(out)) << kind_of(out);
    ASSERT_TRUE(t->wait_message(disconnected));
    // The broker passes on what one client sent in order: the reply was there first.
    auto reply = t->wait_message(std::string("from/") + CARD + "/response/1", 0ms);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, "6F00");

    // A reply owed for good: the DISCONNECT goes once the wait has run out.
    timings().disconnect_defer = 500ms;
    ASSERT_FALSE(poll(loop));  // the link ended with our DISCONNECT
    ASSERT_TRUE(holds<ConnAck>(poll(loop)));
    auto owed = client.owe_reply();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.try_disconnect());
    ASSERT_TRUE(holds<OutgoingDisconnect>(poll_for<OutgoingDisconnect>(loop, 5s)));
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(waited, 450ms);
    EXPECT_LT(waited, 4s);
}

// The packet identifier of a QoS 1 PUBLISH a client sent.
std::uint16_t packet_id_of(const test::ScriptedPacket& p) {
    const std::size_t at = 2 + test::ScriptedServer::topic_of(p).size();
    return static_cast<std::uint16_t>((static_cast<unsigned char>(p.body[at]) << 8) |
                                      static_cast<unsigned char>(p.body[at + 1]));
}

std::string puback(std::uint16_t id) {
    return std::string{'\x40', '\x02', static_cast<char>(id >> 8), static_cast<char>(id & 0xFF)};
}

// What a publish_tracked caller heard: -1 nothing yet, 0 delivered, else the error kind + 1.
struct Heard {
    std::atomic<int> outcome{-1};
    MqttClient::Delivery delivery() {
        return [this](const std::expected<void, ClientError>& r) {
            outcome = r ? 0 : static_cast<int>(r.error().kind) + 1;
        };
    }
    bool lost() const { return outcome == static_cast<int>(ClientError::Kind::Lost) + 1; }
};

// A tracked publish counts as delivered when its PUBACK came, and only then:
// bytes written ahead of our own DISCONNECT may still wait in the bridge or
// a socket when the link closes. So the DISCONNECT waits (within
// disconnect_defer) for the acknowledgements of what is in flight; what has
// none when it goes is heard of as Lost.
TEST_F(MqttClientIntegration, ATrackedPublishIsDeliveredOnlyWithItsPuback) {
    struct Row {
        const char* name;
        bool ack_second;  // the server acknowledges the second publish too, once the DISCONNECT was asked for
    };
    for (const Row row : {Row{"acknowledged_while_the_disconnect_waits", true}, Row{"never_acknowledged", false}}) {
        SCOPED_TRACE(row.name);
        timings().disconnect_defer = 1500ms;
        auto server = test::ScriptedServer::start();
        ASSERT_TRUE(server);
        auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", server->port());
        ASSERT_TRUE(holds<ConnAck>(poll(loop)));
        auto polling = asio::co_spawn(io, poll_until_error(std::move(loop)), asio::use_future);

        Heard first, second;
        for (auto* heard : {&first, &second}) {
            const std::string topic = heard == &first ? "settings/1/done" : "settings/2/done";
            auto queued = asio::co_spawn(io, client.publish_tracked(topic, "{}", heard->delivery(), 1, false, 5s),
                                         asio::use_future)
                              .get();
            ASSERT_TRUE(queued) << queued.error().describe();
        }
        std::vector<std::uint16_t> ids;
        ASSERT_TRUE(test::eventually([&] {
            ids.clear();
            for (const auto& p : server->packets())
                if (p.type() == 3) ids.push_back(packet_id_of(p));
            return ids.size() == 2;
        }));
        ASSERT_TRUE(server->send(puback(ids[0])));
        ASSERT_TRUE(test::eventually([&] { return first.outcome != -1; }));
        EXPECT_EQ(first.outcome, 0);

        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.try_disconnect());
        // The DISCONNECT waits for the second PUBACK.
        EXPECT_FALSE(server->wait_packet([](const test::ScriptedPacket& p) { return p.type() == 14; }, 400ms));
        if (row.ack_second) {
            ASSERT_TRUE(server->send(puback(ids[1])));
        }
        ASSERT_TRUE(server->wait_packet([](const test::ScriptedPacket& p) { return p.type() == 14; }, 5s));
        const auto waited = std::chrono::steady_clock::now() - asked;
        ASSERT_EQ(polling.wait_for(5s), std::future_status::ready);
        ASSERT_TRUE(test::eventually([&] { return second.outcome != -1; }));
        if (row.ack_second) {
            EXPECT_EQ(second.outcome, 0);
            EXPECT_LT(waited, 1400ms);
        } else {
            // Written long before the DISCONNECT, and still not delivered: no PUBACK came.
            EXPECT_TRUE(second.lost()) << second.outcome;
            EXPECT_GE(waited, 1400ms);
        }
        EXPECT_EQ(first.outcome, 0);
    }
}

// On a server that takes QoS 0 only, a tracked publish counts as delivered
// once its last byte went to the server's socket, not when libmosquitto wrote
// it into the bridge (its PubAck event): a server that stops reading leaves
// the bridge holding bytes, and the publishes among them are not delivered;
// when the link then ends, they are Lost.
TEST_F(MqttClientIntegration, AQos0PublishIsDeliveredOnlyOnceItsBytesWentToTheServer) {
    // A server that answers the CONNECT (Maximum QoS 0) and then reads nothing.
    const int listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ASSERT_EQ(::listen(listen_fd, 1), 0);
    std::atomic<int> conn{-1};
    std::thread server([&] {
        const int fd = ::accept(listen_fd, nullptr, nullptr);
        char buf[512];
        (void)::recv(fd, buf, sizeof buf, 0);  // the CONNECT
        const std::string connack("\x20\x05\x00\x00\x02\x24\x00", 7);
        (void)::send(fd, connack.data(), connack.size(), MSG_NOSIGNAL);
        conn = fd;
    });
    auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", ntohs(addr.sin_port));
    const auto connack = poll(loop);
    server.join();
    ASSERT_TRUE(holds<ConnAck>(connack)) << kind_of(connack);

    // Shared with the poller and the client's strand, which may outlive a failed check.
    struct Counts {
        std::atomic<int> written{0};  // PubAck events: libmosquitto wrote the publish
        std::atomic<int> delivered{0}, lost{0}, closed{0}, other{0};
    };
    auto counts = std::make_shared<Counts>();
    auto counting = [](EventLoop loop, std::shared_ptr<Counts> counts) -> asio::awaitable<void> {
        for (;;) {
            auto r = co_await loop.poll();
            if (!r) co_return;
            if (std::holds_alternative<PubAck>(*r)) ++counts->written;
        }
    };
    auto polling = asio::co_spawn(io, counting(std::move(loop), counts), asio::use_future);

    const std::string payload(8192, 'x');
    int queued = 0;
    for (; queued < 400; ++queued) {
        MqttClient::Delivery told = [counts](const std::expected<void, ClientError>& r) {
            if (r) {
                ++counts->delivered;
            } else if (r.error().kind == ClientError::Kind::Lost) {
                ++counts->lost;
            } else if (r.error().kind == ClientError::Kind::Closed) {
                ++counts->closed;  // still queued when the poller went with the link
            } else {
                ++counts->other;
            }
        };
        auto put = asio::co_spawn(io, client.publish_tracked("status", payload, std::move(told), 1, false, 300ms),
                                  asio::use_future)
                       .get();
        if (!put) break;  // no more room: everything is stuck
    }
    ASSERT_GT(queued, 40);
    // Settled: nothing moves any more.
    int last = -1;
    ASSERT_TRUE(test::eventually(
        [&] {
            const int now = counts->written * 1000 + counts->delivered;
            const bool still = now == last;
            last = now;
            std::this_thread::sleep_for(200ms);
            return still;
        },
        20s));
    const int written = counts->written;
    const int delivered = counts->delivered;
    EXPECT_EQ(counts->lost + counts->closed + counts->other, 0);
    // Written by libmosquitto, held in the bridge or its socket: not delivered.
    EXPECT_GT(written - delivered, 5) << "written " << written << ", delivered " << delivered;

    // The server drops the link: what the bridge held is Lost, nothing more is delivered.
    const linger hard{1, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(conn);
    ::close(listen_fd);
    ASSERT_EQ(polling.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(test::eventually(
        [&] { return counts->delivered + counts->lost + counts->closed + counts->other == queued; }));
    EXPECT_EQ(counts->delivered, delivered);
    EXPECT_EQ(counts->other, 0);
    EXPECT_GE(counts->lost, written - delivered);
}

// A DISCONNECT asked for while no link is up has nothing to close: the owner
// hears OutgoingDisconnect{sent = false} at once, also while it rests between
// attempts, the requests queued ahead of it are lost with it, and the next
// poll connects again. Rows: nothing listens (the owner rests after the
// error), the same with the request queue full (the DISCONNECT has to wait
// for room), and a server that takes the TCP connection and never answers
// the CONNECT (the owner waits in its poll for the CONNACK).
TEST_F(MqttClientIntegration, ADisconnectWithNoLinkUpIsDoneAtOnce) {
    timings().connect_timeout = 20s;
    // A port nothing listens on, and one whose connections wait in the backlog unanswered.
    auto listener = [](bool listen_on_it) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        if (listen_on_it) {
            EXPECT_EQ(::listen(fd, 8), 0);
        }
        return std::pair<int, std::uint16_t>{fd, ntohs(addr.sin_port)};
    };
    struct Row {
        const char* name;
        bool silent_server;
        bool full_queue;
    };
    for (const Row row : {Row{"nothing_listens", false, false}, Row{"nothing_listens_queue_full", false, true},
                          Row{"no_connack", true, false}}) {
        SCOPED_TRACE(row.name);
        auto [fd, port] = listener(row.silent_server);
        if (!row.silent_server) ::close(fd);
        auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", port);
        Heard queued_ahead;
        std::future<PollResult> pending;
        if (row.silent_server) {
            // The poll waits for the CONNACK.
            pending = asio::co_spawn(io, loop.poll(), asio::use_future);
            ASSERT_EQ(pending.wait_for(300ms), std::future_status::timeout);
        } else {
            ASSERT_FALSE(poll(loop));
        }
        auto tracked = asio::co_spawn(io, client.publish_tracked("status", "{}", queued_ahead.delivery(), 1, false, 1s),
                                      asio::use_future)
                           .get();
        ASSERT_TRUE(tracked);
        const auto asked = std::chrono::steady_clock::now();
        if (row.full_queue) {
            while (client.try_publish("status", "{}")) {
            }
            ASSERT_FALSE(client.try_disconnect());
            auto put = asio::co_spawn(io, client.disconnect(5s), asio::use_future).get();
            ASSERT_TRUE(put) << put.error().describe();
        } else {
            ASSERT_TRUE(client.try_disconnect());
        }
        if (!row.silent_server) {
            // The owner rests between attempts: woken by the DISCONNECT.
            asio::co_spawn(io, loop.rest(30s), asio::use_future).get();
            pending = asio::co_spawn(io, loop.poll(), asio::use_future);
        }
        ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
        const auto out = pending.get();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
        ASSERT_TRUE(holds<OutgoingDisconnect>(out)) << kind_of(out);
        EXPECT_FALSE(std::get<OutgoingDisconnect>(*out).sent);
        EXPECT_TRUE(queued_ahead.lost()) << queued_ahead.outcome;
        EXPECT_EQ(client.queued(), 0u);
        // The connection is not done for: the next polls go on (an attempt
        // given up before its CONNACK ends first).
        if (row.silent_server) {
            auto ended = poll(loop);
            ASSERT_FALSE(ended);
            EXPECT_NE(ended.error().description.find("before the CONNACK"), std::string::npos)
                << ended.error().description;
            ::close(fd);
        } else {
            EXPECT_EQ(kind_of(poll(loop)), "io_ConnectionRefused");
        }
    }
}

// An idle link checks its keep-alive when one can be due, not on every tick:
// with hundreds of card sessions a check per link and second keeps an idle
// process busy. Between CONNACK and the first PINGRESP (a keep-alive of 5 s)
// a link with a 200 ms shortest wait makes a few checks, not 25 or more, and
// the PINGREQ still goes out on time, again and again.
TEST_F(MqttClientIntegration, AnIdleLinkChecksItsKeepAliveOncePerKeepAliveNotEveryTick) {
    auto broker = start_broker();
    ASSERT_TRUE(broker);
    timings().keep_alive = 5s;
    timings().misc_interval = 200ms;
    auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", broker->port());
    ASSERT_TRUE(holds<ConnAck>(poll(loop)));
    const auto connected = std::chrono::steady_clock::now();
    const auto before = testing::keep_alive_checks();
    for (int ping = 1; ping <= 2; ++ping) {
        auto pong = poll_for<PingResp>(loop, 20s);
        ASSERT_TRUE(holds<PingResp>(pong)) << "ping " << ping << ": " << kind_of(pong);
    }
    const auto elapsed = std::chrono::steady_clock::now() - connected;
    const auto checks = testing::keep_alive_checks() - before;
    EXPECT_LE(elapsed, 15s) << "the PINGREQs went out late";
    EXPECT_LE(checks, 8u) << "checks in " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                          << " ms of an idle link";
}

TEST_F(MqttClientIntegration, KilledBrokerRefusesAndARestartOnTheSamePortReconnects) {
    auto broker = start_broker();
    ASSERT_TRUE(broker);
    auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", broker->port());
    ASSERT_TRUE(holds<ConnAck>(poll(loop)));
    broker->kill();
    auto dropped = poll_error(loop);
    const auto dropped_kind = kind_of(dropped);
    EXPECT_TRUE(dropped_kind == "connection_aborted" || dropped_kind == "io_ConnectionReset") << dropped_kind;
    EXPECT_EQ(kind_of(poll(loop)), "io_ConnectionRefused");
    ASSERT_TRUE(broker->restart());
    EXPECT_TRUE(holds<ConnAck>(poll(loop)));
}

TEST_F(MqttClientIntegration, AbortingTheOwningTaskEndsItsPollAndClosesTheConnection) {
    auto broker = start_broker();
    ASSERT_TRUE(broker);
    auto t = tester(*broker);
    ASSERT_TRUE(t);
    rt::Runtime runtime(rt::RuntimeOptions{2, "abort-rt"});
    runtime.start();
    auto [client, loop] = build_mqtt_client(runtime.executor(), CARD, "127.0.0.1", broker->port());
    auto polls = std::make_shared<std::atomic<int>>(0);
    auto task = runtime.spawn_task("poller", poll_forever(std::move(loop), polls));
    ASSERT_TRUE(t->wait_message(std::string("from/") + CARD + "/$connected"));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (polls->load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_GE(polls->load(), 1);

    task.abort();
    auto outcome = task.wait_for(10s);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->cancelled());
    // The event loop went with the task: the link closes and the handle refuses work.
    EXPECT_TRUE(t->wait_message(std::string("from/") + CARD + "/$disconnected"));
    auto after = client.try_publish("t", "p");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, ClientError::Kind::Closed);

    // A publish waiting for room in a full queue is abortable too.
    auto [c2, l2] = build_mqtt_client(runtime.executor(), "ZZ12CD34EF56GH78", "127.0.0.1", broker->port());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(c2.try_publish("t", "p"));
    auto results = std::make_shared<std::atomic<int>>(0);
    auto waiting = runtime.spawn_task("publisher", publish_once(c2, results));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(waiting.is_finished());
    waiting.abort();
    auto waited = waiting.wait_for(10s);
    ASSERT_TRUE(waited);
    EXPECT_TRUE(waited->cancelled());
    EXPECT_EQ(results->load(), 0);
    EXPECT_EQ(c2.queued(), 10u);
    runtime.stop();
}

TEST_F(MqttClientIntegration, DnsFailureIsClassified) {
    timings().connect_timeout = 30s;
    auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "no-such-host.invalid", 1883);
    EXPECT_EQ(kind_of(poll(loop, 40s)), "dns_lookup_failed");
}

TEST_F(MqttClientIntegration, WrongPasswordIsRefusedAndRaisesTheNotice) {
    auto broker = start_broker({.users = {{"tester", "tpw"}, {"alice", "secret"}}});
    ASSERT_TRUE(broker);
    global_app_handle::testing::reset();
    auto handle = std::make_shared<test::RecordingAppHandle>();
    global_app_handle::set_app_handle(handle);
    testing::reset_auth_rejected_gate();
    std::optional<credentials::Credentials> saved = credentials::Credentials{"alice", "wrong"};
    credentials::set_config_reads({[] { return true; }, [&] { return saved; }});

    {
        test::LogCapture logs;
        auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", broker->port());
        auto refused = poll(loop);
        ASSERT_FALSE(refused);
        const auto kind = kind_of(refused);
        EXPECT_TRUE(kind == "conn_refused_NotAuthorized" || kind == "conn_refused_BadUserNamePassword") << kind;
        log_connection_failure(std::string(CARD) + " |", "CONN", "OFFLINE", refused.error(), 10);
        EXPECT_TRUE(logs.contains("[CONN] status=auth_rejected"));
        EXPECT_EQ(handle->events_named("global-notification").size(), 1u);
        for (const auto& line : logs.lines()) EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
    }
    saved = credentials::Credentials{"alice", "secret"};
    auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", broker->port());
    EXPECT_TRUE(holds<ConnAck>(poll(loop)));
    global_app_handle::testing::reset();
}

// The TLS configuration is built once per process from OpenSSL's default
// paths; these tests choose the trusted certificates with SSL_CERT_FILE and
// SSL_CERT_DIR and have it built again.
class MqttTlsIntegration : public MqttClientIntegration {
protected:
    void SetUp() override {
        if (!MqttBroker::port_free(MqttBroker::TLS_PORT)) GTEST_SKIP() << "127.0.0.1:8883 is in use";
        MqttClientIntegration::SetUp();
        for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            const char* old = std::getenv(name);
            saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        empty_dir = std::filesystem::temp_directory_path() / fmt::format("kestrum-no-certs-{}", ::getpid());
        std::filesystem::create_directories(empty_dir);
    }
    void TearDown() override {
        for (const auto& [name, value] : saved) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        wire::testing::rebuild_tls_context();
        std::error_code ec;
        std::filesystem::remove_all(empty_dir, ec);
        MqttClientIntegration::TearDown();
    }
    // Trusts exactly the certificates in `file`; the configuration is built again.
    void trust_only(const std::filesystem::path& file) {
        setenv("SSL_CERT_FILE", file.c_str(), 1);
        setenv("SSL_CERT_DIR", empty_dir.c_str(), 1);
        wire::testing::rebuild_tls_context();
    }
    bool connected_in_broker_log(const MqttBroker& broker) const {
        return broker.log().find(std::string("as ") + CARD) != std::string::npos;
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    std::filesystem::path empty_dir;
};

TEST_F(MqttTlsIntegration, ConnectsWithTheTrustedCaAndRefusesAnUntrustedOne) {
    auto broker = start_broker({.users = {}, .tls = true});
    ASSERT_TRUE(broker);
    auto t = tester(*broker);
    ASSERT_TRUE(t);

    trust_only(broker->ca_file());
    {
        auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "localhost", MqttBroker::TLS_PORT);
        auto first = poll(loop);
        ASSERT_TRUE(holds<ConnAck>(first)) << first.error().description;
        ASSERT_TRUE(t->wait_message(std::string("from/") + CARD + "/$connected"));
        ASSERT_TRUE(t->send_to(CARD, "request/9", "{}"));
        auto got = poll_for<Publish>(loop);
        ASSERT_TRUE(holds<Publish>(got)) << kind_of(got);
        EXPECT_EQ(std::get<Publish>(*got).topic, "request/9");
        ASSERT_TRUE(client.try_publish("response/9", std::string(50000, 'R')));
        auto echoed = t->wait_message(std::string("from/") + CARD + "/response/9");
        ASSERT_TRUE(echoed);
        EXPECT_EQ(echoed->payload.size(), 50000u);
        ASSERT_TRUE(client.try_disconnect());
        ASSERT_TRUE(holds<OutgoingDisconnect>(poll_for<OutgoingDisconnect>(loop)));
        ASSERT_TRUE(t->wait_message(std::string("from/") + CARD + "/$disconnected"));
        EXPECT_NE(broker->log().find(std::string("Received DISCONNECT from ") + CARD), std::string::npos);
    }

    trust_only(broker->other_ca_file());
    auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "localhost", MqttBroker::TLS_PORT);
    auto refused = poll(loop);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ConnectionError::Kind::Tls) << refused.error().description;
    EXPECT_NE(refused.error().description.find("certificate verify failed"), std::string::npos)
        << refused.error().description;
    EXPECT_FALSE(t->wait_message(std::string("from/") + CARD + "/$connected", 500ms));
}

// The configuration is built once and shared: a later client uses it as it
// was built, even when the environment it was built from has changed since.
TEST_F(MqttTlsIntegration, TheTlsConfigurationIsBuiltOnceForEveryClient) {
    auto broker = start_broker({.users = {}, .tls = true});
    ASSERT_TRUE(broker);
    trust_only(broker->ca_file());
    for (int i = 0; i < 2; ++i) {
        auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "localhost", MqttBroker::TLS_PORT);
        auto first = poll(loop);
        EXPECT_TRUE(holds<ConnAck>(first)) << i << ": " << (first ? "event" : first.error().description);
        // Not built again: the next client still trusts the CA read at the first build.
        setenv("SSL_CERT_FILE", broker->other_ca_file().c_str(), 1);
    }
}

TEST_F(MqttTlsIntegration, RefusesACertificateForAnotherHostName) {
    auto broker = start_broker({.users = {}, .tls = true, .tls_server_name = "elsewhere.example"});
    ASSERT_TRUE(broker);
    trust_only(broker->ca_file());
    auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "localhost", MqttBroker::TLS_PORT);
    auto refused = poll(loop);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ConnectionError::Kind::Tls) << refused.error().description;
    EXPECT_EQ(classify_connection_error(refused.error()).second, false);
}

// Port 8883 is TLS or nothing. A server that answers plain MQTT there, a
// server whose certificate is not trusted, or no trusted certificate at all
// (a missing trust store: one ERROR line for the process, one per client
// built) never sees a CONNECT from us; each poll fails as a TLS error, so
// the connection loop retries with its backoff.
TEST_F(MqttTlsIntegration, PortEightyEightEightyThreeNeverFallsBackToPlainTcp) {
    struct Case {
        std::string name;
        bool plain_server;  // else a TLS server with the test CA
        bool missing_store;  // else only the other CA is trusted
    };
    const std::vector<Case> cases = {
        {"plain server, untrusted CA", true, false},
        {"plain server, no trust store", true, true},
        {"TLS server, untrusted CA", false, false},
        {"TLS server, no trust store", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::BrokerOptions options;
        options.tls = !c.plain_server;
        options.plain_on_tls_port = c.plain_server;
        auto broker = start_broker(options);
        ASSERT_TRUE(broker);
        if (c.plain_server) {
            // A client in the clear would get in: the test would see it.
            auto plain = MqttTestClient::connect(MqttBroker::TLS_PORT);
            ASSERT_TRUE(plain) << plain.error();
        }
        if (c.missing_store) {
            setenv("SSL_CERT_FILE", (empty_dir / "none.pem").c_str(), 1);
            setenv("SSL_CERT_DIR", (empty_dir / "none").c_str(), 1);
            wire::testing::rebuild_tls_context();
        } else {
            trust_only(broker->other_ca_file());
        }
        test::LogCapture logs;
        for (int client_no = 0; client_no < 2; ++client_no) {
            auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "localhost", MqttBroker::TLS_PORT);
            for (int attempt = 0; attempt < 2; ++attempt) {
                auto r = poll(loop);
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().kind, ConnectionError::Kind::Tls) << r.error().description;
            }
        }
        EXPECT_EQ(logs.matching("[CONN] building the TLS configuration failed (system certificates)").size(),
                  c.missing_store ? 1u : 0u);
        EXPECT_EQ(logs.matching("[CONN] TLS port 8883 is configured but TLS is unavailable").size(),
                  c.missing_store ? 2u : 0u);
        EXPECT_FALSE(connected_in_broker_log(*broker)) << broker->log();
    }
}

TEST_F(MqttClientIntegration, PublishWaitsForRoomInTheQueueWithinItsBound) {
    auto broker = start_broker();
    ASSERT_TRUE(broker);
    auto t = tester(*broker);
    ASSERT_TRUE(t);
    auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", broker->port());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(client.try_publish("seq/" + std::to_string(i), "x"));
    auto full = client.try_publish("seq/10", "x");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, ClientError::Kind::QueueFull);
    auto bounded = asio::co_spawn(io, client.publish("seq/10", "x", 1, false, 200ms), asio::use_future).get();
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error().kind, ClientError::Kind::Timeout);

    // A waiting publish gets in once the loop connects and takes the queue.
    auto waiting = asio::co_spawn(io, client.publish("seq/10", "x", 1, false, 20s), asio::use_future);
    ASSERT_TRUE(holds<ConnAck>(poll(loop)));
    auto polling = std::async(std::launch::async, [&] { return poll_error(loop, 20s); });
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    ASSERT_TRUE(t->wait_until(
        [](const auto& msgs) {
            return std::count_if(msgs.begin(), msgs.end(), [](const auto& m) { return m.topic.starts_with("from/"  ) && m.topic.find("/seq/") != std::string::npos; }) == 11;
        },
        20s));
    std::vector<std::string> order;
    for (const auto& m : t->messages())
        if (m.topic.find("/seq/") != std::string::npos) order.push_back(m.topic.substr(m.topic.rfind('/') + 1));
    EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
    t->kick(CARD);
    EXPECT_FALSE(polling.get());
}

// A PUBLISH whose total size gives `total` bytes on the wire (topic
// "request/1", QoS 1, no properties).
std::string publish_of_size(std::size_t total, std::uint16_t id) {
    for (std::size_t payload = 0;; ++payload) {
        const std::size_t rem = 2 + 9 + 2 + 1 + payload;
        const std::size_t len_bytes = rem < 128 ? 1 : rem < 16384 ? 2 : rem < 2097152 ? 3 : 4;
        if (1 + len_bytes + rem == total) {
            return test::ScriptedServer::publish("request/1", std::string(payload, 'P'), 1, id);
        }
        if (1 + len_bytes + rem > total) return {};
    }
}

// The largest incoming packet is 10,240 bytes: a server that ignores the
// announced limit gets a connection error (the client closes the link), not
// a delivered message; a packet of exactly the limit passes.
TEST_F(MqttClientIntegration, AnIncomingPacketLargerThanTheLimitIsAConnectionError) {
    for (const std::size_t total : {std::size_t{10240}, std::size_t{10241}, std::size_t{1} << 20}) {
        SCOPED_TRACE(total);
        auto server = test::ScriptedServer::start();
        ASSERT_TRUE(server);
        auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", server->port());
        ASSERT_TRUE(holds<ConnAck>(poll(loop)));
        ASSERT_TRUE(server->wait_connected());
        const auto big = publish_of_size(total, 1);
        ASSERT_EQ(big.size(), total);
        auto sender = std::async(std::launch::async, [&] {
            server->send(big);
            server->send(test::ScriptedServer::publish("request/2", "{}", 1, 2));
        });
        auto first = poll(loop);
        if (total <= MAXIMUM_PACKET_SIZE) {
            ASSERT_TRUE(holds<Publish>(first)) << kind_of(first);
            EXPECT_EQ(std::get<Publish>(*first).topic, "request/1");
            auto second = poll(loop);
            ASSERT_TRUE(holds<Publish>(second)) << kind_of(second);
            EXPECT_EQ(std::get<Publish>(*second).topic, "request/2");
        } else {
            ASSERT_FALSE(first) << "a packet of " << total << " bytes was delivered";
            EXPECT_EQ(classify_connection_error(first.error()), (std::pair<std::string, bool>{"unhandled", false}));
            EXPECT_NE(first.error().description.find("larger than the maximum packet size of 10240"), std::string::npos)
                << first.error().description;
            EXPECT_TRUE(server->wait_closed());
        }
        sender.wait();
    }
}

// libmosquitto refuses a topic that is not valid UTF-8 (or holds a control
// character) by dropping the link. The bridge hands it a stand-in, and the
// event carries the topic's bytes as the server sent them: the owner decides,
// the link stays up, and every publish is acknowledged.
TEST_F(MqttClientIntegration, ATopicLibmosquittoWouldRefuseArrivesAsSentAndTheLinkStays) {
    auto server = test::ScriptedServer::start();
    ASSERT_TRUE(server);
    auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", server->port());
    ASSERT_TRUE(holds<ConnAck>(poll(loop)));
    ASSERT_TRUE(server->wait_connected());
    const std::vector<std::string> topics = {
        "request/\xff",                       // not UTF-8
        "request/\xe2\x82",                   // a cut sequence
        "request/\x01",                       // UTF-8, but a control character
        std::string(wire::STAND_IN_TOPIC),    // the stand-in itself, sent for real
        "request/7",
    };
    for (std::size_t i = 0; i < topics.size(); ++i) {
        ASSERT_TRUE(server->send(test::ScriptedServer::publish(topics[i], "{}", 1, static_cast<std::uint16_t>(i + 1))));
    }
    for (std::size_t i = 0; i < topics.size(); ++i) {
        auto r = poll_for<Publish>(loop);
        ASSERT_TRUE(holds<Publish>(r)) << i << ": " << kind_of(r);
        EXPECT_EQ(std::get<Publish>(*r).topic, topics[i]) << i;
        EXPECT_EQ(std::get<Publish>(*r).pkid, i + 1);
    }
    for (std::uint16_t id = 1; id <= topics.size(); ++id) {
        auto ack = server->wait_packet([id](const test::ScriptedPacket& p) {
            return p.type() == 4 && p.body.size() >= 2 &&
                   ((static_cast<unsigned char>(p.body[0]) << 8) | static_cast<unsigned char>(p.body[1])) == id;
        });
        EXPECT_TRUE(ack) << "no PUBACK for " << id;
    }
    EXPECT_TRUE(loop.connected());
    EXPECT_EQ(server->connections(), 1);
    EXPECT_FALSE(server->wait_closed(200ms));
}

// libmosquitto also ends the link for a property of a PUBLISH whose text is
// not UTF-8 (a user property's key or value, a content type, a response
// topic). The bridge screens those too: such a message is dropped with one
// log line and still acknowledged, the link stays up and the next message
// arrives. Binary properties may hold any bytes and pass untouched.
TEST_F(MqttClientIntegration, APropertyThatIsNotUtf8DropsItsMessageNotTheLink) {
    using S = test::ScriptedServer;
    struct Case {
        const char* name;  // the property named in the log line; empty when the message is kept
        std::string properties;
    };
    const std::vector<Case> cases = {
        {"user_property", S::user_property("\xff", "v")},
        {"user_property", S::user_property("trace", "v\xc3")},
        {"user_property", S::user_property("ok", "fine") + S::user_property("trace", "a\x01")},
        {"content_type", S::string_property(0x03, "text/\xfe")},
        {"response_topic", S::string_property(0x08, "reply/\xe2\x82")},
        {"", S::string_property(0x09, std::string("\xff\x00\xfe", 3)) + S::user_property("k", "v")},
    };
    test::LogCapture logs;
    auto server = S::start();
    ASSERT_TRUE(server);
    auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", server->port());
    ASSERT_TRUE(holds<ConnAck>(poll(loop)));
    ASSERT_TRUE(server->wait_connected());
    std::uint16_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name[0] ? c.name : "kept");
        const std::uint16_t screened = ++id;
        const std::uint16_t good = ++id;
        const auto topic = [](std::uint16_t n) { return "request/" + std::to_string(n); };
        ASSERT_TRUE(server->send(S::publish(topic(screened), "{}", 1, screened, c.properties)));
        ASSERT_TRUE(server->send(S::publish(topic(good), "{}", 1, good)));
        auto first = poll_for<Publish>(loop);
        ASSERT_TRUE(holds<Publish>(first)) << kind_of(first);
        if (c.name[0]) {
            EXPECT_EQ(std::get<Publish>(*first).topic, topic(good));
            EXPECT_EQ(logs.matching(fmt::format("{} | [MQTT] status=publish_dropped reason=property_not_utf8 "
                                                "property={} topic={}\n",
                                                CARD, c.name, topic(screened)))
                          .size(),
                      1u);
        } else {
            const auto& kept = std::get<Publish>(*first);
            EXPECT_EQ(kept.topic, topic(screened));
            EXPECT_EQ(kept.user_properties, (std::vector<std::pair<std::string, std::string>>{{"k", "v"}}));
            auto second = poll_for<Publish>(loop);
            ASSERT_TRUE(holds<Publish>(second)) << kind_of(second);
            EXPECT_EQ(std::get<Publish>(*second).topic, topic(good));
        }
        for (const std::uint16_t acked : {screened, good}) {
            EXPECT_TRUE(server->wait_packet([acked](const test::ScriptedPacket& p) {
                return p.type() == 4 && p.body.size() >= 2 &&
                       ((static_cast<unsigned char>(p.body[0]) << 8) | static_cast<unsigned char>(p.body[1])) == acked;
            })) << "no PUBACK for " << acked;
        }
    }
    EXPECT_EQ(logs.matching("status=publish_dropped").size(), 5u);
    EXPECT_TRUE(loop.connected());
    EXPECT_EQ(server->connections(), 1);
    EXPECT_FALSE(server->wait_closed(200ms));
}

// A task on the connection's own thread (a card session answering a request)
// has its publish handed to libmosquitto, and written towards the server,
// inside try_publish, instead of one turn of the runtime later, whenever the
// connection has nothing else in hand (its strand idle). Each publish waits
// for that state first: how many turns the connection needs after a PUBACK
// depends on the machine, and the time saved is bench_relay's to measure.
TEST_F(MqttClientIntegration, APublishQueuedOnTheConnectionsThreadIsHandedOverInsideTheCall) {
    auto broker = start_broker();
    ASSERT_TRUE(broker);
    auto t = tester(*broker);
    ASSERT_TRUE(t);
    asio::io_context one;  // one thread, as the process runtime
    auto guard = asio::make_work_guard(one);
    std::thread runner([&one] { one.run(); });
    {
        auto [client, loop] = build_mqtt_client(one.get_executor(), CARD, "127.0.0.1", broker->port());
        auto connack = asio::co_spawn(one, loop.poll(), asio::use_future);
        ASSERT_EQ(connack.wait_for(10s), std::future_status::ready);
        ASSERT_TRUE(holds<ConnAck>(connack.get()));
        auto handed_at_once = asio::co_spawn(
            one,
            [](MqttClient c, EventLoop& loop) -> asio::awaitable<int> {
                int at_once = 0;
                for (int i = 1; i <= 5; ++i) {
                    // Until a probe of the connection's strand runs inside the call.
                    for (const auto end = std::chrono::steady_clock::now() + 5s;;) {
                        const auto ran = testing::probe_strand(c);
                        if (*ran) break;
                        while (!*ran) {
                            if (std::chrono::steady_clock::now() > end) co_return -3;  // never idle
                            co_await asio::post(asio::use_awaitable);
                        }
                    }
                    const auto before = c.in_flight();
                    if (!c.try_publish("response/" + std::to_string(i), R"({"payload":"9000"})")) co_return -1;
                    if (c.in_flight() == before + 1) ++at_once;  // nothing else ran on this thread in between
                    // The server's PUBACK before the next one (as a card session's next reply).
                    for (;;) {
                        auto r = co_await loop.poll();
                        if (!r) co_return -2;
                        if (std::holds_alternative<PubAck>(*r)) break;
                    }
                }
                co_return at_once;
            }(client, loop),
            asio::use_future);
        ASSERT_EQ(handed_at_once.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(handed_at_once.get(), 5) << "publishes waited for a later turn";
        EXPECT_TRUE(t->wait_message(std::string("from/") + CARD + "/response/5"));
    }
    guard.reset();
    one.stop();
    runner.join();
}

// Every packet libmosquitto writes in answer reaches the server at once,
// also the less common ones: a QoS 2 publish from the server gets its PUBREC,
// the PUBREL its PUBCOMP, and the message is delivered.
TEST_F(MqttClientIntegration, EveryAnswerLibmosquittoWritesReachesTheServer) {
    auto server = test::ScriptedServer::start();
    ASSERT_TRUE(server);
    auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", server->port());
    ASSERT_TRUE(holds<ConnAck>(poll(loop)));
    ASSERT_TRUE(server->wait_connected());
    auto polling = std::async(std::launch::async, [&] { return poll_for<Publish>(loop, 10s); });
    ASSERT_TRUE(server->send(test::ScriptedServer::publish("request/9", "{}", 2, 9)));
    const auto acked = [&](int type) {
        return server->wait_packet([type](const test::ScriptedPacket& p) {
            return p.type() == type && p.body.size() >= 2 && p.body[0] == 0 && p.body[1] == 9;
        });
    };
    EXPECT_TRUE(acked(5)) << "no PUBREC";
    ASSERT_TRUE(server->send(std::string("\x62\x02\x00\x09", 4)));  // PUBREL
    EXPECT_TRUE(acked(7)) << "no PUBCOMP";
    auto got = polling.get();
    ASSERT_TRUE(holds<Publish>(got)) << kind_of(got);
    EXPECT_EQ(std::get<Publish>(*got).topic, "request/9");
    EXPECT_EQ(std::get<Publish>(*got).qos, 2);
}

// QoS 2 is exactly once: a server that sends a PUBLISH again with DUP while
// its identifier waits for PUBREL, then PUBREL twice, has the message
// delivered once (libmosquitto alone keeps the copy as a second message and
// delivers it at the second PUBREL). Every PUBREL gets its PUBCOMP, and the
// identifier is free once released: a new message on it is delivered.
TEST_F(MqttClientIntegration, AQos2PublishSentAgainThenReleasedTwiceIsDeliveredOnce) {
    using S = test::ScriptedServer;
    auto server = S::start();
    ASSERT_TRUE(server);
    auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", server->port());
    ASSERT_TRUE(holds<ConnAck>(poll(loop)));
    ASSERT_TRUE(server->wait_connected());
    std::string again = S::publish("request/9", "first", 2, 9);
    again[0] = static_cast<char>(again[0] | 0x08);  // DUP
    const std::string pubrel("\x62\x02\x00\x09", 4);
    ASSERT_TRUE(server->send(S::publish("request/9", "first", 2, 9) + again + pubrel + pubrel +
                             S::publish("request/9", "second", 2, 9) + pubrel + S::publish("request/10", "end", 1, 10)));
    std::vector<std::string> delivered;
    while (delivered.empty() || delivered.back() != "end") {
        auto r = poll_for<Publish>(loop, 10s);
        ASSERT_TRUE(holds<Publish>(r)) << kind_of(r);
        delivered.push_back(std::get<Publish>(*r).payload);
    }
    EXPECT_EQ(delivered, (std::vector<std::string>{"first", "second", "end"}));
    const auto pubcomps = [&] {
        std::size_t n = 0;
        for (const auto& p : server->packets()) n += p.type() == 7 && p.body.starts_with(std::string("\x00\x09", 2));
        return n;
    };
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         pubcomps() < 3 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(pubcomps(), 3u) << "each PUBREL is answered";
    EXPECT_TRUE(loop.connected());
    EXPECT_EQ(server->connections(), 1);
}

// libmosquitto delivers a QoS 2 message at its PUBREL, in the order the
// server releases them: a stand-in (a topic it would refuse) is matched with
// its own record by its identifier, not by the order of the publishes.
TEST_F(MqttClientIntegration, Qos2StandInsReleasedOutOfOrderKeepTheirOwnTopics) {
    using S = test::ScriptedServer;
    auto server = S::start();
    ASSERT_TRUE(server);
    auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", server->port());
    ASSERT_TRUE(holds<ConnAck>(poll(loop)));
    ASSERT_TRUE(server->wait_connected());
    const auto pubrel = [](char id) { return std::string("\x62\x02\x00", 3) + id; };
    ASSERT_TRUE(server->send(S::publish("request/\xff" "1", "one", 2, 1) + S::publish("request/\xfe" "2", "two", 2, 2) +
                             S::publish("request/3", "three", 1, 3, S::user_property("k", "\xff")) +
                             S::publish("request/\xfd" "4", "four", 1, 4) + pubrel(2) + pubrel(1)));
    std::vector<std::pair<std::string, std::string>> delivered;
    while (delivered.size() < 3) {
        auto r = poll_for<Publish>(loop, 10s);
        ASSERT_TRUE(holds<Publish>(r)) << kind_of(r);
        delivered.emplace_back(std::get<Publish>(*r).topic, std::get<Publish>(*r).payload);
    }
    EXPECT_EQ(delivered, (std::vector<std::pair<std::string, std::string>>{
                             {"request/\xfd" "4", "four"}, {"request/\xfe" "2", "two"}, {"request/\xff" "1", "one"}}));
    EXPECT_TRUE(loop.connected());
}

// publish_confirmed completes when the broker has the publish. With the
// broker stopped, at most ten publishes are handed to libmosquitto; the rest
// wait in the queue, and those whose caller gave up are never sent. A
// publish in flight when the link drops fails as Lost.
TEST_F(MqttClientIntegration, ConfirmedPublishesGoAtTheServersPaceTenAtMostInFlight) {
    auto broker = start_broker();
    ASSERT_TRUE(broker);
    auto t = tester(*broker);
    ASSERT_TRUE(t);
    auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", broker->port());
    ASSERT_TRUE(holds<ConnAck>(poll(loop)));
    auto polling = asio::co_spawn(io, poll_until_error(std::move(loop)), asio::use_future);

    auto confirmed = [&](std::string topic, std::chrono::milliseconds bound) {
        return asio::co_spawn(io, client.publish_confirmed(std::move(topic), "x", 1, false, bound), asio::use_future);
    };
    auto first = confirmed("seq/first", 10s).get();
    ASSERT_TRUE(first) << first.error().describe();

    broker->pause();
    std::vector<std::future<std::expected<void, ClientError>>> stalled;
    for (int i = 0; i < 15; ++i) stalled.push_back(confirmed("seq/p" + std::to_string(i), 2s));
    std::size_t most = 0;
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
        most = std::max(most, client.in_flight());
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(most, IN_FLIGHT_CAPACITY);
    EXPECT_EQ(client.queued(), 5u);
    for (auto& f : stalled) {
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        auto r = f.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ClientError::Kind::Timeout);
    }

    broker->resume();
    auto last = confirmed("seq/last", 10s).get();
    ASSERT_TRUE(last) << last.error().describe();
    ASSERT_TRUE(t->wait_message(std::string("from/") + CARD + "/seq/last"));
    // The ten handed over before the stop arrive, each once; the five that
    // waited in the queue were given up and never sent. (The fifteen callers
    // ran on two threads, so which ten is not fixed.)
    std::set<std::string> arrived;
    std::size_t count = 0;
    for (const auto& m : t->messages()) {
        if (m.topic.find("/seq/p") == std::string::npos) continue;
        arrived.insert(m.topic);
        ++count;
    }
    EXPECT_EQ(count, IN_FLIGHT_CAPACITY);
    EXPECT_EQ(arrived.size(), IN_FLIGHT_CAPACITY);

    broker->pause();
    auto lost = confirmed("lost", 20s);
    const auto handed = std::chrono::steady_clock::now() + 5s;
    while (client.in_flight() == 0 && std::chrono::steady_clock::now() < handed) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(client.in_flight(), 1u);
    broker->kill();
    ASSERT_EQ(lost.wait_for(10s), std::future_status::ready);
    auto r = lost.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ClientError::Kind::Lost) << r.error().describe();
    EXPECT_EQ(client.in_flight(), 0u);
    EXPECT_EQ(polling.wait_for(10s), std::future_status::ready);
}

// The server's Receive Maximum narrows the window of publishes in flight:
// with the broker's Receive Maximum of 2 and no PUBACK coming (the broker
// stopped), two publishes are handed to libmosquitto and the rest wait in
// the queue (not in libmosquitto's, where the end of the link would lose
// them); once the broker answers, every one is confirmed.
TEST_F(MqttClientIntegration, TheServersReceiveMaximumNarrowsTheWindow) {
    test::BrokerOptions options;
    options.max_inflight_messages = 2;
    auto broker = start_broker(options);
    ASSERT_TRUE(broker);
    auto t = tester(*broker);
    ASSERT_TRUE(t);
    auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", broker->port());
    ASSERT_TRUE(holds<ConnAck>(poll(loop)));
    auto polling = asio::co_spawn(io, poll_until_error(std::move(loop)), asio::use_future);

    broker->pause();
    std::vector<std::future<std::expected<void, ClientError>>> waiting;
    for (int i = 0; i < 6; ++i) {
        waiting.push_back(asio::co_spawn(io, client.publish_confirmed("window/" + std::to_string(i), "x", 1, false, 20s),
                                         asio::use_future));
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!(client.in_flight() == 2 && client.queued() == 4) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(client.in_flight(), 2u);
    EXPECT_EQ(client.queued(), 4u);

    broker->resume();
    for (auto& f : waiting) {
        ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
        auto r = f.get();
        EXPECT_TRUE(r) << r.error().describe();
    }
    EXPECT_TRUE(t->wait_until(
        [](const std::vector<test::ReceivedMessage>& messages) {
            return std::count_if(messages.begin(), messages.end(), [](const auto& m) {
                       return m.topic.find("/window/") != std::string::npos;
                   }) == 6;
        },
        10s));
    broker->kill();
    EXPECT_EQ(polling.wait_for(10s), std::future_status::ready);
}

// A server that takes QoS 0 only and keeps no retained messages (Maximum QoS
// 0, Retain Available 0) and never sends a PUBACK: a publish asked for at
// QoS 1 goes at QoS 0 and is confirmed once written, nothing stays in
// flight; one with the retain flag is refused before it is sent, and the
// link stays up.
TEST_F(MqttClientIntegration, AServerTakingQos0OnlyGetsQos0PublishesConfirmedWithoutAPuback) {
    test::LogCapture logs;
    auto server = test::ScriptedServer::start(std::string("\x24\x00\x25\x00", 4));
    ASSERT_TRUE(server);
    auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", server->port());
    ASSERT_TRUE(holds<ConnAck>(poll(loop)));
    auto polling = asio::co_spawn(io, poll_until_error(std::move(loop)), asio::use_future);

    auto confirmed = [&](std::string topic, bool retain) {
        return asio::co_spawn(io, client.publish_confirmed(std::move(topic), "x", 1, retain, 5s), asio::use_future)
            .get();
    };
    for (int i = 0; i < 3 * static_cast<int>(IN_FLIGHT_CAPACITY); ++i) {
        auto sent = confirmed("status/" + std::to_string(i), false);
        ASSERT_TRUE(sent) << i << ": " << sent.error().describe();
    }
    EXPECT_EQ(client.in_flight(), 0u);
    auto retained = confirmed("status/retained", true);
    ASSERT_FALSE(retained);
    EXPECT_EQ(retained.error().kind, ClientError::Kind::Refused);
    auto after = confirmed("status/after", false);
    EXPECT_TRUE(after) << after.error().describe();

    ASSERT_TRUE(server->wait_packet([](const test::ScriptedPacket& p) {
        return p.type() == 3 && test::ScriptedServer::topic_of(p) == "status/after";
    }));
    std::size_t publishes = 0;
    for (const auto& p : server->packets()) {
        if (p.type() != 3) continue;
        ++publishes;
        EXPECT_EQ(p.header & 0x07, 0) << "QoS or retain set on " << test::ScriptedServer::topic_of(p);
    }
    EXPECT_EQ(publishes, 3 * IN_FLIGHT_CAPACITY + 1);
    EXPECT_EQ(logs.matching("status=qos_limited maximum_qos=0").size(), 1u);
    EXPECT_EQ(polling.wait_for(0s), std::future_status::timeout) << "the link ended";
}

// A server assigns a client identifier only to a client that sent an empty
// one, and ours never is. On a link it accepts that is a protocol error; on a
// refusal the reason comes first: the link ends refused with it, and a
// Server Reference that comes with it is still logged.
TEST_F(MqttClientIntegration, ARefusalThatAssignsAClientIdentifierEndsWithItsReason) {
    const std::string assigned = test::ScriptedServer::string_property(0x12, "auto-7");
    const std::string reference = test::ScriptedServer::string_property(0x1C, "other.example:1883");
    struct Case {
        std::uint8_t reason;
        std::string properties;
        const char* kind;
    };
    const std::vector<Case> cases = {
        {0x85, assigned, "conn_refused_ClientIdentifierNotValid"},
        {0x87, assigned, "conn_refused_NotAuthorized"},
        {0x9C, reference + assigned, "conn_refused_UseAnotherServer"},
        {0x00, assigned, "unhandled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "reason 0x" << std::hex << int{c.reason});
        test::LogCapture logs;
        auto server = test::ScriptedServer::start(c.properties, c.reason);
        ASSERT_TRUE(server);
        auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", server->port());
        auto ended = poll(loop);
        ASSERT_FALSE(ended) << "the link came up";
        EXPECT_EQ(kind_of(ended), c.kind) << ended.error().description;
        if (c.reason == 0) {
            EXPECT_NE(ended.error().description.find("assigned_client_identifier"), std::string::npos)
                << ended.error().description;
        } else {
            EXPECT_EQ(ended.error().code, c.reason);
        }
        EXPECT_EQ(logs.matching("status=connection_refused code=UseAnotherServer server_reference=\"other.example:1883\"")
                      .size(),
                  c.reason == 0x9C ? 1u : 0u);
    }
}

// A server that sends faster than the owner polls is held back by TCP: while
// nobody polls, the events waiting stay near the queue's bound (for these
// 9 KB publishes the bound on their bytes, EVENT_QUEUE_BYTES) instead of
// growing with the flood; polling then gets every publish, in order.
TEST_F(MqttClientIntegration, AFloodWaitsInTheServerWhileNobodyPolls) {
    auto broker = start_broker();
    ASSERT_TRUE(broker);
    auto t = tester(*broker);
    ASSERT_TRUE(t);
    auto [client, loop] = build_mqtt_client(io.get_executor(), CARD, "127.0.0.1", broker->port());
    ASSERT_TRUE(holds<ConnAck>(poll(loop)));

    constexpr int N = 400;
    const std::string payload(9000, 'F');
    for (int i = 0; i < N; ++i) ASSERT_TRUE(t->send_to(CARD, "request/" + std::to_string(i), payload));
    // Give the socket time to fill whatever the client would read.
    std::size_t most = 0;
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
        most = std::max(most, loop.pending_events());
        std::this_thread::sleep_for(10ms);
    }
    const std::size_t full = (EVENT_QUEUE_BYTES + payload.size() - 1) / payload.size();
    EXPECT_GE(most, full);
    EXPECT_LT(most, full + 32);  // one read may take a few packets past the mark

    int got = 0;
    while (got < N) {
        auto r = poll(loop, 20s);
        ASSERT_TRUE(r) << kind_of(r) << " after " << got;
        if (const auto* p = std::get_if<Publish>(&*r)) {
            ASSERT_EQ(p->topic, "request/" + std::to_string(got));
            ASSERT_EQ(p->payload.size(), payload.size());
            ++got;
        }
        EXPECT_LT(loop.pending_events(), full + 32);
    }
}

}  // namespace
}  // namespace vqt::mqtt::client
