#pragma once
// The shutdown progress that the window shows ("app-shutdown") and that the
// reader sweep and the server link read to learn whether the shutdown (or an
// update's cleanup) has begun. The exit procedure itself (app/shutdown.hpp)
// writes it.
//
// STATE is a plain mutex held only to copy or store a few values, never
// across a wait. Lock order: TASK_POOL before STATE.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rt/poison_mutex.hpp"
#include "rt/runtime.hpp"

namespace vqt::shutdown {

enum class Phase : std::uint8_t { indicators, connections, installing };
std::string_view phase_name(Phase phase) noexcept;

// Payload of "app-shutdown" and answer of "get_shutdown_state".
struct ShutdownState {
    Phase phase = Phase::indicators;
    std::uint64_t slots = 0;
    std::uint64_t estimated_ms = 0;
    std::uint64_t elapsed_ms = 0;
    bool operator==(const ShutdownState&) const = default;
};
nlohmann::ordered_json to_json(const ShutdownState& state);

struct Progress {
    ShutdownState values;  // elapsed_ms stored as 0
    rt::Clock::time_point started;
};

rt::PoisonMutex<std::optional<Progress>>& STATE();

// True while a progress is stored: the shutdown (or an update's cleanup) is under way.
bool in_progress();

}  // namespace vqt::shutdown
