#pragma once
// The served-card pool's view of an MQTT client (smart_card::ServedClient),
// for the reader-card sessions and the application connection alike. Holds
// only the client handle; safe from any thread, never blocks.

#include <expected>
#include <string>

#include "mqtt/client.hpp"
#include "smart_card/smart_card.hpp"

namespace vqt::server_link {

class MqttServedClient final : public smart_card::ServedClient {
public:
    explicit MqttServedClient(mqtt::client::MqttClient client) : client_(std::move(client)) {}
    std::expected<void, std::string> publish(const std::string& topic, int qos, bool retain,
                                             const std::string& payload) override;
    std::expected<void, smart_card::DisconnectRefusal> disconnect() override;
    asio::awaitable<std::expected<void, smart_card::DisconnectRefusal>> disconnect_until(rt::Deadline deadline) override;

private:
    mqtt::client::MqttClient client_;
};

}  // namespace vqt::server_link
