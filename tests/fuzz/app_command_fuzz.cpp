// The server's commands on the application connection: the topic of a
// publish (the first line of the input) and its payload (the rest), read in
// the order the connection's dispatch reads them (topic text, payload JSON,
// request id, command name), then each command's arguments as its handler
// parses them before it does anything ("debug_log", "fetch_logs",
// "set_server", "set_credentials"; "get_settings" takes none). The dispatch
// itself spawns the handlers' tasks and is not run here: the target calls the
// same pure functions it calls. Checks that
//   - the arguments of a command are read the same way twice;
//   - an accepted debug window lies within its bounds, an accepted log period
//     is 1..365 days and reads the same written back as "<n>d";
//   - an accepted server address splits into a host and a port that, written
//     back as an address, split to the same again;
//   - accepted credentials hold no NUL and enabling names a user.

#include <nlohmann/json.hpp>

#include "config/store.hpp"
#include "config/types.hpp"
#include "fuzz_support.hpp"
#include "mqtt/topics.hpp"
#include "server_link/commands/credentials.hpp"
#include "server_link/commands/debug_log.hpp"
#include "server_link/commands/logs_upload.hpp"
#include "server_link/commands/server_address.hpp"

namespace topics = vqt::mqtt::topics;

namespace {

void check_debug_log(const nlohmann::json& body) {
    auto args = vqt::debug_log::parse_command(body);
    FUZZ_CHECK(args == vqt::debug_log::parse_command(body), "debug_log read twice differs");
    if (args) FUZZ_CHECK(args->second <= vqt::debug_log::MAX_DURATION_SECS, "duration {}", args->second);
}

void check_fetch_logs(const nlohmann::json& body) {
    std::string period;
    if (body.is_object() && body.contains("period") && body["period"].is_string()) period = body["period"].get<std::string>();
    auto days = vqt::logs_upload::parse_period(period);
    if (!days) return;
    FUZZ_CHECK(*days >= 1 && *days <= 365, "period {} gives {} days", period, *days);
    FUZZ_CHECK(vqt::logs_upload::parse_period(fmt::format("{}d", *days)) == days, "{}d does not read back", *days);
}

void check_set_server(const nlohmann::json& body) {
    auto host = vqt::server_address::parse_host(body);
    FUZZ_CHECK(host == vqt::server_address::parse_host(body), "set_server read twice differs");
    if (!host) return;
    auto parts = vqt::config::types::split_host_to_parts(*host);
    FUZZ_CHECK(parts.has_value(), "an accepted address does not split: {}", *host);
    FUZZ_CHECK(parts->second != 0 && !parts->first.empty(), "address {} gives {}:{}", *host, parts->first, parts->second);
    // Brackets around a host with a colon (an IPv6 address) or one that
    // starts with a bracket itself.
    const auto& h = parts->first;
    const bool bracket = h.find(':') != std::string::npos || h.front() == '[';
    const auto written = bracket ? fmt::format("[{}]:{}", h, parts->second) : fmt::format("{}:{}", h, parts->second);
    auto again = vqt::config::types::split_host_to_parts(written);
    FUZZ_CHECK(again == parts, "address {} written back as {} splits differently", *host, written);
}

void check_set_credentials(const nlohmann::json& body) {
    auto args = vqt::credentials::parse_args(body);
    auto twice = vqt::credentials::parse_args(body);
    FUZZ_CHECK(args.has_value() == twice.has_value(), "set_credentials read twice differs");
    if (!args) return;
    for (const auto* text : {&args->username, &args->password})
        if (*text) FUZZ_CHECK(text->value().find('\0') == std::string::npos, "a NUL in a credential");
    if (args->enable) FUZZ_CHECK(args->username && !args->username->empty(), "enabled without a user name");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vqt::fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [topic, payload] = vqt::fuzz::split_line(vqt::fuzz::text(data, size));
    if (vqt::config::store::utf8_error(topic)) return 0;
    if (topic.starts_with("rack/")) return 0;  // the rack side's (rack_request_fuzz)
    auto parsed = topics::parse_payload(payload);
    if (!parsed) return 0;
    const nlohmann::json& body = *parsed;
    // What the dispatch logs and compares.
    (void)body.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    const auto request_id = topics::request_id_from_topic(topic);
    (void)request_id;
    const auto name_member = body.is_object() ? body.find("name") : body.end();
    const bool named = name_member != body.end() && name_member->is_string();
    if (named) {
        const auto& name = name_member->get_ref<const std::string&>();
        (void)fmt::format("debug/{}/done {}", request_id.value_or(0), name);
    }
    // Every command's reader sees every payload: a name only picks which one runs.
    check_debug_log(body);
    check_fetch_logs(body);
    check_set_server(body);
    check_set_credentials(body);
    return 0;
}
