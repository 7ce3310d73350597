/*
 * Keeps a table of linked racks and runs the coroutine that keeps it in step with what the port
 * scans find. A scanned rack goes from rack_connection through open_rack_blocking to
 * on_rack_connected, which puts its port handle in the table under the rack id; entries leave
 * again through unlink_rack, which hands the port to its caller to release. Link changes are
 * gathered in a list while the table is edited and announced once its lock is free. Lookups return
 * copies taken under the lock, so an answer can be out of date when it is used. SHUTTING_DOWN
 * blocks new links until resume clears it.
 */
#include "com_port/links.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "com_port/access.hpp"
#include "com_port/rack.hpp"
#include "com_port/transport/health.hpp"
#include "logger/logger.hpp"
#include "logger/budget.hpp"
#include "rt/poison_mutex.hpp"
#include "rt/runtime.hpp"
#include "ui_state/global_app_handle.hpp"

namespace vqt::com_port {

namespace {

constexpr std::string_view LOG_TARGET = "app_lib::com_port";

using discovery::RackInfo;
using Announcements = std::vector<std::pair<std::string, bool>>;

rt::PoisonMutex<std::map<std::string, LinkedRack>>& RACKS() {
    static rt::PoisonMutex<std::map<std::string, LinkedRack>> m;
    return m;
}
// Rack id to port name. It is a separate map with its own lock, so an id can be in RACKS for a
// moment before its port name is here.
rt::PoisonMutex<std::map<std::string, std::string>>& RACK_ACTIVE_PORTS() {
    static rt::PoisonMutex<std::map<std::string, std::string>> m;
    return m;
}
// Names of guarded calls whose job has not ended, such as "scan" or "open:" followed by a port
// name.
rt::PoisonMutex<std::set<std::string>>& BLOCKING_IN_FLIGHT() {
    static rt::PoisonMutex<std::set<std::string>> m;
    return m;
}

EngineHooks& hooks_storage() {
    static EngineHooks h;
    return h;
}

// Pads to four digits, so 0x1a becomes "0x001a".
std::string hex16(std::uint16_t v) { return fmt::format("0x{:04x}", v); }

// Back-off state for one rack whose port keeps failing: when it was last reopened and how often in
// the current series. A count of 0 means the next reopen need not wait.
struct DeadReopens {
    std::chrono::steady_clock::time_point last;
    std::uint32_t reopens = 0;
};

// Drops only this reference; the port closes when the last holder lets go of its own.
void release_handle(transport::SharedPort& handle) { handle.reset(); }

}  // namespace

std::atomic<bool> MONITOR_RUNNING{false};

// Callers in this namespace test each hook before using it, so a hook may be left empty.
void set_engine_hooks(EngineHooks hooks) { hooks_storage() = std::move(hooks); }
const EngineHooks& engine_hooks() { return hooks_storage(); }

LinkTimings& link_timings() {
    static LinkTimings t;
    return t;
}

namespace {
std::atomic<rt::BlockingPool*> LINK_POOL{nullptr};
}  // namespace

rt::BlockingPool& link_pool() {
    // Read once, so that the null test and the dereference see the same pointer even if a test
    // swaps the pool in between.
    auto* pool = LINK_POOL.load();
    return pool ? *pool : rt::BlockingPool::process();
}

namespace testing {
void use_link_pool(rt::BlockingPool* pool) { LINK_POOL.store(pool); }
std::size_t calls_in_flight() { return BLOCKING_IN_FLIGHT().lock()->size(); }
}  // namespace testing

namespace detail {
std::optional<InFlight> InFlight::begin(std::string name) {
    bool inserted = false;
    {
        // The insert itself is the test: of two callers with the same name only one gets true. The
        // inner scope frees the lock before anything is logged.
        auto set = BLOCKING_IN_FLIGHT().lock();
        inserted = set->insert(name).second;
    }
    if (!inserted) {
        VQT_DEBUG_FROM(name, "RACK | phase=presence status=skipped reason=previous_call_in_flight op={}", name);
        return std::nullopt;
    }
    return InFlight(std::move(name));
}
void end_blocking(const std::string& name) { BLOCKING_IN_FLIGHT().lock()->erase(name); }
void log_blocking_panic(const std::string& name) {
    VQT_WARN_FROM(name, "RACK | phase=presence status=call_failed reason=panic op={}", name);
}
void log_blocking_refused(const std::string& name, const std::string& reason) {
    VQT_ERROR_REPEATED("call_refused", name, "RACK | phase=presence status=call_refused op={} err={}", name, reason);
}
// What the log holds back of the name's lines is written once a call gets through; a lookup when nothing is.
void note_blocking_done(const std::string& name) { logger::log_budget().settle(name); }
void log_blocking_timeout(const std::string& name, std::chrono::milliseconds limit) {
    VQT_WARN_FROM(name, "RACK | phase=presence status=call_timeout op={} timeout_ms={}", name, limit.count());
}
}  // namespace detail

// ---- views ------------------------------------------------------------------

std::optional<LinkedRack> linked_rack(const std::string& rack_id) {
    auto racks = RACKS().lock();
    auto it = racks->find(rack_id);
    if (it == racks->end()) return std::nullopt;
    // The copy shares the port handle with the table. While a caller keeps it, it counts as a
    // holder that stop_rack_and_await_port_release waits for.
    return it->second;
}

std::vector<std::string> linked_rack_ids() {
    std::vector<std::string> ids;
    auto racks = RACKS().lock();
    for (const auto& [id, _] : *racks) ids.push_back(id);
    return ids;  // std::map: ascending byte order
}

std::vector<std::pair<std::string, transport::SharedPort>> linked_rack_ports() {
    std::vector<std::pair<std::string, transport::SharedPort>> out;
    auto racks = RACKS().lock();
    for (const auto& [id, r] : *racks) out.emplace_back(id, r.port);
    return out;
}

std::set<std::string> active_rack_ports() {
    std::set<std::string> out;
    auto ports = RACK_ACTIVE_PORTS().lock();
    for (const auto& [_, name] : *ports) out.insert(name);
    return out;
}

bool rack_port_is_live(const std::string& rack_id, const transport::SharedPort& port) {
    auto racks = RACKS().lock();
    auto it = racks->find(rack_id);
    // Compares the handle as well as the id: after a relink the id is present again, but a handle
    // from the earlier link no longer matches.
    return it != racks->end() && it->second.port == port;
}

// Gives the key only while `port` is still the handle linked for this rack, so work begun on an
// earlier link gets none instead of the new link's key.
std::optional<std::uint64_t> rack_io_key(const std::string& rack_id, const transport::SharedPort& port) {
    auto racks = RACKS().lock();
    auto it = racks->find(rack_id);
    if (it == racks->end() || it->second.port != port) return std::nullopt;
    return it->second.port_key;
}

// Copies the key out and frees RACKS before asking the health table. A rack that is not linked
// counts as not dead.
bool port_handle_is_dead(const std::string& rack_id) {
    std::uint64_t key = 0;
    {
        auto racks = RACKS().lock();
        auto it = racks->find(rack_id);
        if (it == racks->end()) return false;
        key = it->second.port_key;
    }
    return transport::health::is_dead(key);
}

// ---- linking ------------------------------------------------------------------

void on_rack_connected(const RackInfo& rack, std::unique_ptr<platform::serial::Port> port) {
    // A cheap early exit; the check that decides is the one under the RACKS lock below. Returning
    // here destroys `port`, which this function owns.
    if (SHUTTING_DOWN.load()) {
        VQT_INFO("RACK | phase=ready status=skipped reason=app_shutdown");
        return;
    }
    VQT_INFO("RACK | phase=discovery status=found port={} serial={} manufacturer={} product={} vid={} pid={}",
             rack.port, rack.serial.value_or("?"), rack.manufacturer.value_or("?"), rack.product.value_or("?"),
             hex16(rack.vid), hex16(rack.pid));
    if (!rack.is_supported()) {
        VQT_WARN(
            "RACK | phase=ready status=unsupported reason=manufacturer_not_lisle manufacturer={} "
            "detail=not_a_lisle_design_tachograph_rack",
            rack.manufacturer.value_or("?"));
        return;
    }
    const auto rack_id = rack.rack_id();
    VQT_INFO("RACK | phase=ready status=rack_connected_ready_for_work serial={} rack_id={}", rack.serial.value_or("?"),
             rack_id);
    global_app_handle::rack_emit_event(rack.to_state(true));

    Announcements announcements;
    // A rack already linked under this id is taken down first. Both changes go into one list, so
    // listeners get {id, false} before {id, true}.
    auto old = unlink_rack(rack_id, announcements);
    release_handle(old);

    auto handle = transport::make_port_handle(std::move(port));
    bool linked = false;
    {
        auto racks = RACKS().lock();
        // Must be read under the RACKS lock. shutdown sets the flag before stop_all_racks lists
        // the ids under that lock, so a link made before the listing is in the list, and one tried
        // after it sees the flag and is refused.
        if (SHUTTING_DOWN.load()) {
            VQT_INFO("RACK {} | [LINK] status=skipped reason=app_shutdown", rack_id);
        } else {
            VQT_INFO("RACK {} | [LINK] phase=start", rack_id);
            transport::health::insert(handle->key());
            // The spawned task and the entry's RequestSender share this one queue: what is sent
            // through the entry is what rack::request_queue works on.
            auto queue = std::make_shared<RackJobQueue>(RackJobQueue::Bounds{REQUEST_QUEUE_CAPACITY});
            LinkedRack entry{handle, handle->key(), std::make_shared<SharedIdempotency>(),
                             std::make_shared<RequestSender>(queue)};
            rt::spawn_task("rack_request_queue", rack::request_queue(queue));
            (*racks)[rack_id] = std::move(entry);
            announcements.emplace_back(rack_id, true);
            linked = true;
        }
    }
    if (linked) {
        (*RACK_ACTIVE_PORTS().lock())[rack_id] = rack.port;
    } else {
        handle.reset();  // the port closes
    }
    // Called with no lock held, and also when the link was refused, since the list may still hold
    // the old link's "down".
    rack::announce_links(std::move(announcements));
}

// Takes the rack out of both maps, ends its work through the hooks and returns its port, or null
// if it was not linked. The caller has to send `announcements` and release the returned handle;
// until it does, the port stays open.
transport::SharedPort unlink_rack(const std::string& rack_id, Announcements& announcements) {
    RACK_ACTIVE_PORTS().lock()->erase(rack_id);
    std::optional<LinkedRack> removed;
    {
        auto racks = RACKS().lock();
        auto it = racks->find(rack_id);
        if (it != racks->end()) {
            removed = std::move(it->second);
            racks->erase(it);
            VQT_INFO("RACK {} | [LINK] phase=stop", rack_id);
            transport::health::remove(removed->port_key);
            transport::health::remove_unsolicited(removed->port_key);
            transport::health::add_released(removed->port);
            // Only tries the mutex, because waiting for a running job here would block everyone
            // who needs RACKS. If a job has it, the lease is left in the slot that job is using.
            if (auto guard = removed->idempotency->mutex.try_lock()) {
                removed->idempotency->slot->lease.reset();
            }
            removed->idempotency.reset();
            removed->requests.reset();
        }
    }
    const auto& h = engine_hooks();
    // The hooks run after RACKS is released, so they can use the lookups above. They run for an id
    // that was not linked too; only the announcement is skipped then.
    if (h.stop_rack_watch) h.stop_rack_watch(rack_id);
    if (h.local_stop) h.local_stop(rack_id, "rack_gone");
    if (h.stop_rack_cards) h.stop_rack_cards(rack_id);
    if (!removed) return nullptr;
    announcements.emplace_back(rack_id, false);
    return removed->port;
}

// Only logs and tells the window; the tables are untouched, so the caller still has to unlink the
// rack.
void announce_rack_disconnected(const RackInfo& rack) {
    VQT_WARN("RACK | phase=presence status=disconnected port={} serial={}", rack.port, rack.serial.value_or("?"));
    global_app_handle::rack_emit_event(rack.to_state(false));
}

// Does not wait for other holders of the port. That is enough for a rack that has gone; where the
// same port is opened again next, the awaiting variant below is used.
void on_rack_disconnected(const RackInfo& rack) {
    announce_rack_disconnected(rack);
    Announcements announcements;
    auto handle = unlink_rack(rack.rack_id(), announcements);
    rack::announce_links(std::move(announcements));
    release_handle(handle);
}

// Takes the rack by value so that it lives in the coroutine frame across the suspension.
asio::awaitable<void> on_rack_disconnected_awaiting_port(RackInfo rack) {
    announce_rack_disconnected(rack);
    co_await stop_rack_and_await_port_release(rack.rack_id());
}

asio::awaitable<void> stop_rack_and_await_port_release(std::string rack_id) {
    Announcements announcements;
    auto handle = unlink_rack(rack_id, announcements);
    rack::announce_links(std::move(announcements));
    if (!handle) co_return;
    const auto& t = link_timings();
    // A use count of 1 means only `handle` is left. With the default timings the count is looked
    // at every 20 ms for up to 1500 ms.
    const auto until = std::chrono::steady_clock::now() + t.holder_wait;
    while (handle.use_count() > 1 && std::chrono::steady_clock::now() < until) co_await rt::sleep_for(t.holder_check);
    // Giving up is not an error for the caller: it drops its own reference, and the port stays
    // open until the remaining holders drop theirs.
    if (handle.use_count() > 1) {
        VQT_WARN("RACK {} | phase=stop status=port_still_referenced holders={} timeout_ms={}", rack_id,
                 handle.use_count() - 1, t.holder_wait.count());
    }
    handle.reset();
}

void stop_all_racks() {
    Announcements announcements;
    // Loops over a copy of the ids, because unlink_rack locks RACKS itself and erases from it.
    for (const auto& id : linked_rack_ids()) {
        auto handle = unlink_rack(id, announcements);
        release_handle(handle);
    }
    rack::announce_links(std::move(announcements));
    const auto& h = engine_hooks();
    if (h.stop_all_rack_watches) h.stop_all_rack_watches();
    if (h.stop_all_engines) h.stop_all_engines();
    if (h.stop_all_rack_cards) h.stop_all_rack_cards();
}

// Ends the work on every linked rack and announces each as up again, without closing a port or
// removing a table entry. No "down" is sent first.
void restart_rack_links(const std::string& reason) {
    auto ids = linked_rack_ids();
    if (ids.empty()) return;
    VQT_INFO("RACK | [LINK] phase=restart reason={} racks={}", reason, ids.size());
    const auto& h = engine_hooks();
    for (const auto& id : ids) {
        if (h.stop_rack_watch) h.stop_rack_watch(id);
        if (h.local_stop) h.local_stop(id, "links_restarted");
        if (h.stop_rack_cards) h.stop_rack_cards(id);
        global_app_handle::rack_mark_scan_started(id);
    }
    // Comes after the hooks have stopped the old work and before the racks are announced, so work
    // started by the announcement meets a fresh slot.
    reset_all_rack_idempotency();
    Announcements announcements;
    for (const auto& id : ids) announcements.emplace_back(id, true);
    rack::announce_links(std::move(announcements));
}

void reset_all_rack_idempotency() {
    // Declared outside the locked scope so that the old slots are destroyed after RACKS is
    // released.
    std::vector<std::shared_ptr<SharedIdempotency>> old;
    {
        auto racks = RACKS().lock();
        for (auto& [_, r] : *racks) {
            old.push_back(std::move(r.idempotency));
            // A job that still holds the old slot finishes on that one and cannot touch the state
            // of the new one.
            r.idempotency = std::make_shared<SharedIdempotency>();
        }
    }
    // A slot that no job holds goes here, with its lease.
}

// Unlike the reset above, this keeps each slot and clears only its lease. A slot whose mutex is
// taken is in use and is skipped.
void drop_idle_rack_leases() {
    auto racks = RACKS().lock();
    for (auto& [_, r] : *racks) {
        if (auto guard = r.idempotency->mutex.try_lock()) r.idempotency->slot->lease.reset();
    }
}

bool resume() {
    // The exchange gives true to just one of several simultaneous callers, so only one goes on to
    // restart the monitor.
    if (!SHUTTING_DOWN.exchange(false)) return false;
    VQT_INFO("RACK | phase=resume");
    return true;
}

// ---- the monitor ----------------------------------------------------------------

asio::awaitable<std::unique_ptr<platform::serial::Port>> open_rack_blocking(RackInfo rack) {
    // The port is part of the name, so an open that hangs on one port holds up neither the scan
    // nor opens on other ports.
    const auto name = fmt::format("open:{}", rack.port);
    // Captures the rack by value, because after a timeout the call can run on when this coroutine
    // has ended.
    std::function<std::unique_ptr<platform::serial::Port>()> call = [rack] { return discovery::open_rack(rack); };
    auto port = co_await bounded_blocking(name, link_timings().call_limit, std::move(call));
    // An empty optional means the guarded call gave no result. A null pointer inside it is passed
    // on as it is, so the caller has a single null to test.
    if (!port) co_return nullptr;
    co_return std::move(*port);
}

// The outer loop goes round again only if the app resumed while this run was stopping. The inner
// loop makes one scan per pass and first handles racks that vanished, then racks that are present.
asio::awaitable<void> rack_connection() {
    for (;;) {
        if (MONITOR_RUNNING.exchange(true)) {
            VQT_DEBUG("RACK | phase=rack_connection status=already_running");
            co_return;
        }
        // Clears MONITOR_RUNNING however this run ends (a panic or an abort included).
        struct Running {
            // Set to false once the flag has been cleared by hand; otherwise the destructor could
            // clear a flag that a newer run has set since.
            bool armed = true;
            ~Running() {
                if (armed) MONITOR_RUNNING.store(false);
            }
        } running;
        const auto& t = link_timings();
        VQT_INFO("RACK | phase=rack_connection status=start poll_secs={}",
                 std::chrono::duration_cast<std::chrono::seconds>(t.poll).count());
        // `known` starts empty, so racks left linked by an earlier run would look new while their
        // ports were still open. They are released first and then found again by the scan.
        if (auto ids = linked_rack_ids(); !ids.empty()) {
            VQT_WARN("RACK | phase=rack_connection status=relinking reason=monitor_restarted racks={}", ids.size());
            for (const auto& id : ids) co_await stop_rack_and_await_port_release(id);
            const auto& h = engine_hooks();
            if (h.stop_all_rack_watches) h.stop_all_rack_watches();
            if (h.stop_all_rack_cards) h.stop_all_rack_cards();
        }
        // Racks this run has opened, with the description they were opened under. `missing` counts
        // scans in a row without the rack.
        std::map<std::string, RackInfo> known;
        std::map<std::string, std::uint32_t> missing;
        std::map<std::string, DeadReopens> dead_reopens;
        bool restart = false;
        for (;;) {
            if (SHUTTING_DOWN.load()) {
                VQT_INFO("RACK | phase=rack_connection status=stopped reason=app_shutdown");
                known.clear();
                missing.clear();
                dead_reopens.clear();
                running.armed = false;
                MONITOR_RUNNING.store(false);
                // Read again after MONITOR_RUNNING is cleared. If resume came in between, the run
                // it started may have been turned away by the flag, so this one carries on. Should
                // both try, the exchange at the top lets one through.
                if (SHUTTING_DOWN.load()) co_return;
                VQT_INFO("RACK | phase=rack_connection status=restart reason=resumed_during_exit");
                restart = true;
                break;
            }
            std::function<std::optional<std::vector<RackInfo>>()> scan_call = [] { return discovery::find_racks(); };
            auto scanned = co_await bounded_blocking(std::string("scan"), t.call_limit, std::move(scan_call));
            // No answer is not the same as no racks: the pass is dropped without counting anything
            // as missing, so a failed scan unlinks nothing.
            if (!scanned || !*scanned) {
                co_await rt::sleep_for(t.poll);
                continue;
            }
            std::map<std::string, RackInfo> seen;
            // If two results share an id, the later one wins.
            for (auto& r : **scanned) seen.insert_or_assign(r.rack_id(), std::move(r));

            // Forgets the count of a rack that is back, so only misses in a row add up: missing,
            // seen, missing leaves the count at 1.
            std::erase_if(missing, [&](const auto& m) { return !known.contains(m.first) || seen.contains(m.first); });
            // The ids are copied because the loop below erases from `known`.
            std::vector<std::string> known_ids;
            for (const auto& [id, _] : known) known_ids.push_back(id);
            for (const auto& id : known_ids) {
                if (seen.contains(id)) continue;
                // A new count starts at 0, so the first miss gives 1 and only logs, and the second
                // gives 2 and unlinks.
                auto count = ++missing[id];
                if (count < 2) {
                    VQT_INFO_FROM(fmt::format("RACK {} |", id),
                                  "RACK {} | phase=presence status=missing scans={} need={}", id, count, 2);
                    continue;
                }
                missing.erase(id);
                dead_reopens.erase(id);
                auto info = std::move(known.at(id));
                known.erase(id);
                on_rack_disconnected(info);
            }

            for (auto& [id, rack] : seen) {
                std::optional<RackInfo> prev;
                // A rack that is known but no longer linked gets no `prev` and is opened like a
                // new one.
                if (auto it = known.find(id); it != known.end() && linked_rack(id)) prev = it->second;
                bool reconnect = false;
                if (prev && port_handle_is_dead(id)) {
                    auto now = std::chrono::steady_clock::now();
                    // Keeps an existing entry; only a first failure creates one, with count 0,
                    // which reopens at once.
                    auto [entry, created] = dead_reopens.try_emplace(id, DeadReopens{now, 0});
                    auto& d = entry->second;
                    const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - d.last);
                    bool now_reopen = false;
                    if (d.reopens == 0) {
                        now_reopen = true;
                    } else if (since >= t.reopen_reset) {
                        // No reopen for reopen_reset (300 s by default), so a new series begins
                        // and the count becomes 1 below.
                        d.reopens = 0;
                        now_reopen = true;
                    } else {
                        // After 1 reopen the exponent is 2, a wait of 4 s; after 4 it is 5, 32 s;
                        // from 5 on it stays at 6, and the 64 s are cut to reopen_cap, 60 s by
                        // default. `since` is in whole seconds, so 3.9 s does not yet satisfy a
                        // wait of 4.
                        const auto exp = std::min<std::uint32_t>(d.reopens + 1, 6);
                        const auto wait = std::min(std::chrono::seconds(std::uint64_t{1} << exp), t.reopen_cap);
                        if (since >= wait) {
                            now_reopen = true;
                        } else {
                            VQT_DEBUG(
                                "RACK {} | phase=presence status=port_dead action=reopen_deferred reopens={} "
                                "wait_ms={}",
                                id, d.reopens,
                                std::chrono::duration_cast<std::chrono::milliseconds>(wait - (now - d.last)).count());
                        }
                    }
                    if (now_reopen) {
                        // Stops at the maximum, since wrapping round to 0 would mean "reopen at
                        // once".
                        if (d.reopens < UINT32_MAX) ++d.reopens;
                        d.last = now;
                        VQT_WARN_FROM(
                            fmt::format("RACK {} |", id),
                            "RACK {} | phase=presence status=port_dead failed_ops={} action=reopen reopens={} port={}",
                            id, 3, d.reopens, prev->port);
                        reconnect = true;
                    }
                }
                if (prev && !reconnect && !prev->same_rack(rack)) reconnect = true;
                if (prev && !reconnect) continue;
                if (reconnect) {
                    // The old handle has to be let go before the open below, which may be for the
                    // same port.
                    co_await on_rack_disconnected_awaiting_port(*prev);
                    // If the open below fails, the rack counts as new on the next pass. Its
                    // dead_reopens entry stays, so a port that opens and fails again continues its
                    // back-off.
                    known.erase(id);
                }
                auto port = co_await open_rack_blocking(rack);
                if (port) {
                    on_rack_connected(rack, std::move(port));
                    known.insert_or_assign(id, rack);
                }
            }
            co_await rt::sleep_for(t.poll);
        }
        if (!restart) co_return;
    }
}

// ---- shutdown and diagnostics ---------------------------------------------------------

std::pair<std::uint64_t, std::uint64_t> shutdown_estimate() {
    // Without a hook, a fixed pair is returned.
    if (auto f = engine_hooks().shutdown_estimate) return f();
    return {0, 500};
}

void log_state_snapshot(std::string_view peer) {
    std::vector<std::string> described;
    std::size_t count = 0;
    {
        // Takes the port map before RACKS; code that needs both must keep this order or risk a
        // deadlock. A rack with no port name recorded is shown with "-".
        auto ports = RACK_ACTIVE_PORTS().lock();
        {
            auto racks = RACKS().lock();
            count = racks->size();
            for (const auto& [id, r] : *racks) {
                auto it = ports->find(id);
                described.push_back(
                    fmt::format("{}:port={}:port_key={}", id, it == ports->end() ? std::string("-") : it->second,
                                r.port_key));
            }
        }
        std::sort(described.begin(), described.end());
    }
    VQT_INFO_FROM(peer, "[DEBUG] snapshot=racks count={} app_online={} app_generation={} racks={}", count,
                  rack::APP_ONLINE.load(), rack::APP_GENERATION.load(), fmt::join(described, ","));
    if (auto f = engine_hooks().log_sessions_snapshot) f(peer);
    access::log_leases_snapshot(peer);
}

asio::awaitable<void> shutdown() {
    static rt::AsyncMutex SHUTDOWN_LOCK;
    // Overlapping calls run one after the other; the later one waits and then goes through the
    // same steps.
    auto guard = co_await SHUTDOWN_LOCK.lock();
    SHUTTING_DOWN.store(true);
    std::function<asio::awaitable<void>()> writers;
    // Asked for while the racks are still linked, since stop_all_racks removes them; the writers
    // it returns are awaited after that.
    if (auto f = engine_hooks().prepare_indicator_shutdown) writers = f();
    stop_all_racks();
    if (writers) co_await writers();
    VQT_INFO("RACK | phase=shutdown status=ports_released");
}

void install() {
    // A function, not a copied set, so discovery sees the ports linked at the time it asks.
    discovery::sources().active_ports = [] { return active_rack_ports(); };
}

}  // namespace vqt::com_port
