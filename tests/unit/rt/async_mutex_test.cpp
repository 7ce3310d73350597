// AsyncMutex: exclusion, FIFO hand-over, timed and aborted waiters that race
// with the hand-over never lose the lock.
#include <atomic>
#include <functional>
#include <string>
#include <random>
#include <thread>

#include "rt_test_util.hpp"

namespace vqt::rt {
namespace {

using namespace std::chrono_literals;
using testutil::eventually;
using testutil::run_on;
using AsyncMutexTest = testutil::RuntimeTest;

TEST_F(AsyncMutexTest, TryLockAndGuardRelease) {
    AsyncMutex m;
    {
        auto g = m.try_lock();
        ASSERT_TRUE(g);
        EXPECT_FALSE(m.try_lock());
        auto moved = std::move(*g);
        EXPECT_FALSE(g->owns_lock());
        EXPECT_TRUE(moved.owns_lock());
        EXPECT_TRUE(m.is_locked());
    }
    EXPECT_FALSE(m.is_locked());
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    g->unlock();
    EXPECT_FALSE(m.is_locked());
}

TEST_F(AsyncMutexTest, ExcludesAcrossSuspensionPoints) {
    AsyncMutex m;
    int counter = 0;  // guarded by m
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<TaskHandle> tasks;
    for (int t = 0; t < 8; ++t) {
        tasks.push_back(runtime.spawn_task("incr", [](AsyncMutex& m, int& counter, std::atomic<int>& inside,
                                                      std::atomic<bool>& overlap) -> asio::awaitable<void> {
            for (int i = 0; i < 200; ++i) {
                auto g = co_await m.lock();
                if (inside.fetch_add(1) != 0) overlap = true;
                int seen = counter;
                if (i % 16 == 0) co_await sleep_for(0ms);
                counter = seen + 1;
                inside.fetch_sub(1);
            }
        }(m, counter, inside, overlap)));
    }
    for (auto& t : tasks) ASSERT_TRUE(t.wait_for(20s) && t.wait_for(0s)->completed());
    EXPECT_FALSE(overlap);
    EXPECT_EQ(counter, 8 * 200);
    EXPECT_FALSE(m.is_locked());
}

TEST_F(AsyncMutexTest, WaitersGetTheLockInArrivalOrder) {
    AsyncMutex m;
    auto holder = m.try_lock();
    ASSERT_TRUE(holder);
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 5; ++i) {
        tasks.push_back(runtime.spawn_task("waiter", [](AsyncMutex& m, int id, std::mutex& om,
                                                        std::vector<int>& order) -> asio::awaitable<void> {
            auto g = co_await m.lock();
            std::lock_guard l(om);
            order.push_back(id);
        }(m, i, order_mutex, order)));
        // Wait until this one is queued so arrival order is known.
        ASSERT_TRUE(eventually([&] { return m.waiter_count() == static_cast<std::size_t>(i + 1); }));
    }
    // A newcomer's try_lock cannot overtake queued waiters.
    holder->unlock();
    for (auto& t : tasks) ASSERT_TRUE(t.wait_for(5s));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(m.is_locked());
}

// A thread outside the runtime waits in the same queue as the tasks.
TEST_F(AsyncMutexTest, BlockingAndTaskWaitersGetTheLockInArrivalOrder) {
    AsyncMutex m;
    auto holder = m.try_lock();
    ASSERT_TRUE(holder);
    std::mutex order_mutex;
    std::vector<std::string> order;
    auto record = [&](std::string who) {
        std::lock_guard l(order_mutex);
        order.push_back(std::move(who));
    };
    auto task_waiter = [&](std::string name) {
        return runtime.spawn_task(name, [](AsyncMutex& m, std::string name,
                                           std::function<void(std::string)> record) -> asio::awaitable<void> {
            auto g = co_await m.lock();
            record(name);
            co_await sleep_for(1ms);  // held across a suspension
        }(m, name, record));
    };
    auto first = task_waiter("task 1");
    ASSERT_TRUE(eventually([&] { return m.waiter_count() == 1; }));
    std::thread blocked([&] {
        auto g = m.lock_blocking();
        record("thread");
        std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(eventually([&] { return m.waiter_count() == 2; }));
    auto second = task_waiter("task 2");
    ASSERT_TRUE(eventually([&] { return m.waiter_count() == 3; }));
    EXPECT_FALSE(m.try_lock()) << "a newcomer cannot overtake";
    holder->unlock();
    blocked.join();
    ASSERT_TRUE(first.wait_for(5s));
    ASSERT_TRUE(second.wait_for(5s));
    EXPECT_EQ(order, (std::vector<std::string>{"task 1", "thread", "task 2"}));
    EXPECT_FALSE(m.is_locked());
    // Free: taken at once.
    auto g = m.lock_blocking();
    EXPECT_TRUE(m.is_locked());
}

// On the runtime's own thread a blocking wait could wait for a task that
// needs that very thread: it is refused as a panic, free lock or not.
TEST_F(AsyncMutexTest, ABlockingLockOnARuntimeWorkerIsAPanic) {
    AsyncMutex m;
    testutil::PanicCapture capture;
    auto t = runtime.spawn_task("blocks", [](AsyncMutex& m) -> asio::awaitable<void> {
        auto g = m.lock_blocking();
        co_return;
    }(m));
    auto outcome = t.wait_for(5s);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->panicked());
    EXPECT_EQ(outcome->panic_message, "AsyncMutex::lock_blocking called on a runtime worker thread");
    EXPECT_FALSE(m.is_locked());
}

TEST_F(AsyncMutexTest, NewcomerCannotOvertakeAQueuedWaiter) {
    AsyncMutex m;
    auto holder = m.try_lock();
    auto waiter = runtime.spawn_task("waiter", [](AsyncMutex& m) -> asio::awaitable<void> {
        auto g = co_await m.lock();
        co_await sleep_for(50ms);
    }(m));
    ASSERT_TRUE(eventually([&] { return m.waiter_count() == 1; }));
    holder->unlock();
    // The lock went straight to the waiter: it stays locked for a newcomer.
    EXPECT_FALSE(m.try_lock());
    ASSERT_TRUE(waiter.wait_for(5s));
    EXPECT_TRUE(m.try_lock());
}

TEST_F(AsyncMutexTest, TimedLockGivesUpAndLeavesTheQueue) {
    AsyncMutex m;
    auto holder = m.try_lock();
    auto started = Clock::now();
    auto got = run_on(runtime, [](AsyncMutex& m) -> asio::awaitable<bool> {
        auto g = co_await m.lock_for(30ms);
        co_return static_cast<bool>(g);
    }(m));
    EXPECT_FALSE(got);
    EXPECT_GE(Clock::now() - started, 30ms);
    EXPECT_EQ(m.waiter_count(), 0u);
    holder->unlock();
    EXPECT_FALSE(m.is_locked());

    // Free: the timed lock succeeds at once.
    EXPECT_TRUE(run_on(runtime, [](AsyncMutex& m) -> asio::awaitable<bool> {
        auto g = co_await m.lock_for(1ms);
        co_return static_cast<bool>(g);
    }(m)));
}

TEST_F(AsyncMutexTest, AbortedWaiterLeavesTheQueue) {
    AsyncMutex m;
    auto holder = m.try_lock();
    auto waiter = runtime.spawn_task("waiter", [](AsyncMutex& m) -> asio::awaitable<void> {
        auto g = co_await m.lock();
    }(m));
    ASSERT_TRUE(eventually([&] { return m.waiter_count() == 1; }));
    waiter.abort();
    auto o = waiter.wait_for(5s);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->cancelled());
    EXPECT_EQ(m.waiter_count(), 0u);
    holder->unlock();
    EXPECT_FALSE(m.is_locked());
}

// The holder releases at the very moment a timed waiter's deadline passes (or
// the waiter is aborted). Whatever wins, a second, patient waiter must get the
// lock afterwards, and at the end the mutex is free: the lock is never lost.
TEST_F(AsyncMutexTest, GiveUpRacingWithHandOverNeverLosesTheLockStress) {
    std::mt19937 rng(77);
    int timed_got = 0, timed_gave_up = 0;
    for (int round = 0; round < 1500; ++round) {
        AsyncMutex m;
        const bool by_abort = round % 2 == 1;
        auto holder = m.try_lock();
        ASSERT_TRUE(holder);
        auto moment = Clock::now() + std::chrono::microseconds(1500 + rng() % 500);
        std::atomic<int> got{-1};
        auto timed = runtime.spawn_task("timed", [](AsyncMutex& m, Deadline d, bool by_abort,
                                                    std::atomic<int>& got) -> asio::awaitable<void> {
            if (by_abort) {
                auto g = co_await m.lock();
                got = 1;
            } else {
                auto g = co_await m.lock_until(d);
                got = g ? 1 : 0;
            }
        }(m, moment, by_abort, got));
        // Normally both waiters queue well before the moment; a slow round
        // still checks that nothing is lost, it just races less.
        eventually([&] { return m.waiter_count() == 1 || Clock::now() >= moment; });
        auto patient = runtime.spawn_task("patient", [](AsyncMutex& m) -> asio::awaitable<void> {
            auto g = co_await m.lock();
        }(m));
        eventually([&] { return m.waiter_count() == 2 || Clock::now() >= moment; });

        std::thread aborter([&] {
            while (Clock::now() < moment) {
            }
            if (by_abort) timed.abort();
        });
        while (Clock::now() < moment) {
        }
        holder->unlock();
        aborter.join();

        auto t = timed.wait_for(5s);
        auto p = patient.wait_for(5s);
        ASSERT_TRUE(t) << "round " << round;
        ASSERT_TRUE(p) << "round " << round << ": the lock was lost";
        ASSERT_FALSE(t->panicked()) << t->panic_message;
        ASSERT_TRUE(p->completed());
        ASSERT_FALSE(m.is_locked()) << "round " << round;
        (got == 1 ? timed_got : timed_gave_up)++;
    }
    // Both sides of the race happened at least once.
    EXPECT_GT(timed_got, 0);
    EXPECT_GT(timed_gave_up, 0);
}

}  // namespace
}  // namespace vqt::rt
