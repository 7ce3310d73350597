#pragma once
// The rack link (USB card racks) as the shell's start-up, exit path and
// recovery call it. The rack link registers its implementation here when it
// starts; tests register recording fakes.
//
// With nothing registered the rack link is not part of this process: the
// forwarders below then behave as a rack link with nothing to do (no rack, no
// port, no light to switch off).
//
// Thread safety: registration and lookup take a small lock; the calls run
// without it. Register before the tasks that use a subsystem start.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

namespace vqt::services {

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
    // Logged for `peer`, the one who opened debug logging.
    virtual void log_state_snapshot(std::string_view peer) = 0;
    virtual bool any_card_authenticating() = 0;
    // Restarts what runs on the linked racks (card sessions, watches, slot
    // engines) after the server address or the credentials changed; the
    // ports stay open. A rack link that links no rack does nothing.
    virtual void restart_rack_links(const std::string& /*reason*/) {}
};

void register_rack_link(std::shared_ptr<RackLink> link);
std::shared_ptr<RackLink> rack_link();

// Forwarders with the "not part of this process" behaviour described above.
// No rack engine runs: no light to switch off, and the least estimate.
inline constexpr std::pair<std::uint64_t, std::uint64_t> NO_RACK_ESTIMATE{0, 500};
std::pair<std::uint64_t, std::uint64_t> rack_shutdown_estimate();
asio::awaitable<void> rack_shutdown();
void rack_resume();
asio::awaitable<void> rack_connection();
void replay_port_busy();
void log_rack_state_snapshot(std::string_view peer);
bool any_rack_card_authenticating();
void restart_rack_links(const std::string& reason);

}  // namespace vqt::services
