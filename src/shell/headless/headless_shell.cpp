// The headless test shell: a job queue on the main thread in place of the GTK
// main loop, and a JSON-lines socket to the test in place of the window and
// the tray. See headless_shell.hpp for the protocol and the threads.

#include "shell/headless/headless_shell.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/update/process_exec.hpp"

namespace vqt::shell::headless {
namespace {

using ordered_json = nlohmann::ordered_json;

// The shell's own lines never fail to serialise: bad UTF-8 is replaced.
std::string dump_lenient(const ordered_json& line) {
    return line.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

void report(const std::string& text) { std::fprintf(stderr, "kestrum-headless: %s\n", text.c_str()); }

// ---- the writer -------------------------------------------------------------------

// Sends queued lines to the test, in queue order, from its own thread.
// `push` is safe from any thread and only takes a short lock; `finish` is
// called once, by the main thread, and joins the writer thread.
class LineWriter {
public:
    LineWriter(int fd, Timings timings) : fd_(fd), timings_(timings) {
        thread_ = std::thread([this] { run(); });
    }
    ~LineWriter() { finish(std::nullopt); }
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Queues one line; false once the writer has been finished.
    bool push(std::string line) {
        std::lock_guard lock(mutex_);
        if (closing_) return false;
        line.push_back('\n');
        lines_.push_back(std::move(line));
        wake_.notify_one();
        return true;
    }

    // Queues `last` as the final line, sends what is queued and stops. Each
    // send is bounded by the socket's send time-out.
    void finish(std::optional<std::string> last) {
        {
            std::lock_guard lock(mutex_);
            if (!closing_) {
                if (last) lines_.push_back(std::move(*last) + "\n");
                closing_ = true;
            }
            wake_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        for (;;) {
            std::deque<std::string> batch;
            {
                std::unique_lock lock(mutex_);
                wake_.wait_for(lock, timings_.idle_wake, [this] { return !lines_.empty() || closing_; });
                if (lines_.empty()) {
                    if (closing_) return;
                    continue;
                }
                batch.swap(lines_);
            }
            for (const auto& line : batch) {
                if (broken_) break;
                if (!send_all(line)) {
                    broken_ = true;
                    report(std::string("the test's socket takes no more lines (") + std::strerror(errno) +
                           "); dropping the rest");
                }
            }
        }
    }

    bool send_all(const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;  // closed by the test, or the send time-out passed
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    const int fd_;
    const Timings timings_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> lines_;  // guarded by mutex_
    bool closing_ = false;           // guarded by mutex_
    bool broken_ = false;            // writer thread only
    std::thread thread_;
};

// ---- state shared by the handle, the reader and the main loop ------------------------

class Core;

// `mutex` guards `jobs` and `ended`. `core` is set and read on the main thread
// only. `writer` is set before any other thread starts and never changes.
struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool ended = false;
    Core* core = nullptr;
    std::shared_ptr<LineWriter> writer;

    // Queues `fn` for the main loop; dropped once the loop has ended.
    void post(std::function<void()> fn) {
        std::lock_guard lock(mutex);
        if (ended) return;
        jobs.push_back(std::move(fn));
        wake.notify_one();
    }
    void write(const ordered_json& line) { writer->push(dump_lenient(line)); }
    void protocol_error(const std::string& error) {
        report("protocol error: " + error);
        write(ordered_json{{"type", "protocol_error"}, {"error", error}});
    }
    // Runs `fn` with the core on the main loop, while the loop runs.
    void with_core(std::function<void(Core&)> fn);
};

// ---- the application handle --------------------------------------------------------

class HeadlessHandle final : public AppHandle {
public:
    explicit HeadlessHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    std::expected<void, std::string> emit(std::string_view event, const ordered_json& payload) override {
        if (!valid_event_name(event))
            return std::unexpected("invalid event name \"" + std::string(event) +
                                   "\": only letters, digits, '-', '/', ':' and '_' are allowed");
        std::string line;
        try {
            line = ordered_json{{"type", "event"}, {"event", std::string(event)}, {"payload", payload}}.dump();
        } catch (const nlohmann::json::exception& e) {
            return std::unexpected(std::string("the payload cannot be sent: ") + e.what());
        }
        if (!shared_->writer->push(std::move(line))) return std::unexpected(std::string("the application has ended"));
        return {};
    }

    void show() override;
    void hide() override;
    void unminimize() override;
    void set_focus() override;
    void exit(int code) override;
    void restart(std::optional<std::string> program) override;

private:
    std::shared_ptr<Shared> shared_;
};

// Answers one command of the test with a "reply" line; safe from any thread.
class ReplySink final : public CommandReply::Sink {
public:
    ReplySink(std::shared_ptr<LineWriter> writer, ordered_json id) : writer_(std::move(writer)), id_(std::move(id)) {}
    void deliver(std::expected<ordered_json, std::string> answer) override {
        // Called from CommandReply's destructor too: never throws.
        try {
            ordered_json line{{"type", "reply"}, {"id", id_}};
            if (answer) {
                line["ok"] = true;
                line["value"] = std::move(*answer);
            } else {
                line["ok"] = false;
                line["error"] = answer.error();
            }
            writer_->push(dump_lenient(line));
        } catch (const std::exception& e) {
            report(std::string("a command's reply was lost: ") + e.what());
        }
    }

private:
    std::shared_ptr<LineWriter> writer_;
    ordered_json id_;
};

// ---- the shell core (main thread only) ---------------------------------------------

class Core final : public Shell {
public:
    Core(std::vector<std::string> args, Callbacks callbacks, std::shared_ptr<Shared> shared, bool tray_host)
        : args_(std::move(args)), callbacks_(std::move(callbacks)), shared_(std::move(shared)),
          handle_(std::make_shared<HeadlessHandle>(shared_)), tray_host_(tray_host) {}

    // ---- Shell ----
    AppHandlePtr handle() override { return handle_; }
    const std::vector<std::string>& args() const override { return args_; }

    std::expected<void, std::string> create_tray(const TraySpec& spec,
                                                 std::function<void(std::string_view)> on_menu) override {
        if (on_menu_) return std::unexpected(std::string("the tray icon exists already"));
        if (!tray_host_)
            return std::unexpected(std::string("no tray host on the session bus (") + TRAY_ENV + " is not 1)");
        on_menu_ = on_menu ? std::move(on_menu) : [](std::string_view) {};
        ordered_json menu = ordered_json::array();
        for (const auto& item : spec.menu) menu.push_back(ordered_json{{"id", item.id}, {"text", item.text}});
        shared_->write(ordered_json{{"type", "tray"},
                                    {"action", "create"},
                                    {"id", spec.id},
                                    {"tooltip", spec.tooltip},
                                    {"menu", std::move(menu)}});
        return {};
    }

    std::expected<void, std::string> create_window(const WindowSpec& spec) override {
        if (windows_.contains(spec.label))
            return std::unexpected("a window labelled \"" + spec.label + "\" exists already");
        windows_[spec.label] = spec.visible;
        write_window("create", spec.label);
        return {};
    }

    bool has_window(std::string_view label) const override { return windows_.contains(std::string(label)); }

    void listen(std::string_view label, std::string event,
                std::function<void(const ordered_json&)> handler) override {
        listeners_[{std::string(label), std::move(event)}].push_back(std::move(handler));
    }

    void on_close_requested(std::string_view label, std::function<bool()> handler) override {
        close_handlers_[std::string(label)] = std::move(handler);
    }

    // ---- the handle's actions on the window "main" ----
    void window_action(std::string_view action) {
        auto it = windows_.find("main");
        if (it == windows_.end()) return;
        if (action == "show" || action == "focus") it->second = true;  // focusing presents the window
        if (action == "hide") it->second = false;
        write_window(action, it->first);
    }

    // ---- the test's requests ----
    void page_event(const std::string& label, const std::string& event, const ordered_json& payload) {
        if (!windows_.contains(label)) return shared_->protocol_error("page event for no window \"" + label + "\"");
        auto it = listeners_.find({label, event});
        if (it == listeners_.end()) return;
        auto handlers = it->second;  // a handler may add listeners
        for (auto& handler : handlers) handler(payload);
    }

    void command(ordered_json id, const std::string& name, const ordered_json& args) {
        CommandReply reply(std::make_unique<ReplySink>(shared_->writer, std::move(id)));
        if (!callbacks_.command) {
            reply.error(unknown_command_error(name));
            return;
        }
        bool known = callbacks_.command(name, args, reply);
        if (!known && !reply.answered()) reply.error(unknown_command_error(name));
    }

    void close(const std::string& label) {
        if (!windows_.contains(label)) return shared_->protocol_error("close of no window \"" + label + "\"");
        auto it = close_handlers_.find(label);
        bool allowed = it == close_handlers_.end() || !it->second || it->second();
        shared_->write(ordered_json{{"type", "close_requested"}, {"label", label}, {"allowed", allowed}});
        if (allowed && windows_.contains(label)) {
            windows_[label] = false;
            write_window("closed", label);
            windows_.erase(label);
        }
    }

    void tray_menu(const std::string& id) {
        if (!on_menu_) return shared_->protocol_error("tray menu \"" + id + "\" chosen, but there is no tray");
        on_menu_(id);
    }

    // An exit request (the handle's, or the session's): the start-up may refuse it.
    void request_exit(std::optional<int> code) {
        if (finishing_) return;
        if (ask_exit(code)) finish(code.value_or(0), false);
    }

    // A restart: an exit request with the restart code, then the final exit;
    // the process is replaced once the loop has ended.
    void request_restart(std::optional<std::string> program) {
        if (finishing_) return;
        if (!ask_exit(RESTART_EXIT_CODE)) return;
        restart_program_ = std::move(program);
        finish(RESTART_EXIT_CODE, true);
    }

    void run_setup() {
        if (!callbacks_.setup) {
            shared_->write(ordered_json{{"type", "ready"}});
            return;
        }
        auto result = callbacks_.setup(*this);
        if (result) {
            shared_->write(ordered_json{{"type", "ready"}});
            return;
        }
        report("start-up failed: " + result.error());
        shared_->write(ordered_json{{"type", "setup_failed"}, {"error", result.error()}});
        finish(1, false);
    }

    // The final exit: runs the exit callback once and ends the loop.
    void finish(int code, bool restart) {
        if (finishing_) return;
        finishing_ = true;
        exit_code_ = code;
        restart_ = restart;
        if (callbacks_.exit) callbacks_.exit();
    }

    bool finishing() const { return finishing_; }
    int exit_code() const { return exit_code_; }
    bool restart_requested() const { return restart_; }
    const std::optional<std::string>& restart_program() const { return restart_program_; }

private:
    bool ask_exit(std::optional<int> code) {
        bool allowed = !callbacks_.exit_requested || callbacks_.exit_requested(code);
        shared_->write(ordered_json{{"type", "exit_requested"},
                                    {"code", code ? ordered_json(*code) : ordered_json(nullptr)},
                                    {"allowed", allowed}});
        return allowed;
    }

    void write_window(std::string_view action, const std::string& label) {
        auto it = windows_.find(label);
        bool visible = it != windows_.end() && it->second;
        shared_->write(ordered_json{
            {"type", "window"}, {"action", std::string(action)}, {"label", label}, {"visible", visible}});
    }

    std::vector<std::string> args_;
    Callbacks callbacks_;
    std::shared_ptr<Shared> shared_;
    AppHandlePtr handle_;
    const bool tray_host_;
    std::map<std::string, bool> windows_;  // label -> visible
    std::function<void(std::string_view)> on_menu_;  // set once the tray exists
    std::map<std::pair<std::string, std::string>, std::vector<std::function<void(const ordered_json&)>>> listeners_;
    std::map<std::string, std::function<bool()>> close_handlers_;
    bool finishing_ = false;
    bool restart_ = false;
    std::optional<std::string> restart_program_;  // none: the program as it was started
    int exit_code_ = 0;
};

void Shared::with_core(std::function<void(Core&)> fn) {
    post([this, fn = std::move(fn)]() {
        if (core) fn(*core);
    });
}

// The handle keeps `shared_` alive; jobs only run on the main loop while the
// core exists (`core` is null afterwards and the queue is dropped).
void HeadlessHandle::show() {
    shared_->with_core([](Core& core) { core.window_action("show"); });
}
void HeadlessHandle::hide() {
    shared_->with_core([](Core& core) { core.window_action("hide"); });
}
void HeadlessHandle::unminimize() {
    shared_->with_core([](Core& core) { core.window_action("unminimize"); });
}
void HeadlessHandle::set_focus() {
    shared_->with_core([](Core& core) { core.window_action("focus"); });
}
void HeadlessHandle::exit(int code) {
    shared_->with_core([code](Core& core) { core.request_exit(code); });
}
void HeadlessHandle::restart(std::optional<std::string> program) {
    shared_->with_core([program = std::move(program)](Core& core) { core.request_restart(program); });
}

// ---- the reader -----------------------------------------------------------------------

std::string text_or(const ordered_json& msg, const char* key, std::string fallback) {
    auto it = msg.find(key);
    if (it == msg.end() || it->is_null()) return fallback;
    if (!it->is_string()) return {};
    return it->get<std::string>();
}

// Turns one line of the test into a job for the main loop (reader thread).
void handle_line(Shared& shared, const std::string& text) {
    ordered_json msg = ordered_json::parse(text, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) return shared.protocol_error("not a JSON object: " + text);
    std::string op = text_or(msg, "op", "");
    if (op == "page_event") {
        std::string label = text_or(msg, "label", "main");
        std::string event = text_or(msg, "event", "");
        if (event.empty()) return shared.protocol_error("page_event without an event name: " + text);
        ordered_json payload = msg.value("payload", ordered_json(nullptr));
        shared.with_core([label, event, payload](Core& core) { core.page_event(label, event, payload); });
    } else if (op == "command") {
        std::string name = text_or(msg, "name", "");
        if (name.empty()) return shared.protocol_error("command without a name: " + text);
        ordered_json id = msg.value("id", ordered_json(nullptr));
        ordered_json args = msg.value("args", ordered_json::object());
        if (args.is_null()) args = ordered_json::object();
        shared.with_core([id, name, args](Core& core) { core.command(id, name, args); });
    } else if (op == "close") {
        std::string label = text_or(msg, "label", "main");
        shared.with_core([label](Core& core) { core.close(label); });
    } else if (op == "tray") {
        std::string id = text_or(msg, "id", "");
        if (id.empty()) return shared.protocol_error("tray without an item id: " + text);
        shared.with_core([id](Core& core) { core.tray_menu(id); });
    } else if (op == "exit_request") {
        std::optional<int> code;
        auto it = msg.find("code");
        if (it != msg.end() && !it->is_null()) {
            if (!it->is_number_integer() || it->get<long long>() < INT_MIN || it->get<long long>() > INT_MAX)
                return shared.protocol_error("exit_request with a code that is not a 32-bit integer: " + text);
            code = it->get<int>();
        }
        shared.with_core([code](Core& core) { core.request_exit(code); });
    } else {
        shared.protocol_error("unknown op \"" + op + "\": " + text);
    }
}

// The socket to the test with its reader thread and its writer. Owned by
// run_shell on the main thread; `stop` joins both threads.
class Link {
public:
    Link(int fd, std::shared_ptr<Shared> shared, Timings timings)
        : fd_(fd), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), shared_(std::move(shared)), timings_(timings) {
        shared_->writer = std::make_shared<LineWriter>(fd_, timings_);
        reader_ = std::thread([this] { read_loop(); });
    }
    ~Link() { stop(std::nullopt); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Stops reading, sends `last` after everything queued, and closes the socket.
    void stop(std::optional<std::string> last) {
        if (fd_ < 0) return;
        if (stop_fd_ >= 0) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
        }
        if (reader_.joinable()) reader_.join();
        shared_->writer->finish(std::move(last));
        ::close(fd_);
        fd_ = -1;
        if (stop_fd_ >= 0) ::close(stop_fd_);
        stop_fd_ = -1;
    }

private:
    void read_loop() {
        std::string buffer;
        char chunk[4096];
        const int wake_ms = static_cast<int>(timings_.idle_wake.count());
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            int n = ::poll(fds, stop_fd_ >= 0 ? 2 : 1, wake_ms);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (stop_fd_ >= 0 && fds[1].revents != 0) return;
            if (n == 0 || fds[0].revents == 0) continue;
            ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) return;  // the test closed its side: nothing more to read, keep running
            buffer.append(chunk, static_cast<std::size_t>(got));
            for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty()) handle_line(*shared_, line);
            }
        }
    }

    int fd_;
    int stop_fd_;
    std::shared_ptr<Shared> shared_;
    const Timings timings_;
    std::thread reader_;
};

// Connects to the test's socket, retrying until the deadline.
std::expected<int, std::string> connect_to_test(const std::string& path, const Timings& timings) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return std::unexpected("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    auto deadline = std::chrono::steady_clock::now() + timings.connect_deadline;
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(std::string("cannot create a socket: ") + std::strerror(errno));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            auto ms = timings.send_timeout.count();
            timeval timeout{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            return fd;
        }
        int error = errno;
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected("cannot connect to " + path + ": " + std::strerror(error));
        std::this_thread::sleep_for(timings.connect_retry);
    }
}

// Replaces the process with `program` (none: the program as it was
// started), with the same arguments. When `program` cannot start, the
// program as it was started runs instead.
[[noreturn]] void exec_self(const std::optional<std::string>& program, const std::vector<std::string>& args,
                            const std::string& start_dir) {
    std::string failed = platform::process::exec_program(program, args, start_dir);
    report("restart failed: " + failed);
    if (program) {
        report("starting the program as it was started");
        failed = platform::process::exec_program(std::nullopt, args, start_dir);
        report("restart failed: " + failed);
    }
    std::_Exit(1);
}

}  // namespace

int run_shell(int argc, char** argv, Callbacks callbacks) {
    const Timings timings;
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    std::string start_dir;
    if (char* cwd = ::getcwd(nullptr, 0)) {
        start_dir = cwd;
        std::free(cwd);
    }

    const char* socket_path = std::getenv(SOCKET_ENV);
    if (!socket_path || !*socket_path) {
        report(std::string(SOCKET_ENV) + " is not set: the headless shell needs the test's socket");
        return NO_SOCKET_EXIT_CODE;
    }
    auto fd = connect_to_test(socket_path, timings);
    if (!fd) {
        report(fd.error());
        return NO_SOCKET_EXIT_CODE;
    }
    const char* tray = std::getenv(TRAY_ENV);
    bool tray_host = tray && std::string_view(tray) == "1";

    auto shared = std::make_shared<Shared>();
    Link link(*fd, shared, timings);
    Core core(args, std::move(callbacks), shared, tray_host);
    shared->core = &core;

    shared->post([&core] { core.run_setup(); });
    while (!core.finishing()) {
        std::function<void()> job;
        {
            std::unique_lock lock(shared->mutex);
            shared->wake.wait_for(lock, timings.idle_wake, [&] { return !shared->jobs.empty(); });
            if (shared->jobs.empty()) continue;
            job = std::move(shared->jobs.front());
            shared->jobs.pop_front();
        }
        job();
    }

    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(shared->mutex);
        shared->ended = true;
        dropped.swap(shared->jobs);
    }
    dropped.clear();
    shared->core = nullptr;

    int code = core.exit_code();
    link.stop(dump_lenient(ordered_json{{"type", "exit"}, {"code", code}}));
    if (core.restart_requested()) exec_self(core.restart_program(), args, start_dir);
    return code;
}

}  // namespace vqt::shell::headless
