#pragma once
// The debug-logging window: the log raised to Debug for a period, switched
// on by the server ("debug_log" command) or the user, kept across a restart
// in the configuration key debug_log_until, and closed by its own expiry
// task. Also two helpers of the debug lines: a frame digest and the server's
// time stamp of a received publish.
//
// State: WINDOW (a PoisonMutex over generation and until) held only to read
// or write those two fields. Writes of the window into the configuration
// read it under the configuration write lock (taken before WINDOW), so the
// newest window is the one that stays; a change queues at most one write
// (a task that waits for the lock without holding a thread, then writes on
// the blocking pool). switched/persist/publishing always run with WINDOW
// released. Safe from any thread; set_window, handle and restore_from_config
// never block; persist blocks on the configuration file (not for the
// runtime's thread).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "mqtt/client.hpp"

namespace vqt::debug_log {

inline constexpr std::uint64_t MAX_DURATION_SECS = 604'800;

struct Timings {
    std::chrono::milliseconds max_expiry_sleep{60'000};  // the expiry task wakes at least this often
    std::chrono::milliseconds reply_bound{60'000};       // handing a reply to the client
};
Timings& timings();

// What the window needs of the rack link, installed at start-up. An empty
// function does nothing (no rack link in this process).
struct Hooks {
    // Logs the state of every rack link when the window opens, for the peer
    // that opened it.
    std::function<void(std::string_view peer)> log_rack_state_snapshot;
};
void set_hooks(Hooks hooks);

// Opens (enable, duration 0 = no end) or closes the window; `peer` is the
// log label of who asked (the server's connection, the main window), whose
// lines the change's are.
void set_window(bool enable, std::uint64_t duration_secs, std::string source, std::string_view peer = {});

// The server command's arguments: (enable, duration) or the refusal text.
std::expected<std::pair<bool, std::uint64_t>, std::string> parse_command(const nlohmann::json& command);

// The "debug_log" server command: checks, switches, replies on "debug/{}/done".
void handle(mqtt::client::MqttClient client, std::string label, std::uint64_t request_id,
            const nlohmann::json& command);
// Publishes `payload` on `topic` through the reply queue; returns at once.
void reply(mqtt::client::MqttClient client, std::string label, std::string topic, nlohmann::json payload);

// Applies a change of the window (level, lines, rack snapshot, expiry task, window event).
void switched(bool on, std::uint64_t end, const std::string& source, std::string_view peer = {});
// Writes the current window into the configuration. Blocking.
void persist();
// Re-opens a window the configuration still holds, or clears one that ended
// while the program was down (the clearing is written without waiting).
void restore_from_config();

// How long the expiry task of a window ending at `end` sleeps when woken at
// `now` (both Unix seconds, end after now): the time left, at most `max`.
std::chrono::milliseconds expiry_wait(std::uint64_t end, std::uint64_t now, std::chrono::milliseconds max);

// {"enabled": bool, "until": u64}
nlohmann::json status_json();
// First 4 bytes of SHA-256 of the decoded frame, as 8 lower-case hex digits; "-" for bad hex.
std::string frame_digest(std::string_view hex);
// The first user property named exactly "timestamp", or "-".
std::string server_timestamp(const mqtt::client::Publish& publish);

#ifdef VQT_TEST_HOOKS
namespace testing {
// The window's until (none when off) and generation.
std::pair<std::optional<std::uint64_t>, std::uint64_t> window();
// Closes the window without side effects.
void reset();
// Sleeps begun by expiry tasks so far.
std::uint64_t expiry_sleeps();
}  // namespace testing
#endif

}  // namespace vqt::debug_log
