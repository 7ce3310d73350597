// The monitor's failure paths against the scripted PC/SC fake.
#include <functional>
#include <gtest/gtest.h>

#include <thread>

#include "smart_card/monitor.hpp"
#include "support/fake_pcsc.hpp"
#include "support/log_capture.hpp"
#include "support/eventually.hpp"

namespace vqt::smart_card::monitor {
namespace {

namespace pcsc = platform::pcsc;
using namespace std::chrono_literals;

// The shared poll, with this file's default deadline.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline = 10s) {
    return vqt::test::eventually(cond, deadline);
}

TEST(MonitorBackoff, DoublesFromFiveSecondsUpToSixty) {
    std::vector<long> seen;
    std::chrono::milliseconds d = timings().first_retry;
    for (int i = 0; i < 7; ++i) {
        seen.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
        d = next_retry_delay(d);
    }
    EXPECT_EQ(seen, (std::vector<long>{5, 10, 20, 40, 60, 60, 60}));
}

class MonitorFakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = timings();
        timings().first_retry = 5ms;
        timings().doubling_cap = 10ms;
        timings().pause_after_failed_wait = 1ms;
        monitor_.set_sweep_hooks(SweepHooks{
            [this](const ReaderStates&) { ++sweeps_; },
            [this](const std::vector<std::string>& present) {
                std::lock_guard l(mutex_);
                evictions_.push_back(present);
            },
            [] {}});
    }
    void TearDown() override {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
        timings() = saved_;
    }
    void start() {
        thread_ = std::jthread([this](std::stop_token stop) { monitor_.run(stop); });
    }
    std::vector<std::vector<std::string>> evictions() {
        std::lock_guard l(mutex_);
        return evictions_;
    }

    MonitorTimings saved_;
    test::FakePcsc fake_;
    Monitor monitor_{fake_};
    std::atomic<int> sweeps_{0};
    std::mutex mutex_;
    std::vector<std::vector<std::string>> evictions_;
    std::jthread thread_;
};

TEST_F(MonitorFakeTest, SecurityViolationGetsTheAccessHintNoServiceEvictsEveryReader) {
    test::LogCapture log;
    fake_.script([](auto& s) { s.establish = {pcsc::code::SECURITY_VIOLATION, pcsc::code::NO_SERVICE}; });
    fake_.set_readers({"R1"});
    // The first wait fails with the service stopped: all readers evicted, the pass ends.
    fake_.script([](auto& s) { s.status = {pcsc::code::SERVICE_STOPPED}; });
    start();
    ASSERT_TRUE(eventually([&] { return evictions().size() >= 3; }));
    EXPECT_TRUE(log.contains("ERROR [smart_card::monitor] Failed to establish context: SecurityViolation. Retrying in 0 seconds..."));
    EXPECT_TRUE(log.contains("SecurityViolation means the PC/SC daemon denied this process access."));
    EXPECT_TRUE(log.contains("Failed to establish context: NoService."));
    EXPECT_TRUE(log.contains("get_status_change failed: ServiceStopped"));
    EXPECT_TRUE(eventually([&] { return log.contains("sc_monitor pass ended early."); }));
    auto ev = evictions();
    EXPECT_TRUE(ev[0].empty());                              // establish: no service
    EXPECT_EQ(ev[1], std::vector<std::string>{"R1"});        // first cycle of the pass
    EXPECT_TRUE(ev[2].empty());                              // the wait: service stopped
}

TEST_F(MonitorFakeTest, WaitThatLosesTheDaemonEvictsEveryReaderOtherFailuresDoNot) {
    // pcsc-lite reports a daemon that died under the wait as CommError; the
    // next context may already reach a restarted daemon, so the eviction
    // cannot wait for an establish failure.
    test::LogCapture log;
    fake_.set_readers({"R1"});
    fake_.script([](auto& s) { s.status = {pcsc::code::COMM_ERROR, pcsc::code::INTERNAL_ERROR}; });
    start();
    ASSERT_TRUE(eventually([&] { return log.contains("get_status_change failed: InternalError"); }));
    ASSERT_TRUE(eventually([&] { return evictions().size() >= 4; }));
    EXPECT_TRUE(log.contains("get_status_change failed: CommError"));
    auto ev = evictions();
    const std::vector<std::string> r1{"R1"};
    EXPECT_EQ(ev[0], r1);        // first cycle of the first pass
    EXPECT_TRUE(ev[1].empty());  // its wait lost the daemon: every reader goes
    EXPECT_EQ(ev[2], r1);        // first cycle of the second pass
    // Its wait failed for another reason: the readers and their sessions stay.
    EXPECT_EQ(ev[3], r1);        // first cycle of the third pass
}

TEST_F(MonitorFakeTest, ReaderListFailureEndsThePassAndRescanCancelsTheWait) {
    test::LogCapture log;
    fake_.set_readers({"R1", "R2"});
    fake_.script([](auto& s) { s.list = {pcsc::code::INSUFFICIENT_BUFFER, pcsc::code::INSUFFICIENT_BUFFER}; });
    start();
    ASSERT_TRUE(eventually([&] { return log.contains("Failed to list readers while updating monitor states: InsufficientBuffer"); }));
    // The next pass lists them; the waits time out quietly (no sweep without a change).
    ASSERT_TRUE(eventually([&] { return log.contains("Reader \"R2\" has been connected to the computer"); }));
    EXPECT_EQ(sweeps_.load(), 0);

    // A rescan: the cancel reaches the fake's context.
    ASSERT_TRUE(eventually([&] { return !fake_.calls_starting("status").empty(); }));
    monitor_.request_rescan();
    EXPECT_TRUE(log.contains("Rescan requested: monitor get_status_change cancelled"));
    EXPECT_FALSE(fake_.calls_starting("cancel").empty());
}

// Requests coalesce: while one is pending (the monitor has not taken it),
// more requests neither cancel the monitor's wait again nor log again, so a
// flood of them (a page that reloads at will) costs one rescan.
TEST(MonitorRescan, RequestsWhileOneIsPendingCoalesce) {
    test::LogCapture log;
    test::FakePcsc fake;
    Monitor before_context(fake);
    for (int i = 0; i < 100; ++i) before_context.request_rescan();
    EXPECT_EQ(log.matching("Rescan requested, but the monitor context is not available yet").size(), 1u);

    Monitor monitor(fake);
    auto ctx = pcsc::Context::establish(fake);
    ASSERT_TRUE(ctx);
    monitor.set_monitor_ctx(*ctx);
    for (int i = 0; i < 1000; ++i) monitor.request_rescan();
    EXPECT_EQ(fake.calls_starting("cancel").size(), 1u);
    EXPECT_EQ(log.matching("Rescan requested: monitor get_status_change cancelled").size(), 1u);
    monitor.set_monitor_ctx(nullptr);
}

TEST(SetupReaderStates, DropsIgnoredAndUnknownKeepsOrderAddsNewcomersUnaware) {
    test::FakePcsc fake;
    fake.set_readers({"A", "B", "C"});
    auto ctx = pcsc::Context::establish(fake);
    ASSERT_TRUE(ctx);
    ReaderStates states = initial_reader_states();
    states.push_back({"B", 0, pcsc::state::PRESENT | 0x10000, {}});
    states.push_back({"X", 0, pcsc::state::UNKNOWN, {}});
    states.push_back({"A", 0, pcsc::state::EMPTY, {}});
    test::LogCapture log;
    ASSERT_TRUE(setup_reader_states(**ctx, states));
    std::vector<std::string> names;
    for (auto& s : states) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"\\\\?PnP?\\Notification", "B", "A", "C"}));
    EXPECT_TRUE(log.contains("Removing \"X\""));
    EXPECT_EQ(states[1].current_state, pcsc::state::PRESENT | 0x10000u);
    EXPECT_EQ(states[3].current_state, pcsc::state::UNAWARE);
}

}  // namespace
}  // namespace vqt::smart_card::monitor
