// The window program: the application's window with its web view, in a
// process of its own. It is started by the application with one end of a
// socket pair; it shows, hides and presents the window as told, passes the
// page's commands and events to the application and the answers and events
// back to the page, and ends when the channel ends (the application released
// the window, or ended) or when the application dies.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "shell/gtk/internal.hpp"
#include "shell/gtk/window_channel.hpp"

namespace vqt::shell::gtk {
namespace {

void report(const std::string& text) { std::fprintf(stderr, "kestrum-window: %s\n", text.c_str()); }

// Members of the application's messages, read without exceptions: the
// application is trusted, yet a wrong member must not end this program.
std::string text_or(const nlohmann::ordered_json& m, std::string_view key, std::string fallback) {
    const std::string* text = text_member(m, key);
    return text ? *text : std::move(fallback);
}

int int_or(const nlohmann::ordered_json& m, std::string_view key, int fallback) {
    auto it = m.find(key);
    if (it == m.end() || !it->is_number_integer()) return fallback;
    const auto value = it->get<long long>();
    return value >= 0 && value <= 100000 ? static_cast<int>(value) : fallback;
}

bool bool_or(const nlohmann::ordered_json& m, std::string_view key, bool fallback) {
    auto it = m.find(key);
    return it != m.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

class WindowProgram {
public:
    explicit WindowProgram(int fd)
        : channel_(fd, [this](const nlohmann::ordered_json& m) { message(m); },
                   [this](const ChannelEnd&) { quit(); }) {}

    ~WindowProgram() {
        pending_.clear();
        window_.reset();
    }

    bool running() const { return running_; }

private:
    void quit() {
        if (!running_) return;
        running_ = false;
        gtk_main_quit();
    }

    void create(const nlohmann::ordered_json& m) {
        if (window_) return;
        WindowSpec spec;
        spec.title = text_or(m, "title", std::string());
        spec.page = text_or(m, "page", std::string("index.html"));
        spec.width = int_or(m, "width", spec.width);
        spec.height = int_or(m, "height", spec.height);
        spec.min_width = int_or(m, "min_width", spec.min_width);
        spec.min_height = int_or(m, "min_height", spec.min_height);
        spec.visible = bool_or(m, "visible", true);
        WebViewPolicy& policy = web_view_policy();
        policy.keep_alive = bool_or(m, "keep", false);
        policy.state_deadline = std::chrono::milliseconds(
            int_or(m, "state_deadline_ms", static_cast<int>(WINDOW_STATE_DEADLINE.count())));
        // The application ends this process to release the engine; the view
        // itself stays as long as the process.
        policy.release_delay = std::chrono::milliseconds(G_MAXUINT);

        WindowHooks hooks;
        hooks.command = [this](const std::string& name, const nlohmann::ordered_json& args, CommandReply reply) {
            const auto id = ++next_id_;
            pending_.emplace(id, std::move(reply));
            channel_.send({{"t", "invoke"}, {"id", id}, {"cmd", name}, {"args", args}});
        };
        hooks.page_event = [this](const std::string& event, const nlohmann::ordered_json& payload) {
            if (event == "frontend-loaded") mark_window_step("frontend-loaded");
            channel_.send({{"t", "emit"}, {"event", event}, {"payload", payload}});
        };
        // Whether the window closes is the application's decision: it hides
        // the window to the tray or ends, and tells this process so.
        hooks.close_requested = [this]() {
            channel_.send({{"t", "close-requested"}});
            return false;
        };
        hooks.destroyed = [this]() { quit(); };
        auto window = WebWindow::create(nullptr, spec, std::move(hooks));
        if (!window) {
            report("cannot create the window: " + window.error());
            quit();
            return;
        }
        window_ = std::move(*window);
    }

    void message(const nlohmann::ordered_json& m) {
        const std::string kind = text_or(m, "t", std::string());
        // The application's liveness check: answered by this loop, so an
        // answer says that the loop runs.
        if (kind == "ping") {
            auto id = m.find("id");
            if (id != m.end() && id->is_number_unsigned()) channel_.send({{"t", "pong"}, {"id", *id}});
            return;
        }
        if (kind == "create") {
            mark_window_step("create-received");
            create(m);
            mark_window_step("view-created");
            return;
        }
        if (!window_) return;
        if (kind == "show") {
            window_->show();
        } else if (kind == "hide") {
            window_->hide();
        } else if (kind == "focus") {
            window_->focus();
        } else if (kind == "unminimize") {
            window_->unminimize();
        } else if (kind == "event") {
            auto event = m.find("event");
            auto payload = m.find("payload");
            if (event != m.end() && event->is_string() && payload != m.end() && payload->is_string() &&
                valid_event_name(event->get_ref<const std::string&>()))
                window_->deliver_event(event->get<std::string>(), payload->get<std::string>());
        } else if (kind == "handled") {
            // The application answers the page's "frontend-loaded" with its
            // whole state; the window shows once the page has it.
            const std::string* event = text_member(m, "event");
            if (event && *event == "frontend-loaded") {
                mark_window_step("state-received");
                window_->state_delivered();
            }
        } else if (kind == "answer") {
            auto id = m.find("id");
            if (id == m.end() || !id->is_number_unsigned()) return;
            auto it = pending_.find(id->get<std::uint64_t>());
            if (it == pending_.end()) return;
            CommandReply reply = std::move(it->second);
            pending_.erase(it);
            if (bool_or(m, "ok", false)) {
                auto value = m.find("value");
                reply.ok(value == m.end() ? nlohmann::ordered_json() : nlohmann::ordered_json(*value));
            } else {
                reply.error(text_or(m, "error", std::string("the command failed")));
            }
        }
    }

    WindowChannel channel_;
    std::unique_ptr<WebWindow> window_;
    std::map<std::uint64_t, CommandReply> pending_;
    std::uint64_t next_id_ = 0;
    bool running_ = true;
};

}  // namespace

// The steps' times are seconds of CLOCK_BOOTTIME, the clock of the process
// start times in /proc.
void mark_window_step([[maybe_unused]] const char* step) {
#ifdef VQT_TEST_HOOKS
    static const bool enabled = [] {
        const char* value = std::getenv("KESTRUM_TEST_WINDOW_TIMING");
        return value && std::string_view(value) == "1";
    }();
    if (!enabled) return;
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    std::fprintf(stderr, "kestrum-window: timing %s %lld.%06ld\n", step, static_cast<long long>(now.tv_sec),
                 now.tv_nsec / 1000);
#endif
}

int run_window_program(int argc, char** argv) {
    mark_window_step("main");
    int fd = -1;
    // The application's program name and class: the window carries them, so
    // that the desktop counts it as the application's (its launcher, its icon).
    std::string app_name;
    std::string app_class;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--channel-fd") {
            char* end = nullptr;
            long value = std::strtol(argv[i + 1], &end, 10);
            if (end && *end == '\0' && value >= 0 && value < 65536) fd = static_cast<int>(value);
        } else if (arg == "--app-name") {
            app_name = argv[i + 1];
        } else if (arg == "--app-class") {
            app_class = argv[i + 1];
        }
    }
    if (fd < 0) {
        report("started without a channel; this program is started by kestrum");
        return 2;
    }
    // Ends with the application even if the channel is somehow kept open.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) return 1;
    // The page is drawn by the CPU; GTK's own GL would only load the driver.
    g_setenv("GDK_GL", "disable", FALSE);
    // Before GTK starts: the display code takes the window's instance name
    // from the program name (and, without a class of its own, the class too).
    if (!app_name.empty() && app_name.size() <= 256) g_set_prgname(app_name.c_str());
    int gtk_argc = 1;
    char* gtk_args[] = {argv[0], nullptr};
    char** gtk_argv = gtk_args;
    if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
        report("cannot open the display");
        close(fd);
        return 1;
    }
    if (!app_class.empty() && app_class.size() <= 256) gdk_set_program_class(app_class.c_str());
    register_resources();
    // The application's window icon, from the same artwork as the tray icon.
    // A PNG, so that no SVG renderer is loaded for it.
    std::string icon = std::string(SHELL_RESOURCE_ROOT) + "/icons/kestrum-window.png";
    if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_resource(icon.c_str(), nullptr)) {
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
    }
    mark_window_step("gtk-ready");
    {
        WindowProgram program(fd);
        if (program.running()) gtk_main();
    }
    return 0;
}

}  // namespace vqt::shell::gtk
