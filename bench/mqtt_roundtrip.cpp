// MQTT client against the real broker (tests/harness/mqtt):
//   BM_RoundTrip        the server publishes to one client, which answers;
//                       time from the server's publish to its receipt of the reply
//   BM_Connect500       500 clients connect (CONNACK each) on one runtime
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "broker_fixture.hpp"
#include "mqtt/client.hpp"
#include "mqtt/topics.hpp"
#include "rt/runtime.hpp"
#include "test_client.hpp"

namespace {

using namespace vqt;
using namespace std::chrono_literals;

// Runs until its task is aborted, since the loop has no exit. A failed poll is skipped and the
// next one awaited, and events other than a Publish are dropped. Client and event loop are taken
// by value, so the coroutine frame keeps both alive.
asio::awaitable<void> echo(mqtt::client::MqttClient client, mqtt::client::EventLoop loop) {
    for (;;) {
        auto r = co_await loop.poll();
        if (!r) continue;
        if (auto* p = std::get_if<mqtt::client::Publish>(&*r)) {
            (void)client.try_publish(mqtt::topics::request_to_response_topic(p->topic), p->payload);
        }
    }
}

// Returns at the first ConnAck, so its task ends by itself. The event loop is only borrowed and
// must outlive the task, while the counter is shared and held by each coroutine.
asio::awaitable<void> await_connack(mqtt::client::EventLoop& loop, std::shared_ptr<std::atomic<int>> connected) {
    for (;;) {
        auto r = co_await loop.poll();
        if (r && std::holds_alternative<mqtt::client::ConnAck>(*r)) {
            connected->fetch_add(1);
            co_return;
        }
    }
}

void BM_RoundTrip(benchmark::State& state) {
    auto broker = test::MqttBroker::start();
    if (!broker) return state.SkipWithError(broker.error().c_str());
    auto tester = test::MqttTestClient::connect((*broker)->port());
    if (!tester) return state.SkipWithError(tester.error().c_str());
    rt::Runtime runtime(rt::RuntimeOptions{2, "bench-rt"});
    runtime.start();
    const std::string id = "AB12CD34EF56GH78";
    auto [client, loop] = mqtt::client::build_mqtt_client(runtime.executor(), id, "127.0.0.1", (*broker)->port());
    auto task = runtime.spawn_task("echo", echo(client, std::move(loop)));
    // Connecting happens before the timed loop, so no sample includes it.
    if (!(*tester)->wait_message(fmt::format("from/{}/$connected", id))) return state.SkipWithError("no connect");

    std::uint64_t n = 0;
    for (auto _ : state) {
        // Each request has its own number, so a reply can be matched to it: the first pass sends
        // request/0, n becomes 1, and the wait below is for response/0.
        const auto topic = fmt::format("request/{}", n++);
        (*tester)->send_to(id, topic, R"({"payload":"00A4040C"})");
        if (!(*tester)->wait_message(fmt::format("from/{}/response/{}", id, n - 1), 10s)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    // The echo never finishes by itself, so it is aborted and waited for before its runtime stops.
    task.abort();
    task.wait_for(5s);
    runtime.stop();
}
BENCHMARK(BM_RoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Connect500(benchmark::State& state) {
    constexpr int N = 500;
    test::raise_fd_limit();
    auto broker = test::MqttBroker::start();
    if (!broker) return state.SkipWithError(broker.error().c_str());
    for (auto _ : state) {
        rt::Runtime runtime(rt::RuntimeOptions{2, "bench-rt"});
        runtime.start();
        auto connected = std::make_shared<std::atomic<int>>(0);
        std::vector<mqtt::client::EventLoop> loops;
        std::vector<rt::TaskHandle> tasks;
        loops.reserve(N);
        for (int i = 0; i < N; ++i) {
            // The ids differ (i = 7 gives C000000000000007) because an MQTT broker drops the older
            // connection when a client id is used twice.
            auto built = mqtt::client::build_mqtt_client(runtime.executor(), fmt::format("C{:015d}", i), "127.0.0.1",
                                                         (*broker)->port());
            loops.push_back(std::move(built.second));
        }
        // Spawned only once the vector is complete: each task holds a reference to its element,
        // which a reallocation would invalidate.
        for (auto& loop : loops) tasks.push_back(runtime.spawn_task("connect", await_connack(loop, connected)));
        // One deadline covers all the clients together, not 60 s for each.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (connected->load() < N && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        if (connected->load() < N) state.SkipWithError("not all clients connected");
        // Teardown stays out of the measured time. The tasks are waited for before the loops they
        // refer to are destroyed.
        state.PauseTiming();
        for (auto& t : tasks) t.wait_for(5s);
        loops.clear();
        runtime.stop();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Connect500)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
