/*
 * Runs blocking exchanges on a serial port and turns their outcome into the hex reply and error
 * code that get published. exchange_once clears or adopts waiting input, writes the command, then
 * hands over to read_reply_inner, which it shares with wait_for_push and which collects bytes
 * until an end reason applies. The drain must come before the write, since afterwards old input
 * could not be told from the reply. Failures travel back as values: an empty optional, an end
 * reason or an error code.
 */
#include "com_port/transport/wire.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include <nlohmann/json.hpp>

#include "com_port/transport/duration_text.hpp"
#include "com_port/transport/health.hpp"
#include "server_link/commands/debug_log.hpp"
#include "logger/logger.hpp"
#include "base/hex.hpp"

namespace vqt::com_port::transport {

namespace {
constexpr std::string_view LOG_TARGET = "app_lib::com_port::transport::wire";
}

std::string_view end_reason_text(EndReason end) noexcept {
    switch (end) {
        case EndReason::frame: return "frame";
        case EndReason::silence: return "silence";
        case EndReason::deadline: return "deadline";
        case EndReason::shutdown: return "shutdown";
        case EndReason::error: return "error";
        case EndReason::eof: return "eof";
        case EndReason::cap: return "cap";
    }
    return "error";
}

// nlohmann's default object type sorts its keys, so serial_err comes first whatever the order of
// these assignments.
std::string SerialExchange::to_payload() const {
    nlohmann::json j = nlohmann::json::object();
    j["serial_err"] = err;
    j["serial_resp"] = resp;
    return j.dump();
}

}  // namespace vqt::com_port::transport

namespace vqt::com_port::transport::wire {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using platform::serial::Port;

std::string upper_hex(std::span<const std::uint8_t> bytes) { return smart_card::hex::encode_upper(bytes); }

// Digest of a frame for DEBUG lines; computed only when DEBUG is on.
std::string digest_of(std::span<const std::uint8_t> bytes) { return debug_log::frame_digest(upper_hex(bytes)); }

milliseconds whole_ms(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d); }

}  // namespace

Timings& timings() {
    static Timings t;
    return t;
}

// The order of the tests decides the code: the cap flag wins, then emptiness. A read error before
// the first byte therefore gives no_reply, while the same error after 3 bytes gives 6 hex digits
// together with truncated.
SerialExchange Reply::into_exchange() const {
    if (truncated) return {upper_hex(bytes), std::string(code::TRUNCATED)};
    if (bytes.empty()) return SerialExchange::failed(code::NO_REPLY);
    if (end == EndReason::frame || end == EndReason::silence) return {upper_hex(bytes), {}};
    return {upper_hex(bytes), std::string(code::TRUNCATED)};
}

// Callers must tell two empty-looking results apart: an empty vector means nothing was waiting, an
// empty optional means the port failed and the fault is already noted. One call makes at most one
// read, so input beyond DRAIN_MAX stays for the next call.
std::optional<std::vector<std::uint8_t>> drain_buffered(Port& port, std::string_view label) {
    auto waiting = port.bytes_to_read();
    if (!waiting) {
        VQT_WARN_FROM(label, "{} [SERIAL] bytes_to_read failed: {}", label, waiting.error().text);
        health::note_io_fault(port.key());
        return std::nullopt;
    }
    if (*waiting == 0) return std::vector<std::uint8_t>{};
    std::vector<std::uint8_t> buffer(DRAIN_MAX);
    auto n = port.read(buffer);
    if (!n) {
        if (n.error().timed_out()) return std::vector<std::uint8_t>{};
        VQT_WARN_FROM(label, "{} [SERIAL] drain read failed: {}", label, n.error().text);
        health::note_io_fault(port.key());
        return std::nullopt;
    }
    if (*n == 0) return std::vector<std::uint8_t>{};
    health::note_io_ok(port.key());
    buffer.resize(*n);
    return buffer;
}

// Polls with drain_buffered and measures silence from the last byte, or from the start if none
// came. With the defaults an idle line passes after about 300 ms, but a last byte at 1,250 ms
// leaves only 250 ms before the limit, so the result is false.
bool resync_line(Port& port, std::string_view label) {
    const auto& t = timings();
    const auto start = Clock::now();
    auto last_data = start;
    std::size_t dropped = 0;
    bool quiet = false;
    while (Clock::now() - start < t.resync_limit) {
        if (health::must_stop(port.key())) break;
        auto bytes = drain_buffered(port, label);
        if (!bytes) break;
        if (!bytes->empty()) {
            dropped += bytes->size();
            last_data = Clock::now();
            continue;
        }
        if (Clock::now() - last_data >= t.resync_quiet) {
            quiet = true;
            break;
        }
        std::this_thread::sleep_for(t.resync_pause);
    }
    if (dropped > 0) VQT_WARN_FROM(label, "{} [SERIAL] resync dropped {} late bytes quiet={}", label, dropped, quiet);
    return quiet;
}

// Each pass tests for an end in a fixed order: completion rule, hard end, stop request, silence.
// Only then does it block in one short read, so a long wait is cut into slices with the tests
// repeated between them. Bytes collected before an error or a stop stay in the reply.
Reply read_reply_inner(Port& port, std::vector<std::uint8_t> carried, milliseconds first_wait, milliseconds idle,
                       milliseconds deadline, std::string_view label, bool shutdown_writer,
                       const CompletionRule& rule) {
    const auto& t = timings();
    const std::uint64_t key = port.key();
    const auto start = Clock::now();
    const milliseconds hard_span = std::max(first_wait, deadline);
    const auto hard_end = start + hard_span;
    const bool started_empty = carried.empty();
    // With first_wait 3,000 and idle 200, an empty start allows 3 s for the first byte, while
    // carried bytes count as a reply already begun and allow 200 ms for more.
    auto silence_at = started_empty ? start + first_wait : start + idle;
    const bool use_rule = shutdown_writer && static_cast<bool>(rule);

    Reply reply;
    reply.bytes = std::move(carried);
    // The rule is asked before the cap applies, so a complete reply of that size ends as a frame
    // and is not marked truncated.
    auto at_cap = [&]() -> bool {
        if (reply.bytes.size() < REPLY_CAP) return false;
        if (use_rule && rule(reply.bytes)) {
            reply.end = EndReason::frame;
            return true;
        }
        VQT_WARN_FROM(label, "{} [SERIAL] reply exceeded {} bytes — truncating, device is misbehaving", label,
                      REPLY_CAP);
        reply.truncated = true;
        reply.end = EndReason::cap;
        return true;
    };
    if (at_cap()) return reply;

    std::array<std::uint8_t, READ_CHUNK> chunk;
    milliseconds timeout_set{-1};
    for (;;) {
        if (use_rule && rule(reply.bytes)) {
            reply.end = EndReason::frame;
            return reply;
        }
        auto now = Clock::now();
        if (now >= hard_end) {
            VQT_WARN_FROM(label, "{} [SERIAL] read deadline {} reached — returning {} bytes read so far", label,
                          compact_duration(hard_span), reply.bytes.size());
            reply.end = EndReason::deadline;
            return reply;
        }
        if (!shutdown_writer && health::must_stop(key)) {
            VQT_INFO_FROM(label, "{} [SERIAL] read stopped reason=port_released bytes={}", label, reply.bytes.size());
            reply.end = EndReason::shutdown;
            return reply;
        }
        // When both points coincide, as when exchange_once passes the deadline as the first wait
        // and no byte comes, the hard end test above fires first, so the reason is deadline and
        // not silence.
        const auto wake = std::min(hard_end, silence_at);
        if (wake <= now) {
            reply.end = EndReason::silence;
            return reply;
        }
        // With the defaults a wait of 1,200 ms becomes reads of 500, 500 and about 200 ms.
        // Rounding up keeps a remainder of 1.6 ms from waking the loop early.
        auto timeout = std::clamp(std::chrono::ceil<milliseconds>(wake - now), t.min_read_timeout, t.max_read_timeout);
        if (timeout != timeout_set) {
            if (auto r = port.set_timeout(timeout); !r) {
                VQT_WARN_FROM(label, "{} [SERIAL] set_timeout({}) failed: {}", label, compact_duration(timeout),
                              r.error().text);
            } else {
                // Remembered only on success, so a refused time-out is tried again on the next
                // pass.
                timeout_set = timeout;
            }
        }
        auto n = port.read(chunk);
        if (!n) {
            if (n.error().timed_out()) continue;
            VQT_WARN_FROM(label, "{} [SERIAL] read error: {}", label, n.error().text);
            health::note_io_fault(key);
            reply.end = EndReason::error;
            return reply;
        }
        // A time-out arrives as an error, so a successful read of zero bytes is treated as the end
        // of the stream and noted as a fault.
        if (*n == 0) {
            health::note_io_fault(key);
            reply.end = EndReason::eof;
            return reply;
        }
        health::note_io_ok(key);
        now = Clock::now();
        if (started_empty && reply.bytes.empty() && now - start > idle) {
            VQT_DEBUG_FROM(label, "{} [SERIAL] first byte after {} (over idle {})", label,
                           compact_duration(whole_ms(now - start)), compact_duration(idle));
        }
        reply.bytes.insert(reply.bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
        // Each chunk restarts the silence period. With a rule in use the silence point stays where
        // the start put it, so a trickle of bytes cannot prolong the shutdown.
        if (!use_rule) silence_at = now + idle;
        if (at_cap()) return reply;
    }
}

// Uses the same loop as an exchange, with nothing carried in and the stop test active. An empty
// reply is returned without the rx log lines.
Reply wait_for_push(Port& port, milliseconds first_wait, milliseconds idle, milliseconds deadline,
                    std::string_view label) {
    Reply reply = read_reply_inner(port, {}, first_wait, idle, deadline, label, false, {});
    if (!reply.bytes.empty()) {
        VQT_DEBUG_FROM(label, "{} [SERIAL] rx pushed bytes={} truncated={} end={} digest={}", label, reply.bytes.size(),
                       reply.truncated, end_reason_text(reply.end), digest_of(reply.bytes));
        VQT_TRACE_FROM(label, "{} [SERIAL] rx pushed hex={}", label, upper_hex(reply.bytes));
    }
    return reply;
}

// The checks that need no port I/O come first, so a released port, too short a deadline or bad hex
// returns before any waiting input is taken or any byte is sent.
ExchangeResult exchange_once(Port& port, std::string_view command_hex, milliseconds idle, milliseconds deadline,
                             bool strict, std::string_view label) {
    const auto& t = timings();
    const std::uint64_t key = port.key();
    if (health::must_stop(key)) return {SerialExchange::failed(code::NO_REPLY), EndReason::shutdown};
    if (deadline < t.min_deadline) return {SerialExchange::failed(code::SERIAL_TRANSACTION_EXPIRED), EndReason::deadline};
    auto command = smart_card::hex::decode(command_hex);
    if (!command) {
        VQT_WARN_FROM(label, "{} [SERIAL] bad hex in serial_cmd: {}", label, command.error());
        return {SerialExchange::failed(code::BAD_HEX), EndReason::error};
    }

    auto stale = drain_buffered(port, label);
    if (!stale) return {SerialExchange::failed(code::WRITE_FAILED), EndReason::error};
    std::vector<std::uint8_t> carried;
    if (!stale->empty()) {
        if (strict) {
            VQT_DEBUG_FROM(label, "{} [SERIAL] dropped {} stale bytes before tx digest={}", label, stale->size(),
                           digest_of(*stale));
            VQT_TRACE_FROM(label, "{} [SERIAL] dropped hex={}", label, upper_hex(*stale));
            VQT_WARN_FROM(label, "{} [SERIAL] stale bytes before tx bytes={} action=resync", label, stale->size());
            if (health::late_reply_possible(key)) {
                VQT_DEBUG_FROM(label, "{} [SERIAL] stale bytes taken for a late reply, not a rack event", label);
            } else {
                health::record_unsolicited(key, std::move(*stale));
            }
            // Writing while the line is still sending would mix late bytes into the new reply, so
            // the command is not sent at all and the caller gets no_reply.
            if (!resync_line(port, label)) {
                VQT_WARN_FROM(label, "{} [SERIAL] tx skipped reason=line_not_quiet", label);
                return {SerialExchange::failed(code::NO_REPLY), EndReason::deadline};
            }
        } else {
            VQT_DEBUG_FROM(label, "{} [SERIAL] carrying {} pushed bytes into this exchange digest={}", label,
                           stale->size(), digest_of(*stale));
            VQT_TRACE_FROM(label, "{} [SERIAL] carried hex={}", label, upper_hex(*stale));
            carried = std::move(*stale);
        }
    }

    VQT_DEBUG_FROM(label, "{} [SERIAL] tx bytes={} digest={}", label, command->size(), digest_of(*command));
    VQT_TRACE_FROM(label, "{} [SERIAL] tx hex={}", label, command_hex);
    const auto tx_at = Clock::now();
    (void)port.set_timeout(t.write_timeout);
    if (!command->empty()) {
        if (auto w = port.write_all(*command); !w) {
            VQT_ERROR_FROM(label, "{} [SERIAL] write failed: {}", label, w.error().text);
            // A write time-out fails the exchange too, but is not noted as a port fault.
            if (!w.error().timed_out()) health::note_io_fault(key);
            return {SerialExchange::failed(code::WRITE_FAILED), EndReason::error};
        }
    }
    (void)port.flush();

    // Passing the deadline as the first wait lets a slow rack use all of it before its first byte;
    // from then on the idle time can end the reply.
    Reply reply = read_reply_inner(port, std::move(carried), deadline, idle, deadline, label, false, {});
    ExchangeResult result{reply.into_exchange(), reply.end};
    VQT_DEBUG_FROM(label, "{} [SERIAL] rx bytes={} err={} end={} digest={} since_tx_ms={}", label, reply.bytes.size(),
                   result.exchange.err, end_reason_text(reply.end), digest_of(reply.bytes),
                   whole_ms(Clock::now() - tx_at).count());
    VQT_TRACE_FROM(label, "{} [SERIAL] rx hex={}", label, result.exchange.resp);
    return result;
}

}  // namespace vqt::com_port::transport::wire
