/*
 * Holds the one process-wide shutdown progress behind a mutex and gives its JSON form; a stored
 * value means the shutdown has begun.
 */
#include "ui_state/shutdown_state.hpp"

namespace vqt::shutdown {

rt::PoisonMutex<std::optional<Progress>>& STATE() {
    static auto* state = new rt::PoisonMutex<std::optional<Progress>>();
    return *state;
}

std::string_view phase_name(Phase phase) noexcept {
    switch (phase) {
        case Phase::indicators: return "indicators";
        case Phase::connections: return "connections";
        case Phase::installing: return "installing";
    }
    // Reached only for a value outside the enumerators; having no default case lets compilers warn
    // about an unhandled new phase.
    return "indicators";
}

nlohmann::ordered_json to_json(const ShutdownState& state) {
    nlohmann::ordered_json j;
    j["phase"] = phase_name(state.phase);
    j["slots"] = state.slots;
    j["estimated_ms"] = state.estimated_ms;
    j["elapsed_ms"] = state.elapsed_ms;
    return j;
}

bool in_progress() { return STATE().lock()->has_value(); }

}  // namespace vqt::shutdown
