/*
 * Turns the JSON sent along with a command into typed C++ values, or into an error text that can
 * go straight into the reply. `Args::of` checks the outer shape once; the getters then look their
 * key up through `find` and return a std::expected whose failure text is built by `missing`,
 * `mistyped` or `invalid`. Reading consumes nothing, so keys can be read in any order and more
 * than once, and a key that no getter asks for goes unnoticed.
 */
#pragma once
// The arguments of one window command, read and type-checked before its body
// runs (the command table in app/commands.hpp says which each command takes).
// Required arguments must be present and not null; optional ones may be
// absent or null (both read as none); u16 and u64 take non-negative JSON
// integers only. Every error text names the argument and the command.
//
// A view of the caller's JSON (which must outlive it); pure. Never throws on
// a value read from JSON text (its strings are then valid UTF-8).

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/types.hpp"

namespace vqt::commands {

using nlohmann::ordered_json;

// "null", "a boolean", "a number", "a string", "an array", "an object".
inline std::string_view json_kind(const ordered_json& value) {
    switch (value.type()) {
        case ordered_json::value_t::null: return "null";
        case ordered_json::value_t::boolean: return "a boolean";
        case ordered_json::value_t::number_integer:
        case ordered_json::value_t::number_unsigned:
        case ordered_json::value_t::number_float: return "a number";
        case ordered_json::value_t::string: return "a string";
        case ordered_json::value_t::array: return "an array";
        case ordered_json::value_t::object: return "an object";
        case ordered_json::value_t::binary: return "binary data";
        // A discarded value is what the JSON library yields from a failed parse that was told not
        // to throw; it leaves the switch and gets the fallback text below.
        case ordered_json::value_t::discarded: break;
    }
    return "an invalid value";
}

// A required getter returns its value or an error. An optional getter nests a std::optional inside
// the std::expected: the outer error means a wrong type, the inner nullopt means absent or null,
// so callers have to check both layers.
class Args {
public:
    static std::expected<Args, std::string> of(std::string_view command, const ordered_json& raw) {
        // Null counts as "no arguments", so commands that take none can be sent without an object.
        // An array or a plain value is refused here, before a key is looked up.
        if (!raw.is_null() && !raw.is_object())
            return std::unexpected(fmt::format("invalid args for command `{}`: expected an object of arguments, got {}",
                                               command, json_kind(raw)));
        return Args(command, raw);
    }

    std::expected<std::string, std::string> text(std::string_view key) const {
        const ordered_json* value = find(key);
        if (value == nullptr || value->is_null()) return std::unexpected(missing(key));
        if (!value->is_string()) return std::unexpected(mistyped(key, "a string", *value));
        return value->get<std::string>();
    }
    std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const {
        const ordered_json* value = find(key);
        if (value == nullptr || value->is_null()) return std::optional<std::string>{};
        return optional_text_of(key, *value);
    }
    std::expected<bool, std::string> boolean(std::string_view key) const {
        const ordered_json* value = find(key);
        if (value == nullptr || value->is_null()) return std::unexpected(missing(key));
        if (!value->is_boolean()) return std::unexpected(mistyped(key, "a boolean", *value));
        return value->get<bool>();
    }
    std::expected<std::optional<bool>, std::string> optional_bool(std::string_view key) const {
        const ordered_json* value = find(key);
        if (value == nullptr || value->is_null()) return std::optional<bool>{};
        return optional_bool_of(key, *value);
    }
    std::expected<std::uint16_t, std::string> u16(std::string_view key) const {
        // The range check happens in 64 bits, before the cast below, so 65536 is refused instead
        // of wrapping to 0.
        auto value = unsigned_integer(key, std::numeric_limits<std::uint16_t>::max(), "an integer from 0 to 65535");
        if (!value) return std::unexpected(std::move(value.error()));
        return static_cast<std::uint16_t>(*value);
    }
    std::expected<std::uint64_t, std::string> u64(std::string_view key) const {
        return unsigned_integer(key, std::numeric_limits<std::uint64_t>::max(), "a non-negative integer");
    }
    std::expected<config::types::CardConfig, std::string> card(std::string_view key) const {
        const ordered_json* value = find(key);
        if (value == nullptr || value->is_null()) return std::unexpected(missing(key));
        // `raw_` keeps its keys in insertion order and is a different type from nlohmann::json, so
        // the value is converted by writing it out as text and parsing that again.
        auto card = config::types::card_from_json(nlohmann::json::parse(value->dump()));
        // The decoder's own error text becomes the detail part, behind the usual prefix with the
        // key and the command.
        if (!card) return std::unexpected(invalid(key, card.error()));
        return card;
    }

private:
    Args(std::string_view command, const ordered_json& raw) : command_(command), raw_(raw) {}

    const ordered_json* find(std::string_view key) const {
        // `of` lets only null or an object through, so this is the null case: each lookup reports
        // the key as absent.
        if (!raw_.is_object()) return nullptr;
        auto it = raw_.find(key);
        return it == raw_.end() ? nullptr : &*it;
    }
    std::expected<std::optional<std::string>, std::string> optional_text_of(std::string_view key,
                                                                            const ordered_json& v) const {
        if (!v.is_string()) return std::unexpected(mistyped(key, "a string", v));
        return std::optional<std::string>{v.get<std::string>()};
    }
    std::expected<std::optional<bool>, std::string> optional_bool_of(std::string_view key, const ordered_json& v) const {
        if (!v.is_boolean()) return std::unexpected(mistyped(key, "a boolean", v));
        return std::optional<bool>{v.get<bool>()};
    }
    std::expected<std::uint64_t, std::string> unsigned_integer(std::string_view key, std::uint64_t max,
                                                               std::string_view expected) const {
        const ordered_json* value = find(key);
        if (value == nullptr || value->is_null()) return std::unexpected(missing(key));
        // The parser stores a non-negative integer as unsigned, so this is the usual path for
        // values read from text.
        if (value->is_number_unsigned() && value->get<std::uint64_t>() <= max) return value->get<std::uint64_t>();
        // A value built in C++ from a signed int is stored as signed even when it is not negative;
        // it is accepted here. The sign is tested before the cast, as -1 would otherwise become a
        // huge unsigned number.
        if (value->is_number_integer() && !value->is_number_unsigned() && value->get<std::int64_t>() >= 0 &&
            static_cast<std::uint64_t>(value->get<std::int64_t>()) <= max)
            return static_cast<std::uint64_t>(value->get<std::int64_t>());
        // The kind is right but the value is not, so the value itself is printed. For a u16, 70000
        // gives "expected an integer from 0 to 65535, got 70000"; 3.0 is stored as a float and
        // ends here too.
        if (value->is_number()) return std::unexpected(invalid(key, fmt::format("expected {}, got {}", expected, value->dump())));
        return std::unexpected(mistyped(key, expected, *value));
    }
    std::string missing(std::string_view key) const {
        return fmt::format("invalid args `{}` for command `{}`: missing required key `{}`", key, command_, key);
    }
    std::string mistyped(std::string_view key, std::string_view expected, const ordered_json& got) const {
        return invalid(key, fmt::format("expected {}, got {}", expected, json_kind(got)));
    }
    std::string invalid(std::string_view key, std::string_view detail) const {
        return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail);
    }

    // Borrowed just like `raw_`: the string holding the command name must outlive this object as
    // well.
    std::string_view command_;
    const ordered_json& raw_;
};

}  // namespace vqt::commands
