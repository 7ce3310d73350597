#pragma once
// The server command "set_credentials" and `apply`, the one place where the
// credentials the system presents to the server change (also used by the
// window's credentials command).
//
// APPLY_LOCK (an rt::AsyncMutex) serialises every change, including its
// configuration write; the configuration write lock is taken after it, and
// the session credentials' own lock inside. `apply` blocks on both locks and
// on the configuration file (for threads outside the runtime); tasks use
// `apply_on_pool`, which waits for the locks without holding a thread and
// runs the change on the blocking pool. handle returns at once and replies
// from a task.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mqtt/client.hpp"
#include "server_link/commands/commands_settings.hpp"
#include "rt/blocking.hpp"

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
// `apply` for a task: the result of the pool job (refused or panicked) or apply's own.
asio::awaitable<rt::BlockingResult<std::expected<void, std::string>>> apply_on_pool(
    bool enable, std::optional<std::string> username, std::optional<std::string> password, bool save);

void handle(mqtt::client::MqttClient client, std::string label, std::uint64_t request_id,
            const nlohmann::json& request, commands_settings::Reconnect reconnect_everything);

}  // namespace vqt::credentials
