// The reply queue of the server's commands against a real broker: replies go
// out in the order they were queued, each waits for room at most its bound
// from the moment it was queued (not one bound after another), and a reply's
// payload is made when its turn comes. The queue's bounds: commands beyond
// them are refused, the refusals beyond theirs unanswered, and the overflow
// is summed up once the queue has run empty.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <fmt/format.h>

#include "broker_fixture.hpp"
#include "mqtt/client.hpp"
#include "mqtt/credentials.hpp"
#include "server_link/commands/reply.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "test_client.hpp"

namespace vqt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* IDENT = "VQT1734000000001";

struct Outcome {
    int index = 0;
    std::string error;  // empty: published
    Clock::time_point at;
};

// An io_context run by two threads for the test's client, stopped at the end.
struct TestIo {
    TestIo() {
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~TestIo() {
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
};

// Whatever an earlier test in this process left in the configuration: no login.
struct NoLogin {
    NoLogin() {
        mqtt::credentials::set_config_reads(
            {[] { return false; }, [] { return std::optional<mqtt::credentials::Credentials>(); }});
        mqtt::credentials::set_session_credentials(std::nullopt);
    }
    ~NoLogin() { mqtt::credentials::set_config_reads({}); }
};

// Lets a held task go on, once: at the latest when the test ends.
struct GoOn {
    std::promise<void> promise;
    bool given = false;
    void operator()() {
        if (!std::exchange(given, true)) promise.set_value();
    }
    ~GoOn() { (*this)(); }
};

TEST(CommandReplyQueue, BeyondItsBoundsACommandIsRefusedThenUnansweredAndTheOverflowIsSummedUp) {
    test::LogCapture logs(logger::Level::Info);
    TestIo test_io;
    NoLogin no_login;
    auto& limits = command_reply::limits();
    const auto saved = limits;
    limits = {3, 2, 1};
    struct RestoreLimits {
        command_reply::Limits saved;
        ~RestoreLimits() { command_reply::limits() = saved; }
    } restore_limits{saved};

    auto broker = test::MqttBroker::start({});
    ASSERT_TRUE(broker) << broker.error();
    auto tester = test::MqttTestClient::connect((*broker)->port(), {});
    ASSERT_TRUE(tester) << tester.error();
    auto [client, loop] = mqtt::client::build_mqtt_client(test_io.io.get_executor(), IDENT, "127.0.0.1",
                                                          (*broker)->port());
    // Nothing goes out until the loop is polled: the replies wait in the queue.
    std::mutex mutex;
    std::vector<std::string> failed;
    const auto record = [&](std::string name) {
        return [&, name](const std::expected<void, std::string>& sent) {
            std::lock_guard lock(mutex);
            if (!sent) failed.push_back(name + ": " + sent.error());
        };
    };
    // The queue's task takes a reply out as soon as it can: the first one,
    // a report, holds it (its payload is made when its turn comes) until the
    // bounds have been reached, so that none of the replies below leaves the
    // queue while the test fills it.
    // Lets the task go on, once: at the latest when the test ends.
    GoOn go_on;
    std::promise<void> taken;
    auto go_on_future = go_on.promise.get_future().share();
    ASSERT_TRUE(command_reply::queue({client, "settings",
                                      [&taken, go_on_future] {
                                          taken.set_value();
                                          go_on_future.wait_for(20s);
                                          return std::string("report");
                                      },
                                      20s, record("settings")}));
    ASSERT_EQ(taken.get_future().wait_for(20s), std::future_status::ready);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(command_reply::has_room()) << i;
        const auto topic = fmt::format("settings/{}/done", i);
        ASSERT_TRUE(command_reply::queue({client, topic, [i] { return fmt::format("reply {}", i); }, 20s, record(topic)}));
    }
    EXPECT_FALSE(command_reply::has_room());
    for (int i = 3; i < 6; ++i) command_reply::refuse(client, "VQT1734000000001 |", fmt::format("debug/{}/done", i));
    EXPECT_EQ(command_reply::waiting(), 5u);
    // A reply beyond the refusals' places (a rack's refusal, say) is not kept, and says so.
    EXPECT_FALSE(command_reply::queue({client, "rack/R1/response/7", [] { return std::string("x"); }, 20s,
                                       record("rack/R1/response/7")}));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(failed, std::vector<std::string>{"rack/R1/response/7: reply queue is full"});
    }
    EXPECT_EQ(logs.matching("status=command_refused").size(), 1u);
    EXPECT_FALSE(logs.contains("status=command_overflow_ended"));
    go_on();

    std::atomic<bool> stop{false};
    auto polling = std::async(std::launch::async, [&, &loop = loop] {
        const auto end = Clock::now() + 20s;
        while (Clock::now() < end && !stop) {
            auto fut = asio::co_spawn(test_io.io, loop.poll(), asio::use_future);
            if (fut.wait_until(end) != std::future_status::ready) return;
            if (!fut.get()) return;
        }
    });
    const std::string refusal = R"({"error":"too many commands waiting for their reply (3); try again later"})";
    ASSERT_TRUE((*tester)->wait_until([&](const auto& msgs) {
        std::vector<std::string> got;
        for (const auto& m : msgs)
            if (m.topic.ends_with("/done")) got.push_back(m.topic + "=" + m.payload);
        return got == std::vector<std::string>{fmt::format("from/{}/settings/0/done=reply 0", IDENT),
                                               fmt::format("from/{}/settings/1/done=reply 1", IDENT),
                                               fmt::format("from/{}/settings/2/done=reply 2", IDENT),
                                               fmt::format("from/{}/debug/3/done={}", IDENT, refusal),
                                               fmt::format("from/{}/debug/4/done={}", IDENT, refusal)};
    }));
    ASSERT_TRUE(test::eventually([&] { return logs.contains("status=command_overflow_ended"); }, 10s));
    const auto summary = logs.matching("status=command_overflow_ended");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_NE(summary[0].find(" WARN  [command_reply] VQT1734000000001 | [CONN] status=command_overflow_ended "
                              "refused=2 unanswered=1\n"),
              std::string::npos)
        << summary[0];
    EXPECT_TRUE(command_reply::has_room());
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(failed, std::vector<std::string>{"rack/R1/response/7: reply queue is full"});
    }
    stop = true;
    (void)client.try_disconnect();
    polling.wait_for(20s);
}

// A rack flood's refusals ("request_queue_full") wait in the same queue as the
// replies to the server's commands, in places of their own: however many of
// them wait, the server's commands still run and are refused only beyond their
// own bound, and a server's flood does not take the racks' places either.
TEST(CommandReplyQueue, RackRefusalsAndTheServersCommandsKeepTheirOwnPlaces) {
    TestIo test_io;
    auto& limits = command_reply::limits();
    const auto saved = limits;
    limits = {3, 2, 1, 4};
    struct RestoreLimits {
        command_reply::Limits saved;
        ~RestoreLimits() { command_reply::limits() = saved; }
    } restore_limits{saved};

    // A client whose loop never runs and whose queue is full: every reply
    // waits its bound, then fails, so that the queue runs empty by itself.
    auto [client, loop] = mqtt::client::build_mqtt_client(test_io.io.get_executor(), IDENT, "127.0.0.1", 1);
    for (int i = 0;; ++i) {
        if (!client.try_publish("filler/" + std::to_string(i), "x")) break;
        ASSERT_LT(i, 10000) << "the client's queue never filled";
    }
    std::mutex mutex;
    std::vector<std::string> failed;
    const auto record = [&](std::string name) {
        return [&, name](const std::expected<void, std::string>& sent) {
            std::lock_guard lock(mutex);
            failed.push_back(name + ": " + (sent ? std::string("sent") : sent.error()));
        };
    };
    // The queue's task holds its first reply until the places are taken.
    GoOn go_on;
    std::promise<void> taken;
    auto go_on_future = go_on.promise.get_future().share();
    constexpr auto BOUND = 200ms;
    ASSERT_TRUE(command_reply::queue({client, "settings",
                                      [&taken, go_on_future] {
                                          taken.set_value();
                                          go_on_future.wait_for(20s);
                                          return std::string("report");
                                      },
                                      BOUND, record("settings")}));
    ASSERT_EQ(taken.get_future().wait_for(20s), std::future_status::ready);

    const auto rack_refusal = [&](int n) {
        const auto topic = fmt::format("rack/R1/response/{}", n);
        return command_reply::queue_rack_refusal({client, topic, [] { return std::string("full"); }, BOUND,
                                                  record(topic)});
    };
    // The racks' refusals take their own places, and those only.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(rack_refusal(i)) << i;
        EXPECT_TRUE(command_reply::has_room()) << "a rack's refusal " << i << " took a place of the server's commands";
    }
    EXPECT_FALSE(rack_refusal(4));
    // The server's commands have every place of theirs: the replies', then the
    // further ones (a refusal takes those; its own reply waits a minute, so a
    // reply stands in for it here).
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(command_reply::has_room(), i < 3) << i;
        const auto topic = fmt::format("settings/{}/done", i);
        ASSERT_TRUE(command_reply::queue({client, topic, [] { return std::string("reply"); }, BOUND, record(topic)}))
            << i;
    }
    EXPECT_EQ(command_reply::waiting(), 9u);
    EXPECT_FALSE(command_reply::queue({client, "settings/5/done", [] { return std::string("reply"); }, BOUND,
                                       record("settings/5/done")}));
    EXPECT_FALSE(rack_refusal(5));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(failed, (std::vector<std::string>{"rack/R1/response/4: reply queue is full",
                                                    "settings/5/done: reply queue is full",
                                                    "rack/R1/response/5: reply queue is full"}));
    }
    go_on();
    // Every reply waits its bound and fails; the queue runs empty, and takes again.
    ASSERT_TRUE(test::eventually([&] { return command_reply::waiting() == 0; }, 20s));
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(mutex);
        return failed.size() == 3 + 1 + 4 + 5;
    }, 20s));
    EXPECT_TRUE(command_reply::has_room());
    ASSERT_TRUE(rack_refusal(6));
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(mutex);
        return failed.size() == 14;
    }, 20s));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(failed.back(), "rack/R1/response/6: timeout");
    }
}

TEST(CommandReplyQueue, RepliesGoInOrderEachWaitingAtMostItsBoundFromWhenItWasQueued) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
    struct Stop {
        asio::io_context& io;
        decltype(work)& guard;
        std::vector<std::thread>& threads;
        ~Stop() {
            guard.reset();
            io.stop();
            for (auto& t : threads) t.join();
        }
    } stop{io, work, threads};

    // Whatever an earlier test in this process left in the configuration: no login.
    mqtt::credentials::set_config_reads({[] { return false; }, [] { return std::optional<mqtt::credentials::Credentials>(); }});
    mqtt::credentials::set_session_credentials(std::nullopt);
    struct Restore {
        ~Restore() { mqtt::credentials::set_config_reads({}); }
    } restore;

    auto broker = test::MqttBroker::start({});
    ASSERT_TRUE(broker) << broker.error();
    auto tester = test::MqttTestClient::connect((*broker)->port(), {});
    ASSERT_TRUE(tester) << tester.error();
    auto [client, loop] = mqtt::client::build_mqtt_client(io.get_executor(), IDENT, "127.0.0.1", (*broker)->port());

    // The client's queue is full and its loop is not running yet: nothing gets in.
    for (int i = 0;; ++i) {
        if (!client.try_publish("filler/" + std::to_string(i), "x")) break;
        ASSERT_LT(i, 10000) << "the client's queue never filled";
    }

    std::mutex mutex;
    std::vector<Outcome> outcomes;
    std::vector<int> made;  // payloads made, in order
    const auto record = [&](int index) {
        return [&, index](const std::expected<void, std::string>& sent) {
            std::lock_guard lock(mutex);
            outcomes.push_back({index, sent ? std::string() : sent.error(), Clock::now()});
        };
    };
    const auto payload = [&](int index) {
        return [&, index] {
            std::lock_guard lock(mutex);
            made.push_back(index);
            return "reply " + std::to_string(index);
        };
    };

    constexpr int STUCK = 5;
    constexpr auto BOUND = 400ms;
    const auto queued_at = Clock::now();
    for (int i = 0; i < STUCK; ++i)
        command_reply::queue({client, "stuck/" + std::to_string(i), payload(i), BOUND, record(i)});
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(mutex);
        return outcomes.size() == STUCK;
    }, 10s));
    {
        std::lock_guard lock(mutex);
        for (int i = 0; i < STUCK; ++i) {
            EXPECT_EQ(outcomes[i].index, i);
            EXPECT_EQ(outcomes[i].error, "timeout");
        }
        // One bound after another would take STUCK x 400 ms = 2 s.
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(outcomes.back().at - queued_at);
        EXPECT_GE(took, BOUND - 10ms);  // the wait is counted in whole milliseconds
        EXPECT_LT(took, 2 * BOUND) << "the replies waited one bound after another";
        outcomes.clear();
        made.clear();
    }

    // Once the client connects and takes its queue, queued replies go out in order,
    // each payload made at its turn.
    for (int i = 0; i < 3; ++i)
        command_reply::queue({client, "late/" + std::to_string(i), payload(i), 20s, record(i)});
    auto polling = std::async(std::launch::async, [&, &loop = loop] {
        const auto end = Clock::now() + 20s;
        while (Clock::now() < end) {
            auto fut = asio::co_spawn(io, loop.poll(), asio::use_future);
            if (fut.wait_until(end) != std::future_status::ready) return;
            if (!fut.get()) return;
            std::lock_guard lock(mutex);
            if (outcomes.size() == 3) return;
        }
    });
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(mutex);
        return outcomes.size() == 3;
    }, 20s));
    {
        std::lock_guard lock(mutex);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(outcomes[i].index, i);
            EXPECT_EQ(outcomes[i].error, "");
        }
        EXPECT_EQ(made, (std::vector<int>{0, 1, 2}));
    }
    ASSERT_TRUE((*tester)->wait_until([](const auto& msgs) {
        std::vector<std::string> late;
        for (const auto& m : msgs)
            if (m.topic.find("/late/") != std::string::npos) late.push_back(m.topic + "=" + m.payload);
        return late == std::vector<std::string>{fmt::format("from/{}/late/0=reply 0", IDENT),
                                                fmt::format("from/{}/late/1=reply 1", IDENT),
                                                fmt::format("from/{}/late/2=reply 2", IDENT)};
    }));
    (void)client.try_disconnect();
    polling.wait_for(20s);
}

}  // namespace
}  // namespace vqt
