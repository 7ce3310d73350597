#pragma once
// Topics and reply texts shared by the card sessions (reader and rack cards)
// and the request handlers of the application connection, and
// `StatusAnswers`, which turns the server's "not served" answer into a
// delayed reconnect that the session asks for itself.
//
// The free functions are pure. `StatusAnswers` belongs to one session task,
// which alone calls its members; see the class for what its one timer task
// shares. Nothing here blocks.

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
#include "rt/watch.hpp"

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

// The server's answers on a card session's "status" topic: after a refusal
// ("not served") the session asks again by reconnecting after 60, 120, 240,
// then 300 s. A session keeps one pending reconnect, not one per answer:
// every refusal re-arms it with its own delay, counted from that answer, so
// a server that repeats its refusal thousands of times holds nothing per
// answer. When it is due, the reconnect acts only if no answer came since
// the refusal that armed it, the connection counter has not moved (a CONNACK
// or a connection error since) and `still_current` (when given) holds; it
// then sets `disconnect_flag` (when given) and queues a DISCONNECT without
// waiting (a full request queue clears the flag again and is logged).
//
//   StatusAnswers answers(client, connack_count, "C |", {flag, still_current});
//   const auto delay = answers.refused();   // seconds, for the log line
//   answers.served();                       // the count back to 0; nothing pending
//
// Ownership: belongs to the session task. Its one timer task (started with
// the first refusal, aborted when the object goes) shares with it only the
// pending time behind a rt::Watch, the generation of answers and the
// connection counter (atomics), the flag, `still_current` and a copy of the
// client.
class StatusAnswers {
public:
    struct Checks {
        std::shared_ptr<std::atomic<bool>> disconnect_flag;  // may be null
        std::function<bool()> still_current;                 // may be empty
    };
    StatusAnswers(client::MqttClient client, std::shared_ptr<std::atomic<std::uint64_t>> connection_counter,
                  std::string label, Checks checks = {}, rt::Runtime* runtime = nullptr);
    ~StatusAnswers();
    StatusAnswers(const StatusAnswers&) = delete;
    StatusAnswers& operator=(const StatusAnswers&) = delete;

    // A refusal: counts it, re-arms the one pending reconnect and returns
    // its delay in seconds.
    std::uint64_t refused();
    // A served answer: refusals back to 0; a pending reconnect lapses.
    void served();

    std::uint32_t refusals() const { return refusals_; }

    // When the pending reconnect is due, and what must not have changed by then.
    struct Pending {
        rt::Deadline due;
        std::uint64_t answer_generation = 0;
        std::uint64_t connection = 0;
    };

private:
    client::MqttClient client_;
    std::shared_ptr<std::atomic<std::uint64_t>> connection_counter_;
    std::string label_;
    Checks checks_;
    rt::Runtime* runtime_;  // the timer's; null: that of the thread of the first refusal
    std::uint32_t refusals_ = 0;
    // Moves with every answer, served or refused: a pending reconnect lapses
    // when an answer came after the refusal that armed it.
    std::shared_ptr<std::atomic<std::uint64_t>> answer_generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<rt::Watch<std::optional<Pending>>> pending_ = std::make_shared<rt::Watch<std::optional<Pending>>>();
    std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);  // set as this ends
    rt::TaskHandle timer_;  // started with the first refusal
};

}  // namespace vqt::mqtt::topics
