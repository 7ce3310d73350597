// The panic report: numbering, thread and place, the backtrace, its rate
// limit, logging switched off, and the previous hook running last.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <mutex>
#include <regex>
#include <thread>

#include "logger/logger.hpp"
#include "rt/blocking.hpp"
#include "rt/panic.hpp"
#include "rt/runtime.hpp"
#include "support/log_capture.hpp"

namespace vqt::logger {
namespace {
using namespace std::chrono_literals;

std::atomic<std::int64_t> g_offset_ms{0};
std::chrono::steady_clock::time_point g_origin;
std::chrono::steady_clock::time_point fake_now() { return g_origin + std::chrono::milliseconds(g_offset_ms.load()); }

std::mutex g_previous_mutex;
std::vector<rt::PanicInfo> g_previous_calls;

// Installs a recording hook, then the report in front of it, once per process.
class PanicReport : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static std::once_flag once;
        std::call_once(once, [] {
            rt::set_panic_hook([](const rt::PanicInfo& info) {
                std::lock_guard lock(g_previous_mutex);
                g_previous_calls.push_back(info);
            });
            install_panic_hook();
        });
    }
    void SetUp() override {
        panic_clock_base::base();  // fixed before the fake clock starts
        g_origin = std::chrono::steady_clock::now();
        g_offset_ms = 0;
        testing::set_panic_clock(fake_now);
        PANIC_SEQ = 0;
        LAST_PANIC_BACKTRACE_MS = 0;
        std::lock_guard lock(g_previous_mutex);
        g_previous_calls.clear();
    }
    void TearDown() override { testing::set_panic_clock(nullptr); }

    static std::vector<rt::PanicInfo> previous_calls() {
        std::lock_guard lock(g_previous_mutex);
        return g_previous_calls;
    }
};

// The report of the rt::panic below in a named thread, with its backtrace.
TEST_F(PanicReport, PanicInANamedThreadCarriesPlaceAndBacktrace) {
    test::LogCapture capture(Level::Info);
    int line = 0;
    std::thread([&] {
        rt::set_current_thread_name("card-worker");
        try {
            line = __LINE__ + 1;
            rt::panic("slot table corrupt");
        } catch (const rt::PanicError&) {
        }
    }).join();

    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string head = fmt::format(" ERROR [logger] PANIC #1 in thread 'card-worker' at {}:{}: slot table corrupt\n",
                                         __FILE__, line);
    auto at = lines[0].find(head);
    ASSERT_NE(at, std::string::npos) << lines[0];
    const std::string backtrace = lines[0].substr(at + head.size());
    EXPECT_TRUE(std::regex_search(backtrace, std::regex(R"(^\s+0: \S)"))) << backtrace;
    EXPECT_TRUE(backtrace.ends_with("\n"));
    EXPECT_GE(std::count(backtrace.begin(), backtrace.end(), '\n'), 2);

    // The previous hook ran with the same panic.
    auto prev = previous_calls();
    ASSERT_EQ(prev.size(), 1u);
    EXPECT_EQ(prev[0].message, "slot table corrupt");
    EXPECT_EQ(prev[0].thread, "card-worker");
    EXPECT_EQ(prev[0].location, fmt::format("{}:{}", __FILE__, line));
}

// An exception that escapes a task is reported by the task boundary through the same hook.
TEST_F(PanicReport, EscapedExceptionsAndNonStringPayloads) {
    test::LogCapture capture(Level::Info);
    rt::report_escaped_exception(std::make_exception_ptr(std::runtime_error("queue drained twice")));
    rt::report_escaped_exception(std::make_exception_ptr(42));
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("PANIC #1 in thread '<unnamed>' at <unknown>: queue drained twice\n"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("PANIC #2 in thread '<unnamed>' at <unknown>: <non-string panic payload>\n"),
              std::string::npos)
        << lines[1];
    EXPECT_EQ(previous_calls().size(), 2u);
}

TEST_F(PanicReport, FirstFiveThenAtMostOneBacktracePerTenMinutes) {
    test::LogCapture capture(Level::Error);
    auto panic_at = [&](std::int64_t offset_ms) {
        g_offset_ms = offset_ms;
        capture.clear();
        rt::report_panic(rt::PanicInfo{"bad state", "src/x.cpp:7", "main"});
        auto lines = capture.lines();
        EXPECT_EQ(lines.size(), 1u);
        return lines.empty() ? std::string() : lines[0];
    };
    auto suppressed = [](int n) {
        return fmt::format(
            "[logger] PANIC #{} in thread 'main' at src/x.cpp:7: bad state (backtrace suppressed: at most one per 10 "
            "min after the first 5)\n",
            n);
    };
    auto with_backtrace = [](int n) { return fmt::format("[logger] PANIC #{} in thread 'main' at src/x.cpp:7: bad state\n", n); };
    auto has = [](const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; };

    // 1-5 always carry one, however close together.
    for (int n = 1; n <= 5; ++n) EXPECT_TRUE(has(panic_at(1000 + n), with_backtrace(n))) << n;
    const std::int64_t fifth = 1005;
    // Within ten minutes of the last backtrace: suppressed, still numbered.
    EXPECT_TRUE(has(panic_at(fifth + 60'000), suppressed(6)));
    EXPECT_TRUE(has(panic_at(fifth + 599'999), suppressed(7)));
    // Ten minutes after it: a backtrace again, which restarts the window.
    std::string eighth = panic_at(fifth + 600'000);
    EXPECT_TRUE(has(eighth, with_backtrace(8))) << eighth;
    EXPECT_FALSE(has(eighth, "suppressed"));
    EXPECT_TRUE(has(panic_at(fifth + 600'001), suppressed(9)));
    EXPECT_TRUE(has(panic_at(fifth + 1'199'999), suppressed(10)));
    EXPECT_TRUE(has(panic_at(fifth + 1'200'000), with_backtrace(11)));
    EXPECT_EQ(PANIC_SEQ.load(), 11u);
    EXPECT_EQ(previous_calls().size(), 11u);
}

TEST_F(PanicReport, ConcurrentPanicsAfterTheFifthGetOneBacktrace) {
    test::LogCapture capture(Level::Error);
    for (int n = 1; n <= 5; ++n) rt::report_panic(rt::PanicInfo{"warm-up", "a.cpp:1", "main"});
    g_offset_ms = 3'600'000;  // long after the fifth
    capture.clear();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([] { rt::report_panic(rt::PanicInfo{"race", "a.cpp:2", "t"}); });
    for (auto& t : threads) t.join();
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 8u);
    int with = 0;
    for (const auto& l : lines)
        if (l.find("suppressed") == std::string::npos) ++with;
    EXPECT_EQ(with, 1);
}

TEST_F(PanicReport, NothingIsLoggedWhileLoggingIsOffButThePreviousHookRuns) {
    test::LogCapture capture(Level::Off);
    rt::report_panic(rt::PanicInfo{"quiet", "a.cpp:3", "main"});
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(PANIC_SEQ.load(), 1u);
    auto prev = previous_calls();
    ASSERT_EQ(prev.size(), 1u);
    EXPECT_EQ(prev[0].message, "quiet");
}

// A crash while the process ends must not leave a clean log: a panic's
// report, with its backtrace or without, is written after the closing line.
TEST_F(PanicReport, AReportIsWrittenEvenAfterTheClosingLine) {
    test::LogCapture capture(Level::Info);
    close_log(Level::Info, "app_lib", "-== closing ==-", {""});
    write(Level::Error, "app_lib", "an ordinary line after the closing line");
    rt::report_panic(rt::PanicInfo{"while ending", "src/x.cpp:9", "main"});
    for (int n = 2; n <= 6; ++n) rt::report_panic(rt::PanicInfo{"again", "src/x.cpp:9", "main"});
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_TRUE(lines[0].ends_with("] -== closing ==-\n\n")) << lines[0];
    EXPECT_NE(lines[1].find(" ERROR [logger] PANIC #1 in thread 'main' at src/x.cpp:9: while ending\n"),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[6].find("PANIC #6 in thread 'main' at src/x.cpp:9: again (backtrace suppressed"),
              std::string::npos)
        << lines[6];
}

// ---- a crash by stack overflow ----------------------------------------------------

// Writes each log line to standard error, where the death test reads it.
struct StandardErrorSink : LineSink {
    std::expected<void, std::string> write_line(std::string_view line) override {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return {};
    }
};

// Recurses until the stack runs out: each frame holds a buffer that is used
// after the call returns, so no call can be folded into a loop.
[[gnu::noinline]] std::size_t overflow_stack(std::size_t depth) {
    volatile char frame[1024];
    frame[depth % sizeof frame] = static_cast<char>(depth);
    if (depth == std::numeric_limits<std::size_t>::max()) return 0;
    return overflow_stack(depth + 1) + static_cast<std::size_t>(frame[depth % sizeof frame]);
}

// The process as the application sets it up: the log, the panic report in
// front of the default one, the fatal-signal handlers. Then `crash` runs.
template <class F>
void crash_with_the_log_set_up(F crash) {
    rt::set_current_thread_name("main");
    testing::replace_dispatcher(std::make_unique<StandardErrorSink>(), {});
    set_max_level(Level::Info);
    install_panic_hook();
    rt::install_process_panic_handlers();
    crash();
}

// The signal handler runs on a stack of its own in every thread the program
// starts: without one, a thread that overflowed its stack died without a report.
TEST(PanicReportDeathTest, AStackOverflowInAnyThreadIsReportedInTheLog) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto wait_for_the_crash = [] {
        for (;;) std::this_thread::sleep_for(1s);
    };
    EXPECT_DEATH(crash_with_the_log_set_up([] { overflow_stack(0); }),
                 "ERROR \\[logger\\] PANIC #1 in thread 'main' at <signal>: fatal signal 11 \\(Segmentation fault\\)");
    EXPECT_DEATH(crash_with_the_log_set_up([&] {
                     rt::Runtime runtime{rt::RuntimeOptions{1, "rt-overflow"}};
                     runtime.start();
                     runtime.spawn_task("overflow", []() -> asio::awaitable<void> {
                         overflow_stack(0);
                         co_return;
                     }());
                     wait_for_the_crash();
                 }),
                 "PANIC #1 in thread 'rt-overflow' at <signal>: fatal signal 11");
    EXPECT_DEATH(crash_with_the_log_set_up([&] {
                     rt::BlockingPool pool{rt::BlockingTimings{}, "pool-overflow"};
                     (void)pool.submit([] { overflow_stack(0); });
                     wait_for_the_crash();
                 }),
                 "PANIC #1 in thread 'pool-overflow' at <signal>: fatal signal 11");
}

}  // namespace
}  // namespace vqt::logger
