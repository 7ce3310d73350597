#pragma once
// Pieces of the GTK shell shared by its translation units. Everything here is
// main-thread only unless it says otherwise.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "app/shell.hpp"

namespace vqt::shell::gtk {

// Queues `fn` to run on the main loop. Safe from any thread; never runs `fn`
// inline, so callers on the main thread are not re-entered.
void post_to_main(std::function<void()> fn);

// The custom scheme the pages are served on, and the page origin.
inline constexpr std::string_view UI_SCHEME = "kestrum";
inline constexpr std::string_view UI_ORIGIN = "kestrum://localhost/";

// Resource folder of the compiled-in pages, and of the shell's own assets.
inline constexpr std::string_view UI_RESOURCE_ROOT = "/com/orvanagps/kestrum/ui";
inline constexpr std::string_view SHELL_RESOURCE_ROOT = "/com/orvanagps/kestrum/shell";

// Registers the compiled-in resources (idempotent).
void register_resources();

// The web engine of a hidden window is not kept running: the window's
// process (and with it the web view and the engine's processes) is started
// when the window is first shown, and ended once the window has stayed hidden
// for this long. Showing it again starts a new one; the page then asks for the
// whole state again ("frontend-loaded"). Half a minute keeps a window that is
// closed and opened again at once from reloading its page, and gives the
// memory back soon after.
inline constexpr std::chrono::milliseconds WEB_VIEW_RELEASE_DELAY = std::chrono::seconds(30);

// A window with a new page is mapped only once that page shows the state the
// application sends when the page asks for it ("frontend-loaded"), so that
// the first thing the user sees is the page with that state, never its empty
// state or no page at all. When that has not happened this long after the
// window was asked to show (the page failed, or the application is held up),
// the window is mapped as it is.
inline constexpr std::chrono::milliseconds WINDOW_STATE_DEADLINE = std::chrono::seconds(4);

// How windows treat their web view. Main thread only; read when a window is
// hidden or created. In the application it says when a window's process is
// ended; in the window program the view lives as long as the process.
struct WebViewPolicy {
    std::chrono::milliseconds release_delay = WEB_VIEW_RELEASE_DELAY;
    std::chrono::milliseconds state_deadline = WINDOW_STATE_DEADLINE;
    // For measurements only: the window's process and view are created with
    // the window and kept for its whole life, hidden or not, and the engine
    // chooses its own GPU compositing.
    bool keep_alive = false;
};
WebViewPolicy& web_view_policy();

// Test builds only: the policy from the environment, for tests and
// benchmarks of the real executable. KESTRUM_TEST_WEB_VIEW_RELEASE_MS sets
// the release delay, KESTRUM_TEST_WINDOW_STATE_MS the deadline of a window
// waiting for its page's state, KESTRUM_TEST_KEEP_WEB_VIEW=1 keeps every view
// alive.
void apply_test_web_view_policy();

// How the process of a shown window is checked for life: a ping every
// `interval`, answered by the window program's own loop. A process whose
// answer has not come within `answer_deadline` (within `start_deadline`
// while it has never answered: it is still starting) is ended, and the
// window, still shown, gets a new one: at once the first time, and after
// `restart_pause`, doubling up to `restart_pause_max`, while the new ones
// keep hanging (until one answers). The application's own loop being held
// up (it runs the final cleanup on it) is not held against the window. Main
// thread only.
struct WindowLiveness {
    std::chrono::milliseconds interval{2000};
    std::chrono::milliseconds answer_deadline{5000};
    std::chrono::milliseconds start_deadline{15000};
    std::chrono::milliseconds restart_pause{2000};
    std::chrono::milliseconds restart_pause_max{60000};
};
WindowLiveness& window_liveness();

// Test builds only: KESTRUM_TEST_WINDOW_PROGRAM names the program started as
// the window's process in place of the window program (a stand-in that plays
// a misbehaving one); KESTRUM_TEST_WINDOW_ANSWER_MS sets the liveness
// deadline (a ping every quarter of it; three times as long at the start).
void apply_test_window_process_hooks();

// What a window needs from the shell core.
struct WindowHooks {
    // The command handler; answers through the reply.
    std::function<void(const std::string& name, const nlohmann::ordered_json& args, CommandReply reply)> command;
    // An event the page sent.
    std::function<void(const std::string& event, const nlohmann::ordered_json& payload)> page_event;
    // The user asked to close the window: true lets it close.
    std::function<bool()> close_requested;
    // The window was destroyed.
    std::function<void()> destroyed;
    // The window's web view was created (true) or released (false).
    std::function<void(bool alive)> view_changed;
};

// A window that runs in a process of its own (the window program), started
// when the window is shown and ended once it has stayed hidden for the
// release delay; the application itself never loads the web engine. The
// window program is outside input: its messages are checked member by member,
// its commands waiting for an answer are bounded, and while the window is
// shown a process that dies, breaks the channel or stops answering the
// liveness check is ended (a hung one is replaced at once while the window is
// shown; the others are started again on the next show). Owned by the
// shell core on the main thread; never waits for the window process.
class WindowProcess {
public:
    static std::expected<std::unique_ptr<WindowProcess>, std::string> create(const WindowSpec& spec,
                                                                             WindowHooks hooks);
    ~WindowProcess();
    WindowProcess(const WindowProcess&) = delete;
    WindowProcess& operator=(const WindowProcess&) = delete;

    void show();
    void hide();
    void unminimize();
    void focus();
    // Sent to the window's page; dropped while no window process runs.
    void deliver_event(const std::string& event, const std::string& payload_json);
    // The application has handled the page's event `event`: every event it
    // sent in answer was delivered before this.
    void page_event_handled(const std::string& event);
    bool running() const;
    // Ends the window process at the application's end: its channel is
    // closed, and it is waited for at most `deadline`, then killed.
    void end(std::chrono::milliseconds deadline);

    struct Impl;

private:
    explicit WindowProcess(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The window program's file name, beside the application's executable.
inline constexpr const char* WINDOW_PROGRAM_NAME = "kestrum-window";

// The window program: one window with its web view, driven over the channel
// it inherited (its number follows "--channel-fd"). Returns the exit status.
int run_window_program(int argc, char** argv);

// Test builds only, in the window program: with KESTRUM_TEST_WINDOW_TIMING=1
// writes on standard error when it reached `step` of showing the window, for
// the tray benchmark. Does nothing otherwise.
void mark_window_step(const char* step);

// One window with its web view, in the process that shows it (the window
// program). Main thread only. `app` may be null: a plain top-level window.
class WebWindow {
public:
    static std::expected<std::unique_ptr<WebWindow>, std::string> create(GtkApplication* app, const WindowSpec& spec,
                                                                         WindowHooks hooks);
    ~WebWindow();
    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;

    // Showing and presenting a window whose page has not yet shown the
    // application's state (see WINDOW_STATE_DEADLINE) maps it once it has.
    void show();
    void hide();
    void unminimize();
    void focus();

    // Every event the application sent in answer to the page's
    // "frontend-loaded" has been handed to the page (with deliver_event):
    // once the page has handled them and laid itself out, the window is
    // mapped if it was asked to show meanwhile.
    void state_delivered();

    // Hands one event to the page's listeners. `event` is a checked event
    // name, `payload_json` a JSON text (ASCII only); both reach the page as
    // arguments of a fixed function, never as script text. Without a view
    // the event is dropped: the next page asks for the state when it loads.
    void deliver_event(const std::string& event, const std::string& payload_json);

    // The window has a web view now (for tests).
    bool has_view() const;

    // Main-thread internals used by the signal trampolines.
    struct Impl;

private:
    explicit WebWindow(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// True when a tray host is on the session bus; otherwise the reason why not.
std::expected<void, std::string> tray_host_present();

// The tray icon with its menu. Owned by the shell core on the main thread.
class Tray {
public:
    static std::expected<std::unique_ptr<Tray>, std::string> create(const TraySpec& spec,
                                                                    std::function<void(std::string_view)> on_menu);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    struct Impl;

private:
    explicit Tray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vqt::shell::gtk
