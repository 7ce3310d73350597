#pragma once
// Which user name and password a new MQTT connection presents: one-time
// session credentials held in memory (`SESSION_CREDENTIALS`), else the saved
// ones from the configuration, and only while authentication is enabled.
//
// The configuration is read from the configuration cache
// (config::cache::get_from_cache "auth_enabled", config::cache::saved_credentials);
// `set_config_reads` replaces either read (tests), an empty function meaning
// the cache.
//
// Thread safety: every function may be called from any thread; each takes
// its lock for a copy only and never blocks on I/O. Lock order:
// SESSION_CREDENTIALS, then the configuration cache.

#include <functional>
#include <optional>
#include <string>

namespace vqt::mqtt::credentials {

struct Credentials {
    std::string username;
    std::string password;
    bool operator==(const Credentials&) const = default;
};

struct AuthState {
    std::string username;
    std::string password;
    bool enabled = false;
    bool saved = false;
    bool active = false;
    bool operator==(const AuthState&) const = default;
};

// The configuration reads this module needs.
struct ConfigReads {
    // The cached server setting "auth_enabled" reads "true".
    std::function<bool()> auth_enabled;
    // Saved credentials: present only with a non-empty saved user name.
    std::function<std::optional<Credentials>()> saved_credentials;
};
void set_config_reads(ConfigReads reads);

bool auth_enabled();
std::optional<Credentials> saved_credentials();

// Replaces the session credentials (nullopt clears them).
void set_session_credentials(std::optional<Credentials> credentials);
// Session credentials if set, else the saved ones, else none.
std::optional<Credentials> known_credentials();
// known_credentials() while authentication is enabled, else none.
std::optional<Credentials> resolved_credentials();
AuthState auth_state();

}  // namespace vqt::mqtt::credentials
