#pragma once
// What a rack's slot lights cost and which of them may be on: one
// `ShutdownSlots` per rack link, shared by the rack's slot engine (it adds
// every slot a reading shows as anything but "none", and the time of every
// light write), its blinks (a blinked slot) and the exit path (the light-off
// job and the duration estimate). An engine that replaces the engine of the
// same rack on the same port handle takes the old one over, so what was seen
// survives profile changes; a relink starts empty.
//
// Thread safety: shared behind its own rt::PoisonMutex, held only for one
// read or change (after `ENGINES` when both are taken), never across a wait.
#include <cstdint>
#include <memory>
#include <set>

#include "rt/poison_mutex.hpp"

namespace vqt::com_port::local::shutdown {

struct ShutdownSlots {
    double light_write_ms = 0.0;          // total time of the recorded light writes
    std::uint64_t light_write_count = 0;  // how many were recorded
    std::set<std::uint16_t> slots_seen;   // ascending; slots are never taken out
};

using SharedShutdownSlots = std::shared_ptr<rt::PoisonMutex<ShutdownSlots>>;

inline SharedShutdownSlots make_shutdown_slots() { return std::make_shared<rt::PoisonMutex<ShutdownSlots>>(); }

}  // namespace vqt::com_port::local::shutdown
