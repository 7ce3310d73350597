// Notify: one stored wake-up, deadlines, abort, and no lost wake-up when a
// timed wait expires at the moment of notify_one.
#include <atomic>
#include <thread>

#include "rt_test_util.hpp"

namespace vqt::rt {
namespace {

using namespace std::chrono_literals;
using testutil::eventually;
using testutil::run_on;
using NotifyTest = testutil::RuntimeTest;

asio::awaitable<bool> wait_for(Notify& n, Clock::duration d) { co_return co_await n.wait_for(d); }

TEST_F(NotifyTest, StoresExactlyOneWakeUp) {
    Notify n;
    n.notify_one();
    n.notify_one();
    EXPECT_TRUE(run_on(runtime, wait_for(n, 0ms)));   // the stored one
    EXPECT_FALSE(run_on(runtime, wait_for(n, 20ms))); // only one was stored
    n.notify_one();
    run_on(runtime, [](Notify& n) -> asio::awaitable<void> { co_await n.wait(); }(n));
}

TEST_F(NotifyTest, WakesAWaiterFromAForeignThreadAndTimesOutOtherwise) {
    Notify n;
    auto started = Clock::now();
    EXPECT_FALSE(run_on(runtime, wait_for(n, 30ms)));
    EXPECT_GE(Clock::now() - started, 30ms);

    std::atomic<bool> woken{false};
    auto waiter = runtime.spawn_task("waiter", [](Notify& n, std::atomic<bool>& w) -> asio::awaitable<void> {
        co_await n.wait();
        w = true;
    }(n, woken));
    ASSERT_FALSE(waiter.wait_for(20ms));
    std::thread([&] { n.notify_one(); }).join();
    ASSERT_TRUE(waiter.wait_for(5s));
    EXPECT_TRUE(woken);
    // The wake-up went to the waiter, none is stored.
    EXPECT_FALSE(run_on(runtime, wait_for(n, 0ms)));
}

TEST_F(NotifyTest, NotifyWaitersWakesAllAndStoresNothing) {
    Notify n;
    std::vector<TaskHandle> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(runtime.spawn_task("w", [](Notify& n) -> asio::awaitable<void> { co_await n.wait(); }(n)));
    ASSERT_TRUE(eventually([&] { return n.waiter_count() == 3; }));
    n.notify_waiters();
    for (auto& w : waiters) ASSERT_TRUE(w.wait_for(5s));
    EXPECT_FALSE(run_on(runtime, wait_for(n, 0ms)));
}

TEST_F(NotifyTest, AbortCancelsTheWaitAndTheNextNotifyIsStored) {
    Notify n;
    auto waiter = runtime.spawn_task("w", [](Notify& n) -> asio::awaitable<void> { co_await n.wait(); }(n));
    ASSERT_FALSE(waiter.wait_for(20ms));
    waiter.abort();
    ASSERT_TRUE(waiter.wait_for(5s));
    EXPECT_TRUE(waiter.wait_for(0s)->cancelled());
    n.notify_one();
    EXPECT_TRUE(run_on(runtime, wait_for(n, 0ms)));
}

// notify_one lands at the moment a timed wait gives up: either the wait
// returns true, or the wake-up is stored for the next wait. Never both, never none.
TEST_F(NotifyTest, NotifyRacingWithDeadlineIsNeverLostStress) {
    int woke = 0, stored = 0;
    for (int round = 0; round < 2000; ++round) {
        Notify n;
        auto moment = Clock::now() + 300us;
        std::atomic<int> result{-1};
        auto waiter = runtime.spawn_task("w", [](Notify& n, Deadline d, std::atomic<int>& r) -> asio::awaitable<void> {
            r = (co_await n.wait_until(d)) ? 1 : 0;
        }(n, moment, result));
        while (Clock::now() < moment) {
        }
        n.notify_one();
        ASSERT_TRUE(waiter.wait_for(5s));
        bool left = run_on(runtime, wait_for(n, 0ms));
        ASSERT_NE(result == 1, left) << "round " << round << ": result " << result << " stored " << left;
        (result == 1 ? woke : stored)++;
    }
    EXPECT_GT(woke, 0);
    EXPECT_GT(stored, 0);
}

}  // namespace
}  // namespace vqt::rt
