#pragma once
// The slot lights at exit: before the orderly shutdown releases the serial
// ports, every light that a slot engine or a blink may have switched on is
// switched off. Per engine, its ShutdownSlots (shutdown_slots.hpp) holds the
// slots seen; `prepare_indicator_shutdown` turns them into one light-off job
// per rack while the engines still exist, and `turn_off_indicators` runs the
// jobs through the indicator-off writer, one task per rack, all in parallel.
// A rack without a slot engine (its card set comes from the server) gets no
// job: the application never drives its lights.
//
//   auto jobs = prepare_indicator_shutdown();      // before the racks stop
//   com_port::stop_all_racks();
//   co_await turn_off_indicators(std::move(jobs), 20s);
//
// Thread safety: `prepare_indicator_shutdown` takes ENGINES and then one
// engine's ShutdownSlots at a time, each held only for the collection, never
// across a wait. A job holds its own share of the rack's port handle, so the
// port stays open for its writer after the rack is unlinked.
#include <chrono>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "com_port/transport/port_handle.hpp"
#include "com_port/transport/shutdown.hpp"

namespace vqt::com_port::local::shutdown {

inline constexpr std::chrono::milliseconds RACK_BUDGET{20'000};

struct IndicatorShutdown {
    std::string rack_id;
    std::vector<transport::shutdown::ShutdownCommand> commands;  // ascending slot order
    std::chrono::milliseconds idle{0};                           // the profile's slot idle time
    std::chrono::milliseconds deadline{0};                       // the profile's slot deadline
    transport::SharedPort port;
};

// One job per engine (running or not) that has a light-off template and a
// slot to switch off; an engine whose profile has no "off" template is
// logged and skipped.
std::vector<IndicatorShutdown> prepare_indicator_shutdown();

// Runs every job's writer as a task of its own with `budget`, and returns
// when all have ended; a writer task that fails is logged, the others go on.
asio::awaitable<void> turn_off_indicators(std::vector<IndicatorShutdown> jobs, std::chrono::milliseconds budget);

}  // namespace vqt::com_port::local::shutdown
