#pragma once
// The desktop shell as the start-up code sees it: a run loop that owns the
// main thread, one web-view window per label, a tray icon with a menu, the
// command bridge from the page and events to it. GTK-free: the product's
// implementation lives in src/platform/gtk/ and only the application
// executable links it.
//
// Threading: every callback below runs on the main thread, which the shell's
// event loop owns. `Shell` methods are main-thread only; the `AppHandle` that
// `Shell::handle()` returns may be used from any thread. `CommandReply` may be
// answered from any thread. Nothing here blocks on the window.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui_state/app_handle.hpp"

namespace vqt::shell {

// A window the setup step creates. The page is a path below the compiled-in
// ui/ folder ("index.html").
struct WindowSpec {
    std::string label = "main";
    std::string title;
    std::string page = "index.html";
    int width = 700;
    int height = 700;
    int min_width = 620;
    int min_height = 400;
    bool visible = true;
};

struct TrayMenuItem {
    std::string id;
    std::string text;
};

struct TraySpec {
    std::string id = "vqt-tray";
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
};

// The one answer to one command of the page. Move-only; answer once, from any
// thread. Dropped without an answer, it answers with an error so the page's
// promise never hangs.
class CommandReply {
public:
    // Where the answer goes; the shell's implementation marshals it to the page.
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual void deliver(std::expected<nlohmann::ordered_json, std::string> answer) = 0;
    };

    explicit CommandReply(std::unique_ptr<Sink> sink) : sink_(std::move(sink)) {}
    CommandReply(CommandReply&&) noexcept = default;
    CommandReply& operator=(CommandReply&& other) noexcept {
        if (this != &other) {
            drop();
            sink_ = std::move(other.sink_);
        }
        return *this;
    }
    CommandReply(const CommandReply&) = delete;
    CommandReply& operator=(const CommandReply&) = delete;
    ~CommandReply() { drop(); }

    void ok(nlohmann::ordered_json value) { finish(std::move(value)); }
    void error(std::string message) { finish(std::unexpected(std::move(message))); }
    bool answered() const noexcept { return sink_ == nullptr; }

private:
    void finish(std::expected<nlohmann::ordered_json, std::string> answer) {
        if (auto sink = std::move(sink_)) sink->deliver(std::move(answer));
    }
    void drop() {
        if (sink_) error("the command ended without an answer");
    }
    std::unique_ptr<Sink> sink_;
};

// Handles one command of the page: its name and its JSON arguments (an object).
// Returns false when it does not know the name; the shell then answers with its
// unknown-command error. A recognised command answers through `reply`, now or
// later (move it out to answer later).
using CommandHandler =
    std::function<bool(const std::string& name, const nlohmann::ordered_json& args, CommandReply& reply)>;

class Shell {
public:
    virtual ~Shell() = default;

    // The handle every event sender needs; safe to copy to other threads.
    virtual AppHandlePtr handle() = 0;

    // The process arguments, the program path first.
    virtual const std::vector<std::string>& args() const = 0;

    // Builds the tray icon with its menu. Fails when no tray host is present
    // on the desktop session, or when the icon cannot be built. `on_menu` gets
    // the id of the chosen item. The shell keeps the icon for the process's life.
    virtual std::expected<void, std::string> create_tray(const TraySpec& spec,
                                                         std::function<void(std::string_view item_id)> on_menu) = 0;

    // Creates the window and starts loading its page. Fails when the label is
    // taken or the window cannot be built.
    virtual std::expected<void, std::string> create_window(const WindowSpec& spec) = 0;
    virtual bool has_window(std::string_view label) const = 0;

    // Calls `handler` each time the page of window `label` sends `event`.
    virtual void listen(std::string_view label, std::string event,
                        std::function<void(const nlohmann::ordered_json& payload)> handler) = 0;

    // Calls `handler` when the user asks to close window `label`. It returns
    // true to let the window close (it is then destroyed), false to refuse.
    // Without a handler the window closes.
    virtual void on_close_requested(std::string_view label, std::function<bool()> handler) = 0;
};

struct Callbacks {
    // Runs once, when the event loop is ready. An error is fatal: the shell
    // reports it on standard error and ends the process with status 1.
    std::function<std::expected<void, std::string>(Shell&)> setup;
    // The window's commands.
    CommandHandler command;
    // An exit was requested (AppHandle::exit or restart, or the session).
    // Return true to let it go ahead, false to refuse it. Without a callback
    // every exit goes ahead.
    std::function<bool(std::optional<int> code)> exit_requested;
    // The event loop is ending; runs once, before the process ends or restarts.
    std::function<void()> exit;
    // The program was launched again while this instance runs: its arguments
    // and working directory. The second process ends with status 0.
    std::function<void(const std::vector<std::string>& args, const std::string& cwd)> second_instance;
};

// Runs a shell: the single-instance guard, then the event loop on the calling
// (main) thread. Returns the exit status of this process: the code of the exit
// that went ahead, or 0 in a second instance that handed over to the first.
// A restart does not return: after the exit callback the process is replaced
// (same id, same arguments) by the program the restart names, or by a new run
// of this program (see AppHandle::restart).
using RunShell = int (*)(int argc, char** argv, Callbacks callbacks);

// Event names the pages accept, in every shell: letters, digits and - / : _.
bool valid_event_name(std::string_view name);

// The shell's answer to a command whose name no handler knows. The name is
// shown, cut after its first UNKNOWN_NAME_SHOWN bytes (at the start of a
// character), so that the answer stays short whatever the page sent.
inline constexpr std::size_t UNKNOWN_NAME_SHOWN = 256;
std::string unknown_command_error(std::string_view name);

}  // namespace vqt::shell
