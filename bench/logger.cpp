// Cost of one log line: a line below the level gate, a line written through
// the dispatcher into the real rotating writer, a flood through one place in
// the code past its budget (counted), a peer's line that the log holds back
// (counted, its text kept for the summary), the same from a peer that the
// full budget does not follow (8,192 places with their peers and 4,096 peers
// followed: counted under the catch-alls), and as a baseline the same line
// formatted and written with one plain write(2), side by side.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "logger/logger.hpp"
#include "logger/budget.hpp"
#include "logger/rotating_writer.hpp"

namespace {
namespace fs = std::filesystem;
constexpr std::string_view LOG_TARGET = "app_lib::smart_card::sweep";

// One temporary log folder with the real writer installed behind the dispatcher.
struct BenchLog {
    fs::path dir;
    int baseline_fd = -1;
    BenchLog() {
        std::string templ = (fs::temp_directory_path() / "vqt-bench-log-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) std::abort();
        dir = templ;
        fs::create_directories(dir / "logger");
        auto fd = vqt::logger::open_log_file(dir / "logger");
        if (!fd) std::abort();
        auto writer = std::make_unique<vqt::logger::RotatingLogWriter>(dir / "logger", *fd, 0);
        if (!vqt::logger::install_dispatcher(std::move(writer), {})) std::abort();
        baseline_fd = ::open((dir / "baseline.txt").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (baseline_fd < 0) std::abort();
    }
    ~BenchLog() {
        ::close(baseline_fd);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

BenchLog& bench_log() {
    static BenchLog log;
    return log;
}

void BM_DisabledLine(benchmark::State& state) {
    bench_log();
    vqt::logger::set_max_level(vqt::logger::Level::Info);
    std::uint64_t i = 0;
    for (auto _ : state) {
        VQT_DEBUG("reader={} state={} slot={}", "ACS ACR39U 00 00", "present", ++i);
    }
}
BENCHMARK(BM_DisabledLine);

// A line written: the budget is opened wide, so that every line of the
// loop is written (at the process's budget the loop is a flood, and all but
// the first few thousand would be counted).
void BM_EnabledLineRotatingWriter(benchmark::State& state) {
    bench_log();
    vqt::logger::set_max_level(vqt::logger::Level::Info);
    auto wide = vqt::logger::LogBudget::defaults();
    constexpr vqt::logger::LogBudget::Pace OPEN{1ULL << 50, 1ULL << 50};
    wide.normal = {OPEN, OPEN, OPEN};
    vqt::logger::log_budget().reset(wide);
    std::uint64_t i = 0;
    for (auto _ : state) {
        VQT_INFO("reader={} state={} slot={}", "ACS ACR39U 00 00", "present", ++i);
    }
    vqt::logger::log_budget().reset(vqt::logger::LogBudget::defaults());
}
BENCHMARK(BM_EnabledLineRotatingWriter);

// A flood through a line of the application's own, past its place's
// budget: formatted, one lookup under the budget's lock, then counted.
void plain_line(std::uint64_t n) { VQT_WARN("status=publish_dropped topic={} n={}", "unknown/1", n); }
void BM_PlainLineHeldBackAtItsPlace(benchmark::State& state) {
    bench_log();
    vqt::logger::set_max_level(vqt::logger::Level::Info);
    vqt::logger::log_budget().reset(vqt::logger::LogBudget::defaults());
    std::uint64_t i = 0;
    while (i < 4000) plain_line(++i);  // the burst, written
    for (auto _ : state) plain_line(++i);
}
BENCHMARK(BM_PlainLineHeldBackAtItsPlace);

// A peer's flood past its budget: formatted, two lookups under the
// budget's lock, then counted.
void BM_RepeatedLineHeldBack(benchmark::State& state) {
    bench_log();
    vqt::logger::set_max_level(vqt::logger::Level::Info);
    vqt::logger::log_budget().reset(vqt::logger::LogBudget::defaults());
    std::uint64_t i = 0;
    while (i < 4000)
        VQT_WARN_REPEATED("unsupported publish topic", "VQT1734000000001 |",
                          "{} unsupported publish topic={} name={} bytes={}", "VQT1734000000001 |", "unknown/1",
                          "null", ++i);
    for (auto _ : state) {
        VQT_WARN_REPEATED("unsupported publish topic", "VQT1734000000001 |",
                          "{} unsupported publish topic={} name={} bytes={}", "VQT1734000000001 |", "unknown/1",
                          "null", ++i);
    }
}
BENCHMARK(BM_RepeatedLineHeldBack);

// The budget at its capacity (4,096 peers, each with a line just now),
// and the lines of a peer it does not follow: each one looks for a place,
// finds none, is charged to the peers' catch-all and counted there once
// that is spent.
void BM_RepeatedLineUnfollowedSourceAt4096Kinds(benchmark::State& state) {
    bench_log();
    vqt::logger::set_max_level(vqt::logger::Level::Info);
    vqt::logger::log_budget().reset(vqt::logger::LogBudget::defaults());
    for (int n = 0; n < 4096; ++n) {
        const std::string source = fmt::format("VQT{:013} |", n);
        VQT_WARN_REPEATED("unsupported publish topic", source, "{} unsupported publish topic={} name={} bytes={}",
                          source, "unknown/1", "null", n);
    }
    std::uint64_t i = 0;
    for (auto _ : state) {
        VQT_WARN_REPEATED("unsupported publish topic", "VQT9999999999999 |",
                          "{} unsupported publish topic={} name={} bytes={}", "VQT9999999999999 |", "unknown/1",
                          "null", ++i);
    }
}
BENCHMARK(BM_RepeatedLineUnfollowedSourceAt4096Kinds);

void BM_BaselineFormattedWrite(benchmark::State& state) {
    const int fd = bench_log().baseline_fd;
    std::uint64_t i = 0;
    for (auto _ : state) {
        std::string line = vqt::logger::format_line(
            std::chrono::system_clock::now(), vqt::logger::Level::Info, LOG_TARGET,
            fmt::format("reader={} state={} slot={}", "ACS ACR39U 00 00", "present", ++i));
        benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    }
}
BENCHMARK(BM_BaselineFormattedWrite);

}  // namespace
