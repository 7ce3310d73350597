// The local slot engine at rest: kestrum-headless polls a 24-slot rack (the
// rack simulator on a pseudo-terminal, two cards identified, the rest free)
// at the profile's 500 ms interval. Each repetition watches both processes
// for a window of 60 s (VQT_BENCH_WINDOW_S to change it) and reports, for the
// application and, beside it, for the simulator:
//   cpu_pct       user + system CPU time over the window, in % of one core
//                 (/proc/<pid>/stat; threads that ended are included)
//   wakeups_per_s voluntary context switches of all live threads per second
//                 (/proc/<pid>/task/*/status): each is a sleep that was woken
//   status_per_s  status commands the simulator received per second
// Five repetitions give the median and the spread (min, max, stddev). The
// target is under 0.5 % of one core for the application. A baseline first
// measures the same processes with the rack linked and no profile (three
// repetitions), so the engine's own share shows as the difference. CPU time
// comes in clock ticks (10 ms): use windows of 60 s for figures to quote.
//
// Test builds only (kestrum-headless, the simulator and the test broker). Run
// it by hand:
//
//     build/test/bench/bench_slot_engine
//     VQT_BENCH_WINDOW_S=10 build/test/bench/bench_slot_engine     (a quick look)
//
// The profile reaches the application the way the server sends it: a
// publish on rack/<id>/profile through the broker. The application logs at
// INFO (its default), as in the product.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "broker_fixture.hpp"
#include "shell_sink.hpp"
#include "test_client.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* IDENT = "VQT1734000000001";
constexpr const char* RACK = "SC0001";
constexpr double TARGET_CPU_PCT = 0.5;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A child process with a given environment; dies with this process.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, const fs::path& out_file,
            int stdout_pipe = -1) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        const auto name = v.substr(0, v.find('='));
        bool replaced = false;
        for (const auto& x : extra_env) replaced = replaced || x.substr(0, x.find('=')) == name;
        if (!replaced && name != "VQT_LOG") env.emplace_back(v);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = args;
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork failed");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(stdout_pipe >= 0 ? stdout_pipe : out, 1);
        ::dup2(out, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in);
    ::close(out);
    return pid;
}

void terminate(pid_t pid) { vqt::test::stop_child(pid, 15s); }

// CPU ticks (user + system, all threads, ended ones included) and the
// voluntary context switches of the live threads.
struct Usage {
    double cpu_s = 0;
    std::uint64_t voluntary = 0;
    std::size_t threads = 0;
};

Usage usage_of(pid_t pid) {
    Usage u;
    const auto stat = read_file(fmt::format("/proc/{}/stat", pid));
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) fail("cannot read /proc stat");
    std::istringstream fields(stat.substr(close_paren + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    // Fields from 3 on: utime is field 14, stime 15 (1-based) -> indexes 11, 12 here.
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    u.cpu_s = (std::stod(f.at(11)) + std::stod(f.at(12))) / ticks;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
        std::istringstream status(read_file(task.path() / "status"));
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) u.voluntary += std::stoull(line.substr(24));
        }
        ++u.threads;
    }
    return u;
}

// The simulator's JSON-lines control socket.
class Control {
public:
    explicit Control(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof address.sun_path) fail("control socket");
        std::copy(path.begin(), path.end(), address.sun_path);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("control connect");
    }
    ~Control() { ::close(fd_); }
    nlohmann::json ask(const nlohmann::json& request) {
        const auto line = request.dump() + "\n";
        if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) fail("control write");
        std::string reply;
        char c;
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            if (::read(fd_, &c, 1) != 1) fail("control closed");
            if (c == '\n') return nlohmann::json::parse(reply);
            reply += c;
        }
        fail("control timeout");
    }

private:
    int fd_ = -1;
};


struct Sample {
    double window_s = 0;
    double app_cpu_pct = 0, app_wakeups = 0, sim_cpu_pct = 0, sim_wakeups = 0, status_per_s = 0;
};

class Rig {
public:
    Rig() {
        char tmpl[] = "/tmp/kestrum-slots-XXXXXX";
        if (!::mkdtemp(tmpl)) fail("mkdtemp failed");
        dir_ = tmpl;
        auto broker = vqt::test::MqttBroker::start();
        if (!broker) fail("broker: " + broker.error());
        broker_ = std::move(*broker);
        auto client = vqt::test::MqttTestClient::connect(broker_->port());
        if (!client) fail("test client: " + client.error());
        client_ = std::move(*client);

        const auto home = dir_ / "home";
        fs::create_directories(home / "Documents" / "vqt");
        std::ofstream(home / "Documents" / "vqt" / "config.yaml") << fmt::format(
            "name: Kestrum\nversion: \"0.8.2\"\ndescription: \"\"\nident: {}\nserver:\n  host: \"127.0.0.1:{}\"\n"
            "cards:\n  DRV0000000000001:\n    iccid: \"0D1113037F0A0091\"\n    name: One\n"
            "  DRV0000000000002:\n    iccid: \"1122334455667788\"\n    name: Two\n",
            IDENT, broker_->port());
        const auto port_list = dir_ / "ports.json";
        std::ofstream(port_list) << "[]";
        log_ = home / "Documents" / "vqt" / "log.txt";

        sink_ = std::make_unique<vqt::bench::ShellSink>((dir_ / "s").string());
        app_ = spawn({VQT_KESTRUM_HEADLESS},
                     {"HOME=" + home.string(), "KESTRUM_HEADLESS_SOCKET=" + (dir_ / "s").string(),
                      "VQT_TEST_PORT_LIST=" + port_list.string()},
                     dir_ / "app.err");
        const nlohmann::json config = {{"slots", 24},
                                       {"cards", {{{"slot", 3}, {"iccid", "0D1113037F0A0091"}},
                                                  {{"slot", 5}, {"iccid", "1122334455667788"}}}}};
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe");
        const auto control = (dir_ / "c").string();
        sim_ = spawn({VQT_RACK_SIM, "--link", (dir_ / "rack").string(), "--control", control, "--port-list",
                      port_list.string(), "--config", config.dump()},
                     {}, dir_ / "sim.err", pipe_fds[1]);
        ::close(pipe_fds[1]);
        std::string ready;
        char c;
        while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') ready += c;
        ::close(pipe_fds[0]);
        if (!ready.starts_with("ready ")) fail("simulator: " + ready);
        control_ = std::make_unique<Control>(control);

        wait_log(fmt::format("RACK {} | [LINK] phase=start", RACK), 30s);
        std::this_thread::sleep_for(3s);  // the link announced, the application at rest
    }

    // Publishes the profile once and waits for the first scan and the lights.
    void start_engine() {
        if (engine_started_) return;
        engine_started_ = true;
        client_->send_to(IDENT, fmt::format("rack/{}/profile", RACK), read_file(VQT_PROFILE_FIXTURE));
        wait_log(fmt::format("RACK {} | [LOCAL] status=started", RACK), 10s);
        wait_log(fmt::format("RACK {} | phase=discovery status=scan_complete", RACK), 30s);
        std::this_thread::sleep_for(3s);  // lights written, sessions settled
    }

    ~Rig() {
        control_.reset();
        terminate(app_);
        terminate(sim_);
        sink_.reset();
        client_.reset();
        broker_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    Sample measure(std::chrono::seconds window) {
        const auto status_before = status_reads();
        const auto t0 = Clock::now();
        const auto a0 = usage_of(app_), s0 = usage_of(sim_);
        std::this_thread::sleep_for(window);
        const auto a1 = usage_of(app_), s1 = usage_of(sim_);
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        Sample out;
        out.window_s = secs;
        out.app_cpu_pct = 100.0 * (a1.cpu_s - a0.cpu_s) / secs;
        out.sim_cpu_pct = 100.0 * (s1.cpu_s - s0.cpu_s) / secs;
        out.app_wakeups = static_cast<double>(a1.voluntary - std::min(a0.voluntary, a1.voluntary)) / secs;
        out.sim_wakeups = static_cast<double>(s1.voluntary - std::min(s0.voluntary, s1.voluntary)) / secs;
        out.status_per_s = static_cast<double>(status_reads() - status_before) / secs;
        if (a0.threads != a1.threads)
            std::fprintf(stderr, "note: the application's threads went from %zu to %zu in the window\n", a0.threads,
                         a1.threads);
        return out;
    }

private:
    void wait_log(const std::string& text, std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (read_file(log_).find(text) != std::string::npos) return;
            std::this_thread::sleep_for(50ms);
        }
        fail("no log line " + text + "\n" + read_file(log_).substr(0, 4000));
    }

    // Status commands received so far (the simulator's log, read once per window).
    std::uint64_t status_reads() {
        std::string in;
        auto reply = control_->ask({{"op", "log"}, {"since", 0}});
        for (const auto& e : reply["entries"]) {
            if (e["dir"] == "in") in += e["hex"].get<std::string>();
        }
        control_->ask({{"op", "clear_log"}});
        status_total_ += count(in, "A501005A");
        return status_total_;
    }
    static std::uint64_t count(const std::string& hay, const std::string& needle) {
        std::uint64_t n = 0;
        for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
        return n;
    }

    fs::path dir_, log_;
    std::unique_ptr<vqt::test::MqttBroker> broker_;
    std::unique_ptr<vqt::test::MqttTestClient> client_;
    std::unique_ptr<Control> control_;
    std::unique_ptr<vqt::bench::ShellSink> sink_;
    pid_t app_ = -1, sim_ = -1;
    std::uint64_t status_total_ = 0;
    bool engine_started_ = false;
};

std::chrono::seconds window() {
    if (const char* v = std::getenv("VQT_BENCH_WINDOW_S")) return std::chrono::seconds(std::max(1, std::atoi(v)));
    return 60s;
}

Rig& rig() {
    static Rig r;
    return r;
}

void report(benchmark::State& state, const Sample& s, const std::string& label) {
    state.counters["app_cpu_pct"] = s.app_cpu_pct;
    state.counters["app_wakeups_per_s"] = s.app_wakeups;
    state.counters["sim_cpu_pct"] = s.sim_cpu_pct;
    state.counters["sim_wakeups_per_s"] = s.sim_wakeups;
    state.counters["status_per_s"] = s.status_per_s;
    state.SetLabel(label);
}

// The baseline: the rack linked, no profile (the application's link monitor,
// connection and timers, and the idle simulator).
void BM_LinkedRackWithoutEngine(benchmark::State& state) {
    Sample s;
    for (auto _ : state) {
        s = rig().measure(window());
        state.SetIterationTime(s.window_s);
    }
    report(state, s, "24 slots, no engine");
}

void BM_SlotEngineIdle(benchmark::State& state) {
    rig().start_engine();
    Sample s;
    for (auto _ : state) {
        s = rig().measure(window());
        state.SetIterationTime(s.window_s);
    }
    report(state, s, fmt::format("24 slots, 500 ms interval; target app_cpu_pct < {}", TARGET_CPU_PCT));
}

double min_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double max_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

BENCHMARK(BM_LinkedRackWithoutEngine)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->ComputeStatistics("min", min_of)
    ->ComputeStatistics("max", max_of);

BENCHMARK(BM_SlotEngineIdle)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->ComputeStatistics("min", min_of)
    ->ComputeStatistics("max", max_of);

}  // namespace
