/*
 * Takes one address change from request to reply. The request is checked and a change slot taken
 * at once; then a spawned task writes the address under the config write lock, replies, and passes
 * on whether a reconnect is needed. A bad request and a refused slot leave by the same refusal
 * reply and start no task. The slot moves into the task and is held until its reply and reconnect
 * step is over.
 */
#include "server_link/commands/server_address.hpp"

#include "server_link/commands/commands_settings.hpp"
#include "config/cache.hpp"
#include "config/settings.hpp"
#include "config/store.hpp"
#include "config/types.hpp"
#include "logger/logger.hpp"
#include "rt/rt.hpp"

namespace vqt::server_address {
namespace {
constexpr std::string_view LOG_TARGET = "app_lib::server_address";

// Blank or empty input gives an empty string. For "  host:1 \n", first is 2 and last is 7, so 6
// characters are copied.
std::string trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(first, last - first + 1));
}

// Built outside the coroutine (GCC 12 rejects string-literal initialisers there).
nlohmann::json error_json(const std::string& text) { return nlohmann::json{{"error", text}}; }
nlohmann::json ok_json(const std::string& host) { return nlohmann::json{{"host", host}, {"name", "set_server"}}; }

asio::awaitable<void> command_task(mqtt::client::MqttClient client, std::string label, std::string topic,
                                   std::string address, commands_settings::Reconnect reconnect_everything,
                                   commands_settings::ChangeSlot /*slot: given back when the task ends*/) {
    // Compared before the write: afterwards the cache could already hold the new address and no
    // change would show. A difference in outer whitespace alone does not count as a change, though
    // the address is still stored.
    const bool reconnect =
        trimmed(address) != trimmed(config::cache::get_from_cache(config::cache::CacheSection::Server, "host"));
    nlohmann::json reply;
    auto work = [address](const config::store::WriteGuard& held) {
        return config::settings::set_server_host(held, address);
    };
    // Two layers of failure: the outer one means the locked work itself failed to run, the inner
    // one is the error set_server_host returned.
    auto done = co_await config::store::run_with_write_lock(std::move(work));
    if (!done) {
        reply = error_json(fmt::format("server address task failed: {}", done.error().message));
    } else if (!*done) {
        reply = error_json(done->error());
    } else {
        VQT_INFO_FROM(label, "{} [CONN] status=server_address_applied host={}", label, address);
        reply = ok_json(address);
    }
    co_await commands_settings::reply_then_reconnect(std::move(client), std::move(label), std::move(topic),
                                                     std::move(reply), "set_server_command", reconnect,
                                                     std::move(reconnect_everything));
}
}  // namespace

std::expected<std::string, std::string> parse_host(const nlohmann::json& request) {
    // The contains test must come first: operator[] on a const JSON object with a missing key is
    // undefined behaviour.
    if (!request.is_object() || !request.contains("host")) return std::unexpected(std::string("host is required"));
    const auto& h = request["host"];
    if (!h.is_string()) return std::unexpected(std::string("host must be a string"));
    auto text = h.get<std::string>();
    // The split serves only as a check; its parts are dropped and the text is returned as
    // received.
    auto split = config::types::split_host_to_parts(text);
    if (!split) return std::unexpected(split.error());
    return text;
}

void handle(mqtt::client::MqttClient client, std::string label, std::uint64_t request_id,
            const nlohmann::json& request, commands_settings::Reconnect reconnect_everything) {
    auto topic = fmt::format("server/{}/done", request_id);
    auto host = parse_host(request);
    std::optional<commands_settings::ChangeSlot> slot;
    if (host) {
        // Only a valid request asks for a slot. A refused slot turns host into an error, so past
        // this point a host with a value means that slot is filled too, which the dereference of
        // slot below relies on.
        if (auto admitted = commands_settings::admit_change()) slot.emplace(std::move(*admitted));
        else host = std::unexpected(std::move(admitted.error()));
    }
    VQT_INFO_REPEATED("set_server command", label, "{} [CONN] status=set_server_command request_id={} ok={}", label,
                      request_id, host.has_value());
    if (!host) return commands_settings::reply_refused(std::move(client), std::move(label), std::move(topic), host.error());
    rt::spawn_task("set_server", command_task(std::move(client), std::move(label), std::move(topic), std::move(*host),
                                              std::move(reconnect_everything), std::move(*slot)));
}

}  // namespace vqt::server_address
