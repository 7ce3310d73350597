// The reconnect backoff: base sequence, spread bounds, the long-link rule.
#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <set>

#include "base/backoff.hpp"

namespace vqt::backoff {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
    MonotonicClock::time_point now = MonotonicClock::time_point{} + 1000h;
};

// A random source that plays back the given values (0 when exhausted).
struct Script {
    std::deque<std::uint64_t> values;
    std::uint64_t next() {
        if (values.empty()) return 0;
        auto v = values.front();
        values.pop_front();
        return v;
    }
};

TEST(Backoff, TwelveFailuresAtBothEndsOfTheSpread) {
    const std::vector<std::uint64_t> bases = {10, 20, 40, 80, 160, 300, 300, 300, 300, 300, 300, 300};
    // r = 0 gives base - c; r = 2c gives base + c, cut to 300.
    const std::vector<std::uint64_t> low = {8, 16, 32, 64, 128, 240, 240, 240, 240, 240, 240, 240};
    const std::vector<std::uint64_t> high = {12, 24, 48, 96, 192, 300, 300, 300, 300, 300, 300, 300};

    for (bool upper : {false, true}) {
        SCOPED_TRACE(upper ? "r = 2c" : "r = 0");
        FakeClock clock;
        Script script;
        for (auto base : bases) script.values.push_back(upper ? 2 * (base * 20 / 100) : 0);
        Backoff b([&] { return clock.now; }, [&] { return script.next(); });
        EXPECT_EQ(b.current_secs, 10u);
        EXPECT_FALSE(b.connected_since);
        for (std::size_t i = 0; i < bases.size(); ++i) {
            EXPECT_EQ(b.current_secs, bases[i]) << "failure " << i + 1;
            EXPECT_EQ(b.failed(), upper ? high[i] : low[i]) << "failure " << i + 1;
        }
        EXPECT_EQ(b.current_secs, 300u);
    }
}

TEST(Backoff, LongLinkThresholdIsSixtySeconds) {
    struct Case {
        std::chrono::seconds up_for;
        std::uint64_t expected_delay;  // with r = 0
        std::uint64_t next_base;
    };
    // Three failures first: the base stands at 80.
    for (auto c : {Case{59s, 64, 160}, Case{60s, 8, 20}, Case{3600s, 8, 20}}) {
        SCOPED_TRACE(c.up_for.count());
        FakeClock clock;
        Backoff b([&] { return clock.now; }, [] { return std::uint64_t{0}; });
        for (int i = 0; i < 3; ++i) b.failed();
        ASSERT_EQ(b.current_secs, 80u);
        b.mark_connected();
        clock.now += c.up_for;
        EXPECT_EQ(b.failed(), c.expected_delay);
        EXPECT_EQ(b.current_secs, c.next_base);
        EXPECT_FALSE(b.connected_since) << "every failure clears the link time";
    }
}

TEST(Backoff, AfterALongLinkTheDelaysRunTenThenTwenty) {
    FakeClock clock;
    Backoff b([&] { return clock.now; }, [] { return std::uint64_t{0}; });
    for (int i = 0; i < 8; ++i) b.failed();
    b.mark_connected();
    clock.now += 61s;
    EXPECT_EQ(b.failed(), 8u);   // base 10
    EXPECT_EQ(b.failed(), 16u);  // base 20: the failed reconnect does not count as a link
    EXPECT_EQ(b.failed(), 32u);
}

TEST(Backoff, MarkConnectedKeepsTheFirstInstant) {
    FakeClock clock;
    Backoff b([&] { return clock.now; }, [] { return std::uint64_t{0}; });
    b.mark_connected();
    auto first = clock.now;
    clock.now += 30s;
    b.mark_connected();  // a later poll must not restart the clock
    EXPECT_EQ(b.connected_since, first);
    clock.now += 30s;  // 60 s since the first
    EXPECT_EQ(b.failed(), 8u);
    EXPECT_EQ(b.current_secs, 20u);
}

TEST(Backoff, SmallAndHugeBasesStayWithinTheRules) {
    FakeClock clock;
    // Below 5 s there is no spread, whatever the random value.
    Backoff small([&] { return clock.now; }, [] { return std::numeric_limits<std::uint64_t>::max(); });
    small.current_secs = 4;
    EXPECT_EQ(small.failed(), 4u);
    EXPECT_EQ(small.current_secs, 8u);
    // 5 s is the first base with a spread (c = 1).
    Backoff five([&] { return clock.now; }, [] { return std::uint64_t{2}; });
    five.current_secs = 5;
    EXPECT_EQ(five.failed(), 6u);
    // A huge base saturates instead of wrapping, and the result is capped.
    Backoff huge([&] { return clock.now; }, [] { return std::numeric_limits<std::uint64_t>::max(); });
    huge.current_secs = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(huge.failed(), 300u);
    EXPECT_EQ(huge.current_secs, 300u);
}

// The real random source: every delay within base ± c (at most 300), and the
// spread is actually used across its whole range.
TEST(Backoff, RealRandomSourceStaysInBoundsAndCoversTheRange) {
    struct Range {
        std::uint64_t base, lo, hi;
    };
    for (auto r : {Range{10, 8, 12}, Range{20, 16, 24}, Range{40, 32, 48}, Range{80, 64, 96}, Range{160, 128, 192},
                   Range{300, 240, 300}}) {
        SCOPED_TRACE(r.base);
        std::set<std::uint64_t> seen;
        for (int i = 0; i < 4000; ++i) {
            Backoff b;
            b.current_secs = r.base;
            auto d = b.failed();
            ASSERT_GE(d, r.lo);
            ASSERT_LE(d, r.hi);
            seen.insert(d);
        }
        EXPECT_EQ(*seen.begin(), r.lo);
        EXPECT_EQ(*seen.rbegin(), r.hi);
        if (r.base <= 20) {
            EXPECT_EQ(seen.size(), r.hi - r.lo + 1);  // every value of a small range shows up
        }
    }
    EXPECT_NE(random_u64(), random_u64());
}

}  // namespace
}  // namespace vqt::backoff
