/*
 * Runs the slot leases: the Slots methods decide on the lease map of one port, and the free
 * functions find that map through the registry and lock it for a single step. An authentication
 * repeats that step until it is granted or its time is up, while discovery gets one try. Expiry is
 * judged by timings().now throughout, so replacing that function moves all of these checks to
 * another clock. The functions that go over every port copy the shared pointers out under the
 * registry lock and lock each Slots only after letting it go.
 */
#include "com_port/access.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logger/logger.hpp"
#include "rt/runtime.hpp"

namespace vqt::com_port::access {

namespace {

constexpr std::string_view LOG_TARGET = "app_lib::com_port::access";

using Entry = std::pair<std::weak_ptr<transport::PortHandle>, SharedSlots>;

// Never destroyed, like the timings below: a serial worker of the process
// runtime gives up its slot lease when it ends, and at a process's exit it
// may end (or have its frame destroyed) after the statics first used from a
// task were destroyed.
rt::PoisonMutex<std::vector<Entry>>& registry() {
    static auto* REGISTRY = new rt::PoisonMutex<std::vector<Entry>>();
    return *REGISTRY;
}

std::int64_t left_ms(Clock::time_point expiry, Clock::time_point now) {
    if (expiry <= now) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(expiry - now).count();
}

}  // namespace

std::string_view kind_text(LeaseKind kind) noexcept { return kind == LeaseKind::auth ? "auth" : "discovery"; }

Timings& timings() {
    static auto* t = new Timings();
    return *t;
}

bool Slots::acquire(std::uint16_t slot, LeaseKind kind, Clock::time_point now, std::uint64_t token,
                    std::optional<Origin> origin) {
    auto it = leases_.find(slot);
    // Only a live lease of the other kind refuses. A second authentication takes the slot over
    // with its own token, and a later release with the first one's token finds a mismatch and
    // removes nothing.
    if (it != leases_.end() && it->second.expiry > now && it->second.kind != kind) return false;
    // Without an origin, token 7 is recorded as server and 2^40 as local. A card session number is
    // small and so counts as server too, which has no effect on cancelling because that looks at
    // discovery leases alone.
    leases_[slot] = SlotLease{now + timings().lease_life, kind, token, origin.value_or(origin_of_token(token))};
    return true;
}

bool Slots::release(std::uint16_t slot, LeaseKind kind, std::optional<std::uint64_t> token) {
    auto it = leases_.find(slot);
    if (it == leases_.end() || it->second.kind != kind) return false;
    // Without a token, whichever lease of this kind holds the slot is removed, whoever took it.
    if (token && it->second.token != *token) return false;
    leases_.erase(it);
    return true;
}

bool Slots::auth_active(std::uint16_t slot, Clock::time_point now) const {
    auto it = leases_.find(slot);
    return it != leases_.end() && it->second.kind == LeaseKind::auth && it->second.expiry > now;
}

void Slots::cancel_server_discovery() {
    std::erase_if(leases_, [](const auto& entry) {
        return entry.second.kind == LeaseKind::discovery && entry.second.origin == Origin::server;
    });
}

SharedSlots slots(const transport::SharedPort& port) {
    auto list = registry().lock();
    std::erase_if(*list, [](const Entry& e) { return e.first.expired(); });
    for (const auto& [weak, shared] : *list) {
        if (weak.lock() == port) return shared;
    }
    // Still under the registry lock of the search above: two first callers for one port would
    // otherwise each create a Slots and grant leases that do not see each other.
    auto shared = std::make_shared<rt::PoisonMutex<Slots>>();
    list->emplace_back(port, shared);
    return shared;
}

asio::awaitable<bool> acquire(transport::SharedPort port, std::uint16_t slot, LeaseKind kind, std::uint64_t token,
                              std::optional<Origin> origin) {
    const auto& t = timings();
    // Looked up once for the whole wait. `port` is held by value in the coroutine, so its registry
    // entry cannot expire meanwhile and other callers keep reaching the same Slots.
    auto shared = slots(port);
    const auto start = t.now();
    bool granted = false;
    for (;;) {
        {
            // The lock ends with this block, before the sleep: the holder of the discovery lease
            // needs the same lock to release it.
            auto s = shared->lock();
            granted = s->acquire(slot, kind, t.now(), token, origin);
        }
        if (granted || kind == LeaseKind::discovery) break;
        // The cast drops the fraction: at 64.9 s the count is 64 and another try follows, at 65.0
        // s the loop ends. With the default times, a discovery lease taken just before the wait
        // began has thus normally run out by the last try.
        if (std::chrono::duration_cast<std::chrono::seconds>(t.now() - start).count() > t.max_wait_secs) break;
        co_await rt::sleep_for(t.retry_every);
    }
    VQT_DEBUG("SLOT {} owner={} token={} status={} waited_ms={}", slot, kind_text(kind), token,
              granted ? "acquired" : "refused",
              std::chrono::duration_cast<std::chrono::milliseconds>(t.now() - start).count());
    co_return granted;
}

void release(const transport::SharedPort& port, std::uint16_t slot, LeaseKind kind,
             std::optional<std::uint64_t> token) {
    auto shared = slots(port);
    bool removed = false;
    {
        auto s = shared->lock();
        removed = s->release(slot, kind, token);
    }
    VQT_DEBUG("SLOT {} owner={} token={} status={}", slot, kind_text(kind),
              token ? std::to_string(*token) : std::string("any"), removed ? "released" : "release_ignored");
}

bool auth_active(const transport::SharedPort& port, std::uint16_t slot) { return auth_active(slots(port), slot); }

bool auth_active(const SharedSlots& shared, std::uint16_t slot) {
    auto s = shared->lock();
    return s->auth_active(slot, timings().now());
}

void cancel_discovery() {
    std::vector<SharedSlots> all;
    {
        auto list = registry().lock();
        std::erase_if(*list, [](const Entry& e) { return e.first.expired(); });
        for (const auto& e : *list) all.push_back(e.second);
    }
    for (const auto& shared : all) {
        auto s = shared->lock();
        s->cancel_server_discovery();
    }
}

void log_leases_snapshot(std::string_view peer) {
    // Ports are named by their port key: the line may be uploaded, a heap address must not be.
    std::vector<std::pair<std::uint64_t, SharedSlots>> live;
    {
        auto list = registry().lock();
        for (const auto& e : *list) {
            if (auto port = e.first.lock()) live.emplace_back(port->key(), e.second);
        }
    }
    // One reading for all ports, so the remaining times in the line can be compared with each
    // other.
    const auto now = timings().now();
    std::vector<std::string> leases;
    for (const auto& [identity, shared] : live) {
        auto s = shared->lock();
        for (const auto& [slot, lease] : s->leases()) {
            leases.push_back(fmt::format("{}/{}:{}:token={}:left_ms={}", identity, slot, kind_text(lease.kind),
                                         lease.token, left_ms(lease.expiry, now)));
        }
    }
    // Sorted as text, which keeps the order stable between snapshots but puts slot 10 of a port
    // before its slot 2.
    std::sort(leases.begin(), leases.end());
    VQT_INFO_FROM(peer, "[DEBUG] snapshot=slot_leases count={} leases={}", leases.size(), fmt::join(leases, ","));
}

}  // namespace vqt::com_port::access
