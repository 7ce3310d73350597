#pragma once
// The handlers through which the user and the operating system reach the
// running application: tray menu, second launch, the shell's run events,
// the main window's close request and SIGINT/SIGTERM. Every way out leads to
// shutdown::request_exit. All handlers but the signal watcher run on the main
// thread; the flags they read are sequentially consistent atomics.

#include <atomic>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "ui_state/app_handle.hpp"
#include "rt/runtime.hpp"

namespace vqt {

namespace shutdown_cleanup {
// The final exit event has run its cleanup step (claimed once by a swap).
extern std::atomic<bool> CLEANUP_DONE;
}

// Tray menu: "show" brings the window up, "quit" asks the shell to exit (0).
void on_tray_menu(const AppHandlePtr& handle, std::string_view item_id);

// A second launch of the program: the running instance shows its window.
void on_second_instance(const AppHandlePtr& handle);

// The shell's exit request. Returns true to let it go ahead (a restart, or
// the exit path's own request after its cleanup); otherwise refuses it and
// starts the orderly exit with the code (0 without one).
bool on_exit_requested(const AppHandlePtr& handle, std::optional<int> code);

// The event loop is ending: runs the cleanup once on this thread when it has
// not completed, closes configuration saving (waiting for a save in flight,
// at most shutdown::timings().save_wait), then writes the last line.
void on_exit();

// The main window's close button. Always refuses the close: hides to the tray,
// or starts the orderly exit without a tray; nothing while the exit runs.
bool on_close_requested(const AppHandlePtr& handle);

// Installs the SIGINT and SIGTERM listeners at once, then waits in a task of
// the process runtime for the first signal and asks the shell to exit (0).
// After the first signal the listeners stay installed and further signals are
// ignored, so a second Ctrl-C cannot kill the cleanup. Returns an empty
// handle when the listeners cannot be installed.
rt::TaskHandle install_shutdown_signals(AppHandlePtr handle);

}  // namespace vqt
