// The GTK shell's core: the GtkApplication that guards the single instance
// and owns the main loop, the application handle, the event queue to the
// pages, and the exit and restart paths.

#include "shell/gtk/gtk_shell.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "app/app.hpp"
#include "shell/gtk/internal.hpp"
#include "platform/update/process_exec.hpp"

namespace vqt::shell::gtk {
namespace {

class ShellCore;

constexpr std::chrono::milliseconds WINDOW_END_DEADLINE{2000};

// State shared between the handle (any thread) and the core (main thread).
// `mutex` guards the event queue and the flags; `core` is only read on the
// main thread, where it is set for the life of the event loop.
struct Shared {
    std::mutex mutex;
    std::deque<std::pair<std::string, std::string>> events;  // (event name, payload JSON)
    bool drain_posted = false;
    bool ended = false;
    // Web views alive in all windows (written on the main thread). While
    // there is none, no page can listen: an event is dropped at once instead
    // of being queued for the main loop; the next page asks for the whole
    // state when it loads ("frontend-loaded").
    std::atomic<int> live_views{0};
    ShellCore* core = nullptr;  // main thread only
};

class GtkAppHandle final : public AppHandle {
public:
    explicit GtkAppHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void show() override;
    void hide() override;
    void unminimize() override;
    void set_focus() override;
    void exit(int code) override;
    void restart(std::optional<std::string> program) override;

private:
    // Runs `fn` on the main loop with the core, while the loop runs.
    void with_core(std::function<void(ShellCore&)> fn);
    std::shared_ptr<Shared> shared_;
};

// The running shell. Lives on run_shell's stack; main thread only.
class ShellCore final : public Shell {
public:
    ShellCore(GtkApplication* app, std::vector<std::string> args, Callbacks callbacks)
        : app_(app), args_(std::move(args)), callbacks_(std::move(callbacks)),
          shared_(std::make_shared<Shared>()), handle_(std::make_shared<GtkAppHandle>(shared_)) {
        shared_->core = this;
    }
    ~ShellCore() override {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->ended = true;
            shared_->events.clear();
        }
        shared_->core = nullptr;
        // The windows' processes go with the application (bounded: they end
        // at the end of their channel, or are killed).
        for (auto& [label, window] : windows_) window->end(WINDOW_END_DEADLINE);
        windows_.clear();
        tray_.reset();
    }

    // ---- Shell ----
    AppHandlePtr handle() override { return handle_; }
    const std::vector<std::string>& args() const override { return args_; }

    std::expected<void, std::string> create_tray(const TraySpec& spec,
                                                 std::function<void(std::string_view)> on_menu) override {
        if (tray_) return std::unexpected(std::string("the tray icon exists already"));
        if (auto present = tray_host_present(); !present) return std::unexpected(present.error());
        auto tray = Tray::create(spec, std::move(on_menu));
        if (!tray) return std::unexpected(tray.error());
        tray_ = std::move(*tray);
        return {};
    }

    std::expected<void, std::string> create_window(const WindowSpec& spec) override {
        if (windows_.contains(spec.label))
            return std::unexpected("a window labelled \"" + spec.label + "\" exists already");
        std::string label = spec.label;
        WindowHooks hooks;
        hooks.command = [this](const std::string& name, const nlohmann::ordered_json& args, CommandReply reply) {
            dispatch_command(name, args, std::move(reply));
        };
        hooks.page_event = [this, label](const std::string& event, const nlohmann::ordered_json& payload) {
            if (auto it = listeners_.find({label, event}); it != listeners_.end()) {
                auto handlers = it->second;  // a handler may add listeners
                for (auto& handler : handlers) handler(payload);
            }
            // What the handlers sent in answer (the whole state, for
            // "frontend-loaded") goes out now, and the window hears after it
            // that the event was handled: it shows itself once its page has
            // that state.
            drain_events();
            if (auto* w = window(label)) w->page_event_handled(event);
        };
        hooks.close_requested = [this, label]() {
            auto it = close_handlers_.find(label);
            if (it == close_handlers_.end() || !it->second) return true;
            return it->second();
        };
        hooks.view_changed = [shared = shared_](bool alive) { shared->live_views.fetch_add(alive ? 1 : -1); };
        hooks.destroyed = [this, label]() {
            // The window object is deleted outside its own signal emission.
            post_to_main([shared = shared_, label]() {
                if (shared->core) shared->core->windows_.erase(label);
            });
        };
        auto window = WindowProcess::create(spec, std::move(hooks));
        if (!window) return std::unexpected(window.error());
        windows_.emplace(label, std::move(*window));
        return {};
    }

    bool has_window(std::string_view label) const override { return windows_.contains(std::string(label)); }

    void listen(std::string_view label, std::string event,
                std::function<void(const nlohmann::ordered_json&)> handler) override {
        listeners_[{std::string(label), std::move(event)}].push_back(std::move(handler));
    }

    void on_close_requested(std::string_view label, std::function<bool()> handler) override {
        close_handlers_[std::string(label)] = std::move(handler);
    }

    // ---- main-thread internals ----
    WindowProcess* window(std::string_view label) {
        auto it = windows_.find(std::string(label));
        return it == windows_.end() ? nullptr : it->second.get();
    }
    WindowProcess* main_window() { return window("main"); }

    void drain_events() {
        std::deque<std::pair<std::string, std::string>> events;
        {
            std::lock_guard lock(shared_->mutex);
            events.swap(shared_->events);
            shared_->drain_posted = false;
        }
        for (auto& [event, payload] : events)
            for (auto& [label, window] : windows_) window->deliver_event(event, payload);
    }

    void run_setup() {
        if (setup_done_) return;
        setup_done_ = true;
        if (!callbacks_.setup) return;
        auto result = callbacks_.setup(*this);
        if (!result) {
            std::fprintf(stderr, "kestrum: start-up failed: %s\n", result.error().c_str());
            finish(1, false);
        }
    }

    void second_instance(std::vector<std::string> args, std::string cwd) {
        if (callbacks_.second_instance) callbacks_.second_instance(args, cwd);
    }

    // An exit request: the core may refuse it.
    void request_exit(std::optional<int> code) {
        if (finishing_) return;
        if (callbacks_.exit_requested && !callbacks_.exit_requested(code)) return;
        finish(code.value_or(0), false);
    }

    // A restart: an exit request with the restart code, then the final exit;
    // the process is replaced once the loop has ended.
    void request_restart(std::optional<std::string> program) {
        if (finishing_) return;
        if (callbacks_.exit_requested && !callbacks_.exit_requested(RESTART_EXIT_CODE)) return;
        restart_program_ = std::move(program);
        finish(RESTART_EXIT_CODE, true);
    }

    // The final exit: runs the exit callback once and stops the loop.
    void finish(int code, bool restart) {
        if (finishing_) return;
        finishing_ = true;
        exit_code_ = code;
        restart_ = restart;
        run_exit_callback();
        g_application_release(G_APPLICATION(app_));
        g_application_quit(G_APPLICATION(app_));
    }

    void run_exit_callback() {
        if (exit_callback_done_) return;
        exit_callback_done_ = true;
        if (callbacks_.exit) callbacks_.exit();
    }

    int exit_code() const { return exit_code_; }
    bool restart_requested() const { return restart_; }
    const std::optional<std::string>& restart_program() const { return restart_program_; }
    bool setup_done() const { return setup_done_; }

private:
    void dispatch_command(const std::string& name, const nlohmann::ordered_json& args, CommandReply reply) {
        if (!callbacks_.command) {
            reply.error(unknown_command_error(name));
            return;
        }
        bool known = callbacks_.command(name, args, reply);
        if (!known && !reply.answered()) reply.error(unknown_command_error(name));
    }

    GtkApplication* app_;
    std::vector<std::string> args_;
    Callbacks callbacks_;
    std::shared_ptr<Shared> shared_;
    AppHandlePtr handle_;
    std::map<std::string, std::unique_ptr<WindowProcess>> windows_;
    std::unique_ptr<Tray> tray_;
    std::map<std::pair<std::string, std::string>, std::vector<std::function<void(const nlohmann::ordered_json&)>>>
        listeners_;
    std::map<std::string, std::function<bool()>> close_handlers_;
    bool setup_done_ = false;
    bool finishing_ = false;
    bool exit_callback_done_ = false;
    bool restart_ = false;
    std::optional<std::string> restart_program_;  // none: the program as it was started
    int exit_code_ = 0;
};

// ---- the handle ---------------------------------------------------------------

std::expected<void, std::string> GtkAppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    if (!valid_event_name(event))
        return std::unexpected("invalid event name \"" + std::string(event) +
                               "\": only letters, digits, '-', '/', ':' and '_' are allowed");
    std::string payload_json;
    try {
        payload_json = payload.dump(-1, ' ', true);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string("the payload cannot be sent: ") + e.what());
    }
    bool post = false;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->ended) return std::unexpected(std::string("the application has ended"));
        // Accepted, and dropped: no page exists that could listen.
        if (shared_->live_views.load() == 0) return {};
        shared_->events.emplace_back(std::string(event), std::move(payload_json));
        if (!shared_->drain_posted) {
            shared_->drain_posted = true;
            post = true;
        }
    }
    if (post)
        post_to_main([shared = shared_]() {
            if (shared->core) shared->core->drain_events();
        });
    return {};
}

void GtkAppHandle::with_core(std::function<void(ShellCore&)> fn) {
    post_to_main([shared = shared_, fn = std::move(fn)]() {
        if (shared->core) fn(*shared->core);
    });
}

void GtkAppHandle::show() {
    with_core([](ShellCore& core) {
        if (auto* w = core.main_window()) w->show();
    });
}
void GtkAppHandle::hide() {
    with_core([](ShellCore& core) {
        if (auto* w = core.main_window()) w->hide();
    });
}
void GtkAppHandle::unminimize() {
    with_core([](ShellCore& core) {
        if (auto* w = core.main_window()) w->unminimize();
    });
}
void GtkAppHandle::set_focus() {
    with_core([](ShellCore& core) {
        if (auto* w = core.main_window()) w->focus();
    });
}
void GtkAppHandle::exit(int code) {
    with_core([code](ShellCore& core) { core.request_exit(code); });
}
void GtkAppHandle::restart(std::optional<std::string> program) {
    with_core([program = std::move(program)](ShellCore& core) { core.request_restart(program); });
}

// ---- GApplication signals -----------------------------------------------------

struct RunState {
    std::vector<std::string> args;
    Callbacks callbacks;
    std::unique_ptr<ShellCore> core;
};

void on_startup(GApplication* app, gpointer data) {
    auto* state = static_cast<RunState*>(data);
    // The application runs without a visible window (hidden to the tray); it
    // ends only through the exit path.
    g_application_hold(app);
    state->core = std::make_unique<ShellCore>(GTK_APPLICATION(app), state->args, std::move(state->callbacks));
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto* state = static_cast<RunState*>(data);
    if (!state->core) return 0;
    if (!g_application_command_line_get_is_remote(command_line)) {
        // This process's own start: set up once the loop runs.
        post_to_main([state]() {
            if (state->core) state->core->run_setup();
        });
        return 0;
    }
    gchar** argv = g_application_command_line_get_arguments(command_line, nullptr);
    std::vector<std::string> args;
    for (gchar** p = argv; p && *p; ++p) args.emplace_back(*p);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(command_line);
    state->core->second_instance(std::move(args), cwd ? cwd : "");
    return 0;
}

// Replaces the process with `program` (none: the program as it was
// started), with the same arguments. When `program` cannot start, the
// program as it was started runs instead.
[[noreturn]] void exec_self(const std::optional<std::string>& program, const std::vector<std::string>& args,
                            const std::string& start_dir) {
    std::string failed = platform::process::exec_program(program, args, start_dir);
    std::fprintf(stderr, "kestrum: restart failed: %s\n", failed.c_str());
    if (program) {
        std::fprintf(stderr, "kestrum: starting the program as it was started\n");
        failed = platform::process::exec_program(std::nullopt, args, start_dir);
        std::fprintf(stderr, "kestrum: restart failed: %s\n", failed.c_str());
    }
    std::_Exit(1);
}

constexpr int COMMAND_LINE_REFUSED = 2;

constexpr const char* OPTIONS_SUMMARY =
    " keeps the tachograph company cards in this computer's card\n"
    "readers and Smart Card Racks reachable for the telematics server. It runs in the\n"
    "tray; started again while it runs, it shows the running instance's window.";

constexpr const char* OPTIONS_DESCRIPTION =
    "Environment:\n"
    "  VQT_LOG         the log level: a comma-separated list of a level (error, warn, info,\n"
    "                  debug, trace, off) and module=level items, e.g. info,smart_card=debug\n"
    "\n"
    "Configuration and logs: $HOME/Documents/vqt/";

// The option that an argument "--name=value" names when it is one of `entries`
// (none of which takes a value; the parser would take the value as given).
const GOptionEntry* option_with_value(std::string_view arg, const GOptionEntry* entries) {
    const auto equals = arg.find('=');
    if (!arg.starts_with("--") || equals == std::string_view::npos) return nullptr;
    const std::string_view name = arg.substr(2, equals - 2);
    if (name.empty()) return nullptr;
    for (const GOptionEntry* entry = entries; entry->long_name; ++entry)
        if (name == entry->long_name) return entry;
    return nullptr;
}

}  // namespace

std::optional<int> check_command_line(int argc, char** argv) {
    gboolean help = FALSE;
    gboolean minimized = FALSE;  // read by the setup step from the arguments themselves
    gchar** rest = nullptr;
    const GOptionEntry entries[] = {
        {"help", 'h', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &help, "Show these options and exit", nullptr},
        {MINIMIZED_FLAG.data() + 2, 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &minimized,
         "Start with the window hidden in the tray (shown when there is no tray)", nullptr},
        {G_OPTION_REMAINING, 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_STRING_ARRAY, &rest, nullptr, nullptr},
        {},
    };
    GOptionContext* context = g_option_context_new(nullptr);
    // The help is written here, not by the parser (which ends the process).
    g_option_context_set_help_enabled(context, FALSE);
    g_option_context_set_summary(context, (std::string(APP_TITLE) + OPTIONS_SUMMARY).c_str());
    g_option_context_set_description(context, OPTIONS_DESCRIPTION);
    g_option_context_add_main_entries(context, entries, nullptr);

    // A copy (argv ends with a null pointer): the application reads the
    // arguments as they were given.
    gchar** args = argc > 0 ? g_strdupv(argv) : nullptr;
    const GOptionEntry* given_value = nullptr;
    for (int i = 1; i < argc && !given_value && std::string_view(argv[i]) != "--"; ++i)
        given_value = option_with_value(argv[i], entries);
    GError* error = nullptr;
    const bool parsed = g_option_context_parse_strv(context, &args, &error);
    g_strfreev(args);

    std::optional<int> status;
    const char* name = g_get_prgname() ? g_get_prgname() : "kestrum";
    if (!parsed || given_value || (rest && rest[0])) {
        if (!parsed)
            std::fprintf(stderr, "%s: %s\n", name, error ? error->message : "the command line cannot be read");
        else if (given_value)
            std::fprintf(stderr, "%s: option --%s takes no value\n", name, given_value->long_name);
        else
            std::fprintf(stderr, "%s: unexpected argument \"%s\": the program takes options only\n", name, rest[0]);
        std::fprintf(stderr, "Run \"%s --help\" to see the options.\n", name);
        status = COMMAND_LINE_REFUSED;
    } else if (help) {
        gchar* text = g_option_context_get_help(context, TRUE, nullptr);
        const bool written = std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0;
        g_free(text);
        status = written ? 0 : 1;
    }
    if (error) g_error_free(error);
    g_strfreev(rest);
    g_option_context_free(context);
    return status;
}

int run_shell(int argc, char** argv, Callbacks callbacks) {
    RunState state;
    for (int i = 0; i < argc; ++i) state.args.emplace_back(argv[i]);
    state.callbacks = std::move(callbacks);
    gchar* start_dir = g_get_current_dir();
    std::string start_dir_text = start_dir ? start_dir : "";
    g_free(start_dir);

    // GTK's own GL is of no use here (the page is drawn by the CPU, and GTK
    // draws nothing else with it), yet opening the display would load the GL
    // driver into the process to choose GL visuals: tens of MB that stay for
    // the whole run, most of it while the window is hidden. A setting of the
    // user's own wins. Only the main thread runs at this point.
    g_setenv("GDK_GL", "disable", FALSE);
    register_resources();
    apply_test_web_view_policy();
    apply_test_window_process_hooks();
    // The single-instance guard is a name on the session bus. Without a bus
    // there is nothing to guard with; the program still runs.
    GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))
        g_object_unref(bus);
    else
        flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    GtkApplication* app = gtk_application_new(APPLICATION_ID, flags);
    g_signal_connect(app, "startup", G_CALLBACK(on_startup), &state);
    g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), &state);

    int status = g_application_run(G_APPLICATION(app), argc, argv);

    bool restart = false;
    std::optional<std::string> restart_program;
    if (state.core) {
        // This process was the running instance: its status is the exit's code.
        state.core->run_exit_callback();
        status = state.core->exit_code();
        restart = state.core->restart_requested();
        restart_program = state.core->restart_program();
        state.core.reset();
    }
    g_object_unref(app);
    if (restart) exec_self(restart_program, state.args, start_dir_text);
    return status;
}

}  // namespace vqt::shell::gtk
