// The reconnect backoff: base sequence, spread bounds, the long-link rule.
#include <gtest/gtest.h>

#include <algorithm>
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
    // r = 0 gives base - c; r = 2c gives base + c, cut to 300 (c in milliseconds).
    const std::vector<std::uint64_t> low = {8, 16, 32, 64, 128, 240, 240, 240, 240, 240, 240, 240};
    const std::vector<std::uint64_t> high = {12, 24, 48, 96, 192, 300, 300, 300, 300, 300, 300, 300};

    for (bool upper : {false, true}) {
        SCOPED_TRACE(upper ? "r = 2c" : "r = 0");
        FakeClock clock;
        Script script;
        for (auto base : bases) script.values.push_back(upper ? 2 * (base * 1000 * 20 / 100) : 0);
        Backoff b([&] { return clock.now; }, [&] { return script.next(); });
        EXPECT_EQ(b.current_secs, 10u);
        EXPECT_FALSE(b.connected_since);
        for (std::size_t i = 0; i < bases.size(); ++i) {
            EXPECT_EQ(b.current_secs, bases[i]) << "failure " << i + 1;
            EXPECT_EQ(b.failed_delay(), std::chrono::seconds(upper ? high[i] : low[i])) << "failure " << i + 1;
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
    // A small base is spread too: 4 s ± 800 ms.
    Backoff small([&] { return clock.now; }, [] { return std::numeric_limits<std::uint64_t>::max(); });
    small.current_secs = 4;
    const auto d = small.failed_delay();
    EXPECT_GE(d, 3200ms);
    EXPECT_LE(d, 4800ms);
    EXPECT_EQ(small.current_secs, 8u);
    Backoff five([&] { return clock.now; }, [] { return std::uint64_t{1999}; });
    five.current_secs = 5;
    EXPECT_EQ(five.failed_delay(), 5999ms);  // 5000 - 1000 + 1999
    // A huge base saturates instead of wrapping, and the result is capped.
    Backoff huge([&] { return clock.now; }, [] { return std::numeric_limits<std::uint64_t>::max(); });
    huge.current_secs = std::numeric_limits<std::uint64_t>::max();
    EXPECT_LE(huge.failed_delay(), 300s);
    EXPECT_EQ(huge.current_secs, 300u);
}

// The whole-second form rounds the same step to the nearest second.
TEST(Backoff, WholeSecondsRoundToTheNearest) {
    EXPECT_EQ(Backoff::whole_seconds(8000ms), 8u);
    EXPECT_EQ(Backoff::whole_seconds(9499ms), 9u);
    EXPECT_EQ(Backoff::whole_seconds(9500ms), 10u);
    EXPECT_EQ(Backoff::whole_seconds(12000ms), 12u);
    FakeClock clock;
    Backoff b([&] { return clock.now; }, [] { return std::uint64_t{2500}; });
    EXPECT_EQ(b.failed(), 11u);  // 8000 + 2500 ms
    EXPECT_EQ(b.current_secs, 20u);
}

// The real random source: every delay within base ± c (at most 300 s), and
// the spread is actually used across its whole range, at a finer grain than
// whole seconds.
TEST(Backoff, RealRandomSourceStaysInBoundsAndCoversTheRange) {
    struct Range {
        std::uint64_t base, lo, hi;
    };
    for (auto r : {Range{10, 8, 12}, Range{20, 16, 24}, Range{40, 32, 48}, Range{80, 64, 96}, Range{160, 128, 192},
                   Range{300, 240, 300}}) {
        SCOPED_TRACE(r.base);
        std::set<std::int64_t> seconds_seen;
        std::set<std::int64_t> tenths_seen;
        std::chrono::milliseconds lo = std::chrono::milliseconds::max(), hi = std::chrono::milliseconds::min();
        for (int i = 0; i < 4000; ++i) {
            Backoff b;
            b.current_secs = r.base;
            auto d = b.failed_delay();
            ASSERT_GE(d, std::chrono::seconds(r.lo));
            ASSERT_LE(d, std::chrono::seconds(r.hi));
            lo = std::min(lo, d);
            hi = std::max(hi, d);
            seconds_seen.insert(d.count() / 1000);
            tenths_seen.insert(d.count() / 100);
        }
        // Both ends of the band are reached to within 1 % of its width.
        const std::chrono::milliseconds width = std::chrono::seconds(r.hi - r.lo);
        EXPECT_LE(lo - std::chrono::seconds(r.lo), width / 100);
        EXPECT_LE(std::chrono::seconds(r.hi) - hi, width / 100);
        if (r.base <= 20) {
            EXPECT_GE(seconds_seen.size(), r.hi - r.lo);  // every whole second of a small band
            EXPECT_GT(tenths_seen.size(), 10 * (r.hi - r.lo) * 9 / 10);  // and nearly every tenth
        }
    }
    EXPECT_NE(random_u64(), random_u64());
}

// Hundreds of card sessions lose the broker at the same instant: their first
// reconnects must be spread over the band, not bunched. With the real random
// source, no 100 ms window may hold more than 10 % of 960 first delays.
TEST(Backoff, SimultaneousFailuresSpreadAcrossTheBand) {
    std::vector<std::int64_t> delays_ms;
    for (int i = 0; i < 960; ++i) {
        Backoff b;
        delays_ms.push_back(b.failed_delay().count());
    }
    std::sort(delays_ms.begin(), delays_ms.end());
    std::size_t most = 0;
    for (std::size_t i = 0, j = 0; i < delays_ms.size(); ++i) {
        while (delays_ms[i] - delays_ms[j] >= 100) ++j;
        most = std::max(most, i - j + 1);
    }
    EXPECT_LE(most, delays_ms.size() / 10) << "the largest 100 ms window holds " << most << " of " << delays_ms.size();
    EXPECT_GE(delays_ms.front(), 8000);
    EXPECT_LE(delays_ms.back(), 12000);
}

}  // namespace
}  // namespace vqt::backoff
