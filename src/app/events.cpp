#include "app/events.hpp"

#include <csignal>

#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "ui_state/window.hpp"
#include "logger/logger.hpp"
#include "app/shutdown.hpp"
#include "config/store.hpp"

namespace vqt {
namespace {
constexpr std::string_view LOG_TARGET = "app_lib";
}

namespace shutdown_cleanup {
std::atomic<bool> CLEANUP_DONE{false};
}

void on_tray_menu(const AppHandlePtr& handle, std::string_view item_id) {
    if (item_id == "show") {
        show_main_window(handle);
    } else if (item_id == "quit") {
        if (handle) handle->exit(0);
    }
}

void on_second_instance(const AppHandlePtr& handle) {
    VQT_WARN("Second instance launch blocked; focusing the existing window.");
    show_main_window(handle);
}

bool on_exit_requested(const AppHandlePtr& handle, std::optional<int> code) {
    if (code == RESTART_EXIT_CODE || shutdown::EXIT_READY.load()) return true;
    shutdown::request_exit(handle, code.value_or(0));
    return false;
}

void on_exit() {
    if (shutdown_cleanup::CLEANUP_DONE.exchange(true)) return;
    if (!shutdown::PREPARED.load()) shutdown::prepare_blocking();
    // The process ends right after this: a configuration save still running
    // would leave its temporary file (which holds the password) behind.
    if (!config::store::close_saves(shutdown::timings().save_wait)) {
        VQT_WARN("[SHUTDOWN] status=config_save_unfinished waited_ms={}", shutdown::timings().save_wait.count());
    }
    // What the log still owes of floods (counted lines whose summary was
    // not due yet) comes before the closing line, and nothing after it: the
    // process ends (quit, a signal, a restart for an update) right after it,
    // while tasks may still report the links they lose. The closing line is
    // followed by a blank line, which sets the runs apart in the log.
    logger::close_log(logger::Level::Info, LOG_TARGET, "-== Application is closed by user ==-", {""});
}

bool on_close_requested(const AppHandlePtr& handle) {
    if (shutdown::EXIT_STARTED.load()) return false;
    const bool tray = TRAY_ACTIVE.load();
    if (tray) {
        if (handle) handle->hide();
        // The window program sends close requests at will: a flood of them
        // is counted, not written line by line.
        VQT_INFO_REPEATED("window hidden to tray", "main window",
                          "Window hidden to tray; background bridging continues.");
    } else {
        shutdown::request_exit(handle, 0);
    }
    return false;
}

namespace {

asio::awaitable<void> watch_signals(std::shared_ptr<asio::signal_set> signals, AppHandlePtr handle) {
    int signal = co_await signals->async_wait(asio::use_awaitable);
    VQT_INFO("[SHUTDOWN] phase=request signal={}", signal == SIGINT ? "SIGINT" : "SIGTERM");
    if (handle) handle->exit(0);
    // The listeners stay installed for the rest of the process: a signal now
    // only wakes this loop, which ignores it. Ends when the task is aborted.
    for (;;) co_await signals->async_wait(asio::use_awaitable);
}

}  // namespace

rt::TaskHandle install_shutdown_signals(AppHandlePtr handle) {
    auto& runtime = rt::Runtime::process();
    auto signals = std::make_shared<asio::signal_set>(runtime.context());
    asio::error_code failed;
    signals->add(SIGINT, failed);
    if (!failed) signals->add(SIGTERM, failed);
    if (failed) {
        signals->clear();
        VQT_ERROR("[SHUTDOWN] status=signal_handler_failed");
        return {};
    }
    return runtime.spawn_task("shutdown_signals", watch_signals(std::move(signals), std::move(handle)));
}

}  // namespace vqt
