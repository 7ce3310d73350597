// The application's side of a window that runs in its own process: the window
// program (GTK and the web engine) is started when the window is shown and
// ended once the window has stayed hidden for the release delay, so that the
// application itself never loads the web engine. The two talk over a socket
// pair that the window program inherits; nothing else can reach it.
//
// The window program runs a web engine: every line it sends is outside input.
// The channel bounds each line's size and depth and reads in bounded turns;
// here a message is read member by member without exceptions, a message the
// protocol does not allow is refused (and logged once per kind, then counted),
// the commands waiting for an answer are bounded (beyond the bound a command
// is answered at once with an error), and a shown window's process that stops
// answering the liveness check is ended and replaced.
//
// The window program runs in a process group of its own, and is ended as a
// group: what it started (the web engine's processes, or anything else) goes
// with it.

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

#include <fmt/format.h>
#include <gdk/gdk.h>
#include <glib.h>

#include "logger/logger.hpp"
#include "logger/budget.hpp"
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
// How long a window process whose channel ended without being asked (it is
// most likely on its way out) may take to end by itself, so that the log
// tells its own end; then it is killed.
constexpr guint GONE_GRACE_MS = 1000;
// Commands of one window process waiting for their answer. The window's own
// pages send a few at a time; beyond this a command is refused at once.
constexpr std::size_t MAX_WAITING_COMMANDS = 256;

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
// `waiting`, when given, counts the process's commands still owed an answer;
// it is only touched on the main thread.
class ChannelReplySink final : public CommandReply::Sink {
public:
    ChannelReplySink(std::weak_ptr<WindowChannel> channel, nlohmann::ordered_json id,
                     std::shared_ptr<std::size_t> waiting)
        : channel_(std::move(channel)), id_(std::move(id)), waiting_(std::move(waiting)) {}
    void deliver(std::expected<nlohmann::ordered_json, std::string> answer) override {
        nlohmann::ordered_json message{{"t", "answer"}, {"id", id_}};
        if (answer) {
            message["ok"] = true;
            message["value"] = std::move(*answer);
        } else {
            message["ok"] = false;
            message["error"] = std::move(answer.error());
        }
        // Every command gets its one answer: one that cannot go over the
        // channel (too long, or not UTF-8) is replaced by an error that can.
        // Written once, here (off the main thread when the body ran
        // elsewhere); the main loop only sends the line.
        auto line = WindowChannel::sendable(message);
        if (!line) {
            line = WindowChannel::sendable({{"t", "answer"},
                                            {"id", id_},
                                            {"ok", false},
                                            {"error", "the answer cannot be sent: " + line.error()}});
        }
        post_to_main([channel = channel_, waiting = std::move(waiting_),
                      line = line ? std::move(*line) : std::string()]() mutable {
            if (waiting && *waiting > 0) --*waiting;
            if (line.empty()) return;
            if (auto ch = channel.lock()) ch->send_line(std::move(line));
        });
    }

private:
    std::weak_ptr<WindowChannel> channel_;
    nlohmann::ordered_json id_;
    std::shared_ptr<std::size_t> waiting_;
};

// Ends the window process `pid` with every process of its group. Only while
// the process has not been reaped (its id is still its own then), or from the
// loop's reaping of it (the group's id stays taken while a member is left).
void kill_group(pid_t pid) {
    if (pid > 0) kill(-pid, SIGKILL);
}

// How a process ended, from its wait status.
std::string end_text(int status) {
    if (WIFEXITED(status)) return fmt::format("it ended with status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return fmt::format("it ended by signal {} ({})", WTERMSIG(status), g_strsignal(WTERMSIG(status)));
    return "it ended";
}

// A window process that nobody waits for any more: reaped by the loop when
// it ends, killed with its group if it has not ended by the deadline. A
// process whose channel ended without being asked (`gone` is the reason) has
// its end logged.
struct Detached {
    pid_t pid;
    std::string gone;
    guint kill_source = 0;
};

void detach_process(pid_t pid, std::string gone, guint deadline_ms) {
    auto* d = new Detached{pid, std::move(gone)};
    d->kill_source = g_timeout_add(
        deadline_ms,
        [](gpointer data) -> gboolean {
            auto* d = static_cast<Detached*>(data);
            d->kill_source = 0;
            kill_group(d->pid);
            return G_SOURCE_REMOVE;
        },
        d);
    g_child_watch_add(
        pid,
        [](GPid p, gint status, gpointer data) {
            auto* d = static_cast<Detached*>(data);
            if (d->kill_source != 0) g_source_remove(d->kill_source);
            g_spawn_close_pid(p);
            // What it started and left behind goes with it.
            kill_group(p);
            if (!d->gone.empty())
                VQT_WARN("the window process {} is gone ({}; {})", p, d->gone, end_text(status));
            else
                VQT_DEBUG("the window process {} ended ({})", p, end_text(status));
            delete d;
        },
        d);
}

}  // namespace

void set_window_program(std::vector<std::string> argv) { window_program_override() = std::move(argv); }

WindowLiveness& window_liveness() {
    static WindowLiveness liveness;
    return liveness;
}

void apply_test_window_process_hooks() {
#ifdef VQT_TEST_HOOKS
    if (const char* program = std::getenv("KESTRUM_TEST_WINDOW_PROGRAM"); program && *program)
        window_program_override() = {program};
    if (const char* ms = std::getenv("KESTRUM_TEST_WINDOW_ANSWER_MS"); ms && *ms) {
        char* end = nullptr;
        long long value = std::strtoll(ms, &end, 10);
        if (end && *end == '\0' && value >= 100 && value <= 3'600'000) {
            WindowLiveness& liveness = window_liveness();
            liveness.answer_deadline = std::chrono::milliseconds(value);
            liveness.interval = std::chrono::milliseconds(value / 4);
            liveness.start_deadline = std::chrono::milliseconds(3 * value);
        }
    }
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
    // Set when the running process's channel ended without its being asked
    // to end (the peer went away): why. Its exit is logged with this.
    std::string gone_reason;
    // A new process for the shown window, after one that did not answer.
    guint restart_source = 0;
    // Processes ended in a row for not answering, since one last answered.
    unsigned hung_in_a_row = 0;
    // The running process's commands still owed an answer (see ChannelReplySink).
    std::shared_ptr<std::size_t> waiting;
    // Tells this process's refused messages apart from those of the ones
    // before it in the log (see refused).
    std::string log_source;
    // The liveness check, while the window is shown and has a process.
    guint ping_source = 0;
    std::uint64_t ping_id = 0;  // of the last ping sent
    bool ping_waiting = false;  // that ping has no answer yet
    bool answered_once = false;  // the running process has answered a ping
    std::chrono::steady_clock::time_point ping_sent;
    std::chrono::steady_clock::time_point last_tick;

    std::expected<void, std::string> start(bool show);
    void stop();
    void channel_ended(const ChannelEnd& end);
    void gone(const std::string& reason);
    void unresponsive();
    void drop_process();
    void cancel_restart() {
        if (restart_source != 0) g_source_remove(restart_source);
        restart_source = 0;
    }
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
    // A process that misbehaves is not asked to end: it is killed at once,
    // with its group. Only while it has not been reaped.
    void kill_now() {
        if (pid > 0 && child_watch != 0) kill_group(pid);
    }
    // The liveness check runs while the window is shown and has a process.
    void update_liveness() {
        const bool wanted = visible && channel != nullptr;
        if (wanted && ping_source == 0) {
            ping_waiting = false;
            last_tick = std::chrono::steady_clock::now();
            auto interval = std::clamp<long long>(window_liveness().interval.count(), 1, G_MAXUINT);
            ping_source = g_timeout_add(static_cast<guint>(interval), &Impl::on_ping_due, this);
        } else if (!wanted && ping_source != 0) {
            g_source_remove(ping_source);
            ping_source = 0;
            ping_waiting = false;
        }
    }
    bool ping_due();
    // A refused message: written at the window program's pace, counted
    // beyond it, so that a flood of them cannot rotate the log's history out.
    void refused(std::string_view what) {
        VQT_WARN_REPEATED("refused message", log_source, "a message from the window process {} is refused: {}", pid,
                          what);
    }
    // Writes the counts still owed for this process's lines.
    void end_repeats() {
        if (!log_source.empty()) logger::log_budget().settle(log_source);
    }
    void message(const nlohmann::ordered_json& m);
    void invoke(const nlohmann::ordered_json& m);

    static gboolean on_ping_due(gpointer data) {
        return static_cast<Impl*>(data)->ping_due() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }

    static gboolean on_restart_due(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->restart_source = 0;
        if (self->visible && !self->destroyed && !self->channel) {
            if (auto started = self->start(true); !started)
                VQT_WARN("the window cannot be shown: {}", started.error());
        }
        return G_SOURCE_REMOVE;
    }

    static gboolean on_release_due(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->release_source = 0;
        if (!self->visible) {
            VQT_DEBUG("the hidden window's process is ended to release the web engine");
            self->stop();
        }
        return G_SOURCE_REMOVE;
    }

    // The process ended. Whichever of its exit and the end of its channel
    // comes first, its end is logged with how it ended.
    static void on_child_exit(GPid pid, gint status, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        g_spawn_close_pid(pid);
        // What it started and left behind goes with it.
        kill_group(pid);
        if (pid != self->pid) return;
        self->child_watch = 0;
        if (self->channel) {
            // Ended on its own while it was wanted, before its channel told.
            self->gone(end_text(status));
        } else if (!self->gone_reason.empty()) {
            // Its channel ended first.
            VQT_WARN("the window process {} is gone ({}; {}); it is started again when the window is shown", pid,
                     self->gone_reason, end_text(status));
        } else {
            VQT_DEBUG("the window process {} ended ({})", pid, end_text(status));
        }
        self->gone_reason.clear();
        self->pid = -1;
        if (self->kill_source != 0) g_source_remove(self->kill_source);
        self->kill_source = 0;
    }

    static gboolean on_kill_due(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->kill_source = 0;
        if (self->pid > 0 && self->child_watch != 0) {
            VQT_WARN("the window process {} did not end in time: killed", self->pid);
            kill_group(self->pid);
        }
        return G_SOURCE_REMOVE;
    }
};

std::expected<void, std::string> WindowProcess::Impl::start(bool show) {
    if (channel) return {};
    cancel_restart();
    if (pid > 0) {
        // The previous process is still on its way out: it has no channel and
        // ends by itself (or is killed at its deadline); a new one starts now.
        if (child_watch != 0) g_source_remove(child_watch);
        child_watch = 0;
        if (kill_source != 0) g_source_remove(kill_source);
        kill_source = 0;
        const guint deadline = gone_reason.empty() ? END_DEADLINE_MS : GONE_GRACE_MS;
        detach_process(pid, std::move(gone_reason), deadline);
        gone_reason.clear();
        pid = -1;
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return std::unexpected(std::string("cannot create the window's channel: ") + g_strerror(errno));
    std::vector<std::string> args = window_program();
    args.push_back("--channel-fd");
    args.push_back(std::to_string(CHILD_CHANNEL_FD));
    // The window belongs to this application on the desktop: it carries this
    // program's name and class, not its own.
    if (const char* name = g_get_prgname(); name && *name) {
        args.push_back("--app-name");
        args.push_back(name);
    }
    if (const char* program_class = gdk_get_program_class(); program_class && *program_class) {
        args.push_back("--app-class");
        args.push_back(program_class);
    }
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
        // A process group of its own, so that it is ended with everything it
        // starts. A terminal's Ctrl-C no longer reaches it either: that is the
        // application's to handle (an orderly exit that may still show the
        // window), and the window ends with it. Its output to the terminal
        // of a background group is written, not stopped.
        if (setpgid(0, 0) != 0) _exit(127);
        signal(SIGTTOU, SIG_IGN);
        signal(SIGTTIN, SIG_IGN);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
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
    // Also here: the group exists before anything is sent to it, whichever
    // process runs first.
    setpgid(child, child);
    pid = child;
    log_source = fmt::format("window process {}", pid);
    answered_once = false;
    waiting = std::make_shared<std::size_t>(0);
    child_watch = g_child_watch_add(pid, &Impl::on_child_exit, this);
    channel = std::make_shared<WindowChannel>(
        fds[0], [this](const nlohmann::ordered_json& m) { message(m); },
        [this](const ChannelEnd& end) {
            // Not asked to end: it went away, or it is refused.
            if (channel) channel_ended(end);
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
          {"keep", policy.keep_alive},
          {"state_deadline_ms", policy.state_deadline.count()}});
    set_view(true);
    update_liveness();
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
    waiting.reset();
    end_repeats();
    update_liveness();
    set_view(false);
    if (pid > 0 && kill_source == 0) kill_source = g_timeout_add(END_DEADLINE_MS, &Impl::on_kill_due, this);
}

// The channel ended without the process being asked to end. A process that
// went away (closed its end, or its socket failed) is most likely ending: its
// end is logged with how it ended once it has, and it is killed if it has not
// ended shortly. One that is refused for what it sent, or for not reading, is
// killed at once. The window goes with it; it is started again on the next
// show.
void WindowProcess::Impl::channel_ended(const ChannelEnd& end) {
    if (!end.peer_gone || pid <= 0 || child_watch == 0) return gone(end.reason);
    gone_reason = end.reason;
    visible = false;
    stop();
    if (kill_source != 0) g_source_remove(kill_source);
    kill_source = g_timeout_add(GONE_GRACE_MS, &Impl::on_kill_due, this);
}

// The process is gone without being asked to end (`reason` says how), or is
// refused: the window with it. It is started again on the next show.
void WindowProcess::Impl::gone(const std::string& reason) {
    VQT_WARN("the window process {} is gone ({}); it is started again when the window is shown", pid, reason);
    drop_process();
}

// A shown window's process that did not answer the liveness check in time: it
// is ended, and the window, still wanted, gets a new one. At once the first
// time; while new ones keep hanging, after a pause that doubles each time.
void WindowProcess::Impl::unresponsive() {
    const WindowLiveness& liveness = window_liveness();
    std::chrono::milliseconds pause{0};
    if (hung_in_a_row > 0) {
        pause = liveness.restart_pause;
        for (unsigned i = 1; i < hung_in_a_row && pause < liveness.restart_pause_max; ++i) pause *= 2;
        pause = std::min(pause, liveness.restart_pause_max);
    }
    ++hung_in_a_row;
    VQT_WARN("the window process {} does not answer; it is ended and a new one is started {}", pid,
             pause.count() == 0 ? std::string("now") : fmt::format("in {} ms", pause.count()));
    stop();
    kill_now();
    cancel_restart();
    auto delay = std::clamp<long long>(pause.count(), 0, G_MAXUINT);
    restart_source = g_timeout_add(static_cast<guint>(delay), &Impl::on_restart_due, this);
}

// The window goes with its process, which is killed, not asked to end.
void WindowProcess::Impl::drop_process() {
    visible = false;
    stop();
    kill_now();
}

// One tick of the liveness check: a ping when none is waiting, else a look
// at the deadline. False once the check ended (the source is then gone).
bool WindowProcess::Impl::ping_due() {
    const WindowLiveness& liveness = window_liveness();
    const auto now = std::chrono::steady_clock::now();
    // This loop was held up (a tick came late): an answer may wait unread in
    // the channel, and the time is not the window's fault.
    const bool late = now - last_tick > 2 * liveness.interval;
    last_tick = now;
    if (ping_waiting) {
        if (late) {
            ping_sent = now;
            return true;
        }
        if (now - ping_sent < (answered_once ? liveness.answer_deadline : liveness.start_deadline)) return true;
        ping_source = 0;  // this source ends with the return below
        unresponsive();
        return false;
    }
    ping_waiting = true;
    ping_sent = now;
    send({{"t", "ping"}, {"id", ++ping_id}});
    return true;
}

// One message of the window process, read member by member: nothing here
// throws, whatever the message holds.
void WindowProcess::Impl::message(const nlohmann::ordered_json& m) {
    const std::string* kind = text_member(m, "t");
    if (!kind) {
        refused("its type is not a text");
    } else if (*kind == "invoke") {
        invoke(m);
    } else if (*kind == "emit") {
        const std::string* event = text_member(m, "event");
        if (!event) return refused("a page event has no name");
        auto payload = m.find("payload");
        if (hooks.page_event)
            hooks.page_event(*event, payload == m.end() ? nlohmann::ordered_json() : nlohmann::ordered_json(*payload));
    } else if (*kind == "pong") {
        auto id = m.find("id");
        if (id == m.end() || !id->is_number_unsigned()) return refused("a liveness answer's id is not a whole number");
        // An answer to an earlier ping (before the window was hidden) is late, not wrong.
        if (ping_waiting && id->get<std::uint64_t>() == ping_id) {
            ping_waiting = false;
            answered_once = true;
            hung_in_a_row = 0;
        }
    } else if (*kind == "close-requested") {
        bool allow = hooks.close_requested ? hooks.close_requested() : true;
        if (allow && !destroyed) {
            destroyed = true;
            visible = false;
            stop();
            if (hooks.destroyed) hooks.destroyed();
        }
    } else {
        refused("its type is unknown");
    }
}

// A command of the page. Every command with an id gets exactly one answer.
void WindowProcess::Impl::invoke(const nlohmann::ordered_json& m) {
    auto id = m.find("id");
    if (id == m.end() || !id->is_number_unsigned()) return refused("a command's id is not a whole number");
    const std::string* name = text_member(m, "cmd");
    if (!name) {
        refused("a command has no name");
        CommandReply(std::make_unique<ChannelReplySink>(channel, *id, nullptr)).error("malformed command: no name");
        return;
    }
    if (!waiting || *waiting >= MAX_WAITING_COMMANDS) {
        refused("too many commands wait for an answer");
        CommandReply(std::make_unique<ChannelReplySink>(channel, *id, nullptr))
            .error("too many commands wait for an answer; try again");
        return;
    }
    auto args = m.find("args");
    CommandReply reply(std::make_unique<ChannelReplySink>(channel, *id, waiting));
    ++*waiting;
    if (args != m.end() && !args->is_object()) {
        reply.error("malformed command: arguments are not an object");
        return;
    }
    if (hooks.command)
        hooks.command(*name, args == m.end() ? nlohmann::ordered_json::object() : nlohmann::ordered_json(*args),
                      std::move(reply));
}

WindowProcess::WindowProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WindowProcess::~WindowProcess() {
    impl_->cancel_release();
    impl_->cancel_restart();
    if (impl_->ping_source != 0) g_source_remove(impl_->ping_source);
    if (impl_->channel) impl_->channel->close();
    impl_->channel.reset();
    if (impl_->kill_source != 0) g_source_remove(impl_->kill_source);
    if (impl_->child_watch != 0) g_source_remove(impl_->child_watch);
    // The process ends on the end of its channel; it is reaped, or killed at
    // its deadline, by the loop.
    if (impl_->pid > 0) {
        const guint deadline = impl_->gone_reason.empty() ? END_DEADLINE_MS : GONE_GRACE_MS;
        detach_process(impl_->pid, std::move(impl_->gone_reason), deadline);
    }
}

void WindowProcess::end(std::chrono::milliseconds deadline) {
    impl_->cancel_release();
    impl_->cancel_restart();
    if (impl_->channel) impl_->end_repeats();
    if (impl_->channel) impl_->channel->close();
    impl_->channel.reset();
    impl_->update_liveness();
    impl_->set_view(false);
    if (impl_->pid <= 0) return;
    if (impl_->kill_source != 0) g_source_remove(impl_->kill_source);
    impl_->kill_source = 0;
    if (impl_->child_watch != 0) g_source_remove(impl_->child_watch);
    impl_->child_watch = 0;
    const pid_t pid = impl_->pid;
    impl_->pid = -1;
    impl_->gone_reason.clear();
    // Told to end by the end of its channel; a bounded wait, then killed.
    // Either way, what it started and left behind goes with it.
    const auto reaped = [pid] {
        pid_t done = waitpid(pid, nullptr, WNOHANG);
        return done == pid || (done < 0 && errno != EINTR);
    };
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!reaped()) {
        if (std::chrono::steady_clock::now() >= until) {
            VQT_WARN("the window process {} did not end in time: killed", pid);
            kill_group(pid);
            for (int i = 0; i < 100 && !reaped(); ++i) g_usleep(10000);
            break;
        }
        g_usleep(10000);
    }
    kill_group(pid);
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
    impl_->update_liveness();
    impl_->send({{"t", "show"}});
}

void WindowProcess::hide() {
    if (impl_->destroyed) return;
    impl_->visible = false;
    impl_->cancel_restart();
    impl_->update_liveness();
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
    impl_->update_liveness();
    impl_->send({{"t", "focus"}});
}

void WindowProcess::deliver_event(const std::string& event, const std::string& payload_json) {
    impl_->send({{"t", "event"}, {"event", event}, {"payload", payload_json}});
}

void WindowProcess::page_event_handled(const std::string& event) {
    impl_->send({{"t", "handled"}, {"event", event}});
}

bool WindowProcess::running() const { return impl_->channel != nullptr; }

}  // namespace vqt::shell::gtk
