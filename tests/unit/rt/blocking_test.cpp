// The blocking pool: results, panics as values, time-outs that leave the job
// running, growth without starvation, idle threads ending.
#include <atomic>
#include <future>
#include <thread>

#include "rt_test_util.hpp"

namespace vqt::rt {
namespace {

using namespace std::chrono_literals;
using testutil::eventually;
using testutil::PanicCapture;
using testutil::run_on;
using BlockingTest = testutil::RuntimeTest;

TEST_F(BlockingTest, ReturnsTheResultFromANamedPoolThread) {
    BlockingPool pool;
    auto r = run_on(runtime, [](BlockingPool& pool) -> asio::awaitable<BlockingResult<std::string>> {
        co_return co_await spawn_blocking(pool, [] { return current_thread_name(); });
    }(pool));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "rt-blocking");

    std::atomic<bool> ran{false};
    auto v = run_on(runtime, [](BlockingPool& pool, std::atomic<bool>& ran) -> asio::awaitable<BlockingResult<void>> {
        co_return co_await spawn_blocking(pool, [&ran] { ran = true; });
    }(pool, ran));
    EXPECT_TRUE(v);
    EXPECT_TRUE(ran);
}

TEST_F(BlockingTest, AThrowingJobIsAPanicReportedOnceAndReturnedAsAnError) {
    BlockingPool pool;
    PanicCapture capture;
    auto r = run_on(runtime, [](BlockingPool& pool) -> asio::awaitable<BlockingResult<int>> {
        co_return co_await spawn_blocking(pool, []() -> int { throw std::runtime_error("reader vanished"); });
    }(pool));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().panicked());
    EXPECT_EQ(r.error().message, "reader vanished");
    auto reports = capture.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].thread, "rt-blocking");
}

TEST_F(BlockingTest, TimeOutReturnsWhileTheJobRunsOnAndKeepsWhatItHolds) {
    BlockingPool pool;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    std::atomic<bool> job_ended{false};

    auto started = Clock::now();
    auto r = run_on(runtime, [](BlockingPool& pool, std::shared_future<void> released, std::shared_ptr<int> held,
                                std::atomic<bool>& ended) -> asio::awaitable<BlockingResult<int>> {
        // Lambdas with captures are bound to a local before co_await (see rt/rt.hpp).
        auto job = [released, held = std::move(held), &ended] {
            released.wait();
            ended = true;
            return *held;
        };
        co_return co_await spawn_blocking_with_timeout(pool, std::move(job), 30ms);
    }(pool, released, std::move(held), job_ended));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().timed_out());
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_FALSE(job_ended);
    EXPECT_FALSE(watch.expired()) << "the abandoned job still owns what it captured";

    release.set_value();
    EXPECT_TRUE(eventually([&] { return job_ended.load() && watch.expired(); }));

    // A job that finishes in time returns its value.
    auto ok = run_on(runtime, [](BlockingPool& pool) -> asio::awaitable<BlockingResult<int>> {
        co_return co_await spawn_blocking_with_timeout(pool, [] { return 5; }, 5s);
    }(pool));
    EXPECT_EQ(ok, 5);
}

TEST_F(BlockingTest, AbortingTheAwaitingTaskLeavesTheJobRunning) {
    BlockingPool pool;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> job_ended{false};
    auto t = runtime.spawn_task("awaiter", [](BlockingPool& pool, std::shared_future<void> released,
                                              std::atomic<bool>& ended) -> asio::awaitable<void> {
        auto job = [released, &ended] {
            released.wait();
            ended = true;
        };
        (void)co_await spawn_blocking(pool, std::move(job));
    }(pool, released, job_ended));
    ASSERT_TRUE(eventually([&] { return pool.thread_count() == 1 && pool.idle_count() == 0; }));  // the job runs
    t.abort();
    auto o = t.wait_for(5s);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->cancelled());
    EXPECT_FALSE(job_ended);
    release.set_value();
    EXPECT_TRUE(eventually([&] { return job_ended.load(); }));
}

// Jobs that never return in time must not hold up the next one: the pool grows.
TEST_F(BlockingTest, StuckJobsDoNotStarveNewOnes) {
    BlockingPool pool;
    std::promise<void> release;
    auto released = release.get_future().share();
    constexpr int kStuck = 12;
    std::vector<TaskHandle> stuck;
    for (int i = 0; i < kStuck; ++i) {
        stuck.push_back(runtime.spawn_task("stuck", [](BlockingPool& pool, std::shared_future<void> r) -> asio::awaitable<void> {
            auto job = [r] { r.wait(); };
            (void)co_await spawn_blocking_with_timeout(pool, std::move(job), 10ms);
        }(pool, released)));
    }
    for (auto& t : stuck) ASSERT_TRUE(t.wait_for(5s));  // all timed out
    EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(kStuck));

    auto r = run_on(runtime, [](BlockingPool& pool) -> asio::awaitable<BlockingResult<int>> {
        co_return co_await spawn_blocking_with_timeout(pool, [] { return 1; }, 2s);
    }(pool));
    EXPECT_EQ(r, 1);
    release.set_value();
}

TEST(BlockingPoolThreads, IdleThreadsEndAndFreshOnesStartOnDemand) {
    BlockingPool pool(BlockingTimings{.idle_exit = 30ms, .destructor_wait = 2s});
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i)
        pool.submit([&done] {
            std::this_thread::sleep_for(5ms);
            ++done;
        });
    EXPECT_GE(pool.thread_count(), 1u);
    ASSERT_TRUE(eventually([&] { return done == 4; }));
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }, 5s));
    pool.submit([&done] { ++done; });
    EXPECT_TRUE(eventually([&] { return done == 5; }));
}

TEST(BlockingPoolThreads, AnIdleThreadIsReusedInsteadOfStartingAnother) {
    BlockingPool pool(BlockingTimings{.idle_exit = 10s, .destructor_wait = 2s});
    std::atomic<int> done{0};
    pool.submit([&done] { ++done; });
    ASSERT_TRUE(eventually([&] { return done == 1 && pool.idle_count() == 1; }));
    for (int i = 0; i < 20; ++i) {
        pool.submit([&done] { ++done; });
        ASSERT_TRUE(eventually([&] { return done == i + 2 && pool.idle_count() == 1; }));
    }
    EXPECT_EQ(pool.thread_count(), 1u);
}

}  // namespace
}  // namespace vqt::rt
