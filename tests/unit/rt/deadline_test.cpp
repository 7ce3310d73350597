// with_deadline: the winner decides, the loser is cancelled where it stands
// and never waited for, exceptions and aborts reach the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "rt/rt.hpp"
#include "rt/deadline.hpp"
#include "support/eventually.hpp"

namespace vqt::rt {
namespace {

using namespace std::chrono_literals;
using vqt::rt::Clock;
using test::eventually;

// What an operation under test did.
struct Trace {
    std::atomic<bool> started{false};       // reached its blocking await
    std::atomic<bool> ran_after{false};     // ran code after that await
    std::atomic<bool> job_ended{false};     // its blocking job returned
};

// An operation that blocks on the pool until `release` is set (or `hold`
// passes), then runs on. `guard` lives in its frame: it expires once the
// frame has unwound.
asio::awaitable<int> blocked_op(std::shared_future<void> release, Clock::duration hold, Trace& trace,
                                std::shared_ptr<int> guard) {
    trace.started = true;
    auto job = [release, hold, &trace] {
        release.wait_for(hold);
        trace.job_ended = true;
        return 42;
    };
    auto r = co_await rt::spawn_blocking(std::move(job));
    trace.ran_after = true;
    co_return r.value() + *guard;
}

asio::awaitable<void> blocked_void_op(std::shared_future<void> release, Clock::duration hold, Trace& trace,
                                      std::shared_ptr<int> guard) {
    const int v = co_await blocked_op(std::move(release), hold, trace, std::move(guard));
    (void)v;
}

class WithDeadlineTest : public ::testing::Test {
protected:
    rt::Runtime runtime{rt::RuntimeOptions{2, "rt-worker"}};
    void SetUp() override { runtime.start(); }

    // Runs `body` as a task and waits for it to end completed.
    void run(asio::awaitable<void> body) {
        auto handle = runtime.spawn_task("test-main", std::move(body));
        auto outcome = handle.wait_for(10s);
        ASSERT_TRUE(outcome) << "the task did not end";
        ASSERT_TRUE(outcome->completed()) << outcome->panic_message;
    }
};

// The operation wins, with and without a value. The caller then keeps waiting
// well past the deadline, so the cancelled timer's late handler runs while
// the caller sits in another wait: it must neither resume nor abort it.
TEST_F(WithDeadlineTest, TheOperationWinsAndTheTimersLateHandlerIsHarmless) {
    struct Case {
        const char* name;
        bool void_op;
    };
    for (const Case c : {Case{"value", false}, Case{"void", true}}) {
        SCOPED_TRACE(c.name);
        Trace trace;
        std::promise<void> release;
        release.set_value();
        auto guard = std::make_shared<int>(1);
        std::weak_ptr<int> watch = guard;
        std::optional<int> value;
        bool done = false;
        bool slept = false;
        run([](Case c, std::shared_future<void> rel, Trace& trace, std::shared_ptr<int> guard,
               std::optional<int>& value, bool& done, bool& slept) -> asio::awaitable<void> {
            if (c.void_op) {
                done = co_await with_deadline(blocked_void_op(rel, 5s, trace, std::move(guard)), 500ms);
            } else {
                value = co_await with_deadline(blocked_op(rel, 5s, trace, std::move(guard)), 500ms);
            }
            // The deadline leaves a loaded machine room to run the operation
            // first; the timer would have fired at 500 ms.
            co_await rt::sleep_for(700ms);
            slept = true;
        }(c, release.get_future().share(), trace, std::move(guard), value, done, slept));
        EXPECT_TRUE(trace.ran_after);
        if (c.void_op) {
            EXPECT_TRUE(done);
        } else {
            EXPECT_EQ(value, 43);
        }
        EXPECT_TRUE(slept);
        EXPECT_TRUE(watch.expired());
    }
}

// The deadline wins: the caller resumes near the deadline (not when the job
// ends), the operation's frame has already unwound by then, and its code after
// the await never runs, even once its blocking job has returned.
TEST_F(WithDeadlineTest, TheDeadlineWinsAndTheOperationIsAbandonedWhereItStands) {
    struct Case {
        const char* name;
        bool void_op;
    };
    for (const Case c : {Case{"value", false}, Case{"void", true}}) {
        SCOPED_TRACE(c.name);
        Trace trace;
        std::promise<void> release;
        auto guard = std::make_shared<int>(1);
        std::weak_ptr<int> watch = guard;
        bool got_value = true;
        bool unwound_when_resumed = false;
        Clock::duration waited{};
        run([](Case c, std::shared_future<void> rel, Trace& trace, std::shared_ptr<int> guard,
               std::weak_ptr<int> watch, bool& got_value, bool& unwound, Clock::duration& waited)
                -> asio::awaitable<void> {
            const auto t0 = Clock::now();
            if (c.void_op) {
                got_value = co_await with_deadline(blocked_void_op(rel, 5s, trace, std::move(guard)), 50ms);
            } else {
                auto r = co_await with_deadline(blocked_op(rel, 5s, trace, std::move(guard)), 50ms);
                got_value = r.has_value();
            }
            waited = Clock::now() - t0;
            unwound = watch.expired();
        }(c, release.get_future().share(), trace, std::move(guard), watch, got_value, unwound_when_resumed,
          waited));
        EXPECT_FALSE(got_value);
        EXPECT_TRUE(trace.started);
        EXPECT_GE(waited, 50ms);
        EXPECT_LT(waited, 2s);  // far below the job's 5 s
        EXPECT_TRUE(unwound_when_resumed);
        EXPECT_FALSE(trace.job_ended);  // the blocking job runs on by itself
        release.set_value();
        EXPECT_TRUE(eventually([&] { return trace.job_ended.load(); }, 5s));
        std::this_thread::sleep_for(50ms);  // room for a wrong resumption to show
        EXPECT_FALSE(trace.ran_after);
    }
}

asio::awaitable<int> throwing_op(bool before_any_await) {
    if (before_any_await) throw std::runtime_error("reader vanished");
    auto job = [] { return 1; };
    auto r = co_await rt::spawn_blocking(std::move(job));
    if (r) throw std::runtime_error("reader vanished");
    co_return 0;
}

TEST_F(WithDeadlineTest, AnExceptionFromTheOperationReachesTheCaller) {
    for (const bool before_any_await : {true, false}) {
        SCOPED_TRACE(before_any_await ? "thrown at once" : "thrown after an await");
        std::string caught;
        run([](bool before, std::string& caught) -> asio::awaitable<void> {
            try {
                auto r = co_await with_deadline(throwing_op(before), 5s);
                (void)r;
            } catch (const std::runtime_error& e) {
                caught = e.what();
            }
        }(before_any_await, caught));
        EXPECT_EQ(caught, "reader vanished");
    }
}

// Aborting the waiting task cancels the operation too; the caller unwinds
// with operation_aborted and the task ends cancelled, without waiting for the
// deadline or the blocking job.
TEST_F(WithDeadlineTest, AbortingTheCallerCancelsTheOperation) {
    Trace trace;
    std::promise<void> release;
    auto guard = std::make_shared<int>(1);
    std::weak_ptr<int> watch = guard;
    std::atomic<bool> saw_abort{false};
    std::atomic<bool> resumed_normally{false};
    auto handle = runtime.spawn_task(
        "caller", [](std::shared_future<void> rel, Trace& trace, std::shared_ptr<int> guard,
                     std::atomic<bool>& saw_abort, std::atomic<bool>& resumed) -> asio::awaitable<void> {
            try {
                auto r = co_await with_deadline(blocked_op(rel, 5s, trace, std::move(guard)), 10s);
                (void)r;
                resumed = true;
            } catch (const asio::system_error& e) {
                saw_abort = e.code() == asio::error::operation_aborted;
                throw;
            }
        }(release.get_future().share(), trace, std::move(guard), saw_abort, resumed_normally));
    ASSERT_TRUE(eventually([&] { return trace.started.load(); }, 5s));
    std::this_thread::sleep_for(20ms);  // let the operation reach its blocking wait
    const auto t0 = Clock::now();
    handle.abort();
    auto outcome = handle.wait_for(5s);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->cancelled());
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_TRUE(saw_abort);
    EXPECT_FALSE(resumed_normally);
    EXPECT_TRUE(eventually([&] { return watch.expired(); }, 5s));  // the operation's frame unwound
    EXPECT_FALSE(trace.job_ended);
    release.set_value();
    EXPECT_TRUE(eventually([&] { return trace.job_ended.load(); }, 5s));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(trace.ran_after);
}

}  // namespace
}  // namespace vqt::rt
