/*
 * Changes the credentials presented to the server, either from a server command or through a
 * direct blocking call. A command is parsed and admitted on the caller's thread, then a task
 * applies it on the blocking pool, replies, and asks for a reconnect only if the resolved
 * credentials differ afterwards. Both ways end in apply_locked, which needs APPLY_LOCK and the
 * configuration write lock, taken in that order. The stored settings and the session pair are
 * changed together there, so that a failed write leaves the earlier session pair in force.
 */
#include "server_link/commands/credentials.hpp"

#include "server_link/commands/commands_settings.hpp"
#include "config/settings.hpp"
#include "logger/logger.hpp"
#include "config/store.hpp"
#include "mqtt/credentials.hpp"
#include "rt/rt.hpp"

namespace vqt::credentials {
namespace {
constexpr std::string_view LOG_TARGET = "app_lib::credentials";

// Shared by the blocking apply and the awaiting apply_on_pool, so a change from one never
// interleaves with a change from the other.
rt::AsyncMutex& APPLY_LOCK() {
    static rt::AsyncMutex m;
    return m;
}

// Treats an empty text like an absent one. It is used for user names only: an empty password is a
// value of its own and is kept.
std::optional<std::string> given(const std::optional<std::string>& s) {
    if (s && !s->empty()) return s;
    return std::nullopt;
}

// The broker gets the user name and password as C strings, which would end
// at a NUL: such a value is refused rather than cut.
std::optional<std::string> nul_refusal(std::string_view member, const std::optional<std::string>& value) {
    if (value && value->find('\0') != std::string::npos)
        return fmt::format("{} must not contain a NUL character", member);
    return std::nullopt;
}

// Built outside the coroutine (GCC 12 rejects string-literal initialisers there).
nlohmann::json error_json(const std::string& text) { return nlohmann::json{{"error", text}}; }
// Echoes the flags of the request, not the state read back after the change.
nlohmann::json ok_json(bool enable, bool save) {
    return nlohmann::json{{"enabled", enable}, {"name", "set_credentials"}, {"saved", save}};
}

// The change itself, under APPLY_LOCK and the configuration write lock.
std::expected<void, std::string> apply_locked(const config::store::WriteGuard& held, bool enable,
                                              std::optional<std::string> username,
                                              std::optional<std::string> password, bool save);

// The slot lives in the coroutine frame, so the place stays taken through the reply and the wait
// for card quiet, not just while the change is applied.
asio::awaitable<void> command_task(mqtt::client::MqttClient client, std::string label, std::string topic,
                                   Args a, commands_settings::Reconnect reconnect_everything,
                                   commands_settings::ChangeSlot /*slot: given back when the task ends*/) {
    // Compared with a second reading after the change: a command that leaves the resolved
    // credentials as they were gets its reply but tears no connection down.
    const auto before = mqtt::credentials::resolved_credentials();
    nlohmann::json reply;
    auto done = co_await apply_on_pool(a.enable, a.username, a.password, a.save);
    // Two layers of failure: the outer one means the pool job itself failed, the inner one carries
    // the refusal or write error from apply_locked.
    if (!done) {
        reply = error_json(fmt::format("credentials task failed: {}", done.error().message));
    } else if (!*done) {
        reply = error_json(done->error());
    } else {
        reply = ok_json(a.enable, a.save);
    }
    const auto after = mqtt::credentials::resolved_credentials();
    const bool reconnect = before != after;
    co_await commands_settings::reply_then_reconnect(std::move(client), std::move(label), std::move(topic),
                                                     std::move(reply), "set_credentials_command", reconnect,
                                                     std::move(reconnect_everything));
}
}  // namespace

std::expected<Args, std::string> parse_args(const nlohmann::json& request) {
    Args a;
    // The pointer refers into the request, so it is valid only while the request lives. A request
    // that is no object has no members and leaves every default in place.
    const auto member = [&](const char* key) -> const nlohmann::json* {
        if (!request.is_object() || !request.contains(key)) return nullptr;
        return &request[key];
    };
    // An absent key keeps its default of true, so a command with only a user name enables and
    // saves. A key present with null is refused, as null is no boolean.
    for (const char* key : {"enable", "save"}) {
        if (const auto* v = member(key)) {
            if (!v->is_boolean()) return std::unexpected(fmt::format("{} must be a boolean", key));
            (std::string_view(key) == "enable" ? a.enable : a.save) = v->get<bool>();
        }
    }
    for (const char* key : {"username", "password"}) {
        if (const auto* v = member(key)) {
            if (!v->is_string()) return std::unexpected(fmt::format("{} must be a string", key));
            auto text = v->get<std::string>();
            if (auto refused = nul_refusal(key, text)) return std::unexpected(std::move(*refused));
            (std::string_view(key) == "username" ? a.username : a.password) = std::move(text);
        }
    }
    // An empty user name passes the loop above but counts as missing here; it is accepted only if
    // known credentials can supply the name.
    if (a.enable && !given(a.username) && !mqtt::credentials::known_credentials()) {
        return std::unexpected(std::string("username is required to enable authentication"));
    }
    return a;
}

std::expected<void, std::string> apply(bool enable, std::optional<std::string> username,
                                       std::optional<std::string> password, bool save) {
    // The same lock order as in apply_on_pool; taking the two the other way round in one of them
    // could deadlock.
    auto apply_guard = APPLY_LOCK().lock_blocking();
    auto held = config::store::config_write_guard();
    return apply_locked(held, enable, std::move(username), std::move(password), save);
}

asio::awaitable<rt::BlockingResult<std::expected<void, std::string>>> apply_on_pool(
    bool enable, std::optional<std::string> username, std::optional<std::string> password, bool save) {
    // Both locks are awaited before the job is queued, so no pool thread is held up while another
    // change is in progress.
    auto apply_guard = co_await APPLY_LOCK().lock();
    auto write_guard = co_await config::store::config_write_guard_async();
    auto job = [apply_guard = std::move(apply_guard), write_guard = std::move(write_guard), enable,
                username = std::move(username), password = std::move(password), save]() mutable {
        // Moved out of the captures so that both locks are released when the job's body ends, not
        // when the job object is destroyed. Locals are destroyed in reverse order, hence the
        // configuration lock goes first and APPLY_LOCK last.
        auto apply_held = std::move(apply_guard);
        config::store::WriteGuard held = std::move(write_guard);  // released first, on the pool thread
        return apply_locked(held, enable, std::move(username), std::move(password), save);
    };
    co_return co_await rt::spawn_blocking(std::move(job));
}

namespace {
std::expected<void, std::string> apply_locked(const config::store::WriteGuard& held, bool enable,
                                              std::optional<std::string> username,
                                              std::optional<std::string> password, bool save) {
    // Checked again because apply can be called without parse_args.
    if (auto refused = nul_refusal("username", username)) return std::unexpected(std::move(*refused));
    if (auto refused = nul_refusal("password", password)) return std::unexpected(std::move(*refused));
    const auto user = given(username);
    const auto known = mqtt::credentials::known_credentials();
    std::expected<void, std::string> done;
    // Without save, the user name and password of the request are not passed on. The session pair
    // is cleared only once the write has succeeded, so a failure leaves it untouched.
    if (!enable) {
        done = save ? config::settings::set_server_credentials(held, false, user, password, true)
                    : config::settings::set_server_credentials(held, false, std::nullopt, std::nullopt, true);
        if (!done) return done;
        mqtt::credentials::set_session_credentials(std::nullopt);
    } else if (save) {
        // Missing parts are filled from the known credentials. With "bob" and "p1" known, an empty
        // user name and no password saves bob/p1, while an empty password saves bob with an empty
        // one. A new name without a password keeps "p1".
        std::optional<std::string> name = user;
        if (!name && known) name = known->username;
        if (!name || name->empty()) return std::unexpected(std::string("username is empty"));
        std::optional<std::string> pass = password;
        if (!pass && known) pass = known->password;
        done = config::settings::set_server_credentials(held, true, name, pass, true);
        if (!done) return done;
        // Dropped after the write, so that no older session pair remains beside the newly saved
        // one.
        mqtt::credentials::set_session_credentials(std::nullopt);
    } else {
        std::string name = user.value_or(known ? known->username : std::string());
        std::string pass = password.value_or(known ? known->password : std::string());
        if (name.empty()) return std::unexpected(std::string("username is empty"));
        // Take the previous session pair out (put back on failure).
        std::optional<mqtt::credentials::Credentials> previous;
        {
            // Known credentials that equal the saved ones are not kept as a session pair: previous
            // stays empty, and a failure then clears the session instead of copying the saved pair
            // into it.
            const auto saved = mqtt::credentials::saved_credentials();
            const auto k = mqtt::credentials::known_credentials();
            if (k && (!saved || *k != *saved)) previous = k;
        }
        // Set before the configuration write, which gets neither name nor password here; that is
        // why a failed write has to put the previous pair back.
        mqtt::credentials::set_session_credentials(mqtt::credentials::Credentials{name, pass});
        done = config::settings::set_server_credentials(held, true, std::nullopt, std::nullopt, false);
        if (!done) {
            mqtt::credentials::set_session_credentials(previous);
            return done;
        }
    }
    // Both locks are still held by the caller, so the logged state is that of this change. The
    // password is left out of the line.
    const auto state = mqtt::credentials::auth_state();
    VQT_INFO("[CONN] status=credentials_applied auth_enabled={} saved={} active={}", state.enabled, state.saved,
             state.active);
    return {};
}
}  // namespace

void handle(mqtt::client::MqttClient client, std::string label, std::uint64_t request_id,
            const nlohmann::json& request, commands_settings::Reconnect reconnect_everything) {
    auto topic = fmt::format("credentials/{}/done", request_id);
    auto args = parse_args(request);
    // Admission comes after parsing, so a malformed command never takes a place. A refused
    // admission is turned into an argument error, which lets both kinds of refusal share one log
    // line and one reply.
    std::optional<commands_settings::ChangeSlot> slot;
    if (args) {
        if (auto admitted = commands_settings::admit_change()) slot.emplace(std::move(*admitted));
        else args = std::unexpected(std::move(admitted.error()));
    }
    VQT_INFO_REPEATED("set_credentials command", label, "{} [CONN] status=set_credentials_command request_id={} ok={}",
                      label, request_id, args.has_value());
    if (!args) return commands_settings::reply_refused(std::move(client), std::move(label), std::move(topic), args.error());
    // Past the check above the slot is always filled, since args keeps its value only when
    // admission succeeded; this makes the dereference valid.
    rt::spawn_task("set_credentials", command_task(std::move(client), std::move(label), std::move(topic),
                                                   std::move(*args), std::move(reconnect_everything),
                                                   std::move(*slot)));
}

}  // namespace vqt::credentials
