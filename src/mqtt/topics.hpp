#pragma once
// Topics and reply texts shared by the card sessions (reader and rack cards)
// and the request handlers of the application connection, and
// `StatusAnswers`, which turns the server's "not served" answer into a
// delayed reconnect that the session asks for itself.
//
// The free functions are pure. `StatusAnswers` belongs to one session task
// (its `refusals` is not shared); its `generation` is shared with the
// delayed reconnect tasks it spawns, which never touch anything else of the
// session. Nothing here blocks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mqtt/client.hpp"
#include "rt/runtime.hpp"

namespace vqt::mqtt::topics {

// The id of a request topic: "request/<decimal u64>" optionally followed by
// "/..."; one leading '+' is accepted. None for anything else.
std::optional<std::uint64_t> request_id_from_topic(std::string_view topic);
// Reads a received payload as JSON: the value, or the parser's error text
// (a syntax error, a number too large for a double, text that is not UTF-8).
// Never throws, whatever the bytes.
std::expected<nlohmann::json, std::string> parse_payload(std::string_view payload);
// "request/<rest>" -> "response/<rest>"; any other topic unchanged.
std::string request_to_response_topic(std::string_view topic);
// The server's "status" answer: none when served, else the refusal reason
// ("not_served" unless a non-empty "reason" text is given).
std::optional<std::string> card_status(std::string_view payload);
// {"payload":"<hex>"}
std::string process_rapdu_mqtt_hex(std::string hex);
// {"payload":"<hex>","protocol":"<T0|T1>"}
std::string process_session_start_mqtt_hex(std::string hex, std::string protocol);

// Retry delay after a refusal, from the number of refusals in a row before
// it: 60, 120, 240, then 300 s.
std::uint64_t refusal_retry_delay_secs(std::uint32_t previous_refusals) noexcept;

struct StatusTimings {
    // Length of one second of the retry delay (tests shorten it).
    std::chrono::milliseconds second{1000};
};
StatusTimings& status_timings();

struct StatusAnswers {
    std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint32_t refusals = 0;

    // A served answer: refusals back to 0, generation + 1 (pending reconnects lapse).
    void served();

    // One refusal: counts it, spawns the delayed reconnect task on
    // `runtime` (it acts only when neither the connection counter nor the
    // generation changed meanwhile and `still_current` holds; its handle is
    // not kept) and returns the retry delay in seconds.
    std::uint64_t refused(client::MqttClient client, std::shared_ptr<std::atomic<std::uint64_t>> connection_counter,
                          std::shared_ptr<std::atomic<bool>> disconnect_flag, std::function<bool()> still_current,
                          std::string label, rt::Runtime& runtime = rt::Runtime::process());
};

}  // namespace vqt::mqtt::topics
