#pragma once
// Raw bytes over one open rack port: clear what the rack sent unasked, write
// one command, collect the reply until a completion rule, a silence, the
// deadline, a shutdown, an error or the size cap ends it. No framing,
// checksum or escaping: the bytes written are the command's, the reply is
// every byte read.
//
// Every function here is synchronous and blocks (reads wait at most 500 ms
// at a time, so a released port or a shutdown is seen within that). They run
// on the blocking pool while the caller holds the port's lock; nothing here
// locks the port. Every I/O result goes to the port health (health.hpp) and
// every wait consults its stop test. The module keeps no state between calls.
//
// Logging: every line starts with the caller's label; frames are logged at
// DEBUG as byte counts with a digest (debug_log::frame_digest) and at TRACE
// as full hex.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial_port.hpp"

namespace vqt::com_port::transport {

// Error codes of a serial exchange, as the server sees them.
namespace code {
inline constexpr std::string_view NO_REPLY = "no_reply";
inline constexpr std::string_view TRUNCATED = "truncated";
inline constexpr std::string_view SERIAL_TRANSACTION_EXPIRED = "serial_transaction_expired";
inline constexpr std::string_view BAD_HEX = "bad_hex";
inline constexpr std::string_view WRITE_FAILED = "write_failed";
inline constexpr std::string_view SERIAL_QUEUE_TIMEOUT = "serial_queue_timeout";
}  // namespace code

// Why a reply ended.
enum class EndReason : unsigned char {
    frame,     // the completion rule accepted the bytes
    silence,   // no byte for the idle time, or no first byte within the first wait
    deadline,  // the deadline passed
    shutdown,  // the stop test fired
    error,     // a read, write or port error
    eof,       // a read returned zero bytes
    cap,       // the reply reached 65,536 bytes
};
// "frame", "silence", "deadline", "shutdown", "error", "eof", "cap".
std::string_view end_reason_text(EndReason end) noexcept;

// The result of one exchange as published: the reply as upper-case hex and
// the error code (empty on success).
struct SerialExchange {
    std::string resp;
    std::string err;

    bool ok() const noexcept { return err.empty(); }
    static SerialExchange failed(std::string_view err) { return {{}, std::string(err)}; }
    // {"serial_err":"...","serial_resp":"..."}: compact, keys in this order.
    std::string to_payload() const;

    friend bool operator==(const SerialExchange&, const SerialExchange&) = default;
};

}  // namespace vqt::com_port::transport

namespace vqt::com_port::transport::wire {

inline constexpr std::size_t READ_CHUNK = 512;     // bytes per read
inline constexpr std::size_t REPLY_CAP = 65'536;   // a reply this long is cut ("cap")
inline constexpr std::size_t DRAIN_MAX = 65'536;   // bytes taken by one drain

struct Timings {
    std::chrono::milliseconds max_read_timeout{500};  // a read never waits longer (stop requests)
    std::chrono::milliseconds min_read_timeout{1};    // nor shorter (no spinning)
    std::chrono::milliseconds write_timeout{1'000};
    std::chrono::milliseconds min_deadline{20};       // a shorter deadline: serial_transaction_expired
    std::chrono::milliseconds resync_limit{1'500};    // resync gives up after this
    std::chrono::milliseconds resync_quiet{300};      // silence that counts as a quiet line
    std::chrono::milliseconds resync_pause{20};       // between drains of a resync
};
Timings& timings();

// A predicate over the bytes received so far: true when the reply is complete.
using CompletionRule = std::function<bool(std::span<const std::uint8_t>)>;

struct Reply {
    std::vector<std::uint8_t> bytes;  // every byte read (may exceed the cap by up to 511)
    EndReason end = EndReason::silence;
    bool truncated = false;

    // "truncated" when cut at the cap; no bytes: "no_reply"; "frame" or
    // "silence": the reply without error; any other end with bytes: "truncated".
    SerialExchange into_exchange() const;
};

struct ExchangeResult {
    SerialExchange exchange;
    EndReason end = EndReason::silence;
};

// One write and one reply. `strict`: bytes waiting before the write are not
// part of the reply (they are dropped and the line resynchronised); otherwise
// they start the reply.
ExchangeResult exchange_once(platform::serial::Port& port, std::string_view command_hex,
                             std::chrono::milliseconds idle, std::chrono::milliseconds deadline, bool strict,
                             std::string_view label);

// Collects a reply that starts with `carried`. The hard end is the longer of
// `first_wait` and `deadline`; the first silence point is `first_wait` (or
// `idle` when bytes were carried in). `shutdown_writer` turns the stop test
// off and is the only case that uses `rule` (empty: none).
Reply read_reply_inner(platform::serial::Port& port, std::vector<std::uint8_t> carried,
                       std::chrono::milliseconds first_wait, std::chrono::milliseconds idle,
                       std::chrono::milliseconds deadline, std::string_view label, bool shutdown_writer,
                       const CompletionRule& rule);

// Listens for a frame the rack sends unasked, without writing.
Reply wait_for_push(platform::serial::Port& port, std::chrono::milliseconds first_wait,
                    std::chrono::milliseconds idle, std::chrono::milliseconds deadline, std::string_view label);

// The bytes already waiting in the input (possibly none), or none on failure.
std::optional<std::vector<std::uint8_t>> drain_buffered(platform::serial::Port& port, std::string_view label);

// Drops input until the line has been quiet for 300 ms; gives up after 1.5 s
// or on a stop request or a failure. True when the line became quiet.
bool resync_line(platform::serial::Port& port, std::string_view label);

}  // namespace vqt::com_port::transport::wire
