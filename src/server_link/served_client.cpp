#include "server_link/served_client.hpp"

namespace vqt::server_link {

std::expected<void, std::string> MqttServedClient::publish(const std::string& topic, int qos, bool retain,
                                                           const std::string& payload) {
    auto r = client_.try_publish(topic, payload, qos, retain);
    if (!r) return std::unexpected(r.error().describe());
    return {};
}

std::expected<void, std::string> MqttServedClient::disconnect() {
    auto r = client_.try_disconnect();
    if (!r) return std::unexpected(r.error().describe());
    return {};
}

}  // namespace vqt::server_link
