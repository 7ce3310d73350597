// The application's side of a window that runs in its own process: the window
// program (GTK and the web engine) is started when the window is shown and
// ended once the window has stayed hidden for the release delay, so that the
// application itself never loads the web engine. The two talk over a socket
// pair that the window program inherits; nothing else can reach it.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <glib.h>

#include "logger/logger.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/internal.hpp"
#include "shell/gtk/window_channel.hpp"

namespace vqt::shell::gtk {
namespace {

constexpr std::string_view LOG_TARGET = "shell";
// The channel's descriptor in the window program.
constexpr int CHILD_CHANNEL_FD = 3;
// How long a window process that was told to end may take before it is killed.
constexpr guint END_DEADLINE_MS = 5000;

std::vector<std::string>& window_program_override() {
    static std::vector<std::string> argv;
    return argv;
}

// The window program: beside this program's own executable.
std::vector<std::string> window_program() {
    if (!window_program_override().empty()) return window_program_override();
    std::string exe;
    if (gchar* link = g_file_read_link("/proc/self/exe", nullptr)) {
        exe = link;
        g_free(link);
    }
    gchar* dir = g_path_get_dirname(exe.empty() ? "." : exe.c_str());
    gchar* path = g_build_filename(dir, WINDOW_PROGRAM_NAME, nullptr);
    std::vector<std::string> argv{path};
    g_free(dir);
    g_free(path);
    return argv;
}

// Answers one page command through the channel of the process that asked.
// Answered from any thread; sent on the main loop, and only to that very
// process (a restarted one has a new channel, and the answer goes nowhere).
class ChannelReplySink final : public CommandReply::Sink {
public:
    ChannelReplySink(std::weak_ptr<WindowChannel> channel, nlohmann::ordered_json id)
        : channel_(std::move(channel)), id_(std::move(id)) {}
    void deliver(std::expected<nlohmann::ordered_json, std::string> answer) override {
        nlohmann::ordered_json message{{"t", "answer"}, {"id", id_}};
        if (answer) {
            try {
                (void)answer->dump(-1, ' ', true);
                message["ok"] = true;
                message["value"] = std::move(*answer);
            } catch (const nlohmann::json::exception& e) {
                message["ok"] = false;
                message["error"] = std::string("the answer cannot be sent: ") + e.what();
            }
        } else {
            message["ok"] = false;
            message["error"] = std::move(answer.error());
        }
        post_to_main([channel = channel_, message = std::move(message)]() {
            if (auto ch = channel.lock()) ch->send(message);
        });
    }

private:
    std::weak_ptr<WindowChannel> channel_;
    nlohmann::ordered_json id_;
};

// A window process that nobody waits for any more: reaped by the loop when
// it ends, killed if it has not ended by the deadline.
struct Detached {
    pid_t pid;
    guint kill_source = 0;
};

void detach_process(pid_t pid) {
    auto* d = new Detached{pid};
    d->kill_source = g_timeout_add(
        END_DEADLINE_MS,
        [](gpointer data) -> gboolean {
            auto* d = static_cast<Detached*>(data);
            d->kill_source = 0;
            kill(d->pid, SIGKILL);
            return G_SOURCE_REMOVE;
        },
        d);
    g_child_watch_add(
        pid,
        [](GPid p, gint, gpointer data) {
            auto* d = static_cast<Detached*>(data);
            if (d->kill_source != 0) g_source_remove(d->kill_source);
            g_spawn_close_pid(p);
            delete d;
        },
        d);
}

}  // namespace

void set_window_program(std::vector<std::string> argv) { window_program_override() = std::move(argv); }

void apply_test_window_process_hooks() {
#ifdef VQT_TEST_HOOKS
    if (const char* program = std::getenv("KESTRUM_TEST_WINDOW_PROGRAM"); program && *program)
        window_program_override() = {program};
#endif
}

struct WindowProcess::Impl {
    WindowSpec spec;
    WindowHooks hooks;
    std::shared_ptr<WindowChannel> channel;  // while a window process runs
    pid_t pid = -1;
    guint child_watch = 0;
    guint kill_source = 0;
    guint release_source = 0;
    bool visible = false;
    bool destroyed = false;
    bool view_alive = false;
    bool stopping = false;  // the running process was told to end

    std::expected<void, std::string> start(bool show);
    void stop();
    void ended(const std::string& reason);
    void set_view(bool alive) {
        if (view_alive == alive) return;
        view_alive = alive;
        if (hooks.view_changed) hooks.view_changed(alive);
    }
    void send(nlohmann::ordered_json message) {
        if (channel) channel->send(message);
    }
    void cancel_release() {
        if (release_source != 0) g_source_remove(release_source);
        release_source = 0;
    }
    void schedule_release() {
        const WebViewPolicy& policy = web_view_policy();
        if (!channel || policy.keep_alive || release_source != 0) return;
        auto delay = std::clamp<long long>(policy.release_delay.count(), 0, G_MAXUINT);
        release_source = g_timeout_add(static_cast<guint>(delay), &Impl::on_release_due, this);
    }
    void message(const nlohmann::ordered_json& m);

    static gboolean on_release_due(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->release_source = 0;
        if (!self->visible) {
            VQT_DEBUG("the hidden window's process is ended to release the web engine");
            self->stop();
        }
        return G_SOURCE_REMOVE;
    }

    static void on_child_exit(GPid pid, gint status, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        g_spawn_close_pid(pid);
        if (pid != self->pid) return;
        self->child_watch = 0;
        bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!clean && !self->stopping) {
            if (WIFSIGNALED(status))
                VQT_WARN("the window process {} ended by signal {}", pid, WTERMSIG(status));
            else
                VQT_WARN("the window process {} ended with status {}", pid, WEXITSTATUS(status));
        } else {
            VQT_DEBUG("the window process {} ended", pid);
        }
        // Ended on its own while it was wanted.
        if (self->channel) self->ended("the window process ended");
        self->pid = -1;
        if (self->kill_source != 0) g_source_remove(self->kill_source);
        self->kill_source = 0;
    }

    static gboolean on_kill_due(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->kill_source = 0;
        if (self->pid > 0) {
            VQT_WARN("the window process {} did not end in time: killed", self->pid);
            kill(self->pid, SIGKILL);
        }
        return G_SOURCE_REMOVE;
    }
};

std::expected<void, std::string> WindowProcess::Impl::start(bool show) {
    if (channel) return {};
    if (pid > 0) {
        // The previous process is still on its way out: it has no channel and
        // ends by itself (or is killed at its deadline); a new one starts now.
        if (child_watch != 0) g_source_remove(child_watch);
        child_watch = 0;
        if (kill_source != 0) g_source_remove(kill_source);
        kill_source = 0;
        detach_process(pid);
        pid = -1;
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return std::unexpected(std::string("cannot create the window's channel: ") + g_strerror(errno));
    std::vector<std::string> args = window_program();
    args.push_back("--channel-fd");
    args.push_back(std::to_string(CHILD_CHANNEL_FD));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();

    pid_t child = fork();
    if (child < 0) {
        int err = errno;
        close(fds[0]);
        close(fds[1]);
        return std::unexpected(std::string("cannot start the window process: ") + g_strerror(err));
    }
    if (child == 0) {
        // Only calls that are safe after fork in a threaded program.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ctrl-C in a terminal is the application's to handle (an orderly
        // exit that may still show the window); the window ends with it.
        signal(SIGINT, SIG_IGN);
        // The channel as its known descriptor, and nothing else of this
        // process (the broker's and the readers' sockets, open files) goes
        // to the window program.
        if (fds[1] == CHILD_CHANNEL_FD) {
            if (fcntl(fds[1], F_SETFD, 0) != 0) _exit(127);
        } else if (dup2(fds[1], CHILD_CHANNEL_FD) != CHILD_CHANNEL_FD) {
            _exit(127);
        }
        if (close_range(CHILD_CHANNEL_FD + 1, ~0U, 0) != 0) {
            for (int fd = CHILD_CHANNEL_FD + 1; fd < 4096; ++fd) close(fd);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    pid = child;
    stopping = false;
    child_watch = g_child_watch_add(pid, &Impl::on_child_exit, this);
    channel = std::make_shared<WindowChannel>(
        fds[0], [this](const nlohmann::ordered_json& m) { message(m); },
        [this](const std::string& reason) {
            // The process closed its end without being asked: it died.
            if (channel) ended(reason);
        });
    VQT_DEBUG("window process {} started", pid);
    const WebViewPolicy& policy = web_view_policy();
    send({{"t", "create"},
          {"title", spec.title},
          {"page", spec.page},
          {"width", spec.width},
          {"height", spec.height},
          {"min_width", spec.min_width},
          {"min_height", spec.min_height},
          {"visible", show},
          {"keep", policy.keep_alive}});
    set_view(true);
    return {};
}

// Ends the window process: its channel closes, on which it ends by itself;
// killed if it has not ended by the deadline. Never waits.
void WindowProcess::Impl::stop() {
    cancel_release();
    if (!channel) return;
    // The channel object may be inside its own callback: it is closed now and
    // let go on the loop.
    channel->close();
    post_to_main([old = std::move(channel)]() {});
    channel.reset();
    stopping = true;
    set_view(false);
    if (pid > 0 && kill_source == 0) kill_source = g_timeout_add(END_DEADLINE_MS, &Impl::on_kill_due, this);
}

// The process is gone without being asked to end: the window with it. It is
// started again on the next show.
void WindowProcess::Impl::ended(const std::string& reason) {
    VQT_WARN("the window process {} is gone ({}); it is started again when the window is shown", pid, reason);
    visible = false;
    stop();
}

void WindowProcess::Impl::message(const nlohmann::ordered_json& m) {
    auto kind = m.value("t", std::string());
    if (kind == "invoke") {
        auto name = m.find("cmd");
        auto id = m.find("id");
        if (name == m.end() || !name->is_string() || id == m.end()) return;
        nlohmann::ordered_json args = m.value("args", nlohmann::ordered_json::object());
        CommandReply reply(std::make_unique<ChannelReplySink>(channel, *id));
        if (!args.is_object()) {
            reply.error("malformed command: arguments are not an object");
            return;
        }
        if (hooks.command) hooks.command(name->get<std::string>(), args, std::move(reply));
    } else if (kind == "emit") {
        auto event = m.find("event");
        if (event == m.end() || !event->is_string()) return;
        nlohmann::ordered_json payload = m.value("payload", nlohmann::ordered_json());
        if (hooks.page_event) hooks.page_event(event->get<std::string>(), payload);
    } else if (kind == "close-requested") {
        bool allow = hooks.close_requested ? hooks.close_requested() : true;
        if (allow && !destroyed) {
            destroyed = true;
            visible = false;
            stop();
            if (hooks.destroyed) hooks.destroyed();
        }
    }
}

WindowProcess::WindowProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WindowProcess::~WindowProcess() {
    impl_->cancel_release();
    if (impl_->channel) impl_->channel->close();
    impl_->channel.reset();
    if (impl_->kill_source != 0) g_source_remove(impl_->kill_source);
    if (impl_->child_watch != 0) g_source_remove(impl_->child_watch);
    // The process ends on the end of its channel; it is reaped, or killed at
    // its deadline, by the loop.
    if (impl_->pid > 0) detach_process(impl_->pid);
}

void WindowProcess::end(std::chrono::milliseconds deadline) {
    impl_->cancel_release();
    if (impl_->channel) impl_->channel->close();
    impl_->channel.reset();
    impl_->set_view(false);
    if (impl_->pid <= 0) return;
    if (impl_->kill_source != 0) g_source_remove(impl_->kill_source);
    impl_->kill_source = 0;
    if (impl_->child_watch != 0) g_source_remove(impl_->child_watch);
    impl_->child_watch = 0;
    const pid_t pid = impl_->pid;
    impl_->pid = -1;
    // Told to end by the end of its channel; a bounded wait, then killed.
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (true) {
        pid_t done = waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return;
        if (std::chrono::steady_clock::now() >= until) break;
        g_usleep(10000);
    }
    VQT_WARN("the window process {} did not end in time: killed", pid);
    kill(pid, SIGKILL);
    for (int i = 0; i < 100; ++i) {
        pid_t done = waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return;
        g_usleep(10000);
    }
}

std::expected<std::unique_ptr<WindowProcess>, std::string> WindowProcess::create(const WindowSpec& spec,
                                                                                 WindowHooks hooks) {
    auto impl = std::make_unique<Impl>();
    impl->spec = spec;
    impl->hooks = std::move(hooks);
    impl->visible = spec.visible;
    auto result = std::unique_ptr<WindowProcess>(new WindowProcess(std::move(impl)));
    // A window created hidden gets its process when it is first shown.
    if (spec.visible || web_view_policy().keep_alive) {
        if (auto started = result->impl_->start(spec.visible); !started) return std::unexpected(started.error());
    }
    return result;
}

void WindowProcess::show() {
    if (impl_->destroyed) return;
    impl_->cancel_release();
    impl_->visible = true;
    if (!impl_->channel) {
        if (auto started = impl_->start(true); !started) VQT_WARN("the window cannot be shown: {}", started.error());
        return;
    }
    impl_->send({{"t", "show"}});
}

void WindowProcess::hide() {
    if (impl_->destroyed) return;
    impl_->visible = false;
    impl_->send({{"t", "hide"}});
    impl_->schedule_release();
}

void WindowProcess::unminimize() { impl_->send({{"t", "unminimize"}}); }

void WindowProcess::focus() {
    if (impl_->destroyed) return;
    impl_->cancel_release();
    impl_->visible = true;
    if (!impl_->channel) {
        if (auto started = impl_->start(true); !started) {
            VQT_WARN("the window cannot be shown: {}", started.error());
            return;
        }
    }
    impl_->send({{"t", "focus"}});
}

void WindowProcess::deliver_event(const std::string& event, const std::string& payload_json) {
    impl_->send({{"t", "event"}, {"event", event}, {"payload", payload_json}});
}

bool WindowProcess::running() const { return impl_->channel != nullptr; }

}  // namespace vqt::shell::gtk
