// The reader monitor against a real pcscd: insertion and removal reach the
// sweep hook, a rescan starts a fresh pass, a stopped daemon evicts every
// reader and the monitor comes back when the daemon does; the manual sync.
#include <functional>
#include <gtest/gtest.h>

#include <thread>

#include "pcsc_rig.hpp"
#include "smart_card/monitor.hpp"
#include "smart_card/smart_card.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/eventually.hpp"

namespace vqt::test {
namespace {

namespace pcsc = platform::pcsc;
namespace monitor = smart_card::monitor;
using Clock = std::chrono::steady_clock;

// The shared poll, with this file's default deadline.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline = 15s) {
    return vqt::test::eventually(cond, deadline);
}

// Records what the monitor hands to the sweep.
struct Recorder {
    std::mutex mutex;
    std::vector<monitor::ReaderStates> sweeps;
    std::vector<std::vector<std::string>> evictions;
    int forgets = 0;

    monitor::SweepHooks hooks() {
        return monitor::SweepHooks{
            [this](const monitor::ReaderStates& s) {
                std::lock_guard l(mutex);
                sweeps.push_back(s);
            },
            [this](const std::vector<std::string>& present) {
                std::lock_guard l(mutex);
                evictions.push_back(present);
            },
            [this] {
                std::lock_guard l(mutex);
                ++forgets;
            }};
    }
    // True when the last sweep shows the reader with (or without) a card.
    bool last_shows(const std::string& reader, bool present) {
        std::lock_guard l(mutex);
        if (sweeps.empty()) return false;
        for (const auto& s : sweeps.back()) {
            if (s.name != reader) continue;
            bool has = (s.event_state & pcsc::state::PRESENT) != 0;
            return has == present && (!present || !s.atr.empty());
        }
        return false;
    }
    std::size_t eviction_count() {
        std::lock_guard l(mutex);
        return evictions.size();
    }
    int forget_count() {
        std::lock_guard l(mutex);
        return forgets;
    }
};

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = monitor::timings();
        monitor::timings().first_retry = 100ms;
        monitor::timings().doubling_cap = 200ms;
        monitor::timings().pause_after_failed_wait = 50ms;
        // A cancel that reaches pcscd before the monitor's wait does ends no
        // wait: the request is then picked up on the wait's time-out, as
        // designed. Shortened so that this falls within the tests' deadlines.
        monitor::timings().wait_timeout_ms = 2'000;
    }
    void TearDown() override { monitor::timings() = saved_; }
    monitor::MonitorTimings saved_;
};

TEST_F(MonitorTest, InsertionRemovalRescanAndDaemonRestart) {
    PcscRig rig;
    auto card = rig.card(1);
    LogCapture log;
    Recorder rec;
    monitor::Monitor mon;
    mon.set_sweep_hooks(rec.hooks());
    mon.request_rescan();  // before any context: warned, and absorbed by the first pass
    EXPECT_TRUE(log.contains("Rescan requested, but the monitor context is not available yet"));

    std::jthread thread([&](std::stop_token stop) { mon.run(stop); });
    // The first pass hands the present readers to the eviction, then sweeps them.
    ASSERT_TRUE(eventually([&] { return rec.eviction_count() >= 1; }));
    {
        std::lock_guard l(rec.mutex);
        EXPECT_EQ(rec.evictions[0], (std::vector<std::string>{rig.reader_name(0), rig.reader_name(1)}));
    }
    ASSERT_TRUE(eventually([&] { return rec.last_shows(rig.reader_name(1), false); }));
    EXPECT_TRUE(log.contains("Reader \"Test PCD 00 01\" has been connected to the computer"));

    // A second run returns at once.
    mon.run();
    EXPECT_TRUE(log.contains("sc_monitor is already running. Skipping duplicate spawn."));

    card->insert();
    ASSERT_TRUE(eventually([&] { return rec.last_shows(rig.reader_name(1), true); }));
    card->remove();
    ASSERT_TRUE(eventually([&] { return rec.last_shows(rig.reader_name(1), false); }));

    // A rescan cancels the wait and starts a new pass with a fresh sweep.
    int forgets = rec.forget_count();
    mon.request_rescan();
    EXPECT_TRUE(log.contains("Rescan requested: monitor get_status_change cancelled"));
    ASSERT_TRUE(eventually([&] { return rec.forget_count() > forgets; }));
    // Cancelled in its wait, picked up just before the next wait when the
    // request came between two waits, or on the wait's time-out when the
    // cancel reached pcscd just before the wait did.
    EXPECT_TRUE(eventually([&] {
        return log.contains("Rescan requested (get_status_change cancelled). Re-establishing context...") ||
               log.contains("Rescan requested (picked up before the next wait). Re-establishing context...") ||
               log.contains("Rescan requested (picked up on poll timeout). Re-establishing context...");
    }));

    // The daemon goes away: every reader is evicted, the context is retried.
    std::size_t evictions = rec.eviction_count();
    rig.stop();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(rec.mutex);
        return rec.evictions.size() > evictions && rec.evictions.back().empty();
    }));
    EXPECT_TRUE(eventually([&] { return log.contains("Failed to establish context: NoService."); }));
    // It comes back: a new pass sees the readers again.
    rig.start();
    card->insert();
    ASSERT_TRUE(eventually([&] { return rec.last_shows(rig.reader_name(1), true); }));
    thread.request_stop();
    thread.join();
}

TEST_F(MonitorTest, ManualSyncSweepsEveryReaderOnItsOwnContext) {
    PcscRig rig;
    auto card = rig.card(0);
    card->insert();
    ASSERT_TRUE(rig.wait_for_card(rig.reader_name(0), true));
    Recorder rec;
    monitor::set_sweep_hooks(rec.hooks());
    LogCapture log;
    auto r = run_async(smart_card::manual_sync_cards("ignored", false));
    monitor::set_sweep_hooks({});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(rec.forget_count(), 1);
    ASSERT_EQ(rec.sweeps.size(), 1u);
    EXPECT_TRUE(rec.last_shows(rig.reader_name(0), true));
    EXPECT_TRUE(rec.last_shows(rig.reader_name(1), false));
    EXPECT_TRUE(log.contains("Available readers found: 2"));

    // Without a daemon: the context error's description.
    rig.stop();
    auto down = run_async(smart_card::manual_sync_cards("", false));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error(), "failed to establish context: The Smart card resource manager is not running");
}

}  // namespace
}  // namespace vqt::test
