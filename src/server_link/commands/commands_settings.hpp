#pragma once
// The settings report of the application connection, the bounded publish of
// command replies, the "get_settings" reply, and `reply_then_reconnect`,
// which replies to a settings change and then rebuilds every server
// connection once the cards have been quiet for a minute (waiting 90 s at
// most).
//
// Also the admission of the server's settings changes ("set_credentials",
// "set_server"): at most `Limits::pending_changes` of them are in progress at
// once, from their arrival to the end of their task; a change beyond that is
// refused at once with an error reply, so a flood of commands cannot pile up
// waiting changes without bound.
//
// State: the card-activity reads (`set_card_activity`), the timings and
// limits, and the count of changes in progress (atomic). Every function is
// safe from any thread; the asynchronous ones run as tasks of their own and
// never block a thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mqtt/client.hpp"
#include "server_link/commands/reply.hpp"

namespace vqt::commands_settings {

struct Timings {
    std::chrono::milliseconds publish_bound{60'000};
    std::chrono::seconds quiet{60};     // card quiet wanted before a reconnect
    std::chrono::seconds max_wait{90};  // the longest wait for quiet
    std::chrono::milliseconds max_sleep{5000};
    std::chrono::milliseconds min_sleep{100};
};
Timings& timings();

struct Limits {
    std::size_t pending_changes = 64;  // settings changes in progress at once
};
Limits& limits();

// One admitted settings change; its place is given back when it ends. Move-only.
class ChangeSlot {
public:
    ChangeSlot(ChangeSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    ChangeSlot& operator=(ChangeSlot&&) = delete;
    ChangeSlot(const ChangeSlot&) = delete;
    ChangeSlot& operator=(const ChangeSlot&) = delete;
    ~ChangeSlot();

private:
    friend std::expected<ChangeSlot, std::string> admit_change();
    ChangeSlot() = default;
    bool held_ = true;
};
// A place for one more settings change, or the refusal text of the reply.
std::expected<ChangeSlot, std::string> admit_change();

// The card-activity clock: whole seconds since process start now, and at the
// last card request (all ones before the first). Empty functions: the
// process's clock (mqtt::activity).
struct CardActivity {
    std::function<std::uint64_t()> now_secs;
    std::function<std::uint64_t()> last_activity_secs;
};
void set_card_activity(CardActivity activity);

// The settings report, compact JSON with sorted keys.
std::string settings_report_payload();
// Queues a QoS 1 publish without retain, waiting at most 60 s for room;
// the error text is "timeout" or the client's description. With `dropped`,
// a publish that was queued and then lost is told there.
asio::awaitable<std::expected<void, std::string>> publish_bounded(mqtt::client::MqttClient client, std::string topic,
                                                                  std::string payload,
                                                                  command_reply::Dropped dropped = {});
// Answers a "get_settings" command on "settings/{}/done" through the reply
// queue (command_reply::queue), with the report as it stands when its turn
// comes: a burst of commands holds no report each while it waits. Callable
// from any thread; never blocks.
void queue_get_settings(mqtt::client::MqttClient client, std::string label, std::uint64_t request_id);
asio::awaitable<void> publish_settings_report(mqtt::client::MqttClient client, std::string label);
// Waits until the cards have been quiet (see Timings).
asio::awaitable<void> wait_for_card_quiet(std::string label);
// Answers a settings change refused before it started (its arguments, or no
// place for it) on `topic` with {"error": text}, through the reply queue;
// nothing is reconnected. Callable from any thread; never blocks.
void reply_refused(mqtt::client::MqttClient client, std::string label, std::string topic, const std::string& text);
// Rebuilds every server connection (the application connection's
// reconnect_everything, passed down by its command dispatch).
using Reconnect = std::function<asio::awaitable<void>(std::string reason)>;
// Replies to a settings change through the reply queue (command_reply),
// behind the replies to the commands that came before it, and, when the
// change asks for it and once that reply's turn has come and gone (so that
// they are all queued on the old connection before its teardown asks for
// the DISCONNECT), waits for card quiet and rebuilds every connection. A
// refused change ({"error": ...}) only replies.
asio::awaitable<void> reply_then_reconnect(mqtt::client::MqttClient client, std::string label, std::string topic,
                                           nlohmann::json reply, std::string command, bool reconnect,
                                           Reconnect reconnect_everything);

}  // namespace vqt::commands_settings
