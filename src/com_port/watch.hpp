#pragma once
// The server's watch of a rack: on rack/<id>/watch the server names one
// serial command; a watch task sends it to the rack every interval and
// publishes the reply on rack/<id>/watch when it changed, and again at least
// every refresh period while it stays the same. A rack that does not answer
// slows the watch down (the wait doubles from the interval up to 30 s, or the
// interval when that is longer) but never ends it. A watch ends by itself
// when the rack's link changes or the application connection is replaced; a
// newer watch of the same rack replaces it.
//
//   start_rack_watch(payload, generation, "SC0042", port, client, "RACK SC0042 |");
//   stop_rack_watch("SC0042");                 // on unlink
//   stop_all_rack_watches();                   // link monitor restart, CONNACK, shutdown
//
// State: RACK_WATCH_TASKS (rt::PoisonMutex over a map rack id -> RackWatch,
// at most one watch per rack), held only to insert, replace, look up or
// remove an entry; a task is aborted under it (aborting never blocks), and
// no wait happens while it is held. NEXT_WATCH_ARMING (atomic) numbers the
// watches so that a watch that ends by itself removes only its own entry.
// Each watch task is a task of its own on the runtime; its serial reads go
// through the rack port's lock like every other serial user. Safe from any
// thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "com_port/transport/envelope.hpp"
#include "com_port/transport/operation.hpp"
#include "com_port/transport/port_handle.hpp"
#include "mqtt/client.hpp"
#include "rt/runtime.hpp"

namespace vqt::com_port::cards::watch {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline constexpr std::uint64_t DEFAULT_INTERVAL_MS = 1'000;
inline constexpr std::uint64_t DEFAULT_REFRESH_MS = 30'000;
inline constexpr std::uint64_t MIN_REFRESH_MS = 1'000;
inline constexpr std::uint64_t MAX_REFRESH_MS = 300'000;

struct Timings {
    // The longest wait between reads of a rack that stops answering (unless
    // the interval itself is longer).
    milliseconds backoff_cap{30'000};
};
Timings& timings();

// ---- the request (pure) -------------------------------------------------------

struct WatchRequest {
    std::string cmd;  // upper-case hex, any even number of digits (may be empty)
    milliseconds interval{DEFAULT_INTERVAL_MS};  // 20 .. 300,000 ms
    milliseconds refresh{DEFAULT_REFRESH_MS};    // 1,000 .. 300,000 ms
    milliseconds idle{transport::envelope::DEFAULT_IDLE_MS};
    milliseconds deadline{transport::envelope::DEFAULT_DEADLINE_MS};
    friend bool operator==(const WatchRequest&, const WatchRequest&) = default;
};

struct RequestError {
    enum class Kind : std::uint8_t { bad_json, no_cmd_field, bad_cmd_hex };
    Kind kind = Kind::bad_json;
    std::string detail;  // bad_json: the JSON reader's message
    friend bool operator==(const RequestError&, const RequestError&) = default;
};
// "bad_json", "no_cmd_field", "bad_cmd_hex".
std::string_view reason_text(RequestError::Kind kind) noexcept;

// Reads a watch request. Never throws, whatever the bytes: a payload that is
// not JSON (or not valid UTF-8) is bad_json; "cmd" missing or not a string is
// no_cmd_field; "cmd" not hex is bad_cmd_hex. A duration counts only as a
// non-negative JSON integer (no fraction, no exponent) and is then clamped;
// any other value takes the default. Other keys are ignored.
std::expected<WatchRequest, RequestError> parse_watch_request(std::string_view payload);
std::expected<WatchRequest, RequestError> parse_watch_request(std::span<const std::uint8_t> payload);

// The wait before a read after `failed_reads` failed reads in a row:
// interval x 2^min(failed, 10), never longer than the larger of the
// interval and `cap`.
milliseconds wait_before_read(milliseconds interval, std::uint32_t failed_reads, milliseconds cap) noexcept;

// Whether a good reply is published: always when nothing was published yet;
// otherwise when it differs from the last published reply or at least the
// refresh period passed since that publish.
bool should_publish(const std::optional<std::string>& last_published, const std::string& reply,
                    Clock::duration since_last_publish, milliseconds refresh) noexcept;

// ---- the task ---------------------------------------------------------------

// What a watch task uses of the world; the real one reads the rack link, the
// serial transport, the application connection and the runtime's timers.
struct WatchIo {
    std::function<bool()> rack_live;    // the rack id still linked to the watch's port handle
    std::function<bool()> app_current;  // online, with the generation the watch started with
    std::function<asio::awaitable<transport::operation::PlainExchange>(transport::envelope::SerialEnvelope)> read;
    // Empty: accepted; otherwise the client's error.
    std::function<asio::awaitable<std::expected<void, std::string>>(std::string topic, std::string payload)> publish;
    std::function<asio::awaitable<void>(milliseconds)> sleep;
    std::function<Clock::time_point()> now;
};

// The real world of a watch on `port` with the application `client`.
WatchIo real_io(std::string rack_id, transport::SharedPort port, std::uint64_t generation,
                mqtt::client::MqttClient client, std::string label);

enum class Ended : std::uint8_t { link_down, app_connection_changed };

// The watch loop until it ends by itself (aborting the task stops it too).
asio::awaitable<Ended> run_watch(WatchRequest request, std::string topic, std::string label, WatchIo io);

// ---- the table --------------------------------------------------------------

struct RackWatch {
    rt::TaskHandle task;
    std::uint64_t arming = 0;
};

void start_rack_watch(std::string_view payload, std::uint64_t generation, const std::string& rack_id,
                      transport::SharedPort port, mqtt::client::MqttClient client, const std::string& label);
// As start_rack_watch, with the world given: the seam of the tests.
void start_rack_watch_with(std::string_view payload, const std::string& rack_id, const std::string& label,
                           WatchIo io);
void stop_rack_watch(const std::string& rack_id);
void forget_rack_watch(const std::string& rack_id, std::uint64_t arming);
void stop_all_rack_watches();

// The arming number of the rack's watch, or none (diagnostics and tests).
std::optional<std::uint64_t> watch_arming(const std::string& rack_id);

}  // namespace vqt::com_port::cards::watch
