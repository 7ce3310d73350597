/*
 * Tests how the application ends: exit requests, window closing, tray menu entries and signals go
 * to the event handlers, and a recording handle shows what they ask of the shell. An orderly exit
 * runs in the background, so tests poll for its last action or for the EXIT_READY flag. The flags
 * are global to the process and have to be reset around each test. The final exit is tested apart
 * against a real configuration folder, where it must wait for a running save and refuse later
 * ones.
 */
#include <csignal>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

#include "ui_state/global_app_handle.hpp"
#include "app/app.hpp"
#include "app/events.hpp"
#include "rt/rt.hpp"
#include "app/shutdown.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"
#include "unit/config/config_env.hpp"

namespace vqt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::RecordingAppHandle;

using test::eventually;

class ExitEvents : public ::testing::Test {
protected:
    void SetUp() override {
        shutdown::testing::reset();
        global_app_handle::testing::reset();
        TRAY_ACTIVE.store(false);
        shutdown_cleanup::CLEANUP_DONE.store(false);
        handle = std::make_shared<RecordingAppHandle>();
        global_app_handle::set_app_handle(handle);
    }
    void TearDown() override {
        // Let a started exit task finish before the next test resets the flags.
        eventually([] { return !shutdown::EXIT_STARTED.load() || shutdown::EXIT_READY.load(); });
        shutdown::testing::reset();
        global_app_handle::testing::reset();
        TRAY_ACTIVE.store(false);
        // A final exit shuts out further configuration saves for the whole process, so they are
        // opened again for the tests that follow.
        config::store::testing::reopen_saves();
    }
    std::shared_ptr<RecordingAppHandle> handle;
};

TEST_F(ExitEvents, ExitRequestTable) {
    struct Case {
        const char* name;
        std::optional<int> code;
        bool exit_ready;
        bool allowed;
        std::optional<std::string> exit_action;  // what the orderly exit finally asks of the shell
    };
    // `allowed` is the handler's return value: true lets the shell end now, false holds it back
    // while the orderly exit runs and later asks again with the same code. For example, 7 is
    // refused first and ends as "exit:7".
    const Case cases[] = {
        {"quit or signal (code 0) is refused and routed", 0, false, false, "exit:0"},
        {"request without a code counts as 0", std::nullopt, false, false, "exit:0"},
        {"another code is passed through", 7, false, false, "exit:7"},
        {"restart goes ahead at once", RESTART_EXIT_CODE, false, true, std::nullopt},
        {"the exit path's own request goes ahead", 0, true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs fresh flags and an empty handle, so the fixture is set up and torn down
        // by hand inside the loop. TearDown also waits for the exit that the case started.
        SetUp();
        // Has to follow SetUp, whose reset would undo it.
        shutdown::EXIT_READY.store(c.exit_ready);
        EXPECT_EQ(on_exit_requested(handle, c.code), c.allowed);
        if (c.exit_action) {
            EXPECT_TRUE(eventually([&] {
                auto actions = handle->actions();
                return !actions.empty() && actions.back() == *c.exit_action;
            }));
        } else {
            // A request that is let through must not start an orderly exit as well.
            EXPECT_FALSE(shutdown::EXIT_STARTED.load());
        }
        TearDown();
    }
}

TEST_F(ExitEvents, SecondExitRequestChangesNothing) {
    EXPECT_FALSE(on_exit_requested(handle, 0));
    // Before this flag is set the exit is still running, and a second request would meet a
    // different state.
    ASSERT_TRUE(eventually([&] { return shutdown::EXIT_READY.load(); }));
    // The exit path's own request passes; a late SIGTERM or Quit would too, but starts nothing new.
    EXPECT_TRUE(on_exit_requested(handle, 0));
    auto actions = handle->actions();
    // The first exit shows the window once; a second run would add another "show".
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "show"), 1);
}

TEST_F(ExitEvents, CloseRequestTable) {
    test::LogCapture log;
    // With a tray: hidden, logged, no exit.
    TRAY_ACTIVE.store(true);
    EXPECT_FALSE(on_close_requested(handle));
    EXPECT_EQ(handle->actions(), std::vector<std::string>{"hide"});
    EXPECT_TRUE(log.contains("INFO  [app_lib] Window hidden to tray; background bridging continues."));
    EXPECT_FALSE(shutdown::EXIT_STARTED.load());

    // Without a tray: the orderly exit with code 0.
    handle->clear();
    TRAY_ACTIVE.store(false);
    // Still false although the program is to end: the window is not closed directly, the orderly
    // exit ends the program instead.
    EXPECT_FALSE(on_close_requested(handle));
    ASSERT_TRUE(eventually([&] {
        auto a = handle->actions();
        return !a.empty() && a.back() == "exit:0";
    }));

    // While the exit runs: refused, nothing else.
    handle->clear();
    // With the tray active a close would normally hide the window. No action at all shows that the
    // running exit takes precedence.
    TRAY_ACTIVE.store(true);
    EXPECT_FALSE(on_close_requested(handle));
    EXPECT_TRUE(handle->actions().empty());
}

TEST_F(ExitEvents, TrayMenu) {
    on_tray_menu(handle, "show");
    EXPECT_EQ(handle->actions(), (std::vector<std::string>{"show", "unminimize", "set_focus"}));
    handle->clear();
    on_tray_menu(handle, "other");
    EXPECT_TRUE(handle->actions().empty());
    // Quit only asks the handle to exit. The recording handle just notes it, so no orderly exit
    // starts in this test.
    on_tray_menu(handle, "quit");
    EXPECT_EQ(handle->actions(), std::vector<std::string>{"exit:0"});
}

TEST_F(ExitEvents, FinalExitRunsTheCleanupOnceThenOnlyLogs) {
    test::LogCapture log;
    on_exit();
    // Checked without polling: the cleanup is finished when on_exit() returns.
    EXPECT_TRUE(shutdown::PREPARED.load());
    EXPECT_EQ(handle->events_named("app-shutdown").size(), 2u);
    on_exit();
    const auto closed = log.matching("-== Application is closed by user ==-");
    // Taken after two calls, so a single match shows that the second one did not log the closing
    // line again.
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_TRUE(closed[0].ends_with(" INFO  [app_lib] -== Application is closed by user ==-\n\n")) << closed[0];
    EXPECT_EQ(handle->events_named("app-shutdown").size(), 2u);

    // After a completed cleanup the final exit only logs.
    shutdown_cleanup::CLEANUP_DONE.store(false);
    // The cleanup flag was cleared just above, yet no events may follow, because the preparation
    // is still marked as done.
    handle->clear();
    on_exit();
    EXPECT_TRUE(handle->events().empty());
}

// The process ends right after the final exit: a configuration save still
// running would leave config.yaml.tmp (0600, with the password) behind.
class FinalExitAndSaves : public test::ConfigEnv {
protected:
    void SetUp() override {
        test::ConfigEnv::SetUp();
        shutdown::testing::reset();
        shutdown_cleanup::CLEANUP_DONE.store(false);
    }
    void TearDown() override {
        shutdown::testing::reset();
        test::ConfigEnv::TearDown();
    }
};

TEST_F(FinalExitAndSaves, TheFinalExitWaitsForASaveInFlightAndAllowsNoOther) {
    auto path = config::store::get_config_path().value();
    std::promise<void> release;
    auto held = std::make_shared<test::HeldSync>();
    held->release = release.get_future().share();
    auto in_sync = held->in_sync.get_future();
    config::store::testing::set_file_system(held);
    auto saving = std::async(std::launch::async,
                             [&] { return config::store::save_config(path, config::types::generate_default_config()); });
    // The save must be in flight before the exit starts, otherwise the exit could shut out saves
    // first and have nothing to wait for.
    ASSERT_EQ(in_sync.wait_for(10s), std::future_status::ready);

    test::LogCapture log;
    auto exiting = std::async(std::launch::async, [] { on_exit(); });
    // A timeout is the wanted result: the exit is still blocked by the held save, and the closing
    // line is not logged yet.
    EXPECT_EQ(exiting.wait_for(500ms), std::future_status::timeout) << "the exit did not wait for the save";
    EXPECT_FALSE(log.contains("-== Application is closed by user ==-"));
    release.set_value();
    ASSERT_EQ(exiting.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(saving.get().has_value());
    EXPECT_TRUE(log.contains("-== Application is closed by user ==-"));
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_FALSE(fs::exists(dir() / "config.yaml.tmp"));

    // No save starts after the final exit.
    config::store::testing::set_file_system(nullptr);
    // The held file system is gone by now, so this failure comes from the final exit having ended
    // saving.
    EXPECT_FALSE(config::store::save_config(path, config::types::generate_default_config()).has_value());
    EXPECT_FALSE(fs::exists(dir() / "config.yaml.tmp"));
}

TEST_F(ExitEvents, SignalsAskForOneExitAndLaterSignalsAreIgnored) {
    test::LogCapture log;
    auto watcher = install_shutdown_signals(handle);
    ASSERT_TRUE(watcher);
    ::kill(::getpid(), SIGTERM);
    ASSERT_TRUE(eventually([&] { return !handle->actions().empty(); }));
    EXPECT_TRUE(eventually([&] { return log.contains("[SHUTDOWN] phase=request signal=SIGTERM"); }));
    // Further signals reach the same listener and are ignored: this process survives them.
    ::kill(::getpid(), SIGINT);
    ::kill(::getpid(), SIGTERM);
    // Gives the later signals time to arrive, since the checks below are about nothing more
    // happening.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(handle->actions(), std::vector<std::string>{"exit:0"});
    EXPECT_EQ(log.matching("phase=request").size(), 1u);
    // The watcher keeps listening after the first signal, so the test has to stop it itself.
    watcher.abort();
    EXPECT_TRUE(watcher.wait_for(10s).has_value());
}

}  // namespace
}  // namespace vqt
