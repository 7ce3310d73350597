#pragma once
// Slot access leases: an authentication (a rack card session talking to its
// card) and discovery (the server or the local slot engine probing a slot)
// must not interleave on one card slot. Each slot of each rack port holds at
// most one lease; a lease of one kind keeps the other kind out for 65 s
// unless released earlier. An authentication waits for the slot (retrying
// every 20 ms, up to about 65 s); discovery is refused at once. Leases carry
// a token so that only their owner releases them. They are bookkeeping only:
// they do not lock the port (take the slot lease first, then the port).
//
//   if (!co_await access::acquire(port, 5, LeaseKind::auth, session_no)) reply("card_busy");
//   access::release(port, 5, LeaseKind::auth, session_no);
//
// Tokens: rack card session numbers (authentication, from 1 up), server
// request ids (discovery, any 64-bit value) and local engine tokens
// (discovery, from 2^40 up). Each lease also records who took it (`Origin`):
// the server's leases are cancelled by origin, so a server id of 2^40 or more
// is cancelled like any other.
//
// State: REGISTRY, a process-wide list of (weak port handle, shared Slots)
// behind one mutex; each Slots behind its own mutex. Both are rt::PoisonMutex
// (taken over with the data after a panic), held only for a lookup or
// change, never across a sleep or I/O; REGISTRY before Slots, never the other
// way. Ports are matched by the identity of their handle: a reopened port is
// a new handle with no leases. Entries of ports that no longer exist are
// dropped on every lookup. Safe from any thread; only `acquire` waits (it
// sleeps as a task, never blocking a thread).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "com_port/transport/port_handle.hpp"
#include "rt/poison_mutex.hpp"

namespace vqt::com_port::access {

using Clock = std::chrono::steady_clock;

enum class LeaseKind : std::uint8_t { auth = 0, discovery = 1 };
// Who took a lease: a server request, or this process (slot engine, card session).
enum class Origin : std::uint8_t { server = 0, local = 1 };
// "auth", "discovery".
std::string_view kind_text(LeaseKind kind) noexcept;

// Discovery tokens below this are server request ids; from it up, local engine tokens.
inline constexpr std::uint64_t LOCAL_TOKEN_BASE = std::uint64_t{1} << 40;

struct Timings {
    std::chrono::milliseconds lease_life{65'000};  // a lease keeps the other kind out this long
    std::chrono::milliseconds retry_every{20};     // an authentication's retry pace
    std::int64_t max_wait_secs = 64;               // retried while at most this many whole seconds passed
    std::function<Clock::time_point()> now = [] { return Clock::now(); };  // the lease clock
};
Timings& timings();

struct SlotLease {
    Clock::time_point expiry;
    LeaseKind kind = LeaseKind::auth;
    std::uint64_t token = 0;
    Origin origin = Origin::local;
};
// The origin a token implies when the caller names none: below 2^40 a server
// request id, from it up a local engine token.
inline Origin origin_of_token(std::uint64_t token) noexcept {
    return token < LOCAL_TOKEN_BASE ? Origin::server : Origin::local;
}

// The leases of one port (plain value; shared behind a mutex, see above).
class Slots {
public:
    // Refused only when the slot holds an unexpired lease of the other kind;
    // otherwise the slot's lease becomes (now + 65 s, kind, token), replacing
    // what was there.
    bool acquire(std::uint16_t slot, LeaseKind kind, Clock::time_point now, std::uint64_t token,
                 std::optional<Origin> origin = std::nullopt);
    // Removes the slot's lease when it is of `kind` and, with a token, carries
    // it (expired or not). True when one was removed.
    bool release(std::uint16_t slot, LeaseKind kind, std::optional<std::uint64_t> token);
    bool auth_active(std::uint16_t slot, Clock::time_point now) const;
    // Removes the discovery leases taken for server requests.
    void cancel_server_discovery();
    const std::map<std::uint16_t, SlotLease>& leases() const noexcept { return leases_; }

private:
    std::map<std::uint16_t, SlotLease> leases_;  // expired leases stay until replaced or released
};

using SharedSlots = std::shared_ptr<rt::PoisonMutex<Slots>>;

// The Slots of the port, created empty on first use.
SharedSlots slots(const transport::SharedPort& port);

// True when granted. Discovery is answered at once; an authentication that
// meets a live discovery lease retries every 20 ms while at most 64 whole
// seconds have passed.
// `origin`: none takes origin_of_token(token); server requests pass Origin::server.
asio::awaitable<bool> acquire(transport::SharedPort port, std::uint16_t slot, LeaseKind kind, std::uint64_t token,
                              std::optional<Origin> origin = std::nullopt);
void release(const transport::SharedPort& port, std::uint16_t slot, LeaseKind kind,
             std::optional<std::uint64_t> token);
bool auth_active(const transport::SharedPort& port, std::uint16_t slot);
// The same on the port's Slots already looked up (a pass over many slots).
bool auth_active(const SharedSlots& slots, std::uint16_t slot);
// On every port, drops the discovery leases taken for server requests.
void cancel_discovery();
// INFO "[DEBUG] snapshot=slot_leases count={} leases={}", logged for `peer`
// (the one who opened debug logging).
void log_leases_snapshot(std::string_view peer = {});

}  // namespace vqt::com_port::access
