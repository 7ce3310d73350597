// A rack exchange over a pseudo-terminal: the application's path (the port's
// async lock, one job on the blocking pool, the wire exchange with its read
// loop and port-health calls, back to the task) beside a bare write/poll/read
// of the same bytes on the same pseudo-terminal with the same silence rule.
//
// A peer thread plays the rack: it reads the 4-byte command and answers with
// a 4-byte or a 4 KiB reply paced as on a 115200 baud line (10 bits a byte),
// so both paths see the same arrival pattern. Each figure is the measured
// time minus the wire time (bytes x 10 / 115200 s, plus the 50 ms of silence
// that ends a reply); the application's own overhead is the difference of the
// two medians. The two paths run in turns inside one loop (the order
// alternates), so drift of the machine touches both alike. The target is at
// most 1 ms of overhead per exchange over the bare figure.
//
//     build/test/bench/bench_serial_exchange
//
// Needs no root and no shared resource.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "com_port/transport/health.hpp"
#include "com_port/transport/operation.hpp"
#include "platform/serial_port.hpp"
#include "rt/rt.hpp"

namespace {

using namespace vqt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr double TARGET_MS = 1.0;
// The silence that ends a reply. Above the 20 ms floor so that a peer thread
// woken late on a loaded machine does not split a reply.
constexpr auto IDLE = 50ms;
constexpr int WARMUP = 3;

// Command bytes: A5 <size code> 00 <check>; code 1 asks for 4 bytes, code 2 for 4 KiB.
Bytes command_for(std::size_t reply_size) {
    return {0xA5, static_cast<std::uint8_t>(reply_size == 4 ? 1 : 2), 0x00, static_cast<std::uint8_t>(reply_size == 4 ? 0x5A : 0x59)};
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double wire_ms(std::size_t bytes) { return static_cast<double>(bytes) * 10.0 / 115200.0 * 1000.0 + ms(IDLE); }

// The rack: answers every command with a reply paced at 115200 baud.
class PacedPeer {
public:
    explicit PacedPeer(int master) : master_(master), thread_([this] { run(); }) {}
    ~PacedPeer() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        Bytes cmd;
        std::uint8_t buf[64];
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) continue;
            cmd.insert(cmd.end(), buf, buf + n);
            while (cmd.size() >= 4) {
                const std::size_t size = cmd[1] == 1 ? 4 : 4096;
                cmd.erase(cmd.begin(), cmd.begin() + 4);
                reply(size);
            }
        }
    }
    void reply(std::size_t size) {
        Bytes out(size);
        for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i);
        const auto start = Clock::now();
        constexpr std::size_t CHUNK = 16;
        for (std::size_t sent = 0; sent < size;) {
            const std::size_t n = std::min(CHUNK, size - sent);
            // A chunk is readable once its last byte has crossed the line.
            const auto due = start + std::chrono::nanoseconds(static_cast<long long>(
                                         static_cast<double>(sent + n) * 10.0 / 115200.0 * 1e9));
            std::this_thread::sleep_until(due);
            std::size_t done = 0;
            while (done < n) {
                ssize_t w = ::write(master_, out.data() + sent + done, n - done);
                if (w > 0) done += static_cast<std::size_t>(w);
                else {
                    pollfd p{master_, POLLOUT, 0};
                    ::poll(&p, 1, 10);
                }
            }
            sent += n;
        }
    }
    int master_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Write the command, read until IDLE of silence after the last byte.
std::size_t bare_exchange(int fd, const Bytes& cmd) {
    if (::write(fd, cmd.data(), cmd.size()) != static_cast<ssize_t>(cmd.size())) throw std::runtime_error("bare write failed");
    std::uint8_t buf[512];
    std::size_t got = 0;
    auto silence_at = Clock::now() + 5s;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(silence_at - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) continue;
        got += static_cast<std::size_t>(n);
        silence_at = Clock::now() + IDLE;
    }
    return got;
}

struct Stats {
    double median = 0, p10 = 0, p90 = 0;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
        return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
    };
    return {at(0.5), at(0.1), at(0.9)};
}

void BM_SerialExchangeAgainstBare(benchmark::State& state) {
    const auto reply_size = static_cast<std::size_t>(state.range(0));
    int master = -1, slave = -1;
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) return state.SkipWithError("openpty failed");
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    // The bare side's descriptor, opened before the application takes the
    // port exclusively; the line modes are the port's (one set per terminal).
    const int bare = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    auto opened = platform::serial::open_port(name);
    if (bare < 0 || !opened) {
        ::close(master);
        ::close(slave);
        return state.SkipWithError(opened ? "bare open failed" : opened.error().text.c_str());
    }
    {
        PacedPeer peer(master);
        auto port = com_port::transport::make_port_handle(std::move(*opened));
        com_port::transport::health::insert(port->key());
        rt::Runtime runtime(rt::RuntimeOptions{1, "bench-rt"});
        runtime.start();

        com_port::transport::envelope::SerialEnvelope env;
        env.command = reply_size == 4 ? "A501005A" : "A5020059";
        env.idle = IDLE;
        env.deadline = 5000ms;
        const Bytes cmd = command_for(reply_size);

        auto app_exchange = [&]() -> double {
            double took = -1;
            std::size_t got = 0;
            auto task = runtime.spawn_task("bench", [](com_port::transport::SharedPort port,
                                                       com_port::transport::envelope::SerialEnvelope env, double& took,
                                                       std::size_t& got) -> asio::awaitable<void> {
                const auto t = Clock::now();
                auto r = co_await com_port::transport::operation::execute_envelope_timed(port, env, "BENCH |", false);
                took = ms(Clock::now() - t);
                got = r.exchange.resp.size() / 2;
            }(port, env, took, got));
            if (!task.wait_for(10s) || got != reply_size) throw std::runtime_error("application exchange failed");
            return took;
        };
        auto bare_once = [&]() -> double {
            const auto t = Clock::now();
            if (bare_exchange(bare, cmd) != reply_size) throw std::runtime_error("bare exchange failed");
            return ms(Clock::now() - t);
        };

        std::vector<double> app_ms, bare_ms;
        try {
            for (int i = 0; i < WARMUP; ++i) {
                app_exchange();
                bare_once();
            }
            int i = 0;
            for (auto _ : state) {
                if (i++ % 2 == 0) {
                    app_ms.push_back(app_exchange() - wire_ms(reply_size));
                    bare_ms.push_back(bare_once() - wire_ms(reply_size));
                } else {
                    bare_ms.push_back(bare_once() - wire_ms(reply_size));
                    app_ms.push_back(app_exchange() - wire_ms(reply_size));
                }
                state.SetIterationTime((app_ms.back() + wire_ms(reply_size)) / 1000.0);
            }
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
        runtime.stop();
        com_port::transport::health::remove(port->key());

        if (!app_ms.empty()) {
            const Stats app = stats(app_ms), bare_s = stats(bare_ms);
            const double overhead = app.median - bare_s.median;
            auto line = [](const char* label, const Stats& s) {
                return fmt::format("  {:<46} {:>8.3f} {:>8.3f} {:>8.3f}\n", label, s.median, s.p10, s.p90);
            };
            std::string report = fmt::format(
                "\nSerial exchange, {} reply bytes, {} samples each, in ms beyond the wire time ({:.3f} ms)\n",
                reply_size, app_ms.size(), wire_ms(reply_size));
            report += fmt::format("  {:<46} {:>8} {:>8} {:>8}\n", "", "median", "p10", "p90");
            report += line("application (lock, blocking pool, wire loop)", app);
            report += line("bare write/poll/read, same pty", bare_s);
            report += fmt::format("  overhead = application - bare (medians)          {:>8.3f}\n", overhead);
            report += fmt::format("  target: overhead <= {:.1f} ms: {}\n\n", TARGET_MS, overhead <= TARGET_MS ? "met" : "MISSED");
            std::fputs(report.c_str(), stdout);
            std::fflush(stdout);
            state.counters["app_beyond_wire_p50_ms"] = app.median;
            state.counters["bare_beyond_wire_p50_ms"] = bare_s.median;
            state.counters["overhead_p50_ms"] = overhead;
        }
    }
    ::close(bare);
    ::close(slave);
    ::close(master);
}
BENCHMARK(BM_SerialExchangeAgainstBare)->Arg(4)->Iterations(150)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerialExchangeAgainstBare)->Arg(4096)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
