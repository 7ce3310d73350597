#pragma once
// The subsystems that the shell's start-up, exit path and recovery call but
// that live in other parts of the application: the server link (MQTT
// connections) and the rack link (USB card racks). Each registers its
// implementation here when it starts; tests register recording fakes.
//
// With nothing registered the subsystem is not part of this process: the
// forwarders below then behave as a subsystem with nothing to do (no
// connection to start or tear down, no rack, no port, no light to switch off).
//
// Thread safety: registration and lookup take a small lock; the calls run
// without it. Register before the tasks that use a subsystem start.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

namespace vqt::services {

class ServerLink {
public:
    virtual ~ServerLink() = default;
    // Starts the application's own connection (returns once its task runs).
    virtual asio::awaitable<void> app_connection() = 0;
    virtual asio::awaitable<bool> is_app_connection_registered() = 0;
    // Closes the application connection and every card session.
    virtual asio::awaitable<void> remove_connections_all() = 0;
    virtual asio::awaitable<void> reconnect_everything(std::string reason) = 0;
};

class RackLink {
public:
    virtual ~RackLink() = default;
    // (slots, estimated_ms) of switching the slot lights off.
    virtual std::pair<std::uint64_t, std::uint64_t> shutdown_estimate() = 0;
    // Stops every rack and switches the slot lights off.
    virtual asio::awaitable<void> shutdown() = 0;
    virtual void resume() = 0;
    // The rack monitor loop; runs under supervision until shutdown.
    virtual asio::awaitable<void> rack_connection() = 0;
    virtual void replay_port_busy() = 0;
    virtual void log_state_snapshot() = 0;
    virtual bool any_card_authenticating() = 0;
};

void register_server_link(std::shared_ptr<ServerLink> link);
void register_rack_link(std::shared_ptr<RackLink> link);
std::shared_ptr<ServerLink> server_link();
std::shared_ptr<RackLink> rack_link();

// Forwarders with the "not part of this process" behaviour described above.
asio::awaitable<void> app_connection();
asio::awaitable<bool> is_app_connection_registered();
asio::awaitable<void> remove_connections_all();
asio::awaitable<void> reconnect_everything(std::string reason);

// No rack engine runs: no light to switch off, and the least estimate.
inline constexpr std::pair<std::uint64_t, std::uint64_t> NO_RACK_ESTIMATE{0, 500};
std::pair<std::uint64_t, std::uint64_t> rack_shutdown_estimate();
asio::awaitable<void> rack_shutdown();
void rack_resume();
asio::awaitable<void> rack_connection();
void replay_port_busy();
void log_rack_state_snapshot();
bool any_rack_card_authenticating();

}  // namespace vqt::services
