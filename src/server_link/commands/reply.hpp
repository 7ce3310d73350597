#pragma once
// The one way the server's commands publish their replies and reports on the
// application connection: QoS 1 without retain, waiting a bounded time for
// room in the client's queue. Any task; never blocks a thread.

#include <chrono>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "mqtt/client.hpp"

namespace vqt::command_reply {

// Queues the publish, waiting at most `bound` for room; the error text is
// "timeout" or the client's description.
asio::awaitable<std::expected<void, std::string>> publish_bounded(mqtt::client::MqttClient client, std::string topic,
                                                                  std::string payload, std::chrono::milliseconds bound);

}  // namespace vqt::command_reply
