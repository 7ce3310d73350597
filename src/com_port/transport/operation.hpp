#pragma once
// Runs one serial envelope on a rack port from start to end: the first
// exchange, then, when the rack answers with the envelope's expected reply, a
// poll loop that listens for frames the rack pushes and sends the poll
// command until the reply changes.
//
//   auto [exchange, end] = co_await execute_envelope(port, envelope, "RACK SC0042 |", false);
//
// `run_envelope_inner` does the work on a port the caller already holds
// (blocking; a held serial transaction calls it with its deadline).
// `execute_envelope_timed` / `execute_envelope` wait for the port's lock (at
// most 60 s, in arrival order), run the envelope as one job on the blocking
// pool, count the operation in the port health and log one summary line.
// The job owns the port's lock: a caller that is aborted while the job runs
// does not wait for it, and the job releases the port itself when it ends.
//
// Thread safety: any number of tasks may execute envelopes on one port; the
// port's lock serialises them. Every failure is a result, never an exception.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "com_port/transport/envelope.hpp"
#include "com_port/transport/port_handle.hpp"
#include "com_port/transport/wire.hpp"

namespace vqt::com_port::transport::operation {

using Clock = std::chrono::steady_clock;

struct Timings {
    std::chrono::milliseconds queue_wait{60'000};  // the longest wait for the port's lock
};
Timings& timings();

struct EnvelopeOutcome {
    SerialExchange exchange;
    EndReason end = EndReason::silence;  // of the last exchange or push
    std::uint32_t polls = 0;              // poll commands sent
    std::uint32_t pushes = 0;             // pushed frames received
};

// Synchronous; the caller holds the port. With a lease deadline, no exchange
// runs past it.
EnvelopeOutcome run_envelope_inner(platform::serial::Port& port, const envelope::SerialEnvelope& envelope,
                                   bool strict, std::optional<Clock::time_point> lease_deadline,
                                   std::string_view label);

struct TimedExchange {
    SerialExchange exchange;
    EndReason end = EndReason::silence;
    std::chrono::milliseconds wire{0};  // whole milliseconds spent on the line
};

struct PlainExchange {
    SerialExchange exchange;
    EndReason end = EndReason::silence;
};

// `info`: a successful operation is logged at INFO instead of DEBUG.
asio::awaitable<TimedExchange> execute_envelope_timed(SharedPort port, envelope::SerialEnvelope envelope,
                                                      std::string label, bool info);
asio::awaitable<PlainExchange> execute_envelope(SharedPort port, envelope::SerialEnvelope envelope, std::string label,
                                                bool info);

}  // namespace vqt::com_port::transport::operation
