/*
 * Converts configurations and card records between memory and YAML or JSON, checks identifiers and
 * addresses, and makes text dumps for debugging. A YAML document is walked key by key from the
 * root, with separate readers for appearance, server and cards; a card's fields go through
 * read_field, one template that serves YAML and JSON through two adapter structs. A malformed card
 * is logged and skipped and an unknown theme becomes Auto, while a wrong type in another known
 * setting fails the whole read. Unknown keys are ignored, so a load followed by a save drops them.
 * Writing builds a yaml::Value tree in a fixed key order and then emits it.
 */
#include "config/types.hpp"

#include <algorithm>
#include <vector>

#include "base/quote.hpp"
#include "logger/logger.hpp"

namespace vqt::config::types {
namespace {

constexpr std::string_view LOG_TARGET = "app_lib::config::types";

using yaml::Value;
using Kind = yaml::Value::Kind;

// split_host_to_parts returns these texts, the first two for several causes each.
const std::string HOST_FORMAT_ERROR = "Host doesn't correspond to the format 'host:port'";
const std::string PORT_ERROR = "Invalid port number";
const std::string HOST_NUL_ERROR = "Host contains a NUL character";

// A fixed ASCII set, so the result doesn't depend on the locale, and bytes above 127 can be passed
// without the undefined behaviour that std::isspace has for negative values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns a view into the argument, which must outlive it. Text made only of spaces gives an empty
// view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string with_mark(std::string message, const yaml::Mark& m) {
    if (m.line == 0) return message;
    return fmt::format("{} at line {} column {}", message, m.line, m.column);
}

std::string invalid_type(const Value& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", yaml::describe(v), expected);
}


// ---- YAML field readers -------------------------------------------------------

// A text field that keeps any scalar's text as written.
std::expected<std::string, std::string> scalar_text(const Value& v) {
    // Numbers and booleans are accepted as well and not converted: an unquoted version 1.10 stays
    // "1.10" and doesn't turn into 1.1.
    if (v.is_scalar()) return v.text;
    return std::unexpected(invalid_type(v, "a string"));
}

std::expected<std::optional<std::string>, std::string> opt_scalar_text(const Value& v) {
    // Tested first, so that null means "not set" and never reaches scalar_text.
    if (v.is_null()) return std::optional<std::string>{};
    auto t = scalar_text(v);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>(std::move(*t));
}

// Three outcomes: null gives an empty optional, a boolean its value, anything else an error. Text
// and numbers aren't converted, so a quoted "true" is refused.
std::expected<std::optional<bool>, std::string> opt_bool(const Value& v) {
    if (v.is_null()) return std::optional<bool>{};
    if (v.is_bool()) return std::optional<bool>(v.boolean);
    return std::unexpected(invalid_type(v, "a boolean"));
}

std::expected<std::uint64_t, std::string> to_u64(const Value& v) {
    if (v.is_number() && v.number.u64) return *v.number.u64;
    // Separates a wrong range from a wrong type: -1 is an integer and gives "invalid value",
    // whereas 1.5 falls through to "invalid type".
    if (v.is_number() && v.number.integer)  // negative, or above the range
        return std::unexpected(fmt::format("invalid value: {}, expected u64", yaml::describe(v)));
    return std::unexpected(invalid_type(v, "u64"));
}

std::expected<std::uint8_t, std::string> to_u8(const Value& v) {
    if (v.is_number() && v.number.integer) {
        // 255 is accepted; 256, like -1, gets the range error that names u8.
        if (v.number.u64 && *v.number.u64 <= 255) return static_cast<std::uint8_t>(*v.number.u64);
        return std::unexpected(fmt::format("invalid value: {}, expected u8", yaml::describe(v)));
    }
    return std::unexpected(invalid_type(v, "u8"));
}

std::expected<std::optional<std::uint64_t>, std::string> opt_u64(const Value& v) {
    if (v.is_null()) return std::optional<std::uint64_t>{};
    auto n = to_u64(v);
    if (!n) return std::unexpected(n.error());
    return std::optional<std::uint64_t>(*n);
}

template <class T>
std::string field_error(std::string_view field, const std::expected<T, std::string>& r) {
    return fmt::format("{}: {}", field, r.error());
}

// Never returns an error, and config_from_document relies on that by dereferencing the result
// unchecked. Anything but the exact texts "Dark" and "Light" gives Auto, so a bad theme can't make
// the configuration unreadable.
std::expected<AppearanceConfig, std::string> appearance_from_yaml(const Value& v) {
    AppearanceConfig a;
    for (const auto& [k, val] : v.entries) {
        if (!k.is_string() || k.text != "dark_theme") continue;
        if (val.is_string() && val.text == "Dark") a.dark_theme = DarkTheme::Dark;
        else if (val.is_string() && val.text == "Light") a.dark_theme = DarkTheme::Light;
        else a.dark_theme = DarkTheme::Auto;
    }
    return a;
}

std::expected<ServerConfig, std::string> server_from_yaml(const Value& v) {
    ServerConfig s;
    // Tells a missing host from an empty one: only the missing key is an error. The address format
    // isn't checked while reading; that is the work of split_host_to_parts.
    bool have_host = false;
    for (const auto& [k, val] : v.entries) {
        if (!k.is_string()) continue;
        if (k.text == "host") {
            auto t = scalar_text(val);
            if (!t) return std::unexpected(with_mark("host: " + t.error(), val.mark));
            s.host = std::move(*t);
            have_host = true;
        } else if (k.text == "auth_enabled") {
            auto b = opt_bool(val);
            if (!b) return std::unexpected(with_mark("auth_enabled: " + b.error(), val.mark));
            s.auth_enabled = *b;
        } else if (k.text == "username" || k.text == "password") {
            // Null leaves the value unset, while an empty string is kept as a set, empty value.
            auto t = opt_scalar_text(val);
            if (!t) return std::unexpected(with_mark(k.text + ": " + t.error(), val.mark));
            (k.text == "username" ? s.username : s.password) = std::move(*t);
        }
    }
    // There is no value to point at, so the position is that of the server mapping itself.
    if (!have_host) return std::unexpected(with_mark("missing field `host`", v.mark));
    return s;
}

// ---- JSON field readers ---------------------------------------------------------

std::string json_debug(const nlohmann::json& v) {
    // Gives the value with its content, for the errors of lenient_opt_string. Strings come from
    // dump, so they keep their quotes and escapes: the text abc becomes String("abc").
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "Null";
        case nlohmann::json::value_t::boolean: return v.get<bool>() ? "Bool(true)" : "Bool(false)";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float: return fmt::format("Number({})", v.dump());
        case nlohmann::json::value_t::string: return fmt::format("String({})", v.dump());
        case nlohmann::json::value_t::array: return fmt::format("Array {}", v.dump());
        case nlohmann::json::value_t::object: return fmt::format("Object {}", v.dump());
        default: return v.dump();
    }
}

std::string json_describe(const nlohmann::json& v) {
    // The form for type errors. Unlike json_debug it names arrays and objects by kind only, so a
    // large value doesn't fill the message.
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.dump());
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
        case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

std::string json_invalid_type(const nlohmann::json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json_describe(v), expected);
}

std::expected<std::uint64_t, std::string> json_u64(const nlohmann::json& v) {
    // Must be asked first: is_number_integer is also true for unsigned numbers, and one above the
    // signed 64-bit range would come out negative through get<int64_t>. The signed branch serves
    // values stored as signed, such as those built from a C++ int.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
        return std::unexpected(fmt::format("invalid value: {}, expected u64", json_describe(v)));
    }
    return std::unexpected(json_invalid_type(v, "u64"));
}

std::expected<std::uint8_t, std::string> json_u8(const nlohmann::json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) {
        auto u = json_u64(v);
        // The error from json_u64 is dropped so that the message names the right type: 300 and -1
        // both end in "expected u8".
        if (u && *u <= 255) return static_cast<std::uint8_t>(*u);
        return std::unexpected(fmt::format("invalid value: {}, expected u8", json_describe(v)));
    }
    return std::unexpected(json_invalid_type(v, "u8"));
}

// Field readers shared by the YAML and JSON forms of a card record.
struct YamlFields {
    using V = Value;
    static bool is_null(const V& v) { return v.is_null(); }
    static bool is_seq(const V& v) { return v.is_sequence(); }
    static std::size_t seq_size(const V& v) { return v.items.size(); }
    // No bounds check; read_field compares the length with 2 before it asks for elements 0 and 1.
    static const V& at(const V& v, std::size_t i) { return v.items[i]; }
    static bool is_bool(const V& v) { return v.is_bool(); }
    static bool get_bool(const V& v) { return v.boolean; }
    static std::string invalid(const V& v, std::string_view e) { return invalid_type(v, e); }
    static auto u64(const V& v) { return to_u64(v); }
    static auto u8(const V& v) { return to_u8(v); }
    static auto text(const V& v) { return lenient_opt_string(v); }
};
// Offers the same names as YamlFields. read_field is instantiated with both, so an operation it
// starts to use must be added to each of them.
struct JsonFields {
    using V = nlohmann::json;
    static bool is_null(const V& v) { return v.is_null(); }
    static bool is_seq(const V& v) { return v.is_array(); }
    static std::size_t seq_size(const V& v) { return v.size(); }
    static const V& at(const V& v, std::size_t i) { return v[i]; }
    static bool is_bool(const V& v) { return v.is_boolean(); }
    static bool get_bool(const V& v) { return v.get<bool>(); }
    static std::string invalid(const V& v, std::string_view e) { return json_invalid_type(v, e); }
    static auto u64(const V& v) { return json_u64(v); }
    static auto u8(const V& v) { return json_u8(v); }
    static auto text(const V& v) { return lenient_opt_string(v); }
};

// The order is part of the format: a value is the index of its name in FIELD_NAMES and also its
// position in the JSON array form. CardType is 4, and so is "card_type". A new field must go to
// the same place in both lists.
enum class Field { Iccid, Expire, Name, TProtocol, CardType, StructureVersion, CompanyName, CompanyAddress, LastAuth };
constexpr std::string_view FIELD_NAMES[] = {"iccid",        "expire",          "name",
                                            "t_protocol",   "card_type",       "structure_version",
                                            "company_name", "company_address", "last_auth"};

std::optional<Field> field_of(std::string_view key) {
    // Exact, case-sensitive match. Callers skip keys that give nullopt, so unknown fields are no
    // error.
    for (std::size_t i = 0; i < std::size(FIELD_NAMES); ++i)
        if (FIELD_NAMES[i] == key) return static_cast<Field>(i);
    return std::nullopt;
}

// Reads one value into its member of the card. A member is assigned only after its value was read
// in full, so an error doesn't leave half a pair behind. For numbers and pairs null leaves the
// member untouched; for optional texts it clears it.
template <class F>
std::expected<void, std::string> read_field(CardConfig& c, Field f, const typename F::V& v) {
    // Puts the field name in front, as in "card_type: invalid type: ...", since the readers below
    // don't know which field they serve.
    auto fail = [&](const std::string& e) {
        return std::unexpected(fmt::format("{}: {}", FIELD_NAMES[static_cast<int>(f)], e));
    };
    auto text_into = [&](std::optional<std::string>& dst) -> std::expected<void, std::string> {
        auto t = F::text(v);
        if (!t) return fail(t.error());
        dst = std::move(*t);
        return {};
    };
    switch (f) {
        case Field::Iccid: {
            auto t = F::text(v);
            if (!t) return fail(t.error());
            // iccid isn't optional in the record, so null becomes an empty string, which
            // is_valid_iccid accepts.
            c.iccid = t->value_or("");
            return {};
        }
        case Field::Name: return text_into(c.name);
        case Field::TProtocol: return text_into(c.t_protocol);
        case Field::CompanyName: return text_into(c.company_name);
        case Field::CompanyAddress: return text_into(c.company_address);
        case Field::Expire: {
            if (F::is_null(v)) return {};
            auto n = F::u64(v);
            if (!n) return fail(n.error());
            c.expire = *n;
            return {};
        }
        case Field::CardType: {
            if (F::is_null(v)) return {};
            auto n = F::u8(v);
            if (!n) return fail(n.error());
            c.card_type = *n;
            return {};
        }
        case Field::StructureVersion: {
            if (F::is_null(v)) return {};
            if (!F::is_seq(v)) return fail(F::invalid(v, "a tuple of size 2"));
            // The exact length is checked before the elements are touched: a list of one or three
            // values is refused, not padded or cut.
            if (F::seq_size(v) != 2)
                return fail(fmt::format("invalid length {}, expected a tuple of size 2", F::seq_size(v)));
            auto major = F::u8(F::at(v, 0));
            if (!major) return fail(major.error());
            auto minor = F::u8(F::at(v, 1));
            if (!minor) return fail(minor.error());
            // Reached only when both parts are in the range 0 to 255.
            c.structure_version = std::pair{*major, *minor};
            return {};
        }
        case Field::LastAuth: {
            if (F::is_null(v)) return {};
            if (!F::is_seq(v)) return fail(F::invalid(v, "a tuple of size 2"));
            if (F::seq_size(v) != 2)
                return fail(fmt::format("invalid length {}, expected a tuple of size 2", F::seq_size(v)));
            auto when = F::u64(F::at(v, 0));
            if (!when) return fail(when.error());
            // The second element must be a real boolean; 0 or 1 is refused.
            if (!F::is_bool(F::at(v, 1))) return fail(F::invalid(F::at(v, 1), "a boolean"));
            c.last_auth = std::pair{*when, F::get_bool(F::at(v, 1))};
            return {};
        }
    }
    // Not reached for the enumerators above, which all return; it gives the function a result for
    // any other value.
    return {};
}

// An unset text becomes an explicit null, so the key stays visible in the written file and reads
// back as unset.
Value opt_string_value(const std::optional<std::string>& s) { return s ? Value::string(*s) : Value::null(); }

// Appends without looking for an equal key, so a caller must put a key only once. The order of the
// calls is the order of the entries.
void put(Value& mapping, std::string_view key, Value v) {
    mapping.entries.emplace_back(Value::string(std::string(key)), std::move(v));
}

std::string debug_text(std::string_view s) { return quote::text(s); }

// show is called only when there is a value, so it may take the plain type and needn't handle the
// empty case.
template <class T>
std::string some(const std::optional<T>& v, auto&& show) {
    return v ? fmt::format("Some({})", show(*v)) : std::string("None");
}

}  // namespace

// ---- identifiers and validators --------------------------------------------------

std::string generate_ident_at(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    auto since = now.time_since_epoch();
    // Without this branch a time before 1970 would give a negative remainder, and the minus sign
    // would break the digits-only form that is_valid_ident demands.
    if (since < decltype(since)::zero()) {
        auto before = duration_cast<microseconds>(-since).count();
        VQT_WARN("System clock is before UNIX epoch ({}); using zero ident",
                 fmt::format("the clock reads {} microseconds before the epoch", before));
        return "VQT0000000000000";
    }
    auto secs = duration_cast<seconds>(since);
    auto nanos = duration_cast<nanoseconds>(since - secs).count();
    // The 128-bit type keeps the multiplication by a million from overflowing, however far the
    // clock is set.
    __int128 micros = static_cast<__int128>(secs.count()) * 1'000'000 + nanos / 1'000;
    // Keeps the last twelve digits of the microsecond count. For 1700000012.345678 seconds the
    // count is 1700000012345678, the remainder 12345678 and the ident "VQT0000012345678". The
    // remainder starts again every million seconds, about eleven and a half days, so idents don't
    // sort by age.
    auto rest = static_cast<std::uint64_t>(micros % static_cast<__int128>(1'000'000'000'000LL));
    // Padding to 13 digits gives 16 characters with the prefix, the length is_valid_ident asks
    // for. As the remainder has at most twelve digits, the first one is 0.
    return fmt::format("VQT{:013}", rest);
}

std::string generate_ident() { return generate_ident_at(std::chrono::system_clock::now()); }

bool is_valid_ident(std::string_view text) {
    // The length test also makes begin() + 3 below valid.
    if (text.size() != 16 || !text.starts_with("VQT")) return false;
    return std::all_of(text.begin() + 3, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_valid_card_number(std::string_view text) {
    // Exactly 16 ASCII capitals or digits; lower-case letters are refused, not converted.
    if (text.size() != 16) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

bool is_valid_iccid(std::string_view text) {
    // Hexadecimal digits in either case. There is no length rule, and an empty text passes because
    // all_of is true for an empty range.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Splits "host:port" and returns the host without brackets or outer spaces, with the port as a
// number. "[::1]:8080" gives "::1" and 8080; " example:0443 " gives "example" and 443. The host is
// only checked for being non-empty and free of NUL; whether it is a real name or address isn't
// looked at.
std::expected<std::pair<std::string, std::uint16_t>, std::string> split_host_to_parts(std::string_view address) {
    // The host reaches the network as a C string, which would end at the NUL.
    if (address.find('\0') != std::string_view::npos) return std::unexpected(HOST_NUL_ERROR);
    std::string_view text = trim(address);
    std::string_view host_part, port_part;
    if (!text.empty() && text.front() == '[') {
        std::string_view rest = text.substr(1);
        // Brackets are what lets an address contain colons: the port starts after "]:", not at the
        // first colon.
        auto sep = rest.find("]:");
        if (sep == std::string_view::npos) return std::unexpected(HOST_FORMAT_ERROR);
        host_part = rest.substr(0, sep);
        port_part = rest.substr(sep + 2);
    } else {
        auto sep = text.find(':');
        if (sep == std::string_view::npos) return std::unexpected(HOST_FORMAT_ERROR);
        host_part = text.substr(0, sep);
        port_part = text.substr(sep + 1);
    }
    // The parts are trimmed separately, so "example : 443" is accepted.
    std::string_view host = trim(host_part);
    if (host.empty()) return std::unexpected(HOST_FORMAT_ERROR);
    // Refuses an IPv6 address without brackets. "fe80::1:80" is split at its first colon, which
    // leaves ":1:80" as the port part, and the extra colons give the format error rather than the
    // port error.
    if (port_part.find(':') != std::string_view::npos) return std::unexpected(HOST_FORMAT_ERROR);
    std::string_view port = trim(port_part);
    // One leading plus is allowed, so "+443" is 443; a second one fails the digit test below.
    if (!port.empty() && port.front() == '+') port.remove_prefix(1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected(PORT_ERROR);
    // Leading zeros go before the length test, so "0000443" counts as three digits. A port made
    // only of zeros has nothing left and is refused.
    auto first = port.find_first_not_of('0');
    if (first == std::string_view::npos) return std::unexpected(PORT_ERROR);  // zero
    port = port.substr(first);
    // Five digits give at most 99999, so the sum below can't overflow 32 bits, however long the
    // input was.
    if (port.size() > 5) return std::unexpected(PORT_ERROR);
    std::uint32_t value = 0;
    for (char c : port) value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // The upper bound is what matters here: 65535 passes, 65536 is refused, and the cast below
    // then loses nothing.
    if (value == 0 || value > 65535) return std::unexpected(PORT_ERROR);
    return std::pair{std::string(host), static_cast<std::uint16_t>(value)};
}

std::string default_server_host() { return VQT_DEFAULT_SERVER_HOST; }

// Calls generate_ident anew, so two defaults made at different times normally differ in their
// ident. The credentials stay unset and are therefore left out when the configuration is written.
ConfigurationFile generate_default_config() {
    ConfigurationFile c;
    c.name = PRODUCT_NAME;
    c.version = CONFIG_VERSION;
    c.description = DEFAULT_DESCRIPTION;
    c.appearance = AppearanceConfig{DarkTheme::Auto};
    c.ident = generate_ident();
    c.server = ServerConfig{default_server_host(), std::nullopt, std::nullopt, std::nullopt};
    return c;
}

// ---- reading -------------------------------------------------------------------------

std::expected<std::optional<std::string>, std::string> lenient_opt_string(const Value& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (v.is_string()) return std::optional<std::string>(v.text);
    // Lets an unquoted run of digits stand for text: an iccid written as 8937 without quotes reads
    // as "8937". Negative numbers, fractions and booleans are refused rather than guessed at.
    if (v.is_number() && v.number.integer && !v.number.negative)
        return std::optional<std::string>(yaml::decimal_text(v));
    return std::unexpected(fmt::format("expected a string, found {}", yaml::debug_string(v)));
}

std::expected<std::optional<std::string>, std::string> lenient_opt_string(const nlohmann::json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
    // Handled apart from the signed case, so that values above the signed 64-bit range keep their
    // digits.
    if (v.is_number_unsigned()) return std::optional<std::string>(std::to_string(v.get<std::uint64_t>()));
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return std::optional<std::string>(std::to_string(v.get<std::int64_t>()));
    return std::unexpected(fmt::format("expected a string, found {}", json_debug(v)));
}

std::expected<CardConfig, std::string> card_from_yaml(const Value& v) {
    CardConfig c;
    // An entry with a key and no value is a card with default fields, not an error.
    if (v.is_null()) return c;
    if (!v.is_mapping()) return std::unexpected(invalid_type(v, "struct CardConfig"));
    for (const auto& [k, val] : v.entries) {
        if (!k.is_string()) continue;
        auto f = field_of(k.text);
        if (!f) continue;
        // The first bad field ends the reading and the card is given up as a whole; cards_in_order
        // then logs and skips it.
        if (auto r = read_field<YamlFields>(c, *f, val); !r) return std::unexpected(r.error());
    }
    return c;
}

// Takes either an object, with keys in any order and unknown ones ignored, or an array whose
// values stand in the order of FIELD_NAMES.
std::expected<CardConfig, std::string> card_from_json(const nlohmann::json& v) {
    CardConfig c;
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            auto f = field_of(it.key());
            if (!f) continue;
            if (auto r = read_field<JsonFields>(c, *f, it.value()); !r) return std::unexpected(r.error());
        }
        return c;
    }
    if (v.is_array()) {
        constexpr std::size_t FIELDS = std::size(FIELD_NAMES);
        // Extra elements are an error, unlike extra keys in an object, since a position has no
        // name by which it could be ignored.
        if (v.size() > FIELDS)
            return std::unexpected(
                fmt::format("invalid length {}, expected struct CardConfig with {} elements", v.size(), FIELDS));
        for (std::size_t i = 0; i < FIELDS; ++i) {
            auto f = static_cast<Field>(i);
            if (i >= v.size()) {
                // Missing text elements are passed over, but last_auth comes last and isn't text,
                // so an array shorter than nine still ends in the error below. With eight
                // elements, 0 to 7 are read and index 8 fails. A value that isn't known must be
                // given as null.
                bool text_field = f == Field::Iccid || f == Field::Name || f == Field::TProtocol ||
                                  f == Field::CompanyName || f == Field::CompanyAddress;
                if (text_field) continue;
                return std::unexpected(
                    fmt::format("invalid length {}, expected struct CardConfig with {} elements", v.size(), FIELDS));
            }
            if (auto r = read_field<JsonFields>(c, f, v[i]); !r) return std::unexpected(r.error());
        }
        return c;
    }
    return std::unexpected(json_invalid_type(v, "struct CardConfig"));
}

CardMap cards_from_mapping(const Value& mapping) {
    CardMap cards;
    // When two entries give the same number, the later one in the document wins.
    for (auto& [number, card] : cards_in_order(mapping)) cards.insert_or_assign(std::move(number), std::move(card));
    return cards;
}

// Keeps the order of the document, and repeated numbers too; cards_from_mapping is the form
// without repeats. One bad entry costs only itself, so the rest of the registry still loads.
std::vector<std::pair<std::string, CardConfig>> cards_in_order(const Value& mapping) {
    std::vector<std::pair<std::string, CardConfig>> cards;
    for (const auto& [key, raw] : mapping.entries) {
        std::string number;
        if (key.is_string()) {
            number = key.text;
        } else if (key.is_number()) {
            // A card number made only of digits may be read as a YAML number when it has no
            // quotes. Integers are turned back into decimal text; other numbers keep their text as
            // written.
            number = key.number.integer ? yaml::decimal_text(key) : key.text;
        } else {
            // Null, booleans, lists and maps can't name a card.
            VQT_ERROR("config: skipping a card with an invalid key {}", yaml::debug_string(key));
            continue;
        }
        auto card = card_from_yaml(raw.untagged());
        if (!card) {
            // Emitting may fail as well; the log line then has an empty text, but still gives the
            // number and the reason.
            auto written = yaml::emit(raw);
            std::string text = written ? std::string(trim(*written)) : std::string();
            VQT_ERROR("config: skipping malformed card {} ({}): {}", number, card.error(), text);
            continue;
        }
        cards.emplace_back(std::move(number), std::move(*card));
    }
    return cards;
}

std::expected<ConfigurationFile, std::string> config_from_yaml(std::string_view text) {
    auto doc = yaml::parse_document(text);
    if (!doc) return std::unexpected(doc.error());
    return config_from_document(*doc);
}

std::expected<ConfigurationFile, std::string> config_from_document(const std::optional<Value>& doc) {
    ConfigurationFile c;
    // An empty document isn't an error. It gives a plain ConfigurationFile, not the one from
    // generate_default_config, so no ident is made here.
    if (!doc) return c;
    const Value& root = *doc;
    if (!root.is_mapping()) return std::unexpected(with_mark(invalid_type(root, "struct ConfigurationFile"), root.mark));

    // No key is required at this level: one that is absent leaves its member as constructed.
    for (const auto& [k, v] : root.entries) {
        if (!k.is_string()) continue;
        const std::string& key = k.text;
        // Adds the key in front and the position of its value behind, so the message leads to the
        // place in the file.
        auto fail = [&](const std::string& e) { return std::unexpected(with_mark(key + ": " + e, v.mark)); };
        if (key == "name" || key == "version" || key == "description") {
            auto t = scalar_text(v);
            if (!t) return fail(t.error());
            (key == "name" ? c.name : key == "version" ? c.version : c.description) = std::move(*t);
        } else if (key == "ident") {
            auto t = opt_scalar_text(v);
            if (!t) return fail(t.error());
            c.ident = std::move(*t);
        } else if (key == "appearance") {
            // Null and an absent key mean the same: no appearance section.
            if (v.is_null()) c.appearance.reset();
            else if (v.is_mapping()) c.appearance = *appearance_from_yaml(v);
            else return fail(invalid_type(v, "struct AppearanceConfig"));
        } else if (key == "server") {
            if (v.is_null()) {
                c.server.reset();
            } else if (v.is_mapping()) {
                auto s = server_from_yaml(v);
                // No position is added, because server_from_yaml has already put that of the inner
                // value into its message.
                if (!s) return std::unexpected("server: " + s.error());
                c.server = std::move(*s);
            } else {
                return fail(invalid_type(v, "struct ServerConfig"));
            }
        } else if (key == "cards") {
            // Only a value that isn't a map fails the read; faulty cards inside the map are
            // dropped with a log entry.
            if (v.is_null()) c.cards.clear();
            else if (v.is_mapping()) c.cards = cards_from_mapping(v);
            else return fail(invalid_type(v, "a map"));
        } else if (key == "beta_updates" || key == "auto_install_updates") {
            // Null leaves the flag unset, which stays distinct from false and is left out again on
            // saving.
            auto b = opt_bool(v);
            if (!b) return fail(b.error());
            (key == "beta_updates" ? c.beta_updates : c.auto_install_updates) = *b;
        } else if (key == "debug_log_until") {
            auto n = opt_u64(v);
            if (!n) return fail(n.error());
            c.debug_log_until = *n;
        }
    }
    return c;
}

// ---- writing -------------------------------------------------------------------------

nlohmann::ordered_json card_to_json(const CardConfig& card) {
    // The ordered type keeps the keys in the order they are added here, which is that of
    // FIELD_NAMES. All nine keys are present, with null for unset values, so the reader of the
    // JSON needn't test for missing ones.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    auto opt = [](const auto& o) { return o ? nlohmann::ordered_json(*o) : nlohmann::ordered_json(nullptr); };
    j["iccid"] = card.iccid;
    j["expire"] = opt(card.expire);
    j["name"] = opt(card.name);
    j["t_protocol"] = opt(card.t_protocol);
    j["card_type"] = card.card_type ? nlohmann::ordered_json(static_cast<unsigned>(*card.card_type)) : nullptr;
    j["structure_version"] = card.structure_version
                                 ? nlohmann::ordered_json::array({static_cast<unsigned>(card.structure_version->first),
                                                                  static_cast<unsigned>(card.structure_version->second)})
                                 : nlohmann::ordered_json(nullptr);
    j["company_name"] = opt(card.company_name);
    j["company_address"] = opt(card.company_address);
    j["last_auth"] = card.last_auth ? nlohmann::ordered_json::array({card.last_auth->first, card.last_auth->second})
                                    : nlohmann::ordered_json(nullptr);
    return j;
}

// The counterpart of card_from_yaml: unset values are written as null, pairs as two-element lists,
// and both read back to the same record.
Value card_to_yaml(const CardConfig& card) {
    Value m = Value::mapping();
    // Text goes in as a string value even when it is all digits, so the tree doesn't treat an
    // iccid as a number.
    put(m, "iccid", Value::string(card.iccid));
    put(m, "expire", card.expire ? Value::unsigned_number(*card.expire) : Value::null());
    put(m, "name", opt_string_value(card.name));
    put(m, "t_protocol", opt_string_value(card.t_protocol));
    put(m, "card_type", card.card_type ? Value::unsigned_number(*card.card_type) : Value::null());
    if (card.structure_version) {
        Value s = Value::sequence();
        s.items.push_back(Value::unsigned_number(card.structure_version->first));
        s.items.push_back(Value::unsigned_number(card.structure_version->second));
        put(m, "structure_version", std::move(s));
    } else {
        put(m, "structure_version", Value::null());
    }
    put(m, "company_name", opt_string_value(card.company_name));
    put(m, "company_address", opt_string_value(card.company_address));
    if (card.last_auth) {
        Value s = Value::sequence();
        s.items.push_back(Value::unsigned_number(card.last_auth->first));
        s.items.push_back(Value::boolean_value(card.last_auth->second));
        put(m, "last_auth", std::move(s));
    } else {
        put(m, "last_auth", Value::null());
    }
    return m;
}

// Can fail in the emitter; store::config_text passes that error on, and the save stops before it
// writes anything.
std::expected<std::string, std::string> config_to_yaml(const ConfigurationFile& config) {
    return yaml::emit(config_to_value(config));
}

// Two rules for unset values: appearance, ident and server are written as null, while the update
// flags, the end of debug logging and the optional server fields are left out. Both read back as
// unset.
Value config_to_value(const ConfigurationFile& config) {
    Value root = Value::mapping();
    put(root, "name", Value::string(config.name));
    put(root, "version", Value::string(config.version));
    put(root, "description", Value::string(config.description));
    if (config.appearance) {
        Value a = Value::mapping();
        put(a, "dark_theme", Value::string(std::string(theme_name(config.appearance->dark_theme))));
        put(root, "appearance", std::move(a));
    } else {
        put(root, "appearance", Value::null());
    }
    put(root, "ident", opt_string_value(config.ident));
    if (config.server) {
        Value s = Value::mapping();
        put(s, "host", Value::string(config.server->host));
        // A flag set to false is still written; only an unset one is left out.
        if (config.server->auth_enabled) put(s, "auth_enabled", Value::boolean_value(*config.server->auth_enabled));
        if (config.server->username) put(s, "username", Value::string(*config.server->username));
        if (config.server->password) put(s, "password", Value::string(*config.server->password));
        put(root, "server", std::move(s));
    } else {
        put(root, "server", Value::null());
    }
    // Sorted, so that successive saves of the same registry give the same text.
    std::vector<const std::pair<const std::string, CardConfig>*> sorted;
    // Holds pointers to the map's entries, so no card is copied. They stay valid because the map
    // isn't changed while they are in use.
    sorted.reserve(config.cards.size());
    for (const auto& entry : config.cards) sorted.push_back(&entry);
    // Compares the numbers as text, character by character: "A10" comes before "A2".
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    Value cards = Value::mapping();
    for (const auto* entry : sorted) put(cards, entry->first, card_to_yaml(entry->second));
    put(root, "cards", std::move(cards));
    if (config.beta_updates) put(root, "beta_updates", Value::boolean_value(*config.beta_updates));
    if (config.auto_install_updates)
        put(root, "auto_install_updates", Value::boolean_value(*config.auto_install_updates));
    if (config.debug_log_until) put(root, "debug_log_until", Value::unsigned_number(*config.debug_log_until));
    return root;
}

// ---- text dumps ------------------------------------------------------------------------

std::string_view theme_name(DarkTheme theme) {
    // The names are also the file format: appearance_from_yaml compares with the same "Dark" and
    // "Light", so a change here must be made there too. A value outside the enumeration gives
    // "Auto".
    switch (theme) {
        case DarkTheme::Dark: return "Dark";
        case DarkTheme::Light: return "Light";
        case DarkTheme::Auto: break;
    }
    return "Auto";
}

std::string debug_string(DarkTheme theme) { return std::string(theme_name(theme)); }

std::string debug_string(const AppearanceConfig& a) {
    return fmt::format("AppearanceConfig {{ dark_theme: {} }}", theme_name(a.dark_theme));
}

std::string debug_string(const ServerConfig& s) {
    // Shows whether a value is set but not the value, so a dump in a log doesn't reveal the
    // username or password. A new secret field needs the same treatment.
    auto redacted = [](const std::optional<std::string>& v) {
        return v ? std::string("Some(\"<redacted>\")") : std::string("None");
    };
    return fmt::format("ServerConfig {{ host: {}, auth_enabled: {}, username: {}, password: {} }}",
                       debug_text(s.host), some(s.auth_enabled, [](bool b) { return b ? "true" : "false"; }),
                       redacted(s.username), redacted(s.password));
}

std::string debug_opt(const std::optional<std::string>& v) { return some(v, debug_text); }
std::string debug_opt(const std::optional<std::uint64_t>& v) {
    return some(v, [](std::uint64_t n) { return std::to_string(n); });
}

// Prints the record in full, names and company address included; nothing is hidden here as it is
// for the server's credentials.
std::string debug_string(const CardConfig& c) {
    auto u8 = [](std::uint8_t n) { return std::to_string(n); };
    return fmt::format(
        "CardConfig {{ iccid: {}, expire: {}, name: {}, t_protocol: {}, card_type: {}, structure_version: {}, "
        "company_name: {}, company_address: {}, last_auth: {} }}",
        debug_text(c.iccid), debug_opt(c.expire), debug_opt(c.name), debug_opt(c.t_protocol), some(c.card_type, u8),
        some(c.structure_version, [](const auto& p) { return fmt::format("({}, {})", p.first, p.second); }),
        debug_opt(c.company_name), debug_opt(c.company_address),
        some(c.last_auth, [](const auto& p) { return fmt::format("({}, {})", p.first, p.second); }));
}

std::string debug_string(const ConfigurationFile& f) {
    std::vector<const std::pair<const std::string, CardConfig>*> sorted;
    // Sorted as in config_to_value, so two dumps of equal configurations can be compared as text
    // although the map itself promises no such order.
    for (const auto& entry : f.cards) sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::string cards = "{";
    for (std::size_t i = 0; i < sorted.size(); ++i)
        cards += fmt::format("{}{}: {}", i ? ", " : "", debug_text(sorted[i]->first), debug_string(sorted[i]->second));
    cards += "}";
    auto flag = [](bool b) { return b ? "true" : "false"; };
    // The doubled braces are fmt's way of printing a single one. The server part goes through its
    // own debug_string, which is what keeps the credentials out of this dump.
    return fmt::format(
        "ConfigurationFile {{ name: {}, version: {}, description: {}, appearance: {}, ident: {}, server: {}, "
        "cards: {}, beta_updates: {}, auto_install_updates: {}, debug_log_until: {} }}",
        debug_text(f.name), debug_text(f.version), debug_text(f.description),
        some(f.appearance, [](const AppearanceConfig& a) { return debug_string(a); }), debug_opt(f.ident),
        some(f.server, [](const ServerConfig& s) { return debug_string(s); }), cards, some(f.beta_updates, flag),
        some(f.auto_install_updates, flag), debug_opt(f.debug_log_until));
}

}  // namespace vqt::config::types
