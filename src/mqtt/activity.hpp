#pragma once
// The card-activity clock: when the last card request of any kind arrived.
//
// `PROCESS_START` is a monotonic instant taken the first time it is used;
// `LAST_CARD_ACTIVITY_SECS` holds the whole seconds from it to the last card
// request, all ones until the first. Both are process-wide, lock-free and safe
// from any thread; nothing here blocks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace vqt::mqtt::activity {

inline constexpr std::uint64_t NO_CARD_ACTIVITY = std::numeric_limits<std::uint64_t>::max();

std::chrono::steady_clock::time_point PROCESS_START();
extern std::atomic<std::uint64_t> LAST_CARD_ACTIVITY_SECS;

// Stores the seconds since PROCESS_START (a plain atomic store).
void note_card_activity();

}  // namespace vqt::mqtt::activity
