#pragma once
// Changes of the settings part of the configuration file (server address,
// credentials, ident, theme, update flags, end of the debug-logging window)
// (the window event "global-config-server" that shows them is the server
// link's: server_link/commands/config_server_event.hpp).
//
// Every change is load, change, save and cache reload under the
// configuration write lock (config::store::config_write_guard); they block on
// file I/O and run on the blocking pool. No change sends an event by itself.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/types.hpp"

namespace vqt::config::settings {

// "Light" -> Light, "Dark" -> Dark, anything else -> Auto (case-sensitive).
types::DarkTheme theme_from_text(std::string_view text);

std::expected<void, std::string> set_server_host(const std::string& host);
std::expected<void, std::string> set_debug_log_until(std::optional<std::uint64_t> until);
std::expected<void, std::string> set_server_credentials(bool enabled, std::optional<std::string> username,
                                                        std::optional<std::string> password, bool store);
std::expected<void, std::string> update_server_config(const std::filesystem::path& path, const std::string& host,
                                                      const std::string& ident, const std::string& theme,
                                                      bool beta_updates, bool auto_install_updates);
std::expected<void, std::string> update_appearance_config(const std::filesystem::path& path,
                                                          const std::string& theme);

}  // namespace vqt::config::settings

namespace vqt::config {
// Blocking bodies of the window commands "update_theme" and "update_server".
bool update_theme(const std::string& theme);
bool update_server(const std::string& host, const std::string& ident, const std::string& theme, bool beta_updates,
                   bool auto_install_updates);
}  // namespace vqt::config
