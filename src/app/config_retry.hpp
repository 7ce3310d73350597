#pragma once
// The configuration retry task: runs only after the start-up could not
// initialise the configuration; retries at 5 s doubling to 300 s, or at once
// when kicked, and on success brings up what start-up had to leave out.

#include <chrono>

#include "rt/notify.hpp"
#include "rt/runtime.hpp"

namespace vqt {

// Wakes the retry task; remembers one wake-up while the task is not waiting.
rt::Notify& CONFIG_RETRY_KICK();

struct ConfigRetryTimings {
    std::chrono::milliseconds first_delay{5'000};
    std::chrono::milliseconds max_delay{300'000};
};
ConfigRetryTimings& config_retry_timings();

// The wait after a failed attempt: twice the current one, at most max_delay.
std::chrono::milliseconds next_config_retry_delay(std::chrono::milliseconds current);

// Starts the retry task and returns at once.
rt::TaskHandle spawn_config_init_retry();

// What a recovered configuration brings up (debug logging, the application
// connection, a rescan, the window's configuration state).
asio::awaitable<void> on_config_recovered();

}  // namespace vqt
