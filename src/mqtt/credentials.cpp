/*
 * Picks the login for a connection from two sources, the session value in memory and the saved
 * configuration, with the session value first. Each source sits behind its own mutex, and the
 * configuration reads can be swapped for other functions. The enabled setting is read afresh on
 * each call.
 */
#include "mqtt/credentials.hpp"

#include "config/cache.hpp"
#include "rt/poison_mutex.hpp"

namespace vqt::mqtt::credentials {
namespace {

rt::PoisonMutex<std::optional<Credentials>>& session_credentials() {
    static rt::PoisonMutex<std::optional<Credentials>> SESSION_CREDENTIALS;
    return SESSION_CREDENTIALS;
}

rt::PoisonMutex<ConfigReads>& config_reads() {
    static rt::PoisonMutex<ConfigReads> READS;
    return READS;
}

}  // namespace

void set_config_reads(ConfigReads reads) { *config_reads().lock() = std::move(reads); }

bool auth_enabled() {
    // The function is copied under the lock and called after it is released, so a read may itself
    // call set_config_reads() without deadlock.
    std::function<bool()> read;
    {
        auto guard = config_reads().lock();
        read = guard->auth_enabled;
    }
    if (read) return read();
    return config::cache::get_from_cache(config::cache::CacheSection::Server, "auth_enabled") == "true";
}

std::optional<Credentials> saved_credentials() {
    std::function<std::optional<Credentials>()> read;
    {
        auto guard = config_reads().lock();
        read = guard->saved_credentials;
    }
    std::optional<Credentials> saved;
    if (read) {
        saved = read();
    } else if (auto pair = config::cache::saved_credentials()) {
        saved = Credentials{std::move(pair->first), std::move(pair->second)};
    }
    // An empty user name counts as no credentials, even with a password, and for a replaced read
    // as well.
    if (saved && saved->username.empty()) return std::nullopt;
    return saved;
}

void set_session_credentials(std::optional<Credentials> credentials) {
    *session_credentials().lock() = std::move(credentials);
}

std::optional<Credentials> known_credentials() {
    auto guard = session_credentials().lock();
    if (*guard) return **guard;
    return saved_credentials();
}

std::optional<Credentials> resolved_credentials() {
    if (!auth_enabled()) return std::nullopt;
    return known_credentials();
}

AuthState auth_state() {
    AuthState state;
    state.enabled = auth_enabled();
    auto saved = saved_credentials();
    state.saved = saved.has_value();
    // The temporary guard lives to the end of this statement, so the lock covers just the copy.
    std::optional<Credentials> session = *session_credentials().lock();
    if (session) {
        state.username = session->username;
        state.password = session->password;
    } else if (saved) {
        state.username = saved->username;
        state.password = saved->password;
    }
    // The name and password are filled in even while disabled: saved credentials with
    // authentication off give saved = true, active = false.
    state.active = state.enabled && (session.has_value() || state.saved);
    return state;
}

}  // namespace vqt::mqtt::credentials
