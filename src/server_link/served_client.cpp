/*
 * Forwards publish and disconnect requests to the MQTT client and turns its errors into the pool's
 * own, marking a full queue apart from other failures so that the teardown can wait for room
 * instead of aborting at once.
 */
#include "server_link/served_client.hpp"

#include <algorithm>
#include <chrono>

namespace vqt::server_link {

std::expected<void, std::string> MqttServedClient::publish(const std::string& topic, int qos, bool retain,
                                                           const std::string& payload) {
    auto r = client_.try_publish(topic, payload, qos, retain);
    if (!r) return std::unexpected(r.error().describe());
    return {};
}

namespace {
smart_card::DisconnectRefusal refusal(const mqtt::client::ClientError& e) {
    return smart_card::DisconnectRefusal(e.describe(), e.kind == mqtt::client::ClientError::Kind::QueueFull);
}
}  // namespace

std::expected<void, smart_card::DisconnectRefusal> MqttServedClient::disconnect() {
    auto r = client_.try_disconnect();
    if (!r) return std::unexpected(refusal(r.error()));
    return {};
}

asio::awaitable<std::expected<void, smart_card::DisconnectRefusal>> MqttServedClient::disconnect_until(
    rt::Deadline deadline) {
    // A deadline already past would give a negative wait, so it is raised to zero. The cast drops
    // fractions: 0.9 ms left also becomes 0.
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - rt::Clock::now()),
                               std::chrono::milliseconds(0));
    auto r = co_await client_.disconnect(left);
    // Callers see the same full-queue mark here as from disconnect(), so they need not know of a
    // separate timeout kind.
    if (!r) {
        // Out of time: the queue was still full, as when it was first asked.
        if (r.error().kind == mqtt::client::ClientError::Kind::Timeout)
            co_return std::unexpected(refusal(mqtt::client::ClientError{mqtt::client::ClientError::Kind::QueueFull}));
        co_return std::unexpected(refusal(r.error()));
    }
    co_return std::expected<void, smart_card::DisconnectRefusal>{};
}

}  // namespace vqt::server_link
