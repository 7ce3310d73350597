#pragma once
// The indicator-off writer: at exit, writes a rack's light-off commands to
// its port within a time budget. It runs while the process shuts down, so it
// does not consult the stop test that ends all other serial work then, and it
// uses each command's own completion rule (the rack profile's "short reply"
// predicate) to stop waiting as soon as the rack has answered.
//
//   co_await write_shutdown_commands(port, std::move(commands), idle, deadline, 20s, "RACK SC0042 |");
//
// It waits for the port's lock like every other serial user (at most the
// budget), then writes the commands one by one in one job on the blocking
// pool, which owns the lock until it ends. It never reports a failure to its
// caller: a busy port, a dead port, a rejected command or a spent budget are
// logged and the remaining commands dropped. One writer runs per rack; the
// writers of different racks run in parallel.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "com_port/transport/port_handle.hpp"
#include "com_port/transport/wire.hpp"

namespace vqt::com_port::transport::shutdown {

struct Timings {
    std::chrono::milliseconds max_drain_timeout{500};    // the port's time-out while draining before a command
    std::chrono::milliseconds max_write_timeout{1'000};  // the port's time-out while writing a command
};
Timings& timings();

struct ShutdownCommand {
    std::vector<std::uint8_t> bytes;
    // True once the reply so far is complete; empty when the profile gives none.
    wire::CompletionRule complete;
};

asio::awaitable<void> write_shutdown_commands(SharedPort port, std::vector<ShutdownCommand> commands,
                                              std::chrono::milliseconds idle, std::chrono::milliseconds deadline,
                                              std::chrono::milliseconds budget, std::string label);

}  // namespace vqt::com_port::transport::shutdown
