/*
 * Runs a real mosquitto process for a test, with its password file, certificates, configuration
 * and logs in a private temporary folder that lives as long as the MqttBroker object. start()
 * prepares the folder, then picks a port, writes the configuration and launches, retrying these
 * last three steps as a group. restart() launches again from the configuration already on disk, so
 * the port stays the same. The methods share pid_, which is positive just while there is a child
 * to signal and reap, and paused_, which stop() consults before asking the broker to end. External
 * tools and the broker start through the same spawn helper.
 */
#include "broker_fixture.hpp"

#include <arpa/inet.h>
#include <pwd.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace vqt::test {
namespace {

using namespace std::chrono_literals;

// Bounds one wait in launch() and, separately, the retry loop of restart().
constexpr auto START_DEADLINE = 10s;
constexpr auto POLL_STEP = 20ms;

// mkdtemp replaces the six X characters inside the string itself, so the returned path is the
// folder that was really created.
std::expected<std::filesystem::path, std::string> make_temp_dir() {
    std::string templ = (std::filesystem::temp_directory_path() / "vqt-broker-XXXXXX").string();
    if (!mkdtemp(templ.data())) return std::unexpected(fmt::format("mkdtemp: {}", std::strerror(errno)));
    return std::filesystem::path(templ);
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. The socket
// closes before the broker binds, so another process can take the port in between; start() answers
// that with further attempts. 0 means failure.
std::uint16_t pick_free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

// A completed TCP connect is the whole test: no MQTT packet is sent, and the broker sees a
// connection that closes at once.
bool accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Starts a program found through PATH and returns without waiting, so the caller must reap the
// pid. Output is appended to the log, which lets several tools share one file.
std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The actions run in the order they were added: descriptor 1 must already be the log when it
    // is copied to 2.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Without this the child would inherit the test's standard input and could consume data meant
    // for the test program.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    // The pointers borrow from argv, which outlives the spawn call; the closing null ends the list
    // as exec requires.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number rather than setting errno, so the text comes from rc.
    if (rc != 0) return std::unexpected(fmt::format("spawn {}: {}", argv[0], std::strerror(rc)));
    return pid;
}

}  // namespace

// Blocks until the program ends. A non-zero exit code is still a value here, so callers check both
// the result and the code; an error means it could not be started, waited for or ended by a
// signal.
std::expected<int, std::string> run_program(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    auto pid = spawn(argv, log);
    if (!pid) return std::unexpected(pid.error());
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(fmt::format("waitpid: {}", std::strerror(errno)));
    }
    if (!WIFEXITED(status)) return std::unexpected(fmt::format("{} ended by a signal", argv[0]));
    return WEXITSTATUS(status);
}

// Raises the soft limit on open files to the hard limit, which needs no privileges. A failure
// leaves the old limit in place.
void raise_fd_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

bool MqttBroker::port_free(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Each early return destroys the broker object, whose destructor ends a running child and removes
// the folder.
std::expected<std::unique_ptr<MqttBroker>, std::string> MqttBroker::start(BrokerOptions options) {
    std::unique_ptr<MqttBroker> broker(new MqttBroker());
    broker->options_ = std::move(options);
    auto dir = make_temp_dir();
    if (!dir) return std::unexpected(dir.error());
    broker->dir_ = *dir;
    const auto tool_log = broker->dir_ / "tools.log";

    if (!broker->options_.users.empty()) {
        const auto pw = broker->dir_ / "passwd";
        bool first = true;
        for (const auto& [user, password] : broker->options_.users) {
            std::vector<std::string> argv{"mosquitto_passwd", "-b"};
            // -c creates the file and would overwrite an existing one, so it goes with the first
            // user alone. For users a and b, the first run has "-b -c" and the second just "-b",
            // which adds b beside a.
            if (first) argv.push_back("-c");
            argv.insert(argv.end(), {pw.string(), user, password});
            auto rc = run_program(argv, tool_log);
            if (!rc || *rc != 0) return std::unexpected("mosquitto_passwd failed: " + (rc ? std::to_string(*rc) : rc.error()));
            first = false;
        }
    }

    if ((broker->options_.tls || broker->options_.plain_on_tls_port) && !port_free(TLS_PORT)) {
        return std::unexpected("port 8883 is in use");
    }
    // The certificates exist for a plain listener on 8883 too, so that tests
    // can trust a CA there.
    if (broker->options_.tls || broker->options_.plain_on_tls_port) {
        const auto& d = broker->dir_;
        {
            std::ofstream ext(d / "server.ext");
            const auto& name = broker->options_.tls_server_name;
            ext << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                   "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:"
                << name << (name == "localhost" ? ",IP:127.0.0.1" : "") << "\n";
        }
        // The order matters: the last step signs server.csr with the first CA's key, so both must
        // exist by then. The other CA signs nothing here. -nodes leaves the keys unencrypted, so
        // no step and no broker start waits for a passphrase.
        const std::vector<std::vector<std::string>> steps{
            {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             (d / "ca.key").string(), "-out", (d / "ca.crt").string(), "-days", "2", "-subj", "/CN=Kestrum Test CA"},
            {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             (d / "other-ca.key").string(), "-out", (d / "other-ca.crt").string(), "-days", "2", "-subj",
             "/CN=Kestrum Other CA"},
            {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             (d / "server.key").string(), "-out", (d / "server.csr").string(), "-subj", "/CN=" + broker->options_.tls_server_name},
            {"openssl", "x509", "-req", "-in", (d / "server.csr").string(), "-CA", (d / "ca.crt").string(), "-CAkey",
             (d / "ca.key").string(), "-CAcreateserial", "-out", (d / "server.crt").string(), "-days", "2",
             "-extfile", (d / "server.ext").string()},
        };
        for (const auto& argv : steps) {
            auto rc = run_program(argv, tool_log);
            if (!rc || *rc != 0) return std::unexpected(fmt::format("openssl {} failed", argv[1]));
        }
    }

    std::string last_error;
    // Every attempt takes a new port and rewrites the configuration to match, while the password
    // file and certificates are reused. The error of the last attempt is reported.
    for (int attempt = 0; attempt < 5; ++attempt) {
        broker->port_ = pick_free_port();
        if (broker->port_ == 0) return std::unexpected("no free port");
        if (auto w = broker->write_config(); !w) return std::unexpected(w.error());
        auto started = broker->launch();
        if (started) return broker;
        last_error = started.error();
    }
    return std::unexpected(last_error);
}

std::expected<void, std::string> MqttBroker::write_config() {
    std::ofstream conf(dir_ / "mosquitto.conf", std::ios::trunc);
    // With this off, the plugin and the login settings below hold for both listeners, not just
    // one.
    conf << "per_listener_settings false\n";
    // Started as root, mosquitto would switch to its own user, which cannot
    // read this private folder: stay the user that runs the test.
    if (const passwd* pw = ::getpwuid(::geteuid())) conf << "user " << pw->pw_name << "\n";
    conf << "plugin " << VQT_MQTT_RELAY_PLUGIN << "\n";
    if (options_.users.empty()) {
        conf << "allow_anonymous true\n";
    } else {
        conf << "allow_anonymous false\n";
        conf << "password_file " << (dir_ / "passwd").string() << "\n";
    }
    // The file destination is flushed line by line, so tests can read it while the broker runs.
    conf << "log_dest file " << (dir_ / "broker.log").string() << "\nlog_type all\nlog_timestamp_format %H:%M:%S\n";
    // A negative option means "not set". Here it becomes 65535, the largest keepalive MQTT's
    // 16-bit field can carry; for the other limits the line is left out. Zero counts as set, so
    // max_queued_messages 0 is written and lifts that limit.
    conf << "max_keepalive " << (options_.max_keepalive >= 0 ? options_.max_keepalive : 65535) << "\n";
    conf << "persistence false\nset_tcp_nodelay true\n";
    if (options_.max_packet_size >= 0) conf << "max_packet_size " << options_.max_packet_size << "\n";
    if (options_.max_inflight_messages >= 0) conf << "max_inflight_messages " << options_.max_inflight_messages << "\n";
    if (options_.max_queued_messages >= 0) conf << "max_queued_messages " << options_.max_queued_messages << "\n";
    // Maximum QoS is a setting of each listener: it follows each listener line.
    const auto listener_settings = [&] {
        if (options_.max_qos >= 0) conf << "max_qos " << options_.max_qos << "\n";
    };
    conf << "listener " << port_ << " 127.0.0.1\n";
    listener_settings();
    if (options_.tls) {
        conf << "listener " << TLS_PORT << " 127.0.0.1\n";
        conf << "cafile " << (dir_ / "ca.crt").string() << "\n";
        conf << "certfile " << (dir_ / "server.crt").string() << "\n";
        conf << "keyfile " << (dir_ / "server.key").string() << "\n";
        listener_settings();
    } else if (options_.plain_on_tls_port) {
        conf << "listener " << TLS_PORT << " 127.0.0.1\n";
        listener_settings();
    }
    if (!conf) return std::unexpected("cannot write mosquitto.conf");
    return {};
}

// Succeeds once every configured listener accepts connections. After a failure no child is left
// and pid_ is -1, so start() and restart() can simply call it again.
std::expected<void, std::string> MqttBroker::launch() {
    auto pid = spawn({"mosquitto", "-c", (dir_ / "mosquitto.conf").string()}, dir_ / "broker.out");
    if (!pid) return std::unexpected(pid.error());
    pid_ = *pid;
    paused_ = false;
    const auto deadline = std::chrono::steady_clock::now() + START_DEADLINE;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Notices a broker that exits early, for example because its port is taken, without
        // waiting out the deadline. This call also reaps it, so pid_ must be cleared before
        // anything signals that number again.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return std::unexpected("mosquitto exited at start: " + log());
        }
        // Port 8883 is probed only when a listener was configured there; otherwise the main port
        // decides alone.
        if (accepts(port_) && (!(options_.tls || options_.plain_on_tls_port) || accepts(TLS_PORT))) return {};
        std::this_thread::sleep_for(POLL_STEP);
    }
    kill();
    return std::unexpected("mosquitto did not accept connections in time: " + log());
}

// The child ends before its folder is removed, since it writes its logs there. The error_code form
// keeps a failed removal from throwing out of the destructor. Setting VQT_KEEP_BROKER_DIR, even to
// an empty value, keeps the folder.
MqttBroker::~MqttBroker() {
    if (pid_ > 0) kill();
    std::error_code ec;
    if (!dir_.empty() && !std::getenv("VQT_KEEP_BROKER_DIR")) std::filesystem::remove_all(dir_, ec);
}

// A stopped process keeps its sockets open, so clients see a silent broker rather than a closed
// connection.
void MqttBroker::pause() {
    if (pid_ > 0 && ::kill(pid_, SIGSTOP) == 0) paused_ = true;
}

void MqttBroker::resume() {
    if (pid_ > 0 && ::kill(pid_, SIGCONT) == 0) paused_ = false;
}

// SIGKILL also ends a paused process, so no resume is needed. Waiting for the exit reaps the child
// before pid_ is cleared.
void MqttBroker::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    paused_ = false;
}

void MqttBroker::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    // A stopped process does not act on SIGTERM until it continues; without this the whole grace
    // period would pass and end in SIGKILL.
    if (paused_) resume();
    stop_child(pid_, grace);
    pid_ = -1;
    paused_ = false;
}

// Polls for the exit during the grace period, then forces it. With a grace of 100 ms there are
// about five checks, 20 ms apart, before SIGKILL.
void stop_child(pid_t pid, std::chrono::milliseconds grace) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        // An error other than EINTR means there is no such child left to wait for, so the function
        // ends without sending SIGKILL.
        if (ended == pid || (ended < 0 && errno != EINTR)) return;
        std::this_thread::sleep_for(POLL_STEP);
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Also works after stop() or kill(), when there is nothing to end first. The port is fixed, so a
// failed launch is tried again after a short pause instead of moving to another port. The deadline
// is checked between launches, so one begun just before it still gets its own full wait.
std::expected<void, std::string> MqttBroker::restart() {
    if (pid_ > 0) stop();
    const auto deadline = std::chrono::steady_clock::now() + START_DEADLINE;
    std::string last_error;
    while (std::chrono::steady_clock::now() < deadline) {
        auto started = launch();
        if (started) return {};
        last_error = started.error();
        std::this_thread::sleep_for(200ms);
    }
    return std::unexpected(last_error);
}

std::string MqttBroker::log() const {
    std::stringstream ss;
    for (const char* name : {"broker.out", "broker.log"}) {
        std::ifstream in(dir_ / name);
        if (in) ss << in.rdbuf();
    }
    return ss.str();
}

}  // namespace vqt::test
