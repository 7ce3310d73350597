/*
 * Turns the present moment into a count of seconds and publishes it through one atomic.
 */
#include "mqtt/activity.hpp"

namespace vqt::mqtt::activity {

std::atomic<std::uint64_t> LAST_CARD_ACTIVITY_SECS{NO_CARD_ACTIVITY};

std::chrono::steady_clock::time_point PROCESS_START() {
    static const auto START = std::chrono::steady_clock::now();
    return START;
}

void note_card_activity() {
    // Taken before now(), so that even the first call stores 0 and not a negative difference.
    const auto start = PROCESS_START();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    LAST_CARD_ACTIVITY_SECS.store(static_cast<std::uint64_t>(secs.count()));
}

}  // namespace vqt::mqtt::activity
