// supervise: restarts after a panic with one ERROR line each time; no
// restart after a normal end or an abort.
#include <functional>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "rt/rt.hpp"
#include "app/supervise.hpp"
#include "support/log_capture.hpp"
#include "support/eventually.hpp"

namespace vqt {
namespace {

using namespace std::chrono_literals;
using rt::Clock;

// Matched against the end of a logged line, which leaves out whatever precedes the level. The text
// says 5 s even though the fixture shortens the real delay to 30 ms.
constexpr std::string_view kLine = "ERROR [app_lib] rack_connection: background task panicked, restarting in 5 s\n";

// The shared poll, with this file's default deadline.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline = 10s) {
    return vqt::test::eventually(cond, deadline);
}

class SuperviseTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = supervise_timings();
        // Shortened before any supervisor is spawned; the saved value is put back in TearDown
        // because the timings are shared by the whole process.
        supervise_timings() = SuperviseTimings{.restart_delay = 30ms};
        quiet_ = rt::set_panic_hook([this](const rt::PanicInfo& info) {
            std::lock_guard l(mutex_);
            panics_.push_back(info.message);
        });
        runtime.start();
    }
    void TearDown() override {
        // Stopped before the hook is replaced: the hook captures this fixture, and a task that
        // panicked later would otherwise reach another hook or a dead object.
        runtime.stop();
        rt::set_panic_hook(std::move(quiet_));
        supervise_timings() = saved_;
    }
    std::size_t panic_count() {
        std::lock_guard l(mutex_);
        return panics_.size();
    }

    // Declared before the runtime, so it is destroyed after it.
    test::LogCapture log;
    rt::Runtime runtime{rt::RuntimeOptions{3, "rt-worker"}};
    SuperviseTimings saved_;
    rt::PanicHook quiet_;
    std::mutex mutex_;
    std::vector<std::string> panics_;
};

struct Runs {
    std::atomic<int> count{0};
    std::mutex mutex;
    std::vector<Clock::time_point> starts;
    // The start time is stored before the count goes up, so whoever sees a count of 4 also finds
    // four start times.
    void started() {
        std::lock_guard l(mutex);
        starts.push_back(Clock::now());
        ++count;
    }
};

TEST_F(SuperviseTest, APanickingTaskIsRestartedAfterTheDelayWithOneErrorLineEachTime) {
    Runs runs;
    // Three runs panic; the fourth stays up until the supervisor is aborted.
    auto supervisor = runtime.spawn_task("supervise", supervise("rack_connection", [&runs]() -> asio::awaitable<void> {
        runs.started();
        co_await rt::sleep_for(1ms);
        // started() has already counted this run, so runs 1 to 3 see 1 to 3 and panic, while the
        // fourth sees 4 and sleeps.
        if (runs.count <= 3) rt::panic("port went away");
        co_await rt::sleep_for(1h);
    }));
    ASSERT_TRUE(eventually([&] { return runs.count == 4; }));
    supervisor.abort();
    auto outcome = supervisor.wait_for(5s);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->cancelled());
    // Twice the 30 ms restart delay, long enough for a wrong restart to show up in the count.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(runs.count, 4) << "no restart after the supervisor was aborted";

    auto lines = log.matching("background task panicked");
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_EQ(panic_count(), 3u);
    for (auto& line : lines) EXPECT_TRUE(line.ends_with(kLine)) << line;

    std::lock_guard l(runs.mutex);
    // Four starts give three gaps. They run from start to start, so they include the 1 ms sleep
    // and can't be shorter than the delay.
    for (std::size_t i = 1; i < runs.starts.size(); ++i)
        EXPECT_GE(runs.starts[i] - runs.starts[i - 1], 30ms) << "restart " << i << " came before the delay";
}

TEST_F(SuperviseTest, ATaskThatReturnsIsNotRestarted) {
    Runs runs;
    auto supervisor = runtime.spawn_task("supervise", supervise("rack_connection", [&runs]() -> asio::awaitable<void> {
        runs.started();
        co_await rt::sleep_for(1ms);
    }));
    auto outcome = supervisor.wait_for(5s);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->completed());
    EXPECT_EQ(runs.count, 1);
    EXPECT_TRUE(log.matching("background task panicked").empty());
}

TEST_F(SuperviseTest, APanicThenANormalEndRunsTwiceAndLogsOnce) {
    Runs runs;
    auto supervisor = runtime.spawn_task("supervise", supervise("rack_connection", [&runs]() -> asio::awaitable<void> {
        runs.started();
        // An ordinary exception that leaves the task is treated like rt::panic: the hook is called
        // once, one error line is logged and the task is restarted.
        if (runs.count == 1) throw std::runtime_error("first run fails");
        co_return;
    }));
    auto outcome = supervisor.wait_for(5s);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->completed());
    EXPECT_EQ(runs.count, 2);
    EXPECT_EQ(log.matching("background task panicked").size(), 1u);
    EXPECT_EQ(panic_count(), 1u);
}

TEST_F(SuperviseTest, AbortingTheSupervisorCancelsTheRunningTaskWithoutARestartOrErrorLine) {
    Runs runs;
    std::atomic<bool> unwound{false};
    auto supervisor = runtime.spawn_task("supervise", supervise("rack_connection", [&runs, &unwound]() -> asio::awaitable<void> {
        runs.started();
        // The task sleeps for an hour, so within the test this destructor can run only because the
        // coroutine frame is being torn down.
        struct OnUnwind {
            std::atomic<bool>& flag;
            ~OnUnwind() { flag = true; }
        } on_unwind{unwound};
        co_await rt::sleep_for(1h);
    }));
    ASSERT_TRUE(eventually([&] { return runs.count == 1; }));
    supervisor.abort();
    ASSERT_TRUE(supervisor.wait_for(5s));
    // Polled, so the check does not depend on the child being unwound by the time the supervisor
    // reports its end.
    EXPECT_TRUE(eventually([&] { return unwound.load(); })) << "the supervised task was left running";
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(runs.count, 1);
    EXPECT_TRUE(log.matching("background task panicked").empty());
    EXPECT_EQ(panic_count(), 0u);
}

// Checked on a fresh object, because the fixture above overwrites the shared timings.
TEST(SuperviseTimingsDefault, RestartDelayIsFiveSeconds) { EXPECT_EQ(SuperviseTimings{}.restart_delay, 5s); }

}  // namespace
}  // namespace vqt
