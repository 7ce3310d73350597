#pragma once
// The linked racks and the link monitor.
//
// `rack_connection` runs every 2 s (one at a time): it scans the ports, opens
// and links new racks, unlinks a rack missing from two scans, and reopens a
// rack whose port failed three operations in a row (at once, then after 4, 8,
// 16, 32, 60 s while it keeps failing) or whose description changed. Linking
// creates the rack's port health entry, idempotency slot, request queue and
// window row and announces the rack up; unlinking undoes that, ends what runs
// on the rack and announces it down.
//
// Blocking calls (the scan, each open) go through `bounded_blocking`: on the
// blocking pool, at most one per name, given up after the limit (the call
// keeps its name in flight until it really ends; a port it returns late is
// closed).
//
// State: RACKS and RACK_ACTIVE_PORTS (rt::PoisonMutex each; RACK_ACTIVE_PORTS
// before RACKS only in the snapshot), BLOCKING_IN_FLIGHT, MONITOR_RUNNING.
// No async lock is awaited while one of them is held. Safe from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "com_port/discovery.hpp"
#include "com_port/linked.hpp"
#include "platform/serial_port.hpp"
#include "rt/blocking.hpp"

namespace vqt::com_port {

struct LinkTimings {
    std::chrono::milliseconds poll{2000};            // pause after each pass
    std::chrono::milliseconds call_limit{10'000};    // scan and open
    std::chrono::milliseconds holder_wait{1500};     // other holders of an unlinked port
    std::chrono::milliseconds holder_check{20};
    std::chrono::seconds reopen_reset{300};
    std::chrono::seconds reopen_cap{60};
};
LinkTimings& link_timings();

extern std::atomic<bool> MONITOR_RUNNING;

namespace detail {
// BLOCKING_IN_FLIGHT: insert (false when already there) and remove.
bool begin_blocking(const std::string& name);
void end_blocking(const std::string& name);
void log_blocking_panic(const std::string& name);
void log_blocking_timeout(const std::string& name, std::chrono::milliseconds limit);
struct InFlight {
    std::string name;
    ~InFlight() { end_blocking(name); }
};
}  // namespace detail

// The guarded blocking call: none when a call of `name` is in flight, when it
// panicked or when `limit` passed.
template <class R>
asio::awaitable<std::optional<R>> bounded_blocking(std::string name, std::chrono::milliseconds limit,
                                                   std::function<R()> call) {
    if (!detail::begin_blocking(name)) co_return std::nullopt;
    auto job = [name, call = std::move(call)]() mutable -> R {
        detail::InFlight in_flight{name};
        return call();
    };
    auto result = co_await rt::spawn_blocking_with_timeout(std::move(job), limit);
    if (result) co_return std::optional<R>(std::move(*result));
    if (result.error().timed_out()) {
        detail::log_blocking_timeout(name, limit);
    } else {
        detail::log_blocking_panic(name);
    }
    co_return std::nullopt;
}

asio::awaitable<void> rack_connection();
asio::awaitable<std::unique_ptr<platform::serial::Port>> open_rack_blocking(discovery::RackInfo rack);

void on_rack_connected(const discovery::RackInfo& rack, std::unique_ptr<platform::serial::Port> port);
transport::SharedPort unlink_rack(const std::string& rack_id, std::vector<std::pair<std::string, bool>>& announcements);
void on_rack_disconnected(const discovery::RackInfo& rack);
void announce_rack_disconnected(const discovery::RackInfo& rack);
asio::awaitable<void> on_rack_disconnected_awaiting_port(discovery::RackInfo rack);
asio::awaitable<void> stop_rack_and_await_port_release(std::string rack_id);
void stop_all_racks();
void restart_rack_links(const std::string& reason);
// Clears SHUTTING_DOWN; true when it was set (the caller then starts
// rack_connection again under its supervisor).
bool resume();
void reset_all_rack_idempotency();
void drop_idle_rack_leases();

std::optional<LinkedRack> linked_rack(const std::string& rack_id);
std::vector<std::string> linked_rack_ids();
std::vector<std::pair<std::string, transport::SharedPort>> linked_rack_ports();
std::set<std::string> active_rack_ports();
bool rack_port_is_live(const std::string& rack_id, const transport::SharedPort& port);
std::optional<std::uint64_t> rack_io_key(const std::string& rack_id, const transport::SharedPort& port);
bool port_handle_is_dead(const std::string& rack_id);

std::pair<std::uint64_t, std::uint64_t> shutdown_estimate();
void log_state_snapshot();
// The exit path's rack part: sets SHUTTING_DOWN, stops every rack, runs the
// indicator-off writers and logs the ports released.
asio::awaitable<void> shutdown();

// Registers the rack link with the shell's seam and the discovery's view of
// the linked ports.
void install();

}  // namespace vqt::com_port
