// The port lock under load: many waiters queued in a known order, each with
// a random time-out, some of which run out just as the lock is handed over.
// Whoever gets the port gets it in arrival order, every waiter ends (got it
// or gave up), nobody holds the port twice, and the lock is never lost.
#include <atomic>
#include <mutex>
#include <random>

#include "com_port_test_util.hpp"

namespace vqt::com_port::transport {
namespace {

using namespace testutil;

using PortLockStress = TransportTest;

TEST_F(PortLockStress, ManyWaitersWithRandomTimeOuts) {
    std::mt19937 rng(2026);
    constexpr int ROUNDS = 25;
    constexpr int WAITERS = 40;
    int got_total = 0, gave_up_total = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        auto rack = fake_rack();
        auto first = try_lock_port(rack.port);
        ASSERT_TRUE(first);

        std::mutex order_mutex;
        std::vector<int> order;         // guarded by order_mutex: waiters in the order they got the port
        std::atomic<int> inside{0};
        std::atomic<bool> overlap{false};
        std::atomic<int> gave_up{0};
        std::vector<rt::TaskHandle> tasks;
        const auto base = rt::Clock::now() + 100ms;
        for (int i = 0; i < WAITERS; ++i) {
            // Deadlines spread over the time the queue takes to drain (about
            // WAITERS x 1 ms of holding), so many expire right at a hand-over.
            const auto deadline = base + std::chrono::microseconds(rng() % 60'000);
            tasks.push_back(runtime.spawn_task(
                "waiter", [](SharedPort port, int id, rt::Deadline deadline, std::mutex& om, std::vector<int>& order,
                             std::atomic<int>& inside, std::atomic<bool>& overlap,
                             std::atomic<int>& gave_up) -> asio::awaitable<void> {
                    auto held = co_await lock_port_until(port, deadline);
                    if (!held) {
                        ++gave_up;
                        co_return;
                    }
                    if (inside.fetch_add(1) != 0) overlap = true;
                    {
                        std::lock_guard l(om);
                        order.push_back(id);
                    }
                    co_await rt::sleep_for(1ms);
                    inside.fetch_sub(1);
                }(rack.port, i, deadline, order_mutex, order, inside, overlap, gave_up)));
            // Queued (or, on a slow machine, already given up) before the next
            // one arrives, so the arrival order is known.
            const auto limit = rt::Clock::now() + 5s;
            auto settled = [&] {
                return rack.port->mutex().waiter_count() + static_cast<std::size_t>(gave_up.load()) ==
                       static_cast<std::size_t>(i + 1);
            };
            while (!settled() && rt::Clock::now() < limit) std::this_thread::yield();
            ASSERT_TRUE(settled()) << "round " << round;
        }
        while (rt::Clock::now() < base) std::this_thread::yield();
        first->release();

        for (auto& t : tasks) {
            auto o = t.wait_for(10s);
            ASSERT_TRUE(o) << "round " << round << ": a waiter never ended (lost hand-over)";
            ASSERT_TRUE(o->completed()) << o->panic_message;
        }
        EXPECT_FALSE(overlap) << "round " << round;
        EXPECT_EQ(static_cast<int>(order.size()) + gave_up.load(), WAITERS);
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "round " << round << ": arrival order broken";
        EXPECT_FALSE(rack.port->mutex().is_locked()) << "round " << round << ": the lock was lost";
        // A newcomer still gets the port.
        EXPECT_TRUE(try_lock_port(rack.port));
        got_total += static_cast<int>(order.size());
        gave_up_total += gave_up.load();
    }
    // Both outcomes happened, so time-outs did race with hand-overs.
    EXPECT_GT(got_total, 0);
    EXPECT_GT(gave_up_total, 0);
}

}  // namespace
}  // namespace vqt::com_port::transport
