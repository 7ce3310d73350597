// The blocking pool: results, panics as values, time-outs that leave the job
// running, growth without starvation, its limits and refusals, idle threads
// ending.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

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

// Jobs that never return in time must not hold up the next one: the pool
// grows past its limit for abandoned jobs (a timed-out card call keeps its
// thread until the call returns).
TEST_F(BlockingTest, StuckJobsDoNotStarveNewOnes) {
    BlockingPool pool(BlockingTimings{}, "rt-blocking", BlockingLimits{.max_running = 2, .max_queued = 16});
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
    // Every stuck job got a thread of its own, though only two may run at once.
    EXPECT_TRUE(eventually([&] {
        return pool.thread_count() == static_cast<std::size_t>(kStuck) && pool.queued_count() == 0;
    }));
    EXPECT_EQ(pool.running_count(), 0u) << "abandoned jobs hold no place";

    auto r = run_on(runtime, [](BlockingPool& pool) -> asio::awaitable<BlockingResult<int>> {
        co_return co_await spawn_blocking_with_timeout(pool, [] { return 1; }, 2s);
    }(pool));
    EXPECT_EQ(r, 1);
    release.set_value();
}

// A job whose awaiting task was aborted counts no more, like a timed-out one.
TEST_F(BlockingTest, AnAbortedAwaitFreesThePlaceOfItsJob) {
    BlockingPool pool(BlockingTimings{}, "rt-blocking", BlockingLimits{.max_running = 1, .max_queued = 4});
    std::promise<void> release;
    auto released = release.get_future().share();
    auto t = runtime.spawn_task("awaiter", [](BlockingPool& pool, std::shared_future<void> r) -> asio::awaitable<void> {
        auto job = [r] { r.wait(); };
        (void)co_await spawn_blocking(pool, std::move(job));
    }(pool, released));
    ASSERT_TRUE(eventually([&] { return pool.running_count() == 1; }));
    t.abort();
    ASSERT_TRUE(t.wait_for(5s));
    EXPECT_EQ(pool.running_count(), 0u);
    auto r = run_on(runtime, [](BlockingPool& pool) -> asio::awaitable<BlockingResult<int>> {
        co_return co_await spawn_blocking(pool, [] { return 3; });
    }(pool));
    EXPECT_EQ(r, 3);
    release.set_value();
}

// A job that waits for a lock whose holder's work still waits for a place
// would deadlock a full pool; it gives its place up while it waits.
TEST_F(BlockingTest, AJobWaitingForALockGivesItsPlaceToTheHoldersWork) {
    BlockingPool pool(BlockingTimings{}, "rt-blocking", BlockingLimits{.max_running = 1, .max_queued = 4});
    AsyncMutex lock;
    auto holder = lock.try_lock();
    ASSERT_TRUE(holder);
    std::atomic<bool> waiter_got_it{false};
    ASSERT_TRUE(pool.submit([&] {
        auto g = lock.lock_blocking();
        waiter_got_it = true;
    }));
    ASSERT_TRUE(eventually([&] { return lock.waiter_count() == 1; }));
    EXPECT_EQ(pool.running_count(), 0u);
    // The holder's own work gets the place and runs while the waiter waits.
    auto r = run_on(runtime, [](BlockingPool& pool) -> asio::awaitable<BlockingResult<int>> {
        co_return co_await spawn_blocking(pool, [] { return 11; });
    }(pool));
    EXPECT_EQ(r, 11);
    EXPECT_FALSE(waiter_got_it);
    holder->unlock();
    EXPECT_TRUE(eventually([&] { return waiter_got_it.load(); }));
}

TEST(BlockingPoolLimits, AtMostMaxRunningJobsRunAndTheOthersWaitInOrder) {
    // With one place, the jobs run strictly one after the other, in arrival
    // order; with two, two run and the rest wait.
    for (const std::size_t places : {std::size_t{1}, std::size_t{2}}) {
        BlockingPool pool(BlockingTimings{}, "rt-blocking", BlockingLimits{.max_running = places, .max_queued = 8});
        std::promise<void> release;
        auto released = release.get_future().share();
        std::mutex order_mutex;
        std::vector<int> started;
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(pool.submit([&, i, released] {
                {
                    std::lock_guard l(order_mutex);
                    started.push_back(i);
                }
                released.wait();
            }));
        }
        ASSERT_TRUE(eventually([&] { return pool.running_count() == places && pool.queued_count() == 5 - places; }))
            << places;
        EXPECT_EQ(pool.thread_count(), places);
        release.set_value();
        ASSERT_TRUE(eventually([&] {
            std::lock_guard l(order_mutex);
            return started.size() == 5;
        }));
        EXPECT_LE(pool.thread_count(), places);
        std::lock_guard l(order_mutex);
        if (places == 1) {
            EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4}));
        }
    }
}

TEST(BlockingPoolLimits, AFullQueueRefusesAJobWithoutRunningIt) {
    BlockingPool pool(BlockingTimings{}, "rt-blocking", BlockingLimits{.max_running = 1, .max_queued = 2});
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit([&ran, released] {
        released.wait();
        ++ran;
    }));
    ASSERT_TRUE(eventually([&] { return pool.running_count() == 1 && pool.queued_count() == 2; }));
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    auto refused = pool.submit([&ran, held = std::move(held)] { ++ran; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the pool for blocking work is full (2 jobs waiting)");
    EXPECT_TRUE(watch.expired()) << "the refused job is dropped";

    Runtime runtime{RuntimeOptions{1, "rt-worker"}};
    runtime.start();
    auto r = run_on(runtime, [](BlockingPool& pool) -> asio::awaitable<BlockingResult<int>> {
        co_return co_await spawn_blocking(pool, [] { return 1; });
    }(pool));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().refused());
    EXPECT_EQ(r.error().message, "the pool for blocking work is full (2 jobs waiting)");
    release.set_value();
    EXPECT_TRUE(eventually([&] { return ran == 3; }));
}

// At the process's thread limit a job is refused with the reason; nothing throws.
TEST(BlockingPoolLimits, AThreadThatCannotStartRefusesTheJob) {
    std::atomic<bool> fail{true};
    ThreadStarter starter = [&fail](std::move_only_function<void()> body) -> std::expected<void, std::string> {
        if (fail) return std::unexpected(std::string("Resource temporarily unavailable"));
        std::thread(std::move(body)).detach();
        return {};
    };
    BlockingPool pool(BlockingTimings{}, "rt-blocking", BlockingLimits{}, starter);
    std::atomic<int> ran{0};
    auto refused = pool.submit([&ran] { ++ran; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "cannot start a thread for blocking work: Resource temporarily unavailable");
    EXPECT_EQ(pool.queued_count(), 0u);
    EXPECT_EQ(pool.thread_count(), 0u);

    Runtime runtime{RuntimeOptions{1, "rt-worker"}};
    runtime.start();
    auto r = run_on(runtime, [](BlockingPool& pool) -> asio::awaitable<BlockingResult<int>> {
        co_return co_await spawn_blocking(pool, [] { return 1; });
    }(pool));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().refused());
    EXPECT_EQ(r.error().message, "cannot start a thread for blocking work: Resource temporarily unavailable");

    // Threads can start again: the pool works as before.
    fail = false;
    ASSERT_TRUE(pool.submit([&ran] { ++ran; }));
    EXPECT_TRUE(eventually([&] { return ran == 1; }));
    EXPECT_EQ(ran, 1) << "the refused job never ran";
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

// Idle threads are woken after the pool's lock is released. Submitters on
// several threads race with threads that finish a job, go idle or are being
// woken: each job must still be taken at once, never left queued beside a
// sleeping thread (idle threads here would sleep 10 s, far past the wait).
TEST(BlockingPoolThreads, AJobSubmittedWhileThreadsGoIdleIsNeverLeftWaiting) {
    BlockingPool pool(BlockingTimings{.idle_exit = 10s, .destructor_wait = 2s}, "rt-blocking",
                      BlockingLimits{.max_running = 3, .max_queued = 64});
    constexpr int kSubmitters = 4;
    constexpr int kRounds = 400;
    std::atomic<int> stuck{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < kSubmitters; ++t) {
        submitters.emplace_back([&pool, &stuck, t] {
            for (int i = 0; i < kRounds && stuck == 0; ++i) {
                auto ran = std::make_shared<std::promise<void>>();
                auto done = ran->get_future();
                // Short jobs of varying length, so that the other submitters'
                // jobs end, and their threads go idle, at varying moments.
                const auto work = std::chrono::microseconds((i * 7 + t * 13) % 50);
                if (!pool.submit([ran, work] {
                        std::this_thread::sleep_for(work);
                        ran->set_value();
                    })) {
                    ++stuck;
                    return;
                }
                if (done.wait_for(5s) != std::future_status::ready) ++stuck;
            }
        });
    }
    for (auto& s : submitters) s.join();
    EXPECT_EQ(stuck, 0) << "a queued job waited beside an idle thread";
    EXPECT_EQ(pool.queued_count(), 0u);
    EXPECT_LE(pool.thread_count(), 3u);
}

// The awaiting task is resumed after the pool thread let go of the call's
// lock; a time-out racing with the result still resolves each await once,
// as the result or as timed out, and never leaves it hanging.
TEST_F(BlockingTest, AResultRacingItsTimeOutResolvesTheAwaitOnce) {
    BlockingPool pool;
    constexpr int kTasks = 4;
    constexpr int kRounds = 200;
    std::atomic<int> results{0};
    std::atomic<int> timeouts{0};
    std::atomic<int> wrong{0};
    std::vector<TaskHandle> tasks;
    for (int t = 0; t < kTasks; ++t) {
        tasks.push_back(runtime.spawn_task(
            "racer", [](BlockingPool& pool, int t, std::atomic<int>& results, std::atomic<int>& timeouts,
                        std::atomic<int>& wrong) -> asio::awaitable<void> {
                for (int i = 0; i < kRounds; ++i) {
                    const int value = t * kRounds + i;
                    const auto work = std::chrono::microseconds((i * 37) % 400);
                    auto job = [value, work] {
                        std::this_thread::sleep_for(work);
                        return value;
                    };
                    auto r = co_await spawn_blocking_with_timeout(pool, std::move(job), 200us);
                    if (r) {
                        ++results;
                        if (*r != value) ++wrong;
                    } else if (r.error().timed_out()) {
                        ++timeouts;
                    } else {
                        ++wrong;
                    }
                }
            }(pool, t, results, timeouts, wrong)));
    }
    for (auto& task : tasks) {
        auto o = task.wait_for(20s);
        ASSERT_TRUE(o) << "an await was never resolved";
        EXPECT_TRUE(o->completed());
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(results + timeouts, kTasks * kRounds);
    EXPECT_GT(results, 0) << "results that came in time were handed over";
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

// A burst of jobs that may all run starts threads one at a time: a new
// thread takes its job and only then starts the next, so short jobs are
// taken by the threads that came meanwhile instead of one thread each.
// Jobs that block still get a thread each, one after the other.
TEST(BlockingPoolThreads, ABurstStartsThreadsOneAtATime) {
    std::mutex starts_mutex;
    std::vector<std::move_only_function<void()>> held;  // guarded by starts_mutex: starts not let through yet
    std::atomic<bool> hold{true};
    std::atomic<int> starts{0};
    ThreadStarter starter = [&](std::move_only_function<void()> body) -> std::expected<void, std::string> {
        ++starts;
        std::lock_guard l(starts_mutex);
        if (hold) {
            held.push_back(std::move(body));
        } else {
            std::thread(std::move(body)).detach();
        }
        return {};
    };
    constexpr int kJobs = 12;
    BlockingPool pool(BlockingTimings{.idle_exit = 10s, .destructor_wait = 2s}, "rt-blocking", BlockingLimits{},
                      starter);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> running{0};
    for (int i = 0; i < kJobs; ++i) {
        ASSERT_TRUE(pool.submit([&running, released] {
            ++running;
            released.wait();
        }));
    }
    EXPECT_EQ(starts, 1) << "a thread per queued job";
    EXPECT_EQ(pool.queued_count(), static_cast<std::size_t>(kJobs));
    {
        std::lock_guard l(starts_mutex);
        hold = false;
        for (auto& body : held) std::thread(std::move(body)).detach();
        held.clear();
    }
    // Every job blocks: each gets a thread of its own.
    EXPECT_TRUE(eventually([&] { return running == kJobs; }, 10s)) << running;
    EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(kJobs));
    EXPECT_EQ(starts, kJobs);
    release.set_value();
    EXPECT_TRUE(eventually([&] { return pool.idle_count() == static_cast<std::size_t>(kJobs); }));
}

// After a burst, a job now and then goes to the thread that went idle last:
// the threads the burst started sleep on and end after idle_exit, instead of
// each being woken in turn and kept alive for good.
TEST(BlockingPoolThreads, AfterABurstOccasionalJobsKeepOneThreadAndTheOthersEnd) {
    constexpr std::size_t kBurst = 8;
    BlockingPool pool(BlockingTimings{.idle_exit = 400ms, .destructor_wait = 2s});
    {
        std::promise<void> release;
        auto released = release.get_future().share();
        std::atomic<std::size_t> running{0};
        for (std::size_t i = 0; i < kBurst; ++i) {
            ASSERT_TRUE(pool.submit([&running, released] {
                ++running;
                released.wait();
            }));
        }
        ASSERT_TRUE(eventually([&] { return running == kBurst; }, 10s));
        release.set_value();
        ASSERT_TRUE(eventually([&] { return pool.idle_count() == kBurst; }));
    }
    // A job every 10 ms for 1.5 s: woken in turn, each of the eight threads
    // would take one every 80 ms, far within its 400 ms.
    std::set<std::thread::id> ran_on;
    std::size_t fewest = kBurst;
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
        std::promise<std::thread::id> done;
        auto id = done.get_future();
        ASSERT_TRUE(pool.submit([&done] { done.set_value(std::this_thread::get_id()); }));
        ASSERT_EQ(id.wait_for(5s), std::future_status::ready);
        ran_on.insert(id.get());
        fewest = std::min(fewest, pool.thread_count());
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(fewest, 2u) << "the burst's threads were kept";
    EXPECT_LE(ran_on.size(), 2u) << "idle threads were woken in turn";
}

// The pool thread that hands a result over may still be inside the post
// that resumes the awaiting task when that task has ended and its runtime is
// destroyed (seen under ASan: the pool thread let go of its copy of the
// task's strand after the io_context was gone). The runtime waits for a post
// in progress before its io_context goes.
std::atomic<bool> g_post_entered{false};
std::atomic<bool> g_post_left{false};

TEST(BlockingRuntimeEnd, TheRuntimeOutlastsAResumptionStillBeingPosted) {
    detail::set_after_gated_post([] {
        g_post_entered = true;
        std::this_thread::sleep_for(300ms);
        g_post_left = true;
    });
    BlockingPool pool;
    // A job that ends before its task starts waiting is resumed on the
    // runtime's own thread, without the gate: try again until the pool
    // thread resumed it.
    for (int attempt = 0; attempt < 50 && !g_post_entered; ++attempt) {
        g_post_left = false;
        Runtime runtime{RuntimeOptions{1, "rt-end"}};
        runtime.start();
        auto job = [] {
            std::this_thread::sleep_for(2ms);
            return 7;
        };
        auto r = run_on(runtime, spawn_blocking(pool, std::move(job)));
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, 7);
        if (g_post_entered) {
            EXPECT_FALSE(g_post_left) << "the task ended while the pool thread was still in its post";
        }
    }
    ASSERT_TRUE(g_post_entered) << "no resumption came from the pool thread";
    EXPECT_TRUE(g_post_left) << "the runtime was destroyed while a pool thread was still posting to it";
    detail::set_after_gated_post(nullptr);
}

// A task left waiting for a job when its runtime goes (as the process
// runtime's tasks are at exit): the job's result comes after the runtime's
// io_context is gone, so the waiter is kept, neither resumed nor destroyed.
// A wait with a time-out also has a timer of that io_context, which must go
// with the waiter instead of being cancelled from the pool thread (under ASan
// that was a heap-use-after-free of the destroyed timer service).
class BlockingRuntimeEndWait : public ::testing::TestWithParam<std::optional<std::chrono::seconds>> {};

TEST_P(BlockingRuntimeEndWait, AWaiterResolvedAfterItsRuntimeWentIsKept) {
    BlockingPool pool;
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> job_ended{false};
    const auto kept_before = detail::waiters_kept_after_close();
    {
        Runtime runtime{RuntimeOptions{1, "rt-end"}};
        runtime.start();
        runtime.spawn_task("waits-on-a-job", [](BlockingPool& pool, std::atomic<bool>& started, std::atomic<bool>& release,
                                                std::atomic<bool>& job_ended,
                                                std::optional<std::chrono::seconds> timeout) -> asio::awaitable<void> {
            auto job = [&started, &release, &job_ended] {
                started = true;
                eventually([&] { return release.load(); }, 10s);
                job_ended = true;
            };
            if (timeout) {
                co_await spawn_blocking_with_timeout(pool, std::move(job), *timeout);
            } else {
                co_await spawn_blocking(pool, std::move(job));
            }
        }(pool, started, release, job_ended, GetParam()));
        ASSERT_TRUE(eventually([&] { return started.load(); }));
    }
    release = true;
    EXPECT_TRUE(eventually([&] { return detail::waiters_kept_after_close() == kept_before + 1; }));
    EXPECT_TRUE(job_ended.load());
}

INSTANTIATE_TEST_SUITE_P(BlockingRuntimeEnd, BlockingRuntimeEndWait,
                         ::testing::Values(std::nullopt, std::optional<std::chrono::seconds>(60s)),
                         [](const auto& info) { return info.param ? "WithATimeOut" : "WithoutATimeOut"; });

// The process pool outlives the process runtime at exit, whichever was
// first used first: a task of the process runtime that keeps handing work
// to the pool while the process exits must not find the pool destroyed
// (seen under ASan in CI: a test process whose task submitted as the pool's
// static went at exit).
TEST(BlockingPoolProcessDeathTest, ExitingWhileTheProcessRuntimeSubmitsWorkIsClean) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::atomic<int> jobs{0};
            Runtime::process().spawn_task("submits", []() -> asio::awaitable<void> {
                for (;;) {
                    co_await spawn_blocking([] { ++jobs; });
                }
            }());
            eventually([] { return jobs.load() >= 100; }, 10s);
            std::exit(jobs.load() >= 100 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vqt::rt
