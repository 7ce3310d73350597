// The window's command arguments: the first line of the input is the
// command name, the rest the message's "args" JSON as the shell reads it
// (ordered, null for none). The arguments are read with the table's own
// reader (app/command_args.hpp) under the keys and types each command takes
// (app/commands.hpp); the bodies are not run. Checks that
//   - every read is the same twice and a refusal names the command;
//   - a u16 fits, an optional value reads as a required one when present;
//   - a card record ("update_card" content) written back as JSON reads back
//     the same, and so does its YAML form in the configuration file.

#include "app/command_args.hpp"
#include "config/types.hpp"
#include "config/yaml.hpp"
#include "fuzz_support.hpp"

namespace types = vqt::config::types;
namespace yaml = vqt::config::yaml;
using vqt::commands::Args;
using vqt::commands::ordered_json;

namespace {

enum class Type { text, optional_text, boolean, optional_bool, u16, u64, card };

struct Command {
    std::string_view name;
    std::vector<std::pair<std::string_view, Type>> args;
};

// The command table of app/commands.hpp.
const std::vector<Command>& table() {
    static const std::vector<Command> t = {
        {"autostart_get", {}},
        {"autostart_set", {{"enabled", Type::boolean}}},
        {"blink_rack_slot", {{"rackId", Type::text}, {"slot", Type::u16}, {"untilStopped", Type::optional_bool}}},
        {"stop_blink_rack_slot", {{"rackId", Type::text}, {"slot", Type::u16}}},
        {"get_changelog", {}},
        {"check_updates_now", {{"betaUpdates", Type::optional_bool}}},
        {"install_update", {}},
        {"get_shutdown_state", {}},
        {"get_app_connection_status", {}},
        {"app_connection", {}},
        {"manual_sync_cards", {{"readername", Type::text}, {"restart", Type::boolean}}},
        {"remove_card", {{"cardnumber", Type::text}}},
        {"update_theme", {{"theme", Type::text}}},
        {"set_debug_log", {{"enabled", Type::boolean}, {"duration", Type::u64}}},
        {"apply_credentials",
         {{"enabled", Type::boolean}, {"username", Type::optional_text}, {"password", Type::optional_text},
          {"save", Type::boolean}, {"reconnect", Type::boolean}}},
        {"update_server",
         {{"host", Type::text}, {"ident", Type::text}, {"theme", Type::text}, {"betaUpdates", Type::optional_bool},
          {"autoInstallUpdates", Type::optional_bool}}},
        {"update_card", {{"cardnumber", Type::text}, {"content", Type::card}}},
    };
    return t;
}

template <class T>
void check_error(const std::expected<T, std::string>& r, std::string_view command) {
    if (!r) FUZZ_CHECK(r.error().find(fmt::format("`{}`", command)) != std::string::npos, "error {}", r.error());
}

void check_card(const types::CardConfig& card) {
    auto json_form = types::card_to_json(card);
    auto from_json = types::card_from_json(nlohmann::json::parse(json_form.dump()));
    FUZZ_CHECK(from_json && *from_json == card, "the card written as JSON reads back differently: {}", json_form.dump());

    yaml::Value doc = yaml::Value::mapping();
    doc.entries.emplace_back(yaml::Value::string("card"), types::card_to_yaml(card));
    auto text = yaml::emit(doc);
    FUZZ_CHECK(text.has_value(), "the card cannot be written as YAML: {}", text ? std::string() : text.error());
    auto parsed = yaml::parse_document(*text);
    FUZZ_CHECK(parsed && *parsed, "the card's YAML does not read back: {}\n{}", parsed ? "" : parsed.error(), *text);
    const yaml::Value* entry = (**parsed).find("card");
    FUZZ_CHECK(entry != nullptr, "the card's YAML lost its key:\n{}", *text);
    auto from_yaml = types::card_from_yaml(*entry);
    FUZZ_CHECK(from_yaml && *from_yaml == card, "the card written as YAML reads back differently:\n{}\n{}\n{}", *text,
               types::debug_string(card), from_yaml ? types::debug_string(*from_yaml) : from_yaml.error());
}

void check_arg(const Args& args, std::string_view command, std::string_view key, Type type) {
    switch (type) {
        case Type::text: {
            auto v = args.text(key);
            check_error(v, command);
            FUZZ_CHECK(v == args.text(key), "text read twice differs");
            break;
        }
        case Type::optional_text: {
            auto v = args.optional_text(key);
            check_error(v, command);
            if (v && *v) FUZZ_CHECK(args.text(key) == **v, "optional text {} differs from required", key);
            break;
        }
        case Type::boolean: {
            auto v = args.boolean(key);
            check_error(v, command);
            FUZZ_CHECK(v == args.boolean(key), "boolean read twice differs");
            break;
        }
        case Type::optional_bool: {
            auto v = args.optional_bool(key);
            check_error(v, command);
            if (v && *v) FUZZ_CHECK(args.boolean(key) == **v, "optional boolean {} differs from required", key);
            break;
        }
        case Type::u16: {
            auto v = args.u16(key);
            check_error(v, command);
            auto wide = args.u64(key);
            if (v) FUZZ_CHECK(wide && *wide == *v, "u16 {} is not its u64", *v);
            else if (wide) FUZZ_CHECK(*wide > 65535, "u64 {} refused as u16", *wide);
            break;
        }
        case Type::u64: {
            auto v = args.u64(key);
            check_error(v, command);
            FUZZ_CHECK(v == args.u64(key), "u64 read twice differs");
            break;
        }
        case Type::card: {
            auto v = args.card(key);
            check_error(v, command);
            if (v) check_card(*v);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vqt::fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The name line only documents the seeds: every command's reader sees every input.
    const auto [name, rest] = vqt::fuzz::split_line(vqt::fuzz::text(data, size));
    (void)name;
    ordered_json raw = rest.empty() ? ordered_json() : ordered_json::parse(rest, nullptr, false);
    if (raw.is_discarded()) return 0;
    for (const auto& command : table()) {
        auto args = Args::of(command.name, raw);
        check_error(args, command.name);
        FUZZ_CHECK(args.has_value() == (raw.is_null() || raw.is_object()), "arguments of kind {} {}",
                   vqt::commands::json_kind(raw), args ? "accepted" : "refused");
        if (!args) continue;
        for (const auto& [key, type] : command.args) check_arg(*args, command.name, key, type);
    }
    return 0;
}
