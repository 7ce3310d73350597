/*
 * Works out how long a connection loop waits before its next attempt. The loop reports a live link
 * through mark_connected and a failure through failed_delay, which uses up the recorded start time
 * and moves the base on for the failure after it.
 */
#include "base/backoff.hpp"

#include <algorithm>
#include <limits>
#include <random>
#include <utility>

namespace vqt::backoff {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out;
    return __builtin_mul_overflow(a, b, &out) ? kMax : out;
}

}  // namespace

std::uint64_t random_u64() {
    thread_local std::mt19937_64 generator = [] {
        std::random_device os;
        std::seed_seq seed{os(), os(), os(), os(), os(), os(), os(), os()};
        return std::mt19937_64(seed);
    }();
    return generator();
}

Backoff::Backoff() : Backoff([] { return MonotonicClock::now(); }, random_u64) {}

Backoff::Backoff(NowFn now, RandomFn random) : now_(std::move(now)), random_(std::move(random)) {}

void Backoff::mark_connected() {
    if (!connected_since) connected_since = now_();
}

std::chrono::milliseconds Backoff::failed_delay() {
    // Taking the time out also clears it, so a second failure with no link in between doubles the
    // base instead of restarting it.
    auto since = std::exchange(connected_since, std::nullopt);
    std::uint64_t base;
    if (since && now_() - *since >= Constants::long_link) {
        base = Constants::base_after_long_link_secs;
        current_secs = Constants::next_after_long_link_secs;
    } else {
        base = current_secs;
        current_secs = std::min(saturating_mul(current_secs, 2), Constants::cap_secs);
    }

    constexpr std::uint64_t cap_ms = Constants::cap_secs * 1000;
    const std::uint64_t base_ms = std::min(saturating_mul(base, 1000), cap_ms);
    const std::uint64_t c = base_ms * Constants::jitter_percent / 100;
    // The modulus 2c + 1 makes both ends reachable: base 10 s gives c = 2000 and 8000 to 12000 ms.
    // At base 300 s the upper half of the band is cut to 300000.
    const std::uint64_t result = base_ms - c + random_() % (2 * c + 1);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(result, cap_ms)));
}

}  // namespace vqt::backoff
