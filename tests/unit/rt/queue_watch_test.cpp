// UnboundedQueue and Watch.
#include <atomic>
#include <set>
#include <thread>

#include "rt_test_util.hpp"

namespace vqt::rt {
namespace {

using namespace std::chrono_literals;
using testutil::eventually;
using testutil::run_on;
using QueueTest = testutil::RuntimeTest;
using WatchTest = testutil::RuntimeTest;

using Popped = std::expected<int, PopError>;

// Holds `q` by reference in the coroutine frame, so the queue must outlive the task. `run_on`
// normally returns only once the task has ended, so a queue local to the test will do.
asio::awaitable<Popped> pop_for(UnboundedQueue<int>& q, Clock::duration d) { co_return co_await q.pop_for(d); }

TEST_F(QueueTest, FifoTryPopAndTimedPop) {
    UnboundedQueue<int> q;
    EXPECT_EQ(q.try_pop(), std::unexpected(PopError::empty));
    auto started = Clock::now();
    // An open queue with nothing in it gives `timed_out` when a timed pop runs out, while
    // `try_pop` above reports `empty`.
    EXPECT_EQ(run_on(runtime, pop_for(q, 20ms)), std::unexpected(PopError::timed_out));
    EXPECT_GE(Clock::now() - started, 20ms);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.push(i));
    EXPECT_EQ(q.try_pop(), 0);
    // A zero deadline still delivers a value that is already queued. `try_pop` took 0, so this pop
    // gets 1 and the untimed one below gets 2.
    EXPECT_EQ(run_on(runtime, pop_for(q, 0ms)), 1);
    EXPECT_EQ(run_on(runtime, [](UnboundedQueue<int>& q) -> asio::awaitable<Popped> { co_return co_await q.pop(); }(q)), 2);
}

TEST_F(QueueTest, CloseWakesWaitersDrainsAndRefusesPushes) {
    UnboundedQueue<int> q;
    std::vector<TaskHandle> waiters;
    std::atomic<int> closed_seen{0};
    for (int i = 0; i < 3; ++i) {
        // The lambda captures nothing and takes the queue and counter as parameters. The closure
        // is a temporary that dies after this statement, but parameters live on in the coroutine
        // frame.
        waiters.push_back(runtime.spawn_task("popper", [](UnboundedQueue<int>& q, std::atomic<int>& seen) -> asio::awaitable<void> {
            auto v = co_await q.pop();
            if (!v && v.error() == PopError::closed) ++seen;
        }(q, closed_seen)));
    }
    // Closing before all three are suspended would weaken the test: a late popper would find the
    // queue closed and never need waking.
    ASSERT_TRUE(eventually([&] { return q.waiter_count() == 3; }));
    q.close();
    for (auto& w : waiters) ASSERT_TRUE(w.wait_for(5s));
    EXPECT_EQ(closed_seen, 3);
    EXPECT_FALSE(q.push(9));

    UnboundedQueue<int> q2;
    q2.push(1);
    q2.close();
    EXPECT_EQ(q2.try_pop(), 1);  // values queued before close are still delivered
    EXPECT_EQ(q2.try_pop(), std::unexpected(PopError::closed));
    // Once closed and drained, the queue answers a timed pop with `closed`, not `timed_out`, so a
    // consumer can tell the end from a pause.
    EXPECT_EQ(run_on(runtime, pop_for(q2, 1s)), std::unexpected(PopError::closed));
}

TEST_F(QueueTest, AbortedPopperLeavesValuesForOthers) {
    UnboundedQueue<int> q;
    auto popper = runtime.spawn_task("popper", [](UnboundedQueue<int>& q) -> asio::awaitable<void> {
        (void)co_await q.pop();
    }(q));
    // No outcome after 20 ms means the popper is still running, which gives it time to reach its
    // pop before the abort.
    ASSERT_FALSE(popper.wait_for(20ms));
    popper.abort();
    ASSERT_TRUE(popper.wait_for(5s));
    EXPECT_TRUE(popper.wait_for(0s)->cancelled());
    // Pushed only after the popper has ended. If its cancelled wait were still registered, the 5
    // could be handed to it and `try_pop` would find nothing.
    q.push(5);
    EXPECT_EQ(q.try_pop(), 5);
}

// Producers on plain threads, consumers as tasks with short deadlines that
// often expire while values arrive: every value comes out exactly once.
TEST_F(QueueTest, ManyProducersAndTimedConsumersLoseNothingStress) {
    UnboundedQueue<int> q;
    constexpr int kProducers = 4, kPerProducer = 5000;
    std::mutex got_mutex;
    std::vector<int> got;
    std::vector<TaskHandle> consumers;
    for (int c = 0; c < 3; ++c) {
        consumers.push_back(runtime.spawn_task("consumer", [](UnboundedQueue<int>& q, std::mutex& m, std::vector<int>& got) -> asio::awaitable<void> {
            for (;;) {
                // An expired deadline matches neither branch below and simply loops. Only `closed`
                // ends a consumer.
                auto v = co_await q.pop_for(std::chrono::microseconds(50));
                if (v) {
                    // Consumers run on several workers, so `got` needs the lock. It is released
                    // before the next `co_await`, so no task suspends while holding it.
                    std::lock_guard l(m);
                    got.push_back(*v);
                } else if (v.error() == PopError::closed) {
                    co_return;
                }
            }
        }(q, got_mutex, got)));
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // `p` is captured by value because the loop changes it while earlier threads are still
        // running.
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                // Each producer has its own range, so no number is pushed twice: producer 2 at `i`
                // = 7 pushes 10007, and the ranges together cover 0 to 19999.
                ASSERT_TRUE(q.push(p * kPerProducer + i));
                // Pauses at 0, 500, and so on up to 4500. At 100 us they outlast the consumers' 50
                // us deadline, which helps waits expire around new pushes.
                if (i % 500 == 0) std::this_thread::sleep_for(100us);
            }
        });
    }
    for (auto& t : producers) t.join();
    // A size of 0 does not mean the last value has reached `got`, so the consumers are waited for
    // before it is read.
    ASSERT_TRUE(eventually([&] { return q.size() == 0; }));
    q.close();
    for (auto& c : consumers) ASSERT_TRUE(c.wait_for(10s));
    std::lock_guard l(got_mutex);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers * kPerProducer));
    // The count alone would miss one lost value offset by one duplicate. The set would then hold
    // 19999 numbers, not 20000.
    std::set<int> unique(got.begin(), got.end());
    EXPECT_EQ(unique.size(), got.size());
}

TEST_F(WatchTest, SetGetAndWaitingForAChangeByVersion) {
    Watch<std::string> w{"idle"};
    auto first = w.snapshot();
    EXPECT_EQ(first.value, "idle");

    // Nothing changes: the deadline form gives up.
    auto none = run_on(runtime, [](Watch<std::string>& w, std::uint64_t v) -> asio::awaitable<bool> {
        co_return (co_await w.changed_for(v, 20ms)).has_value();
    }(w, first.version));
    EXPECT_FALSE(none);

    // A change made before the wait starts is not missed.
    w.set("connecting");
    // Waits on the version taken before the set, so the change already counts and the wait can end
    // without another one.
    auto seen = run_on(runtime, [](Watch<std::string>& w, std::uint64_t v) -> asio::awaitable<std::string> {
        co_return (co_await w.changed(v)).value;
    }(w, first.version));
    EXPECT_EQ(seen, "connecting");

    // Several waiters all see a later change; quick successive sets give the latest value.
    auto now = w.snapshot();
    std::vector<TaskHandle> waiters;
    std::atomic<int> saw_online{0};
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(runtime.spawn_task("w", [](Watch<std::string>& w, std::uint64_t v, std::atomic<int>& ok) -> asio::awaitable<void> {
            auto s = co_await w.changed_until(v, Clock::now() + 5s);
            // `s` is empty if the deadline passed. The version may be one or two ahead, depending
            // on whether the waiter reads before or after the second set.
            if (s && s->version > v) ++ok;
        }(w, now.version, saw_online)));
    }
    ASSERT_TRUE(eventually([&] { return w.waiter_count() == 3; }));
    w.set("online");
    // Setting an equal value still counts as a change, which is why the version is expected to
    // rise by 2.
    w.set("online");
    for (auto& t : waiters) ASSERT_TRUE(t.wait_for(5s));
    EXPECT_EQ(saw_online, 3);
    EXPECT_EQ(w.get(), "online");
    EXPECT_EQ(w.snapshot().version, now.version + 2);
}

TEST_F(WatchTest, AbortCancelsAWaitForChange) {
    Watch<int> w{0};
    // The 0 is a version, not the value. The test relies on a new Watch not counting as changed
    // since version 0.
    auto t = runtime.spawn_task("w", [](Watch<int>& w) -> asio::awaitable<void> { (void)co_await w.changed(0); }(w));
    ASSERT_FALSE(t.wait_for(20ms));
    t.abort();
    ASSERT_TRUE(t.wait_for(5s));
    EXPECT_TRUE(t.wait_for(0s)->cancelled());
}

}  // namespace
}  // namespace vqt::rt
