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
// closed). A call the pool refuses is logged as an error and leaves nothing
// in flight: the next pass tries again.
//
// State: RACKS and RACK_ACTIVE_PORTS (rt::PoisonMutex each; RACK_ACTIVE_PORTS
// before RACKS only in the snapshot), BLOCKING_IN_FLIGHT (alone),
// MONITOR_RUNNING.
// No async lock is awaited while one of them is held. Safe from any thread.
#include <atomic>
#include <chrono>
#include <cstddef>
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

// The pool the guarded calls run on: the process pool unless a test put in its own.
rt::BlockingPool& link_pool();
namespace testing {
// Null: the process pool again. The pool must outlive every call made on it.
void use_link_pool(rt::BlockingPool* pool);
// Guarded calls whose job has not ended yet (an aborted monitor leaves its
// job running).
std::size_t calls_in_flight();
}  // namespace testing

extern std::atomic<bool> MONITOR_RUNNING;

namespace detail {
void end_blocking(const std::string& name);
void log_blocking_panic(const std::string& name);
// Refusals are logged as errors, a kind per call name and reason, counted
// by the log beyond a person's pace until a call of that name gets through
// again (`note_blocking_done`, which writes the count).
void log_blocking_refused(const std::string& name, const std::string& reason);
void note_blocking_done(const std::string& name);
void log_blocking_timeout(const std::string& name, std::chrono::milliseconds limit);

// A name in BLOCKING_IN_FLIGHT, removed when this goes. It travels with the
// blocking job, so the name leaves when the job ends, whether it ran to its
// end, panicked or was dropped unrun because the pool refused it.
class InFlight {
public:
    // None when a call of that name is already in flight (logged at DEBUG).
    static std::optional<InFlight> begin(std::string name);
    InFlight(InFlight&& other) noexcept : name_(std::move(other.name_)), armed_(std::exchange(other.armed_, false)) {}
    InFlight& operator=(InFlight&&) = delete;
    InFlight(const InFlight&) = delete;
    ~InFlight() {
        if (armed_) end_blocking(name_);
    }

private:
    explicit InFlight(std::string name) : name_(std::move(name)), armed_(true) {}
    std::string name_;
    bool armed_;  // false once moved from
};
}  // namespace detail

// The guarded blocking call: none when a call of `name` is in flight, when it
// panicked, when the pool refused it or when `limit` passed.
template <class R>
asio::awaitable<std::optional<R>> bounded_blocking(std::string name, std::chrono::milliseconds limit,
                                                   std::function<R()> call) {
    auto in_flight = detail::InFlight::begin(name);
    if (!in_flight) co_return std::nullopt;
    auto job = [in_flight = std::move(*in_flight), call = std::move(call)]() mutable -> R { return call(); };
    auto result = co_await rt::spawn_blocking_with_timeout(link_pool(), std::move(job), limit);
    if (result) {
        detail::note_blocking_done(name);
        co_return std::optional<R>(std::move(*result));
    }
    if (result.error().timed_out()) {
        detail::log_blocking_timeout(name, limit);
    } else if (result.error().refused()) {
        detail::log_blocking_refused(name, result.error().message);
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
// The rack links' state, for debug logging that `peer` opened (its lines are logged for it).
void log_state_snapshot(std::string_view peer = {});
// The exit path's rack part: sets SHUTTING_DOWN, stops every rack, runs the
// indicator-off writers and logs the ports released.
asio::awaitable<void> shutdown();

// Registers the rack link with the shell's seam and the discovery's view of
// the linked ports.
void install();

}  // namespace vqt::com_port
