#pragma once
// The serial envelope: one request for a rack's serial line (the raw command
// bytes, how long to collect the reply, and optionally how to poll a slow
// command until it completes), read from the JSON of a request or built by
// the rack profile. The transport adds no framing: the command goes out as it
// stands, the reply comes back unchanged. Bytes travel as hex text, always
// held normalised (upper case).
//
// Pure values and functions; thread-safe; nothing blocks or logs.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vqt::com_port::transport::envelope {

// Serial timing values from a request, a profile or a watch are whole
// milliseconds clamped to this range.
inline constexpr std::uint64_t MIN_TIMING_MS = 20;
inline constexpr std::uint64_t MAX_TIMING_MS = 300'000;

inline constexpr std::uint64_t DEFAULT_IDLE_MS = 800;
inline constexpr std::uint64_t DEFAULT_DEADLINE_MS = 5'000;
inline constexpr std::uint64_t DEFAULT_POLL_INTERVAL_MS = 20;
inline constexpr std::uint64_t DEFAULT_POLL_DEADLINE_MS = 5'000;

// The one error text of this module.
inline constexpr std::string_view BAD_HEX = "bad_hex";

inline std::chrono::milliseconds clamp_timing(std::uint64_t ms) noexcept {
    if (ms < MIN_TIMING_MS) ms = MIN_TIMING_MS;
    if (ms > MAX_TIMING_MS) ms = MAX_TIMING_MS;
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

// How to poll a command that the rack answers with "still busy". The profile
// uses the same type.
struct PollTemplates {
    std::string cmd;                                                     // upper-case hex
    std::string while_reply;                                             // upper-case hex: "still busy"
    std::chrono::milliseconds interval{DEFAULT_POLL_INTERVAL_MS};        // 20 .. 300,000 ms
    std::chrono::milliseconds deadline{DEFAULT_POLL_DEADLINE_MS};        // 0 .. 300,000 ms

    friend bool operator==(const PollTemplates&, const PollTemplates&) = default;
};

struct SerialEnvelope {
    std::string command;                                      // upper-case hex, may be empty
    std::optional<std::string> expect;                        // the reply that starts polling
    std::optional<PollTemplates> poll;
    std::chrono::milliseconds idle{DEFAULT_IDLE_MS};          // silence that ends a reply
    std::chrono::milliseconds deadline{DEFAULT_DEADLINE_MS};  // bounds each exchange
    std::optional<bool> finish;                               // handed back to the request handlers

    friend bool operator==(const SerialEnvelope&, const SerialEnvelope&) = default;
};

// Upper-case hex of `text`, or "bad_hex" (odd length, or a character other
// than 0-9, a-f, A-F). The empty text is valid.
std::expected<std::string, std::string> normalize_hex(std::string_view text);

// The envelope of a request object: none when "serial_cmd" is missing or not
// a string (whatever else the object holds), "bad_hex" for a malformed hex
// field or a "poll" that is not an object with string "cmd" and "while".
std::expected<std::optional<SerialEnvelope>, std::string> parse_envelope(const nlohmann::json& request);

}  // namespace vqt::com_port::transport::envelope
