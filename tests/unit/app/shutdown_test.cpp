/*
 * Drives the application's exit sequence against fakes. prepare() runs as a task, and both the
 * rack link and the served connection write into one Calls list, so the order across subsystems
 * can be compared as a single vector. Events and window actions land in the RecordingAppHandle
 * that the fixture puts into the global slot. The state under test is process-wide, so the fixture
 * calls the modules' reset hooks before and after a test. The later tests go through request_exit,
 * which runs the cleanup, holds while an install is running, and then asks the handle to exit.
 */
#include <thread>

#include <gtest/gtest.h>

#include "ui_state/global_app_handle.hpp"
#include "com_port/services.hpp"
#include "rt/rt.hpp"
#include "app/shutdown.hpp"
#include "smart_card/smart_card.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"
#include "app/updater_installing.hpp"

namespace vqt::shutdown {
namespace {

using namespace std::chrono_literals;
using test::RecordingAppHandle;

// Records the order in which the exit path reaches the other subsystems.
struct Calls {
    std::mutex mutex;
    std::vector<std::string> seen;
    void add(std::string s) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(s));
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

// The estimate is fixed at 12 slots and 1630 ms, so the prepare test can follow both numbers into
// the event payload and the log line. Just the estimate and the shutdown are recorded.
class FakeRackLink final : public services::RackLink {
public:
    explicit FakeRackLink(Calls& calls) : calls_(calls) {}
    std::pair<std::uint64_t, std::uint64_t> shutdown_estimate() override {
        calls_.add("rack:estimate");
        return {12, 1630};
    }
    asio::awaitable<void> shutdown() override {
        calls_.add("rack:shutdown");
        co_return;
    }
    void resume() override {}
    asio::awaitable<void> rack_connection() override { co_return; }
    void replay_port_busy() override {}
    void log_state_snapshot(std::string_view) override {}
    bool any_card_authenticating() override { return false; }

private:
    // Held by reference, so the test's list must outlive the calls made on this link.
    Calls& calls_;
};

// A served connection whose disconnect request is recorded; its task has ended.
class RecordingServedClient final : public smart_card::ServedClient {
public:
    explicit RecordingServedClient(Calls& calls) : calls_(calls) {}
    std::expected<void, std::string> publish(const std::string&, int, bool, const std::string&) override { return {}; }
    std::expected<void, smart_card::DisconnectRefusal> disconnect() override {
        calls_.add("connection:disconnect");
        return {};
    }

private:
    Calls& calls_;
};

class Shutdown : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset();
        global_app_handle::testing::reset();
        handle = std::make_shared<RecordingAppHandle>();
        global_app_handle::set_app_handle(handle);
    }
    void TearDown() override {
        // The link is registered globally and refers to a list in one test's body. Taking it out
        // here also gives the test without racks its starting point.
        services::register_rack_link(nullptr);
        testing::reset();
        global_app_handle::testing::reset();
    }

    // Polls every 5 ms, because request_exit returns before the exit action is recorded. A
    // deadline that passes gives false, so a short one can also show that an action did not come.
    bool wait_for_action(const std::string& action, std::chrono::milliseconds deadline = 10s) {
        auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            for (const auto& a : handle->actions())
                if (a == action) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::shared_ptr<RecordingAppHandle> handle;
};

TEST_F(Shutdown, StateBeforeAnyShutdownIsNoneAndSetPhaseSendsNull) {
    EXPECT_FALSE(get_shutdown_state().has_value());
    // With no shutdown begun there is no state to move to the new phase, so the event carries null
    // and the state stays empty.
    set_phase(Phase::installing);
    auto sent = handle->events_named("app-shutdown");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].payload.is_null());
    EXPECT_FALSE(get_shutdown_state().has_value());
}

TEST_F(Shutdown, PrepareRunsRacksThenConnectionsWithProgressAndOnlyOnce) {
    Calls calls;
    services::register_rack_link(std::make_shared<FakeRackLink>(calls));
    test::LogCapture log;
    {
        // The application connection's entry: the cleanup empties the pool through the teardown.
        auto& pool = smart_card::TASK_POOL();
        // The guard lives in its own block, so the pool is unlocked again before prepare() has to
        // empty it.
        auto guard = pool.mutex.try_lock();
        ASSERT_TRUE(guard.has_value());
        pool.entries.push_back(smart_card::ProcessingCard{"VQT1", std::nullopt, std::nullopt,
                                                          std::make_shared<RecordingServedClient>(calls),
                                                          rt::TaskHandle{}, smart_card::next_session_id()});
    }

    auto task = rt::spawn_task("prepare", prepare());
    // A timeout yields an empty optional; value_or turns it into a cancelled outcome, so a timeout
    // and an abnormal end both fail this one check.
    ASSERT_TRUE(task.wait_for(10s).value_or(rt::TaskOutcome{rt::TaskEnd::cancelled, {}}).completed());
    EXPECT_EQ(calls.get(), (std::vector<std::string>{"rack:estimate", "rack:shutdown", "connection:disconnect"}));
    EXPECT_TRUE(smart_card::TASK_POOL().entries.empty());
    EXPECT_TRUE(log.contains("All card connections have been terminated and the task pool has been cleared."));
    EXPECT_TRUE(PREPARED.load());
    EXPECT_TRUE(log.contains("INFO  [shutdown] [SHUTDOWN] phase=begin slots=12 estimated_ms=1630"));

    auto sent = handle->events_named("app-shutdown");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload["phase"], "indicators");
    EXPECT_EQ(sent[1].payload["phase"], "connections");
    EXPECT_EQ(sent[1].payload["slots"], 12);
    EXPECT_EQ(sent[1].payload["estimated_ms"], 1630);
    // Key order is part of the window's contract.
    std::vector<std::string> keys;
    for (auto it = sent[1].payload.begin(); it != sent[1].payload.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"phase", "slots", "estimated_ms", "elapsed_ms"}));

    // A completed cleanup is not run again: no call, no event, no log.
    log.clear();
    auto again = rt::spawn_task("prepare", prepare());
    ASSERT_TRUE(again.wait_for(10s).has_value());
    EXPECT_EQ(calls.get().size(), 3u);
    EXPECT_EQ(handle->events_named("app-shutdown").size(), 2u);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Shutdown, WithoutRacksTheEstimateIsTheLeastOne) {
    auto task = rt::spawn_task("prepare", prepare());
    ASSERT_TRUE(task.wait_for(10s).has_value());
    // The state outlives the cleanup: prepare() leaves it at the connections phase. With no rack
    // link there are 0 slots, yet the estimate is 500 ms and not 0.
    auto state = get_shutdown_state();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->slots, 0u);
    EXPECT_EQ(state->estimated_ms, 500u);
    EXPECT_EQ(state->phase, Phase::connections);
}

TEST_F(Shutdown, RequestExitRunsOnceAndPassesTheCodeThrough) {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([this] { request_exit(handle, 3); });
    // Destroying the jthreads joins them, so the eight calls have returned before the wait starts.
    threads.clear();
    ASSERT_TRUE(wait_for_action("exit:3"));
    EXPECT_TRUE(EXIT_READY.load());
    EXPECT_TRUE(PREPARED.load());
    // Comparing the whole list catches a second winner among the eight threads, which would add
    // another "show" or "exit:3".
    EXPECT_EQ(handle->actions(), (std::vector<std::string>{"show", "unminimize", "set_focus", "exit:3"}));
}

TEST_F(Shutdown, ExitWaitsForARunningInstallThenGoesOn) {
    updater::INSTALLING.store(true);
    request_exit(handle, 0);
    // The cleanup finishes, but the exit holds while the install runs.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!PREPARED.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(PREPARED.load());
    // PREPARED is already true at this point, so the missing exit comes from the install wait and
    // not from an unfinished cleanup.
    EXPECT_FALSE(wait_for_action("exit:0", 300ms));
    EXPECT_FALSE(EXIT_READY.load());
    updater::INSTALLING.store(false);
    EXPECT_TRUE(wait_for_action("exit:0"));
}

TEST_F(Shutdown, ExitGivesUpOnAnInstallAfterTheCap) {
    // Set before request_exit so that the exit sees the short cap: 100 ms with a 10 ms poll allows
    // about ten looks at INSTALLING.
    timings().install_wait_cap = 100ms;
    timings().install_poll = 10ms;
    updater::INSTALLING.store(true);
    request_exit(handle, 0);
    EXPECT_TRUE(wait_for_action("exit:0"));
    // Still true, so the exit came from the cap and not from the install ending.
    EXPECT_TRUE(updater::INSTALLING.load());
}

TEST_F(Shutdown, FailedInstallWithdrawsTheProgressUnlessTheExitStarted) {
    auto task = rt::spawn_task("prepare", prepare());
    ASSERT_TRUE(task.wait_for(10s).has_value());
    ASSERT_TRUE(in_progress());

    auto withdraw = [] {
        bool result = false;
        // The lambda captures nothing and gets its output as a parameter. Parameters are kept in
        // the coroutine frame, while captures would go away with the temporary lambda at the end
        // of this statement.
        auto t = rt::spawn_task("withdraw", [](bool& out) -> asio::awaitable<void> {
            out = co_await withdraw_after_failed_install();
        }(result));
        EXPECT_TRUE(t.wait_for(10s).has_value());
        return result;
    };
    EXPECT_TRUE(withdraw());
    // Clearing PREPARED is what lets a later prepare() do the cleanup again, as it does below.
    EXPECT_FALSE(PREPARED.load());
    EXPECT_FALSE(in_progress());
    EXPECT_TRUE(handle->events_named("app-shutdown").back().payload.is_null());

    EXIT_STARTED.store(true);
    auto again = rt::spawn_task("prepare", prepare());
    ASSERT_TRUE(again.wait_for(10s).has_value());
    // Once EXIT_STARTED is set the withdrawal answers false and leaves PREPARED alone, so the exit
    // keeps the finished cleanup.
    EXPECT_FALSE(withdraw());
    EXPECT_TRUE(PREPARED.load());
}

}  // namespace
}  // namespace vqt::shutdown
