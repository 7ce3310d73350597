#pragma once
// The window event "global-config-server" that shows the settings: the
// configuration cache's server, ident, theme and update flags, the
// credential state and the debug-logging window. Takes no lock of its own
// and may run on any thread.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "ui_state/app_handle.hpp"

namespace vqt::config::settings {

// The payload of "global-config-server" (all values texts; never a password).
nlohmann::ordered_json global_config_server_payload();
std::expected<void, std::string> emit_global_config_server(const AppHandlePtr& handle);

}  // namespace vqt::config::settings
