#pragma once
// The one way the server's commands publish their replies and reports on the
// application connection: QoS 1 without retain, waiting a bounded time for
// room in the client's queue. Any task; never blocks a thread.
//
// Replies that need nothing else awaited go through one queue answered in
// order by one task, so a burst of commands waiting for room holds a few
// hundred bytes each, not a task each.

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "mqtt/client.hpp"

namespace vqt::command_reply {

// Queues the publish, waiting at most `bound` for room; the error text is
// "timeout" or the client's description.
asio::awaitable<std::expected<void, std::string>> publish_bounded(mqtt::client::MqttClient client, std::string topic,
                                                                  std::string payload, std::chrono::milliseconds bound);

// A reply waiting its turn. Its payload is made when its turn comes; it may
// wait for room at most `bound` from the moment it was queued; `done` hears
// how the publish went ("timeout" or the client's description).
struct Queued {
    mqtt::client::MqttClient client;  // bound to the link the command came on
    std::string topic;
    std::move_only_function<std::string()> payload;
    std::chrono::milliseconds bound{60'000};
    std::move_only_function<void(const std::expected<void, std::string>&)> done;
};

// Adds a reply to the queue, starting its task if none runs. Any thread.
void queue(Queued reply);

}  // namespace vqt::command_reply
