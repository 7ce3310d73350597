// The panic report: every panic is written to the log with its number,
// thread, place and message; the first five and then at most one per ten
// minutes carry a backtrace. The previously installed hook runs last.
#include <cstdlib>
#include <limits>
#include <memory>

#include <cxxabi.h>
#include <execinfo.h>

#include <fmt/format.h>

#include "logger/budget.hpp"
#include "logger/logger.hpp"
#include "rt/panic.hpp"

namespace vqt::logger {

namespace {
constexpr std::string_view LOG_TARGET = "app_lib::logger";

// Panics that always get a backtrace, and the window after which one more does.
constexpr std::uint64_t BACKTRACE_FREE_PANICS = 5;
constexpr std::uint64_t BACKTRACE_WINDOW_MS = 600'000;
constexpr int MAX_FRAMES = 64;

using ClockFn = std::chrono::steady_clock::time_point (*)();
std::atomic<ClockFn> g_panic_clock{nullptr};

std::chrono::steady_clock::time_point panic_now() {
    ClockFn f = g_panic_clock.load();
    return f ? f() : std::chrono::steady_clock::now();
}

// "name+0x1f" inside backtrace_symbols' "binary(name+0x1f) [0xaddr]", demangled.
std::string describe_frame(const char* symbol) {
    std::string_view s(symbol);
    auto open = s.find('(');
    auto plus = s.find('+', open == std::string_view::npos ? 0 : open);
    if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) return std::string(s);
    std::string mangled(s.substr(open + 1, plus - open - 1));
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                     std::free);
    if (status != 0 || !demangled) return std::string(s);
    return fmt::format("{}({}{}", s.substr(0, open), demangled.get(), s.substr(plus));
}

// One line per frame.
std::vector<std::string> capture_backtrace() {
    void* frames[MAX_FRAMES];
    int n = ::backtrace(frames, MAX_FRAMES);
    std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
    std::vector<std::string> out;
    // Frame 0 is this function and frame 1 the report itself.
    for (int i = 2; i < n; ++i) {
        out.push_back(fmt::format("{:>4}: {}", i - 2,
                                  symbols ? describe_frame(symbols.get()[i]) : fmt::format("{}", frames[i])));
    }
    return out;
}

void report(const rt::PanicInfo& info) {
    // rt fills in "<non-string panic payload>" for a panic without text.
    const std::string& message = info.message;
    const std::uint64_t n = PANIC_SEQ.fetch_add(1) + 1;

    auto elapsed = panic_now() - panic_clock_base::base();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    std::uint64_t since = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    const std::uint64_t stamp = since == std::numeric_limits<std::uint64_t>::max() ? since : since + 1;

    bool with_backtrace;
    if (n <= BACKTRACE_FREE_PANICS) {
        LAST_PANIC_BACKTRACE_MS.store(stamp);
        with_backtrace = true;
    } else {
        std::uint64_t last = LAST_PANIC_BACKTRACE_MS.load();
        std::uint64_t gap = stamp > last ? stamp - last : 0;
        if (last != 0 && gap < BACKTRACE_WINDOW_MS) with_backtrace = false;
        else with_backtrace = LAST_PANIC_BACKTRACE_MS.compare_exchange_strong(last, stamp);
    }

    if (max_level() == Level::Off || !enabled(Level::Error, LOG_TARGET)) return;
    const std::string& thread = info.thread.empty() ? std::string("<unnamed>") : info.thread;
    // A panic's report is written even after the closing line: a crash while
    // the process ends must not leave a clean log. It is charged to the
    // log's budget; those without a backtrace, which a peer could cause at
    // will, also need its room.
    if (with_backtrace) {
        log_budget().charge(
            write_lines(Level::Error, LOG_TARGET,
                        fmt::format("PANIC #{} in thread '{}' at {}: {}", n, thread, info.location, message),
                        capture_backtrace(), true));
    } else {
        const std::string text = fmt::format(
            "PANIC #{} in thread '{}' at {}: {} (backtrace suppressed: at most one per {} min after the "
            "first {})",
            n, thread, info.location, message, BACKTRACE_WINDOW_MS / 60'000, BACKTRACE_FREE_PANICS);
        const std::string line = format_line(std::chrono::system_clock::now(), Level::Error, LOG_TARGET, text);
        if (log_budget().admit({Level::Error,
                                LOG_TARGET,
                                call_site(__FILE__ ":" VQT_LOG_LINE_TEXT(__LINE__)),
                                {},
                                {},
                                text,
                                line.size()}))
            write_formatted(line, true);
    }
}

}  // namespace

std::atomic<std::uint64_t> PANIC_SEQ{0};
std::atomic<std::uint64_t> LAST_PANIC_BACKTRACE_MS{0};

namespace panic_clock_base {
SetOnce<std::chrono::steady_clock::time_point> BASE;

std::chrono::steady_clock::time_point base() {
    if (const auto* b = BASE.get()) return *b;
    BASE.set(panic_now());
    // Another thread may have won the race; either way the cell is (being) set.
    for (;;) {
        if (const auto* b = BASE.get()) return *b;
    }
}
}  // namespace panic_clock_base

void install_panic_hook() {
    auto previous = std::make_shared<rt::PanicHook>();
    *previous = rt::set_panic_hook([previous](const rt::PanicInfo& info) {
        try {
            report(info);
        } catch (...) {
            // The previous hook must still run when the report itself fails.
        }
        if (*previous) (*previous)(info);
    });
}

#ifdef VQT_TEST_HOOKS
namespace testing {
void set_panic_clock(std::chrono::steady_clock::time_point (*now)()) { g_panic_clock.store(now); }
}  // namespace testing
#endif

}  // namespace vqt::logger
