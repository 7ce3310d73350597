#pragma once
// Reconnect delay for the MQTT connection loops: 10 s doubling to 300 s,
// back to 10 s after a link that stayed up 60 s, each delay spread by ±20 %.
// The spread has millisecond resolution: hundreds of sessions that lose the
// broker at the same instant come back spread over the whole band, not in
// five bunches at 8, 9, 10, 11 and 12 s.
//
// Use:
//   backoff::Backoff backoff;                 // one per connection loop
//   ... link is up (first successful poll) ...  backoff.mark_connected();
//   ... attempt or live link failed ...
//       const auto delay = backoff.failed_delay();
//       log(... backoff::whole_seconds(delay) ...);  co_await rt::sleep_for(delay);
//
// Ownership and thread safety: a Backoff belongs to the one task that runs
// its connection loop and is not locked; do not share it. Never blocks.
// The clock and the random source are injectable so tests are deterministic.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace vqt::backoff {

struct Constants {
    static constexpr std::uint64_t start_secs = 10;
    static constexpr std::chrono::seconds long_link{60};
    static constexpr std::uint64_t base_after_long_link_secs = 10;
    static constexpr std::uint64_t next_after_long_link_secs = 20;
    static constexpr std::uint64_t cap_secs = 300;
    static constexpr std::uint64_t jitter_percent = 20;
};

using MonotonicClock = std::chrono::steady_clock;
using NowFn = std::function<MonotonicClock::time_point()>;
using RandomFn = std::function<std::uint64_t()>;

// A fresh 64-bit pseudo-random value on every call (per-thread generator
// seeded once from the operating system's random source).
std::uint64_t random_u64();

class Backoff {
public:
    Backoff();  // steady clock and random_u64
    Backoff(NowFn now, RandomFn random);

    // The base delay that the next failure returns.
    std::uint64_t current_secs = Constants::start_secs;
    // When the current link came up; cleared by every failure.
    std::optional<MonotonicClock::time_point> connected_since;

    // Records that the link is up, unless it already was.
    void mark_connected();

    // Records a failed attempt or a lost link and returns the delay before the
    // next attempt: the base spread by ±20 % in milliseconds, at most 300 s.
    std::chrono::milliseconds failed_delay();

    // The same step, rounded to whole seconds. Only for callers that cannot
    // sleep a fraction of a second: sleeping this loses the fine spread.
    std::uint64_t failed() { return whole_seconds(failed_delay()); }

    // A delay in whole seconds, rounded to the nearest (for log lines).
    static std::uint64_t whole_seconds(std::chrono::milliseconds delay) {
        return static_cast<std::uint64_t>((delay.count() + 500) / 1000);
    }

private:
    NowFn now_;
    RandomFn random_;
};

}  // namespace vqt::backoff
