// A window asked to show is mapped once its page shows the application's
// state, and at the latest at the state deadline. Real windows under Xvfb: the
// window's own page, answered with the state when it asks
// ("frontend-loaded"), is mapped after that answer and long before its own
// deadline; a page that never asks stays unmapped until its deadline, then
// shows as it is, and a window hidden while it waited waits again when it is
// shown again.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/internal.hpp"
#include "window_role.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr auto SHORT_DEADLINE = 700ms;
constexpr auto LONG_DEADLINE = 60s;
constexpr auto WAIT = 30s;  // for anything that takes a moment on a busy machine

// Whether a top-level window with this title is mapped (viewable) on the display.
bool mapped(Display* display, const std::string& title) {
    Window root = DefaultRootWindow(display);
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return false;
    bool found = false;
    for (unsigned int i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            XWindowAttributes attributes{};
            found = title == name && XGetWindowAttributes(display, children[i], &attributes) &&
                    attributes.map_state == IsViewable;
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

// When `title` was first seen mapped, polling until `until`; none if it was not.
std::optional<Clock::time_point> first_mapped(Display* display, const std::string& title, Clock::time_point until) {
    while (Clock::now() < until) {
        if (mapped(display, title)) return Clock::now();
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

TEST(ShellWindowState, MappedWithThePageStateOrAtTheDeadline) {
    bridge_test_resources_register_resource();
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);

    vqt::AppHandlePtr handle;
    Clock::time_point state_shown;
    std::atomic<Clock::rep> answered_at{0};  // 0: not yet
    std::thread driver;
    std::string failure;  // written by the driver only, read after it ends
    std::optional<Clock::duration> state_after, silent_after;

    auto drive = [&] {
        const vqt::AppHandlePtr app = handle;
        auto fail = [&](std::string what) {
            failure = std::move(what);
            app->exit(3);
        };
        // 1. The window's own page: mapped once it has the state it asked for.
        auto with_state = first_mapped(display, "State page", state_shown + WAIT);
        if (!with_state) return fail("the window whose page has its state was not mapped");
        const Clock::rep answered = answered_at.load();
        if (answered == 0) return fail("the window was mapped before its page asked for the state");
        if (Clock::time_point(Clock::duration(answered)) > *with_state)
            return fail("the window was mapped before the state was sent to its page");
        state_after = *with_state - state_shown;

        // 2. A page that never asks, shown and hidden at once: it stays
        // unmapped past the deadline of that show.
        app->show();
        app->hide();
        if (first_mapped(display, "Silent page", Clock::now() + SHORT_DEADLINE + 500ms))
            return fail("the silent page's window was mapped although it was hidden again");

        // 3. Shown again: it waits for its page again, then shows as it is.
        const auto shown = Clock::now();
        app->show();
        auto silent = first_mapped(display, "Silent page", shown + SHORT_DEADLINE + WAIT);
        if (!silent) return fail("the silent page's window was never mapped");
        silent_after = *silent - shown;
        app->exit(0);
    };

    vqt::shell::Callbacks callbacks;
    callbacks.setup = [&](vqt::shell::Shell& shell) -> std::expected<void, std::string> {
        handle = shell.handle();
        vqt::shell::gtk::WebViewPolicy& policy = vqt::shell::gtk::web_view_policy();
        // Shown at once, with a deadline it never reaches.
        policy.state_deadline = LONG_DEADLINE;
        vqt::shell::WindowSpec with_state;
        with_state.label = "state";
        with_state.title = "State page";
        state_shown = Clock::now();
        if (auto created = shell.create_window(with_state); !created) return created;
        shell.listen("state", "frontend-loaded", [&](const ordered_json&) {
            (void)handle->emit("app-connection-status", true);
            answered_at = Clock::now().time_since_epoch().count();
        });
        // Shown later (its process starts then), with a short deadline.
        policy.state_deadline = SHORT_DEADLINE;
        vqt::shell::WindowSpec silent;
        silent.title = "Silent page";
        silent.page = "test/silent.html";
        silent.visible = false;
        if (auto created = shell.create_window(silent); !created) return created;
        driver = std::thread(drive);
        return {};
    };

    char arg0[] = "window_state_test";
    char* argv[] = {arg0, nullptr};
    int status = vqt::shell::gtk::run_shell(1, argv, std::move(callbacks));
    if (driver.joinable()) driver.join();
    XCloseDisplay(display);

    EXPECT_EQ(failure, "");
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(state_after.has_value());
    EXPECT_LT(*state_after, LONG_DEADLINE);
    ASSERT_TRUE(silent_after.has_value());
    EXPECT_GE(*silent_after, SHORT_DEADLINE) << "the silent page's window was mapped before its deadline";
}

}  // namespace

int main(int argc, char** argv) { return vqt_e2e::shell_test_main(argc, argv); }
