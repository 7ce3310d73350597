#pragma once
// What the serial transport learns about each linked rack port while it
// works, keyed by the port key (platform::serial::Port::key):
//   - PORT_HEALTH: whether its I/O keeps failing (the link monitor declares a
//     port dead after three failed operations in a row and reopens it) and
//     when an envelope last failed (stray bytes within 10 s of that are taken
//     for a late reply);
//   - RELEASED_PORTS: ports that were unlinked while some task still holds
//     them, so that every read on them stops;
//   - UNSOLICITED: frames the rack sent unasked, at most 64, oldest dropped;
//   - com_port::SHUTTING_DOWN: set when the process shuts down.
//
// Counting: a read that returns bytes clears the record (no failed
// operations, no fault pending), even in the middle of an operation; an I/O
// fault (any error but a time-out, or a zero-byte read) only marks the
// operation; the operation's end turns a marked operation into one more
// failed operation. A silent rack is never a dead port.
//
// Only ports with an entry are counted: the link monitor inserts the entry
// when it links a rack and removes it when it unlinks the rack; every other
// function changes an entry that exists and does nothing for one that does not.
//
// Thread safety: each static has its own mutex (rt::PoisonMutex, taken over
// with its data after a panic), held only for one lookup or change, never two
// at once and never across I/O. Called from blocking-pool threads (the wire
// code) and from tasks. Nothing blocks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "com_port/transport/port_handle.hpp"

namespace vqt::com_port {

// Set when the process shuts down (cleared when the rack links resume after
// a failed update install). Every serial wait checks it.
extern std::atomic<bool> SHUTTING_DOWN;

}  // namespace vqt::com_port

namespace vqt::com_port::transport::health {

using Clock = std::chrono::steady_clock;

struct Timings {
    std::chrono::milliseconds late_reply_window{10'000};  // after a failed envelope
};
Timings& timings();

// At most this many unsolicited frames are kept (of all ports together).
inline constexpr std::size_t MAX_UNSOLICITED = 64;

struct PortHealth {
    std::optional<Clock::time_point> last_error;  // the last failed envelope
    std::uint32_t failed_ops = 0;                 // saturating
    bool fault_pending = false;

    friend bool operator==(const PortHealth&, const PortHealth&) = default;
};

// ---- entries (the link monitor's) ----------------------------------------------
// Inserts a fresh entry for `key` (replacing one that is there).
void insert(std::uint64_t key);
void remove(std::uint64_t key);
// A copy of the entry, none without one.
std::optional<PortHealth> get(std::uint64_t key);
// The dead-port rule: more than 2 failed operations. False without an entry.
bool is_dead(std::uint64_t key);

// ---- what the transport reports ---------------------------------------------------
void note_io_ok(std::uint64_t key);
void note_io_fault(std::uint64_t key);
void finish_op(std::uint64_t key);
// The port's last error time := now (after a failed envelope).
void mark_failed_envelope(std::uint64_t key);
bool late_reply_possible(std::uint64_t key);

// ---- released ports and the stop test ----------------------------------------------
// Records that the port was unlinked: drops the entries whose handle no
// longer exists, then appends this one.
void add_released(const SharedPort& port);
// True while the process shuts down, or when `key` was released and its
// port handle still exists (a later port that reuses nothing is unaffected).
bool must_stop(std::uint64_t key);

// ---- unsolicited frames ----------------------------------------------------------
void record_unsolicited(std::uint64_t key, std::vector<std::uint8_t> bytes);
// The frames of `key`, oldest first, removed from the list.
std::vector<std::vector<std::uint8_t>> take_unsolicited(std::uint64_t key);
// Forgets the frames of `key` (on unlink).
void remove_unsolicited(std::uint64_t key);

}  // namespace vqt::com_port::transport::health
