#pragma once
// The server command "set_server": stores a new server address and, when it
// differs from the current one, rebuilds every server connection once the
// cards are quiet. handle returns at once and replies from a task; the
// address is stored on the blocking pool.

#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "mqtt/client.hpp"
#include "server_link/commands/commands_settings.hpp"

namespace vqt::server_address {

// The "host" member checked: the address text, or the refusal text.
std::expected<std::string, std::string> parse_host(const nlohmann::json& request);

void handle(mqtt::client::MqttClient client, std::string label, std::uint64_t request_id,
            const nlohmann::json& request, commands_settings::Reconnect reconnect_everything);

}  // namespace vqt::server_address
