// Many connections in one process share the runtime's threads.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "broker_fixture.hpp"
#include "mqtt/client.hpp"
#include "mqtt/topics.hpp"
#include "rt/blocking.hpp"
#include "test_client.hpp"

namespace vqt::mqtt::client {
namespace {

using namespace std::chrono_literals;

// Connects 500 MQTT clients to one test broker from a two-thread io_context and checks that the
// process does not gain a thread per client. Each client is a session coroutine, while a separate
// tester connection sends the requests and collects the replies. Sessions report to the test
// thread through the shared atomic counters and their futures. The phases must stay in order: all
// clients connect, threads are counted, requests go out, and only then are the endings checked.
std::size_t thread_count() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        ::closedir(d);
    }
    return n;
}

// The runtime of this test: an io_context run by two threads, stopped and
// joined however the test ends.
struct Runtime {
    asio::io_context io;
    // Keeps run() from returning while no session has been spawned yet, since the threads start in
    // the constructor.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> threads;
    Runtime() {
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Runtime() {
        work.reset();
        // Ends run() even with sessions still suspended; otherwise a failed ASSERT that leaves the
        // test early would block in join().
        io.stop();
        for (auto& t : threads) t.join();
    }
};

struct Progress {
    std::atomic<int> connected{0};
    std::atomic<int> answered{0};
    std::atomic<int> finished{0};
    std::atomic<int> failed{0};
};

// One card-like session: answers each request/<n> on response/<n>, and
// disconnects once its reply was acknowledged.
asio::awaitable<void> session(MqttClient client, EventLoop loop, Progress& progress) {
    for (;;) {
        auto r = co_await loop.poll();
        // A poll error ends the session without raising finished, so the test can tell it from an
        // orderly disconnect.
        if (!r) {
            progress.failed++;
            co_return;
        }
        if (std::holds_alternative<ConnAck>(*r)) {
            progress.connected++;
        } else if (auto* p = std::get_if<Publish>(&*r)) {
            if (!client.try_publish(topics::request_to_response_topic(p->topic), p->payload)) progress.failed++;
        } else if (std::holds_alternative<PubAck>(*r)) {
            progress.answered++;
            if (!client.try_disconnect()) progress.failed++;
        } else if (std::holds_alternative<OutgoingDisconnect>(*r)) {
            progress.finished++;
            co_return;
        }
    }
}

TEST(ManyClients, FiveHundredClientsExchangeOneRequestEachWithoutAThreadPerClient) {
    constexpr int N = 500;
    test::raise_fd_limit();
    timings() = Timings{};
    auto broker = test::MqttBroker::start();
    ASSERT_TRUE(broker) << broker.error();
    auto tester = test::MqttTestClient::connect((*broker)->port());
    ASSERT_TRUE(tester) << tester.error();

    // Declared before the runtime so that it is destroyed after it: the sessions hold a reference
    // to these counters.
    Progress progress;
    Runtime rt;
    auto& io = rt.io;
    // Taken once the runtime exists, so its two threads are part of the baseline.
    const std::size_t baseline = thread_count();

    std::vector<std::future<void>> sessions;
    std::vector<std::string> ids;
    for (int i = 0; i < N; ++i) {
        // Zero-padded to 16 characters: i = 7 gives C000000000000007.
        ids.push_back(fmt::format("C{:015d}", i));
        auto [client, loop] = build_mqtt_client(io.get_executor(), ids.back(), "127.0.0.1", (*broker)->port());
        sessions.push_back(asio::co_spawn(io, session(client, std::move(loop), progress), asio::use_future));
    }

    auto deadline = std::chrono::steady_clock::now() + 60s;
    // The first failure ends the wait early instead of using up the 60 seconds.
    while (progress.connected.load() < N && progress.failed.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(progress.connected.load(), N);
    ASSERT_EQ(progress.failed.load(), 0);
    // The connects ran on the blocking pool, which grows while jobs arrive
    // faster than they end and shrinks when idle; nothing else may grow.
    const std::size_t with_clients = thread_count();
    const std::size_t pool = rt::BlockingPool::process().thread_count();
    EXPECT_LE(with_clients, baseline + pool) << "threads before " << baseline << ", with " << N << " clients "
                                             << with_clients << " (blocking pool " << pool << ")";
    // The check above accepts a pool of any size, so this one bounds the pool itself: with N = 500
    // it must stay below 125 threads.
    EXPECT_LT(pool, static_cast<std::size_t>(N / 4));

    // The payload is the recipient's own id, so a reply mixed up between clients shows in the
    // comparison below.
    for (int i = 0; i < N; ++i) ASSERT_TRUE((*tester)->send_to(ids[i], fmt::format("request/{}", i), ids[i]));
    ASSERT_TRUE((*tester)->wait_until(
        [&](const auto& msgs) {
            return std::count_if(msgs.begin(), msgs.end(),
                                 [](const auto& m) { return m.topic.find("/response/") != std::string::npos; }) == N;
        },
        60s));
    for (int i = 0; i < N; ++i) {
        auto reply = (*tester)->wait_message(fmt::format("from/{}/response/{}", ids[i], i), 1s);
        ASSERT_TRUE(reply) << ids[i];
        EXPECT_EQ(reply->payload, ids[i]);
    }
    // A future also becomes ready when its session failed, hence the separate check of finished
    // afterwards.
    for (auto& s : sessions) ASSERT_EQ(s.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(progress.finished.load(), N);
    EXPECT_EQ(progress.failed.load(), 0);
    EXPECT_TRUE((*tester)->wait_until(
        [&](const auto& msgs) {
            return std::count_if(msgs.begin(), msgs.end(),
                                 [](const auto& m) { return m.topic.ends_with("/$disconnected"); }) == N;
        },
        30s));
}

}  // namespace
}  // namespace vqt::mqtt::client
