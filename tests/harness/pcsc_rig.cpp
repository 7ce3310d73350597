/*
 * Runs a private pcscd and virtual card processes for one rig at a time, and talks to each card
 * over a Unix socket in lines of text. The rig's constructor takes a machine-wide file lock first,
 * then picks two neighbouring free ports, writes reader.conf and starts the daemon; a card made
 * later is given one of those ports. Each card command holds a mutex from request to reply. A
 * daemon pid of -1 means that none is running, which lets a test stop, kill and restart it.
 * Teardown ends the daemon before it releases the lock, so the next rig does not start beside it.
 */
#include "pcsc_rig.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace vqt::test {

namespace {

constexpr const char* PCSCD_SOCKET = "/run/pcscd/pcscd.comm";
constexpr const char* VPCD_DRIVER = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";

using Clock = std::chrono::steady_clock;

// Starts a child that dies with the thread that started it (PR_SET_PDEATHSIG),
// so a crashed test leaves no pcscd or virtual card behind.
pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& output) {
    // execv does not search PATH, so a bare name is looked up here; the list includes the sbin
    // directories, which a user's PATH may lack. A name found nowhere is passed on as it is.
    std::string program = args[0];
    if (program.find('/') == std::string::npos) {
        for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
            if (::access((std::string(dir) + program).c_str(), X_OK) == 0) {
                program = std::string(dir) + program;
                break;
            }
        }
    }
    // Built before the fork: in a process with several threads the child must not allocate,
    // because another thread may have held the heap lock at that moment. The pointers borrow from
    // args.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::string out = output.string();
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent ended between fork and prctl, no death signal will come any more. The
        // changed parent pid shows this.
        if (::getppid() != parent) ::_exit(127);
        int in = ::open("/dev/null", O_RDONLY);
        // O_APPEND keeps the earlier output when the rig starts pcscd again with the same log
        // file.
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in >= 0) ::dup2(in, 0);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    // A failed exec is not reported here; the child just ends with 127, so callers poll
    // child_alive while they wait for it to become ready.
    return pid;
}

// Terminates a child this rig started: SIGTERM, up to 5 s, then SIGKILL.
void stop_child(pid_t pid) {
    // kill with 0 or -1 would signal a whole process group or every process we may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        int status;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // Either the child was reaped just now, or waitpid failed and there is nothing left to
        // wait for.
        if (r == pid || r < 0) return;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
}

// waitpid returns 0 only while the child still runs. A child that has ended is reaped by this
// call, and later calls get an error, which also counts as not alive.
bool child_alive(pid_t pid) {
    int status;
    return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
}

// True when something accepts connections on pcscd's socket.
bool pcscd_socket_answers() {
    // Connecting is the test, not the presence of the file: after kill_daemon the socket file is
    // still there but refuses connections.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, PCSCD_SOCKET);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Binds and closes again, so the answer holds only for this moment. SO_REUSEADDR lets a port with
// old connections in TIME_WAIT count as free.
bool port_free(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A port p such that p .. p+count-1 are free now.
int free_port_range(int count) {
    // Port 0 lets the kernel propose a base. With count 2 and a proposal of 40000, ports 40000 and
    // 40001 are probed; if 40001 is taken, the next attempt asks for a new proposal.
    for (int attempt = 0; attempt < 200; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = 0;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        int base = ntohs(a.sin_port);
        // Keeps every probed port within 16 bits: with count 2 the highest accepted base is 65533.
        if (base + count > 65535) continue;
        bool all = true;
        for (int i = 0; i < count && all; ++i) all = port_free(base + i);
        if (all) return base;
    }
    throw std::runtime_error("no free port range");
}

}  // namespace

// ---- VirtualCardControl ------------------------------------------------------

VirtualCardControl::VirtualCardControl(std::filesystem::path exe, int vpcd_port, std::filesystem::path dir,
                                       std::string name) {
    auto control = dir / (name + ".sock");
    auto log = dir / (name + ".log");
    // Socket, log and output file all take their name from `name`, so it must be unique within
    // dir; PcscRig::card numbers its cards for this.
    pid_ = spawn({exe.string(), "--port", std::to_string(vpcd_port), "--control", control.string(), "--log",
                  log.string()},
                 dir / (name + ".out"));
    auto deadline = Clock::now() + 10s;
    // The card program needs time to create its socket, so the connection is retried with a fresh
    // descriptor every 5 ms, for up to 10 s or until the program has ended.
    while (true) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, control.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        ::close(fd_);
        fd_ = -1;
        if (Clock::now() >= deadline || !child_alive(pid_)) {
            // The destructor does not run for a constructor that throws, so the child is stopped
            // here.
            stop_child(pid_);
            throw std::runtime_error("virtual card did not open its control socket");
        }
        std::this_thread::sleep_for(5ms);
    }
}

VirtualCardControl::~VirtualCardControl() {
    if (fd_ >= 0) {
        const char quit[] = "quit\n";
        (void)!::write(fd_, quit, sizeof quit - 1);
        ::close(fd_);
    }
    // Runs whether or not the quit line got through, and also reaps the process.
    stop_child(pid_);
}

// Bytes after the newline stay in buffer_ for the next call: "ok 2", "insert" and "reset" arriving
// together are handed out by three calls. The caller must hold mutex_.
std::string VirtualCardControl::read_line() {
    auto deadline = Clock::now() + 30s;
    while (true) {
        auto pos = buffer_.find('\n');
        if (pos != std::string::npos) {
            std::string line = buffer_.substr(0, pos);
            buffer_.erase(0, pos + 1);
            return line;
        }
        if (Clock::now() >= deadline) throw std::runtime_error("virtual card control timed out");
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) throw std::runtime_error("virtual card control connection closed");
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

std::string VirtualCardControl::command(const std::string& line) {
    // Held until the reply is read, so that two threads cannot take each other's replies.
    std::lock_guard lock(mutex_);
    std::string out = line + "\n";
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would
    // end the test program.
    if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
        throw std::runtime_error("virtual card control write failed");
    std::string reply = read_line();
    if (reply.starts_with("err")) throw std::runtime_error("virtual card: " + line + ": " + reply);
    if (!reply.starts_with("ok")) throw std::runtime_error("virtual card: unexpected reply " + reply);
    // "ok held=1" gives "held=1"; a bare "ok" gives an empty string.
    return reply.size() > 3 ? reply.substr(3) : std::string();
}

// The reply is a head line with a count, "ok 2", and then that many lines. All are read under one
// lock; a line left behind would be taken for the reply to the next command.
std::vector<std::string> VirtualCardControl::events() {
    std::lock_guard lock(mutex_);
    const char cmd[] = "events\n";
    if (::send(fd_, cmd, sizeof cmd - 1, MSG_NOSIGNAL) != sizeof cmd - 1)
        throw std::runtime_error("virtual card control write failed");
    std::string head = read_line();
    if (!head.starts_with("ok ")) throw std::runtime_error("virtual card: events: " + head);
    int n = std::stoi(head.substr(3));
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(read_line());
    return out;
}

std::vector<std::string> VirtualCardControl::timed_events() {
    std::lock_guard lock(mutex_);
    const char cmd[] = "events-timed\n";
    if (::send(fd_, cmd, sizeof cmd - 1, MSG_NOSIGNAL) != sizeof cmd - 1)
        throw std::runtime_error("virtual card control write failed");
    std::string head = read_line();
    if (!head.starts_with("ok ")) throw std::runtime_error("virtual card: events-timed: " + head);
    // Same framing as in events(): the count tells how many lines belong to this reply.
    int n = std::stoi(head.substr(3));
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(read_line());
    return out;
}

// Each poll looks at the whole history, so an event from before the call counts too. Call
// clear_events() first to wait for a new one.
bool VirtualCardControl::wait_event(const std::string& prefix, std::chrono::milliseconds deadline) {
    auto end = Clock::now() + deadline;
    while (true) {
        for (auto& e : events())
            if (e.starts_with(prefix)) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
}

// ---- PcscRig -----------------------------------------------------------------

std::filesystem::path PcscRig::card_program() {
    // The environment variable takes precedence over the path compiled in.
    if (const char* env = std::getenv("VQT_VIRTUAL_CARD")) return env;
    return VQT_VIRTUAL_CARD_PROGRAM;
}

PcscRig::PcscRig(int slots) : slots_(slots) {
    // pcscd's socket is one per machine: rigs of concurrent test runs (other
    // build trees, other ctest invocations) take turns through this lock.
    lock_fd_ = ::open("/tmp/vqt-pcsc-rig.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock_fd_ < 0) throw std::runtime_error("cannot open the rig lock file");
    auto lock_deadline = Clock::now() + 240s;
    // An flock belongs to the open file description. O_CLOEXEC keeps pcscd and the cards from
    // inheriting it and holding the lock after the rig is gone. Polling with LOCK_NB allows a
    // deadline.
    while (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        if (Clock::now() >= lock_deadline) {
            ::close(lock_fd_);
            throw std::runtime_error("another PC/SC rig held the rig lock for 240 s");
        }
        std::this_thread::sleep_for(20ms);
    }
    char tmpl[] = "/tmp/vqt-pcsc-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // Two ports even for a rig with one slot, since the single vpcd entry gives two readers.
    base_port_ = free_port_range(2);
    std::ofstream conf(dir_ / "reader.conf");
    conf << "FRIENDLYNAME \"Test PCD\"\n"
         << "DEVICENAME   /dev/null:" << base_port_ << "\n"
         << "LIBPATH      " << VPCD_DRIVER << "\n"
         << "CHANNELID    " << base_port_ << "\n";
    // Closed before the start so that pcscd reads the complete file.
    conf.close();
    // A throwing constructor gets no destructor call, so directory and lock are given up here.
    try {
        start();
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        ::close(lock_fd_);
        throw;
    }
}

PcscRig::~PcscRig() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    ::close(lock_fd_);  // releases the rig lock
}

// Needs this rig's daemon to be stopped or killed first: its own socket would otherwise count as
// another pcscd and make the call throw.
void PcscRig::start() {
    if (pcscd_socket_answers()) {
        // A system pcscd (socket-activated or running): ask systemd to stop it.
        // A pcscd started some other way is left alone and the rig fails.
        (void)std::system("systemctl stop pcscd.socket pcscd.service >/dev/null 2>&1");
        auto deadline = Clock::now() + 5s;
        while (pcscd_socket_answers() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
        if (pcscd_socket_answers())
            throw std::runtime_error("another pcscd answers on /run/pcscd/pcscd.comm; stop it first");
    }
    pid_ = spawn({"pcscd", "--foreground", "--config", (dir_ / "reader.conf").string(), "--info"},
                 dir_ / "pcscd.log");
    // Ready when a context lists every reader of our configuration.
    auto deadline = Clock::now() + 15s;
    while (true) {
        SCARDCONTEXT ctx;
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) == SCARD_S_SUCCESS) {
            char buf[4096];
            DWORD len = sizeof buf;
            int found = 0;
            if (SCardListReaders(ctx, nullptr, buf, &len) == SCARD_S_SUCCESS) {
                // The list is a row of NUL-terminated names ended by an empty one. Only names of
                // wanted slots count, so a rig with one slot ignores the second reader.
                for (char* p = buf; *p; p += std::strlen(p) + 1)
                    for (int s = 0; s < slots_; ++s)
                        if (reader_name(s) == p) ++found;
            }
            SCardReleaseContext(ctx);
            if (found == slots_) return;
        }
        // A daemon that has already ended cannot become ready, so this does not wait out the 15 s.
        if (Clock::now() >= deadline || !child_alive(pid_)) {
            stop();
            throw std::runtime_error("pcscd did not become ready; see " + (dir_ / "pcscd.log").string());
        }
        std::this_thread::sleep_for(20ms);
    }
}

void PcscRig::stop() {
    // Makes a second stop harmless, such as the destructor's after an explicit one.
    if (pid_ <= 0) return;
    stop_child(pid_);
    pid_ = -1;
    // pcscd removes its socket on exit; wait until nobody answers there.
    auto deadline = Clock::now() + 5s;
    while (pcscd_socket_answers() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
}

void PcscRig::kill_daemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    // Cleared once the child is reaped, so that a later stop cannot signal a pid the system has
    // given to another process.
    pid_ = -1;
}

// Slot 1 gives "Test PCD 00 01". It must match pcscd's own name exactly, because start() compares
// the two.
std::string PcscRig::reader_name(int slot) const { return "Test PCD 00 0" + std::to_string(slot); }

std::unique_ptr<VirtualCardControl> PcscRig::card(int slot) {
    return std::make_unique<VirtualCardControl>(card_program(), vpcd_port(slot), dir_,
                                                "card" + std::to_string(card_count_++));
}

bool PcscRig::wait_for_card(const std::string& reader, bool present, std::chrono::milliseconds deadline) {
    SCARDCONTEXT ctx;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return false;
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    // Unaware makes the first call return at once with the present state, so a card already in the
    // wanted state is noticed.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    auto end = Clock::now() + deadline;
    bool ok = false;
    while (true) {
        // Worked out anew each turn, so that several state changes share one deadline. The check
        // below keeps a negative value from becoming a huge unsigned timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        LONG rv = SCardGetStatusChange(ctx, static_cast<DWORD>(left), &state, 1);
        if (rv != SCARD_S_SUCCESS) break;
        bool has = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
        // An unknown reader has no present bit either; without the second test it would pass for
        // an empty one.
        if (has == present && !(state.dwEventState & SCARD_STATE_UNKNOWN)) {
            ok = true;
            break;
        }
        // Handing the seen state back makes the next call block until something differs from it.
        state.dwCurrentState = state.dwEventState;
    }
    SCardReleaseContext(ctx);
    return ok;
}

}  // namespace vqt::test
