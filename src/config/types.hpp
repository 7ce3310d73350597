#pragma once
// The configuration file's model and every rule about its content: the
// record types with their YAML keys, key order and null rules; the tolerant
// reader of the card registry; the JSON form of a card record; the client
// ident; the default configuration; and the validators that the other
// modules apply to card numbers, ICCIDs, idents and server addresses.
//
// Plain values and pure functions: safe from any thread, never blocking.
// `generate_ident` reads the system clock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/yaml.hpp"

namespace vqt::config::types {

// The application version that last initialised the file.
inline constexpr std::string_view CONFIG_VERSION = "0.8.2";
inline constexpr std::string_view PRODUCT_NAME = "Orvana GPS Kestrum";
inline constexpr std::string_view DEFAULT_DESCRIPTION = "Application for the tachograph cards authentication";

enum class DarkTheme { Auto, Dark, Light };

struct AppearanceConfig {
    DarkTheme dark_theme = DarkTheme::Auto;
    bool operator==(const AppearanceConfig&) const = default;
};

struct ServerConfig {
    std::string host;  // "host:port"
    std::optional<bool> auth_enabled;
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool operator==(const ServerConfig&) const = default;
};

struct CardConfig {
    std::string iccid;  // hex; empty while not linked to a card
    std::optional<std::uint64_t> expire;
    std::optional<std::string> name;
    std::optional<std::string> t_protocol;
    std::optional<std::uint8_t> card_type;
    std::optional<std::pair<std::uint8_t, std::uint8_t>> structure_version;
    std::optional<std::string> company_name;
    std::optional<std::string> company_address;
    std::optional<std::pair<std::uint64_t, bool>> last_auth;
    bool operator==(const CardConfig&) const = default;
};

// The card registry: card number to record. Iteration order is unspecified.
using CardMap = std::unordered_map<std::string, CardConfig>;

struct ConfigurationFile {
    std::string name;
    std::string version;
    std::string description;
    std::optional<AppearanceConfig> appearance;
    std::optional<std::string> ident;
    std::optional<ServerConfig> server;
    CardMap cards;
    std::optional<bool> beta_updates;
    std::optional<bool> auto_install_updates;
    std::optional<std::uint64_t> debug_log_until;
    bool operator==(const ConfigurationFile&) const = default;
};

// ---- identifiers and validators --------------------------------------------

// A new client ident: "VQT" and 13 digits (the current time in microseconds
// modulo 10^12, zero-padded).
std::string generate_ident();
// The same for a given clock reading (a reading before the epoch gives the zero ident).
std::string generate_ident_at(std::chrono::system_clock::time_point now);

// 16 bytes, "VQT" and 13 ASCII digits.
bool is_valid_ident(std::string_view text);
// 16 bytes, each A-Z or 0-9.
bool is_valid_card_number(std::string_view text);
// Empty, or hex digits (either case) of any length: what the registry stores.
bool is_valid_iccid(std::string_view text);

// "host:port" or "[v6]:port" to (host, port). Errors: "Host doesn't correspond
// to the format 'host:port'", "Invalid port number", and "Host contains a NUL
// character" (checked first: cut at the NUL, the text would name another host).
std::expected<std::pair<std::string, std::uint16_t>, std::string> split_host_to_parts(std::string_view address);

// The built-in server endpoint as "host:port" (a build setting, port 22201).
std::string default_server_host();

// The configuration of a new installation (with a new ident).
ConfigurationFile generate_default_config();

// ---- reading and writing ---------------------------------------------------

// YAML text (one document) to the model. Errors carry the position.
std::expected<ConfigurationFile, std::string> config_from_yaml(std::string_view text);
// The same for a document already read (nullopt: an empty document).
std::expected<ConfigurationFile, std::string> config_from_document(const std::optional<yaml::Value>& document);
// The model to YAML text.
std::expected<std::string, std::string> config_to_yaml(const ConfigurationFile& config);
// The YAML value that config_to_yaml writes.
yaml::Value config_to_value(const ConfigurationFile& config);

// The registry from the `cards` mapping; bad entries are logged and left out.
CardMap cards_from_mapping(const yaml::Value& mapping);
// The same records in the order of the mapping (a card number that comes
// twice is there twice; in the map the later one wins).
std::vector<std::pair<std::string, CardConfig>> cards_in_order(const yaml::Value& mapping);

// One lenient text field of a card record.
std::expected<std::optional<std::string>, std::string> lenient_opt_string(const yaml::Value& v);
std::expected<std::optional<std::string>, std::string> lenient_opt_string(const nlohmann::json& v);

// A card record from a YAML mapping (a null reads as an empty record).
std::expected<CardConfig, std::string> card_from_yaml(const yaml::Value& v);
// A card record from a JSON object or a JSON array of the nine values.
std::expected<CardConfig, std::string> card_from_json(const nlohmann::json& v);
// The JSON form of a card record: nine keys in fixed order, null when unset.
nlohmann::ordered_json card_to_json(const CardConfig& card);
// The YAML mapping of a card record (all nine keys).
yaml::Value card_to_yaml(const CardConfig& card);

// ---- text dumps -------------------------------------------------------------
// Debug forms for log lines; the server's user name and password show only
// as "<redacted>".

std::string_view theme_name(DarkTheme theme);
std::string debug_string(DarkTheme theme);
std::string debug_string(const AppearanceConfig& a);
std::string debug_string(const ServerConfig& s);
std::string debug_string(const CardConfig& c);
std::string debug_string(const ConfigurationFile& f);
// Optional values as None or Some(value) (texts quoted).
std::string debug_opt(const std::optional<std::string>& v);
std::string debug_opt(const std::optional<std::uint64_t>& v);

}  // namespace vqt::config::types

#define VQT_CONFIG_DEBUG_FORMATTER(T)                                                     \
    template <>                                                                           \
    struct fmt::formatter<T> : fmt::formatter<std::string_view> {                         \
        template <class Ctx>                                                              \
        auto format(const T& v, Ctx& ctx) const {                                         \
            auto s = ::vqt::config::types::debug_string(v);                              \
            return fmt::formatter<std::string_view>::format(std::string_view(s), ctx);    \
        }                                                                                 \
    };
VQT_CONFIG_DEBUG_FORMATTER(vqt::config::types::DarkTheme)
VQT_CONFIG_DEBUG_FORMATTER(vqt::config::types::AppearanceConfig)
VQT_CONFIG_DEBUG_FORMATTER(vqt::config::types::ServerConfig)
VQT_CONFIG_DEBUG_FORMATTER(vqt::config::types::CardConfig)
VQT_CONFIG_DEBUG_FORMATTER(vqt::config::types::ConfigurationFile)
#undef VQT_CONFIG_DEBUG_FORMATTER
