#pragma once
// The server command "set_credentials" and `apply`, the one place where the
// credentials the system presents to the server change (also used by the
// window's credentials command).
//
// APPLY_LOCK (a blocking mutex) serialises every apply, including its
// configuration write; the session credentials' own lock is taken inside.
// apply blocks on the configuration file (run it on the blocking pool);
// handle returns at once and replies from a task.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mqtt/client.hpp"
#include "server_link/commands/commands_settings.hpp"

namespace vqt::credentials {

struct Args {
    bool enable = true;
    bool save = true;
    std::optional<std::string> username;
    std::optional<std::string> password;
};
// Checks the command's members (enable, save, username, password in this
// order; the first wrong one decides), then that enabling has a user name.
std::expected<Args, std::string> parse_args(const nlohmann::json& request);

std::expected<void, std::string> apply(bool enable, std::optional<std::string> username,
                                       std::optional<std::string> password, bool save);

void handle(mqtt::client::MqttClient client, std::string label, std::uint64_t request_id,
            const nlohmann::json& request, commands_settings::Reconnect reconnect_everything);

}  // namespace vqt::credentials
