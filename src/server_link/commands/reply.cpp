#include "server_link/commands/reply.hpp"

namespace vqt::command_reply {

asio::awaitable<std::expected<void, std::string>> publish_bounded(mqtt::client::MqttClient client, std::string topic,
                                                                  std::string payload, std::chrono::milliseconds bound) {
    auto sent = co_await client.publish(std::move(topic), std::move(payload), 1, false, bound);
    if (sent) co_return std::expected<void, std::string>{};
    if (sent.error().kind == mqtt::client::ClientError::Kind::Timeout) co_return std::unexpected(std::string("timeout"));
    co_return std::unexpected(sent.error().describe());
}

}  // namespace vqt::command_reply
