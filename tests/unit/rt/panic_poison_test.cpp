// panic(), the threads' signal stacks and PoisonMutex.
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include "rt_test_util.hpp"

namespace vqt::rt {
namespace {

using testutil::PanicCapture;

TEST(Panic, ReportsOnceThenThrowsWithLocationAndThreadName) {
    PanicCapture capture;
    std::string location;
    std::thread([&] {
        set_current_thread_name("panicker");
        try {
            panic("bad state");
        } catch (const PanicError& e) {
            EXPECT_STREQ(e.what(), "bad state");
            location = e.location();
            // A boundary that sees it again does not report it a second time.
            EXPECT_EQ(report_escaped_exception(std::current_exception()), "bad state");
        }
    }).join();
    auto reports = capture.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "bad state");
    EXPECT_EQ(reports[0].thread, "panicker");
    EXPECT_EQ(reports[0].location, location);
    EXPECT_NE(location.find("panic_poison_test.cpp:"), std::string::npos);
}

TEST(Panic, EscapedForeignExceptionsAreReportedOnceEach) {
    PanicCapture capture;
    EXPECT_EQ(report_escaped_exception(std::make_exception_ptr(std::out_of_range("index 9"))), "index 9");
    EXPECT_EQ(report_escaped_exception(std::make_exception_ptr(3.5)), "<non-string panic payload>");
    auto reports = capture.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].message, "index 9");
    EXPECT_EQ(reports[1].message, "<non-string panic payload>");
}

TEST(Panic, AThrowingHookDoesNotEscape) {
    auto previous = set_panic_hook([](const PanicInfo&) { throw std::runtime_error("hook broke"); });
    EXPECT_THROW(panic("still a panic"), PanicError);
    set_panic_hook(std::move(previous));
}

// Each thread's alternate signal stack is its own, installed once, and
// unmapped when the thread ends (a pool grows and shrinks its threads all
// the time). The report that runs on it is tested with the log's panic report.
TEST(SignalStack, EachThreadHasItsOwnUntilItEnds) {
    struct Seen {
        stack_t before{}, first{}, again{};
    };
    const auto run_thread = [] {
        Seen seen;
        std::thread([&] {
            ::sigaltstack(nullptr, &seen.before);
            install_thread_signal_stack();
            ::sigaltstack(nullptr, &seen.first);
            install_thread_signal_stack();
            ::sigaltstack(nullptr, &seen.again);
        }).join();
        return seen;
    };
    const Seen one = run_thread();
    if (!(one.before.ss_flags & SS_DISABLE)) GTEST_SKIP() << "threads start with an alternate stack of their own here";
    ASSERT_FALSE(one.first.ss_flags & SS_DISABLE);
    EXPECT_EQ(one.first.ss_size, SIGNAL_STACK_BYTES);
    EXPECT_EQ(one.again.ss_sp, one.first.ss_sp) << "a second call installs nothing new";

    // Gone with its thread: the range is no longer mapped.
    const auto mapped = [](const stack_t& s) {
        return ::msync(s.ss_sp, s.ss_size, MS_ASYNC) == 0 || errno != ENOMEM;
    };
    EXPECT_FALSE(mapped(one.first));

    // Two threads at once have two stacks.
    stack_t a{}, b{};
    std::atomic<int> ready{0};
    const auto hold = [&](stack_t& out) {
        install_thread_signal_stack();
        ::sigaltstack(nullptr, &out);
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread ta(hold, std::ref(a)), tb(hold, std::ref(b));
    ta.join();
    tb.join();
    EXPECT_NE(a.ss_sp, b.ss_sp);
}

TEST(PoisonMutex, APanicWhileHoldingPoisonsAndTheNextLockRecoversTheDataUnchanged) {
    PanicCapture capture;
    PoisonMutex<std::vector<int>> m{std::vector<int>{1, 2}};
    std::thread([&] {
        try {
            auto g = m.lock();
            g->push_back(3);  // a change made before the panic stays
            panic("while holding");
        } catch (const PanicError&) {
        }
    }).join();
    EXPECT_TRUE(m.is_poisoned());
    EXPECT_EQ(capture.reports().size(), 1u);
    {
        auto g = m.lock();
        EXPECT_TRUE(g.recovered_from_poison());
        EXPECT_EQ(*g, (std::vector<int>{1, 2, 3}));
    }
    // Recovery is reported to one holder only.
    auto g = m.lock();
    EXPECT_FALSE(g.recovered_from_poison());
    EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonMutex, NormalReleaseAndTryLock) {
    PoisonMutex<int> m{5};
    {
        auto g = m.lock();
        *g = 6;
        std::thread([&] { EXPECT_FALSE(m.try_lock()); }).join();
    }
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    EXPECT_EQ(**g, 6);
    EXPECT_FALSE(g->recovered_from_poison());
}

TEST(PoisonMutex, TryLockAlsoReportsRecovery) {
    PoisonMutex<int> m{1};
    try {
        auto g = m.lock();
        throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->recovered_from_poison());
    EXPECT_EQ(**g, 1);
}

}  // namespace
}  // namespace vqt::rt
