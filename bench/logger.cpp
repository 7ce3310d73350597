// Cost of one log line: a line below the level gate, a line written through
// the dispatcher into the real rotating writer, a flood through one place in
// the code past its burst (counted), a repeated line that the log
// holds back (counted, its text kept for the summary), the same from a source
// the full table does not follow (4,096 kinds and sources followed: counted
// under the catch-all), and as a baseline the same line formatted and written
// with one plain write(2), side by side.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "logger/logger.hpp"
#include "logger/repeated_lines.hpp"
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

// A line written: the place's pace is opened wide, so that every line of
// the loop is written (at the default pace the loop is a flood, and all but
// the first 2,000 would be counted).
void BM_EnabledLineRotatingWriter(benchmark::State& state) {
    bench_log();
    vqt::logger::set_max_level(vqt::logger::Level::Info);
    vqt::logger::call_site_lines().reset(
        vqt::logger::RepeatedLines::Options{1'000'000'000, std::chrono::nanoseconds(1), std::chrono::seconds(60), 4096});
    std::uint64_t i = 0;
    for (auto _ : state) {
        VQT_INFO("reader={} state={} slot={}", "ACS ACR39U 00 00", "present", ++i);
    }
    vqt::logger::call_site_lines().reset(vqt::logger::RepeatedLines::Options{2000, std::chrono::milliseconds(20)});
}
BENCHMARK(BM_EnabledLineRotatingWriter);

// A flood through a line that names no kind, past its place's burst: one
// lookup under the table's lock, then counted.
void plain_line(std::uint64_t n) { VQT_WARN("status=publish_dropped topic={} n={}", "unknown/1", n); }
void BM_PlainLineHeldBackAtItsPlace(benchmark::State& state) {
    bench_log();
    vqt::logger::set_max_level(vqt::logger::Level::Info);
    std::uint64_t i = 0;
    while (i < 2100) plain_line(++i);  // the burst, written
    for (auto _ : state) plain_line(++i);
}
BENCHMARK(BM_PlainLineHeldBackAtItsPlace);

// A flood's line past the first few of its kind and source: one lookup
// under the table's lock, then counted.
void BM_RepeatedLineHeldBack(benchmark::State& state) {
    bench_log();
    vqt::logger::set_max_level(vqt::logger::Level::Info);
    std::uint64_t i = 0;
    for (auto _ : state) {
        VQT_WARN_REPEATED("unsupported publish topic", "VQT1734000000001 |",
                          "{} unsupported publish topic={} name={} bytes={}", "VQT1734000000001 |", "unknown/1",
                          "null", ++i);
    }
}
BENCHMARK(BM_RepeatedLineHeldBack);

// The table at its capacity (4,096 kinds and sources, each with a line just
// now), and the lines of a source it does not follow: each one looks for a
// place, finds none and is counted under its kind's catch-all.
void BM_RepeatedLineUnfollowedSourceAt4096Kinds(benchmark::State& state) {
    bench_log();
    vqt::logger::set_max_level(vqt::logger::Level::Info);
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
