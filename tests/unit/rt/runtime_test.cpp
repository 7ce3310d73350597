// Tasks: outcomes, panics reported once, abort at any moment, joins with deadlines.
#include <atomic>
#include <random>
#include <thread>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "rt_test_util.hpp"

namespace vqt::rt {
namespace {

using namespace std::chrono_literals;
using testutil::eventually;
using testutil::PanicCapture;
using testutil::run_on;
using RuntimeTask = testutil::RuntimeTest;

TEST_F(RuntimeTask, CompletesOnANamedWorkerAndReportsCompletedToJoinAndWait) {
    std::string thread_name;
    // The name is read after the sleep, so it comes from the thread that resumed the task.
    // `thread_name` is safe to read in the test once `wait_for` has returned an outcome.
    auto h = runtime.spawn_task("worker-name", [](std::string& out) -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        out = current_thread_name();
    }(thread_name));
    EXPECT_EQ(h.name(), "worker-name");
    auto outcome = h.wait_for(5s);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->completed());
    EXPECT_TRUE(h.is_finished());
    EXPECT_EQ(thread_name, "rt-worker");

    // A join after the end returns at once, from another task.
    auto joined = run_on(runtime, [](TaskHandle t) -> asio::awaitable<TaskOutcome> { co_return co_await t.join(); }(h));
    // The joiner received a copy of the handle, and both copies refer to the same task.
    EXPECT_TRUE(joined.completed());
}

TEST_F(RuntimeTask, EscapingExceptionIsAPanicReportedExactlyOnce) {
    struct Case {
        const char* what;
        std::function<void()> thrower;
        std::string message;
    };
    std::vector<Case> cases = {
        {"std exception", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
        {"rt::panic", [] { panic("invariant broken"); }, "invariant broken"},
        {"non-std payload", [] { throw 42; }, "<non-string panic payload>"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case starts the report list empty, so a count of 1 belongs to
        // this case alone.
        PanicCapture capture;
        // `f` is a parameter, not a capture: the closure is gone after this statement, while the
        // frame keeps its own copy of the function across the sleep.
        auto h = runtime.spawn_task("thrower", [](std::function<void()> f) -> asio::awaitable<void> {
            // Suspending first makes the exception escape from a resumed coroutine instead of from
            // its first run.
            co_await sleep_for(1ms);
            f();
        }(c.thrower));
        auto outcome = h.wait_for(5s);
        ASSERT_TRUE(outcome);
        EXPECT_TRUE(outcome->panicked());
        EXPECT_EQ(outcome->panic_message, c.message);
        auto reports = capture.reports();
        // `panic()` reports before it throws, and the task boundary then sees the same exception.
        // A count of 1 shows that it is not reported again there.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].message, c.message);
    }
}

TEST_F(RuntimeTask, AbortCancelsAWaitingTaskAndIsNotAPanic) {
    PanicCapture capture;
    std::atomic<bool> reached_after{false};
    auto h = runtime.spawn_task("sleeper", [](std::atomic<bool>& after) -> asio::awaitable<void> {
        co_await sleep_for(1h);
        after = true;
    }(reached_after));
    ASSERT_FALSE(h.wait_for(20ms));
    auto started = Clock::now();
    h.abort();
    auto outcome = h.wait_for(5s);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->cancelled());
    // The bound only has to be far below the one-hour sleep, to show that the abort ended the
    // wait. It leaves room for a slow machine.
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_FALSE(reached_after);
    EXPECT_TRUE(capture.reports().empty());

    // Aborting again, or after the end, changes nothing.
    h.abort();
    EXPECT_TRUE(h.wait_for(0s)->cancelled());
}

TEST_F(RuntimeTask, UnfinishedTasksCountsThoseNotEndedByNamePrefix) {
    const auto sleeper = [] () -> asio::awaitable<void> { co_await sleep_for(1h); };
    auto a1 = runtime.spawn_task("wait a1", sleeper());
    auto a2 = runtime.spawn_task("wait a2", sleeper());
    auto b = runtime.spawn_task("other", sleeper());
    auto quick = runtime.spawn_task("wait quick", [] () -> asio::awaitable<void> { co_return; }());
    // `quick` also matches the prefix "wait", so it must have ended before the counts are taken,
    // or they could be 3 and 4.
    ASSERT_TRUE(quick.wait_for(5s));
    EXPECT_EQ(runtime.unfinished_tasks("wait"), 2u);
    EXPECT_EQ(runtime.unfinished_tasks(), 3u);
    a1.abort();
    // `abort()` does not wait for the task to end, so the count is checked only after the outcome
    // is there.
    ASSERT_TRUE(a1.wait_for(5s));
    EXPECT_EQ(runtime.unfinished_tasks("wait"), 1u);
    a2.abort();
    b.abort();
    ASSERT_TRUE(a2.wait_for(5s));
    ASSERT_TRUE(b.wait_for(5s));
    EXPECT_EQ(runtime.unfinished_tasks(), 0u);
}

TEST(RuntimeBeforeStart, AbortBeforeTheFirstRunMeansTheTaskNeverRuns) {
    // Built by hand because the fixture starts its runtime in `SetUp`. Here the task has to be
    // spawned and aborted while no worker can run it yet.
    Runtime runtime(RuntimeOptions{2, "rt-worker"});
    std::atomic<bool> ran{false};
    auto h = runtime.spawn_task("never", [](std::atomic<bool>& r) -> asio::awaitable<void> {
        r = true;
        co_return;
    }(ran));
    h.abort();
    runtime.start();
    auto outcome = h.wait_for(5s);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->cancelled());
    EXPECT_FALSE(ran);
}

TEST_F(RuntimeTask, AbortAfterTheEndKeepsTheOutcome) {
    auto h = runtime.spawn_task("quick", []() -> asio::awaitable<void> { co_return; }());
    // Without this wait the abort could arrive before the first run, and the outcome would be
    // cancelled instead of completed.
    ASSERT_TRUE(h.wait_for(5s));
    h.abort();
    EXPECT_TRUE(h.wait_for(5s)->completed());
}

TEST_F(RuntimeTask, AbortedTaskThatThrowsSomethingElseIsStillAPanic) {
    PanicCapture capture;
    std::atomic<bool> started{false};
    auto h = runtime.spawn_task("stubborn", [](std::atomic<bool>& started) -> asio::awaitable<void> {
        started = true;
        try {
            // The abort surfaces here as a `system_error`, which the handler swallows, so the body
            // runs on to the throw below.
            co_await sleep_for(1h);
        } catch (const std::system_error&) {
        }
        throw std::logic_error("cleanup failed");
    }(started));
    // Abort once the body runs (an abort before the first run never runs it).
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    h.abort();
    auto outcome = h.wait_for(5s);
    ASSERT_TRUE(outcome);
    // What leaves the body decides the outcome, not the earlier abort request: a `logic_error` is
    // a panic even in an aborted task.
    EXPECT_TRUE(outcome->panicked());
    EXPECT_EQ(outcome->panic_message, "cleanup failed");
    EXPECT_EQ(capture.reports().size(), 1u);
}

TEST_F(RuntimeTask, JoinDeadlinesAndAbortOfTheJoiner) {
    auto sleeper = runtime.spawn_task("sleeper", []() -> asio::awaitable<void> { co_await sleep_for(1h); }());

    // join_until gives up with nullopt; the joined task runs on.
    auto timed = run_on(runtime, [](TaskHandle t) -> asio::awaitable<std::optional<TaskOutcome>> {
        co_return co_await t.join_for(20ms);
    }(sleeper));
    // An empty result is the join's own 20 ms deadline. Had `run_on` hit its limit, it would have
    // thrown instead.
    EXPECT_FALSE(timed);
    EXPECT_FALSE(sleeper.is_finished());
    EXPECT_FALSE(sleeper.wait_for(10ms));

    // Aborting a task that joins another cancels the join only.
    auto joiner = runtime.spawn_task("joiner", [](TaskHandle t) -> asio::awaitable<void> { co_await t.join(); }(sleeper));
    ASSERT_FALSE(joiner.wait_for(10ms));
    joiner.abort();
    ASSERT_TRUE(joiner.wait_for(5s));
    EXPECT_TRUE(joiner.wait_for(0s)->cancelled());
    EXPECT_FALSE(sleeper.is_finished());

    // A waiting join sees the end of the joined task.
    auto second = runtime.spawn_task("joiner2", [](TaskHandle t) -> asio::awaitable<void> {
        auto o = co_await t.join();
        // The check runs inside the task, so a mismatch is thrown and turns into a panic, whose
        // message the last expectation prints.
        if (!o.cancelled()) throw std::runtime_error("expected cancelled");
    }(sleeper));
    // Nothing ensures that `joiner2` is already waiting. The order does not matter, since a join
    // after the end yields the same cancelled outcome.
    sleeper.abort();
    auto o = second.wait_for(5s);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->completed()) << o->panic_message;
}

TEST(RuntimeTeardown, TasksLeftSuspendedWhenTheRuntimeGoesAwayEndAsCancelled) {
    // Declared outside the block so that the handle outlives the runtime and can still be asked
    // for the outcome.
    TaskHandle h;
    {
        Runtime runtime(RuntimeOptions{2, "rt-worker"});
        runtime.start();
        h = runtime.spawn_task("left", []() -> asio::awaitable<void> { co_await sleep_for(1h); }());
        ASSERT_FALSE(h.wait_for(10ms));
    }
    // A zero wait suffices because the outcome must already be set when the runtime's destructor
    // returns; no worker is left to set it later.
    auto outcome = h.wait_for(0s);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->cancelled());
}

// Abort arrives from a foreign thread at a random moment of a short task's
// life: before it runs, while it runs, while it waits, or after it ended.
// Every task must end as completed or cancelled, never hang or panic.
TEST_F(RuntimeTask, AbortRacingWithTaskLifecycleStress) {
    PanicCapture capture;
    constexpr int kPerThread = 1000;
    // One list per spawner thread, so neither needs a lock. The main thread reads them only after
    // both joins.
    std::vector<TaskHandle> handles[2];
    auto spawner = [&](int id) {
        // Fixed seeds, 1234 and 1235, repeat the same choices in every run. Only the thread timing
        // varies.
        std::mt19937 rng(1234 + id);
        for (int i = 0; i < kPerThread; ++i) {
            // `n` is 0 to 3. With 0 the task ends without suspending; with 3 it sleeps at least 60
            // us in total.
            auto h = runtime.spawn_task("short", [](int n) -> asio::awaitable<void> {
                for (int k = 0; k < n; ++k) co_await sleep_for(std::chrono::microseconds(20));
            }(static_cast<int>(rng() % 4)));
            switch (rng() % 3) {
                case 0: h.abort(); break;  // most likely before the first run
                case 1: {
                    // Spins for 0 to 59 us, about the length of the tasks' own sleeps, so aborts
                    // land at different points. A thread sleep would be too coarse for such short
                    // delays.
                    auto spin = Clock::now() + std::chrono::microseconds(rng() % 60);
                    while (Clock::now() < spin) {
                    }
                    h.abort();
                    break;
                }
                default: break;  // aborted below, most likely after its end
            }
            handles[id].push_back(std::move(h));
        }
    };
    std::thread a(spawner, 0), b(spawner, 1);
    a.join();
    b.join();
    int completed = 0, cancelled = 0;
    for (auto& list : handles) {
        for (auto& h : list) {
            // Ends whatever is still running. Tasks that have already ended keep their outcome, so
            // the tally below is not distorted.
            h.abort();
            auto o = h.wait_for(10s);
            ASSERT_TRUE(o) << "a task hung";
            ASSERT_FALSE(o->panicked()) << o->panic_message;
            (o->completed() ? completed : cancelled)++;
        }
    }
    EXPECT_EQ(completed + cancelled, 2 * kPerThread);
    // Both kinds must occur, or the run would have exercised only one side of the race.
    EXPECT_GT(cancelled, 0);
    EXPECT_GT(completed, 0);
    // Not one of the cancellations may have reached the panic hook as an escaped exception.
    EXPECT_TRUE(capture.reports().empty());
}

TEST(ProcessRuntime, IsOneStartedInstance) {
    Runtime& a = Runtime::process();
    EXPECT_EQ(&a, &Runtime::process());
    // Nothing in this test calls `start()`: `process()` has to hand out a runtime that is already
    // running.
    EXPECT_TRUE(a.running());
    auto h = spawn_task("on-process", []() -> asio::awaitable<void> { co_await sleep_for(1ms); }());
    auto o = h.wait_for(5s);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->completed());
}

}  // namespace
}  // namespace vqt::rt
