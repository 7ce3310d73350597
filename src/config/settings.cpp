/*
 * Changes settings in the configuration file by editing a freshly loaded copy, saving it and then
 * handing the same copy to the cache. Most setters supply only the edit, as a callback to one
 * shared routine, and that edit can refuse and so stop the save. Overloads that take a write guard
 * run inside a lock the caller already holds; the others take the lock themselves. The two
 * functions at the end turn the error text into a log line and a bool.
 */
#include "config/settings.hpp"

#include <functional>

#include "config/cache.hpp"
#include "config/init.hpp"
#include "config/store.hpp"
#include "logger/logger.hpp"

namespace vqt::config::settings {
namespace {

using Change = std::function<std::expected<void, std::string>(types::ConfigurationFile&)>;

// Load, change, save, reload under the write lock the caller holds, with the path given or found.
std::expected<void, std::string> modify(const store::WriteGuard&, std::optional<std::filesystem::path> given,
                                        const Change& change) {
    std::filesystem::path path;
    if (given) {
        path = *given;
    } else {
        auto found = store::get_config_path();
        if (!found) return std::unexpected(found.error().text());
        path = *found;
    }
    // Loads from disk rather than from the cache, so the edit builds on what the file holds now
    // and a save does not write back older values.
    auto loaded = store::load_config(path);
    if (!loaded) return std::unexpected(loaded.error().text());
    auto config = std::move(*loaded);
    // The edit works on a local copy. When it returns an error, even after changing some fields,
    // neither the file nor the cache sees any of it.
    auto changed = change(config);
    if (!changed) return changed;
    auto saved = store::save_config(path, config);
    if (!saved) return std::unexpected(saved.error().text());
    // Comes after the save on purpose: if saving fails, the function has already returned and the
    // cache does not show a setting that was not saved.
    cache::load_config_to_cache(config);
    return {};
}

constexpr std::string_view NO_SERVER = "server address is not configured";
}  // namespace

// Matches the exact spelling and has no error case: "Dark" gives Dark, while "dark", an empty text
// or an unknown word gives Auto.
types::DarkTheme theme_from_text(std::string_view text) {
    if (text == "Light") return types::DarkTheme::Light;
    if (text == "Dark") return types::DarkTheme::Dark;
    return types::DarkTheme::Auto;
}

std::expected<void, std::string> set_server_host(const std::string& host) {
    // The guard is a local that lives until the return, so the lock covers the whole run of the
    // overload called below.
    auto held = store::config_write_guard();
    return set_server_host(held, host);
}

std::expected<void, std::string> set_server_host(const store::WriteGuard& held, const std::string& host) {
    // The callback captures `host` by reference; that works because modify calls it before
    // returning and keeps no copy of it.
    return modify(held, std::nullopt, [&](types::ConfigurationFile& c) -> std::expected<void, std::string> {
        // Only an existing server section is edited; creating one is left to update_server_config.
        if (!c.server) return std::unexpected(std::string(NO_SERVER));
        c.server->host = host;
        return {};
    });
}

std::expected<void, std::string> set_debug_log_until(std::optional<std::uint64_t> until) {
    auto held = store::config_write_guard();
    return set_debug_log_until(held, until);
}

// Does its own load and save instead of using modify, whose callback can only go on to a save or
// report an error. Here an unchanged value has to end in success without a write.
std::expected<void, std::string> set_debug_log_until(const store::WriteGuard&, std::optional<std::uint64_t> until) {
    auto path = store::get_config_path();
    if (!path) return std::unexpected(path.error().text());
    auto loaded = store::load_config(*path);
    if (!loaded) return std::unexpected(loaded.error().text());
    // Two empty optionals compare equal, so clearing a limit that is not set also returns here,
    // leaving file and cache alone.
    if (loaded->debug_log_until == until) return {};
    loaded->debug_log_until = until;
    auto saved = store::save_config(*path, *loaded);
    if (!saved) return std::unexpected(saved.error().text());
    cache::load_config_to_cache(*loaded);
    return {};
}

std::expected<void, std::string> set_server_credentials(bool enabled, std::optional<std::string> username,
                                                        std::optional<std::string> password, bool store) {
    auto held = store::config_write_guard();
    return set_server_credentials(held, enabled, std::move(username), std::move(password), store);
}

std::expected<void, std::string> set_server_credentials(const store::WriteGuard& held, bool enabled,
                                                        std::optional<std::string> username,
                                                        std::optional<std::string> password, bool store) {
    return modify(held, std::nullopt, [&](types::ConfigurationFile& c) -> std::expected<void, std::string> {
        if (!c.server) return std::unexpected(std::string(NO_SERVER));
        // Written whatever `store` says, so the file can have authentication enabled while holding
        // no username or password.
        c.server->auth_enabled = enabled;
        // With `store` set, an absent value means "keep": a new username with no password leaves
        // the saved password in place. An empty string is a value and replaces the old one.
        if (store) {
            if (username) c.server->username = *username;
            if (password) c.server->password = *password;
        } else {
            // Without `store` both saved credentials are erased from the file, and any passed in
            // are ignored here.
            c.server->username.reset();
            c.server->password.reset();
        }
        return {};
    });
}

std::expected<void, std::string> update_server_config(const std::filesystem::path& path, const std::string& host,
                                                      const std::string& ident, const std::string& theme,
                                                      bool beta_updates, bool auto_install_updates) {
    // Both checks run before the lock is taken and the file is read, so bad input is refused
    // without any file work. The split parts are not used further; the host is saved as the caller
    // wrote it.
    auto split = types::split_host_to_parts(host);
    if (!split) return std::unexpected(split.error());
    if (!types::is_valid_ident(ident)) return std::unexpected(fmt::format("invalid app ident '{}'", ident));
    auto held = store::config_write_guard();
    return modify(held, path, [&](types::ConfigurationFile& c) -> std::expected<void, std::string> {
        types::ServerConfig server;
        server.host = host;
        // The section is built anew, and this function has no parameters for the sign-in fields.
        // Without this copy, changing the host would drop the saved credentials. With no previous
        // section they keep their defaults.
        if (c.server) {
            server.auth_enabled = c.server->auth_enabled;
            server.username = c.server->username;
            server.password = c.server->password;
        }
        c.server = std::move(server);
        c.ident = ident;
        c.appearance = types::AppearanceConfig{theme_from_text(theme)};
        c.beta_updates = beta_updates;
        c.auto_install_updates = auto_install_updates;
        return {};
    });
}

std::expected<void, std::string> update_appearance_config(const std::filesystem::path& path,
                                                          const std::string& theme) {
    auto held = store::config_write_guard();
    return modify(held, path, [&](types::ConfigurationFile& c) -> std::expected<void, std::string> {
        c.appearance = types::AppearanceConfig{theme_from_text(theme)};
        return {};
    });
}

}  // namespace vqt::config::settings

namespace vqt::config {
namespace {
constexpr std::string_view LOG_TARGET = "app_lib::config";
}

bool update_theme(const std::string& theme) {
    auto path = store::get_config_path();
    if (!path) {
        VQT_ERROR("Failed to get config path: {}", path.error().text());
        return false;
    }
    auto done = settings::update_appearance_config(*path, theme);
    if (!done) {
        VQT_ERROR("Failed to update theme: {}", done.error());
        return false;
    }
    return true;
}

bool update_server(const std::string& host, const std::string& ident, const std::string& theme, bool beta_updates,
                   bool auto_install_updates) {
    // Start-up may have failed to read the file, so saving the settings tries initialisation
    // again, which can create or repair the file. It must finish before update_server_config,
    // because init_config takes the write lock itself. If it fails, the new settings are not
    // applied.
    if (!init::CONFIG_INITIALIZED.load()) {
        auto init = init::init_config();
        if (!init) {
            VQT_ERROR("Config is still not accessible: {}", init.error().text());
            return false;
        }
        VQT_INFO("[CONFIG] status=recovered by=settings_save");
    }
    auto path = store::get_config_path();
    if (!path) {
        VQT_ERROR("Failed to get config path: {}", path.error().text());
        return false;
    }
    auto done = settings::update_server_config(*path, host, ident, theme, beta_updates, auto_install_updates);
    if (!done) {
        VQT_ERROR("Failed to update server address: {}", done.error());
        return false;
    }
    VQT_INFO("The server address is updated to '{}'.", host);
    return true;
}

}  // namespace vqt::config
