// The window's "global-config-server" payload: the settings of the
// configuration cache with the live credential state and the debug-logging
// window, which live in the server link.
#include "server_link/commands/config_server_event.hpp"

#include "config/cache.hpp"
#include "mqtt/credentials.hpp"
#include "server_link/commands/debug_log.hpp"

namespace vqt::config::settings {

nlohmann::ordered_json global_config_server_payload() {
    using cache::CacheSection;
    // The values go out as the texts "true" and "false", not as JSON booleans.
    const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    nlohmann::ordered_json out;
    out["host"] = cache::get_from_cache(CacheSection::Server, "host");
    out["ident"] = cache::get_from_cache(CacheSection::Ident, "ident");
    out["dark_theme"] = cache::get_from_cache(CacheSection::Appearance, "dark_theme");
    // Only the exact text "true" counts as on: an empty value or "1" is sent as "false".
    // dark_theme above is passed through as the cache holds it.
    out["beta_updates"] = cache::get_from_cache(CacheSection::Updates, "beta_updates") == "true" ? "true" : "false";
    out["auto_install_updates"] =
        cache::get_from_cache(CacheSection::Updates, "auto_install_updates") == "true" ? "true" : "false";
    // Read once, so the flags and the user name below come from the same reading.
    const auto auth = mqtt::credentials::auth_state();
    out["auth_enabled"] = flag(auth.enabled);
    out["auth_username"] = auth.username;
    out["auth_saved"] = flag(auth.saved);
    out["auth_active"] = flag(auth.active);
    const auto status = debug_log::status_json();
    // This can be true with no window open, since the status also counts a log level of Debug or
    // finer; debug_log_until is then "0".
    const bool dbg_enabled = status.value("enabled", false) == true;
    // "0" stands both for a window without an end and for no window, so it has to be read together
    // with debug_log_enabled.
    std::string until = "0";
    if (status.contains("until") && status["until"].is_number_unsigned()) {
        until = std::to_string(status["until"].get<std::uint64_t>());
    }
    out["debug_log_enabled"] = flag(dbg_enabled);
    out["debug_log_until"] = until;
    return out;
}

std::expected<void, std::string> emit_global_config_server(const AppHandlePtr& handle) {
    // Checked first, so without a handle no payload is built.
    if (!handle) return std::unexpected(std::string("app handle not set"));
    return handle->emit("global-config-server", global_config_server_payload());
}

}  // namespace vqt::config::settings
