/*
 * Turns YAML text into `Value` trees and trees back into text. `read_document` passes the text
 * through `text_error`, `check_limits` and `tab_before_block_indicator`, then libfyaml builds the
 * document and `Converter` copies it into a `Value`, provided `ExpansionMeasure` finds the
 * expanded size acceptable. `read_entries` takes another path: `EntryReader` works on libyaml
 * events and keeps the entries it can read while listing the ones it leaves out. Both paths share
 * `scalar_value`, `with_tag` and `repeats_key`, so a scalar gets the same type and a key the same
 * identity either way. `emit` writes through `Writer`, which refuses a tree that the reader's node
 * and depth limits would turn away.
 */
#include "config/yaml.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <libfyaml.h>
#include <yaml.h>

namespace vqt::config::yaml {
namespace {

// The form in which the "!!" shorthand reaches this code: the libraries expand "!!str" to
// "tag:yaml.org,2002:str", so tags are compared in the long form.
constexpr std::string_view TAG_PREFIX = "tag:yaml.org,2002:";

// An empty view gives false, and the number parsers rely on it: a lone "-" or "+" has an empty
// body after the sign and must not count as an integer.
bool all_of(std::string_view s, bool (*pred)(char)) {
    if (s.empty()) return false;
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Core schema integer: [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+
std::optional<Number> parse_int(std::string_view t) {
    // Leaves `u64` and `i64` unassigned when the value does not fit them, and still returns a
    // number, so an oversized integer stays an integer with its digits in `decimal`.
    Number n;
    n.integer = true;
    // The length test sends a bare "0x" to the decimal branch, where the letter fails it. A signed
    // form such as "-0x1F" ends there too and does not become a number, while "0x1F" gives 31 with
    // `decimal` "31".
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'x')) {
        auto digits = t.substr(2);
        int base = t[1] == 'o' ? 8 : 16;
        if (!all_of(digits, base == 8 ? is_octal : is_hex)) return std::nullopt;
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
        if (ec == std::errc() && p == digits.data() + digits.size()) {
            n.u64 = v;
            if (v <= static_cast<std::uint64_t>(INT64_MAX)) n.i64 = static_cast<std::int64_t>(v);
            n.decimal = std::to_string(v);
            n.real = static_cast<double>(v);
        } else {
            n.decimal = std::string(t);  // too large to convert; kept as written
            n.real = HUGE_VAL;
        }
        return n;
    }
    std::string_view body = t;
    bool minus = false;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
        minus = body[0] == '-';
        body.remove_prefix(1);
    }
    if (!all_of(body, is_digit)) return std::nullopt;
    // Leading zeros are cut so that `decimal` is a canonical form: "007" becomes "7", "000" has no
    // other digit and becomes "0", and "-0" loses its sign. Equality and duplicate key checks
    // compare this text, so 7, 007 and 0x07 count as the same integer.
    auto first = body.find_first_not_of('0');
    std::string digits = first == std::string_view::npos ? std::string("0") : std::string(body.substr(first));
    n.negative = minus && digits != "0";
    n.decimal = n.negative ? "-" + digits : digits;
    std::uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    bool fits = ec == std::errc() && p == digits.data() + digits.size();
    if (fits && !n.negative) n.u64 = u;
    if (fits) {
        if (!n.negative && u <= static_cast<std::uint64_t>(INT64_MAX)) n.i64 = static_cast<std::int64_t>(u);
        // The negative range reaches one further than the positive one, hence the + 1. The
        // subtraction is done unsigned, where it wraps without overflow: for 5 it gives 2^64 - 5,
        // which converts to -5, and for 2^63 it gives 2^63, which converts to INT64_MIN.
        if (n.negative && u <= static_cast<std::uint64_t>(INT64_MAX) + 1) n.i64 = static_cast<std::int64_t>(0 - u);
    }
    n.real = std::strtod(n.decimal.c_str(), nullptr);
    return n;
}

// Core schema float.
std::optional<Number> parse_float(std::string_view t) {
    // The grammar below also matches plain digits such as "12", so `resolve_plain` has to try
    // `parse_int` first, or integers would come out as floats.
    Number n;
    std::string_view s = t;
    bool minus = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        minus = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s == ".inf" || s == ".Inf" || s == ".INF") {
        n.real = minus ? -HUGE_VAL : HUGE_VAL;
        n.negative = minus;
        return n;
    }
    // Compared against the whole text and not the part after the sign: "-.nan" fails here, then
    // fails the digit rule below, and so stays a string.
    if (t == ".nan" || t == ".NaN" || t == ".NAN") {
        n.real = std::nan("");
        return n;
    }
    // (\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
    std::size_t i = 0;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
    bool dot = false;
    if (i < s.size() && s[i] == '.') {
        dot = true;
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    }
    // At least one digit is needed on either side of the dot: "5." and ".5" pass, while "." and
    // ".e5" are refused.
    if (int_digits == 0 && (!dot || frac_digits == 0)) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // `strtod` needs a terminating NUL, which a string view does not promise, so the text is
    // copied first. The full text goes in, sign included.
    std::string copy(t);
    n.real = std::strtod(copy.c_str(), nullptr);
    n.negative = n.real < 0;
    return n;
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    // The bytes are taken as unsigned, so those of a multi-byte UTF-8 character compare above 0x20
    // and pass through unchanged. With a signed `char` they would be negative and be escaped as
    // control characters.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// ---- reading ---------------------------------------------------------------

struct ParserDeleter {
    void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};
struct DiagDeleter {
    void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};

std::string at(std::string_view message, Mark m) {
    if (m.line == 0) return std::string(message);
    return fmt::format("{} at line {} column {}", message, m.line, m.column);
}

Mark scalar_mark(fy_node* n) {
    fy_token* tok = fy_node_get_scalar_token(n);
    if (!tok) return {};
    const fy_mark* m = fy_token_start_mark(tok);
    if (!m) return {};
    return Mark{static_cast<std::size_t>(m->line) + 1, static_cast<std::size_t>(m->column) + 1};
}

// A text that identifies a scalar key's resolved value, for duplicate checks.
std::optional<std::string> key_identity(const Value& k) {
    // The leading letter keeps the kinds apart: the string "1" gives "s1" and the integer 1 gives
    // "i1", so both may stand in one mapping. Integers use the canonical decimal, so 0x10 and 16
    // both give "i16". Floats, collections and tagged keys have no such text, and `repeats_key`
    // compares them one by one.
    switch (k.kind) {
        case Value::Kind::Null: return std::string("n");
        case Value::Kind::Bool: return std::string(k.boolean ? "b1" : "b0");
        case Value::Kind::String: return "s" + k.text;
        case Value::Kind::Number:
            if (k.number.integer) return "i" + k.number.decimal;
            return std::nullopt;
        default: return std::nullopt;
    }
}

std::string key_text(const Value& k) { return k.is_scalar() ? k.text : debug_string(k); }

// A scalar's value: the tags "!" and "!!str" make a string, another tag of
// the core schema or the plain style resolve by the core schema, and any
// other scalar is a string.
Value scalar_value(std::string text, const std::string& tag, bool plain) {
    // A core tag selects the resolver but does not force a type: `!!int abc` still comes out as a
    // string, while a quoted "42" under `!!int` becomes a number. Without a tag the quoted "42"
    // stays a string, because it is not plain.
    if (tag == "!" || tag == std::string(TAG_PREFIX) + "str") return Value::string(std::move(text));
    if (tag.starts_with(TAG_PREFIX) || plain) return resolve_plain(std::move(text));
    return Value::string(std::move(text));
}

// `v` under its tag: a tag outside the core schema (other than "!") wraps it.
Value with_tag(Value v, std::string tag) {
    // The wrapper keeps the tag in `text` and the value as its single item, the shape that
    // `Writer::value` and `untagged` expect.
    if (tag.empty() || tag.starts_with(TAG_PREFIX) || tag == "!") return v;
    Value t;
    t.kind = Value::Kind::Tagged;
    t.mark = v.mark;
    t.text = std::move(tag);
    t.items.push_back(std::move(v));
    return t;
}

// Whether a mapping already holds `key`, with the identities of the keys seen.
bool repeats_key(const Value& mapping, std::unordered_set<std::string>& seen, const Value& key) {
    // A key with an identity is recorded in `seen` by this very call, so ask once per key: a
    // second call would report it as repeated. A key without one is compared with the stored
    // entries, so the caller must append its entry before testing the next key. That scan is
    // linear in the entries already read.
    if (auto id = key_identity(key)) return !seen.insert(*id).second;
    for (const auto& e : mapping.entries)
        if (e.first == key) return true;
    return false;
}

// Aliases are expanded while converting; a budget on the number of nodes and
// on the depth stops documents that expand without end. (Expanding an alias
// can nest a collection below the place of the alias, hence the larger depth.)
constexpr std::size_t EXPANDED_MAX_NODES = MAX_NODES;
constexpr std::size_t EXPANDED_MAX_DEPTH = 4 * MAX_DEPTH;
constexpr std::string_view EXPANDS_TOO_FAR = "the document is too large or too deeply nested";

// The size of a document once its aliases are expanded, measured before
// anything is built: each node is measured once (an alias reuses the measure
// of its anchor), so a document that expands without end is refused in time
// linear in its own nodes, without building its expansion.
class ExpansionMeasure {
public:
    // Nodes of the expanded tree under `n` (each alias counts as what it
    // stands for), or nullopt past EXPANDED_MAX_NODES or EXPANDED_MAX_DEPTH
    // (also for an alias inside the collection it names).
    std::optional<std::size_t> nodes(fy_node* n) {
        // Works by recursion. For a mapping with `a: &x [1, 2]` and `b: *x` the list measures 3,
        // the alias stands for the same 3, and the mapping gives 1 + (1 + 3) + (1 + 3) = 9.
        if (depth_ >= EXPANDED_MAX_DEPTH) return std::nullopt;
        if (!n) return 1;
        // A reused measure does not look at the depth of the place where it is reused, so
        // `Converter::convert` keeps a depth check of its own.
        if (auto known = measured_.find(n); known != measured_.end()) return known->second;
        ++depth_;
        std::optional<std::size_t> total = 1;
        if (fy_node_get_type(n) == FYNT_SCALAR && fy_node_get_style(n) == FYNS_ALIAS) {
            fy_node* target = fy_node_resolve_alias(n);
            total = target ? nodes(target) : std::optional<std::size_t>(1);
        } else if (fy_node_get_type(n) == FYNT_SEQUENCE) {
            void* it = nullptr;
            while (total) {
                fy_node* item = fy_node_sequence_iterate(n, &it);
                if (!item) break;
                total = add(total, nodes(item));
            }
        } else if (fy_node_get_type(n) == FYNT_MAPPING) {
            void* it = nullptr;
            while (total) {
                fy_node_pair* pair = fy_node_mapping_iterate(n, &it);
                if (!pair) break;
                total = add(add(total, nodes(fy_node_pair_key(pair))), nodes(fy_node_pair_value(pair)));
            }
        }
        --depth_;
        // A node is entered only after its children are finished. An alias inside the collection
        // it names therefore finds no measure, descends again and again, and ends at the depth
        // limit with nullopt.
        if (total) measured_.emplace(n, *total);
        return total;
    }

private:
    static std::optional<std::size_t> add(std::optional<std::size_t> a, std::optional<std::size_t> b) {
        // Both operands have already been held to EXPANDED_MAX_NODES, so the sum cannot wrap. A
        // nullopt on either side carries through, which ends the loops in `nodes`.
        if (!a || !b || *a + *b > EXPANDED_MAX_NODES) return std::nullopt;
        return *a + *b;
    }
    std::unordered_map<fy_node*, std::size_t> measured_;
    std::size_t depth_ = 0;
};

class Converter {
public:
    // `fallback` is the position to report when a node has none of its own. Aliases come back as
    // full copies of their target, so the result no longer depends on the libfyaml document.
    std::expected<Value, std::string> convert(fy_node* n, Mark fallback) {
        if (depth_ >= EXPANDED_MAX_DEPTH) return std::unexpected(at(EXPANDS_TOO_FAR, fallback));
        // A guard object restores the depth, because this method has many early returns and
        // recurses through the same counter.
        struct Depth {
            std::size_t& d;
            explicit Depth(std::size_t& x) : d(x) { ++d; }
            ~Depth() { --d; }
        } depth(depth_);
        if (n && fy_node_get_type(n) == FYNT_SCALAR && fy_node_get_style(n) == FYNS_ALIAS) {
            fy_node* target = fy_node_resolve_alias(n);
            if (!target) return std::unexpected(at("unresolvable alias", scalar_mark(n)));
            auto v = convert(target, fallback);
            // Just the top of the copy gets the position of the alias. Values nested inside it
            // keep the positions they had at the anchor.
            if (v) set_mark(*v, scalar_mark(n).line ? scalar_mark(n) : fallback);
            return v;
        }
        // A node that is absent, such as the value of a key with nothing after it, reads as null
        // at the fallback position.
        if (!n) {
            Value v = Value::null();
            v.mark = fallback;
            return v;
        }
        std::size_t tag_len = 0;
        const char* tag_ptr = fy_node_get_tag(n, &tag_len);
        std::string tag = tag_ptr ? std::string(tag_ptr, tag_len) : std::string();

        std::expected<Value, std::string> out;
        switch (fy_node_get_type(n)) {
            case FYNT_SCALAR: {
                if (fy_node_get_style(n) == FYNS_ALIAS) return std::unexpected(at("unresolved alias", scalar_mark(n)));
                std::size_t len = 0;
                const char* s = fy_node_get_scalar(n, &len);
                std::string text = s ? std::string(s, len) : std::string();
                Value v = scalar_value(std::move(text), tag, fy_node_get_style(n) == FYNS_PLAIN);
                v.mark = scalar_mark(n);
                if (v.mark.line == 0) v.mark = fallback;
                out = std::move(v);
                break;
            }
            case FYNT_SEQUENCE: {
                Value v = Value::sequence();
                // A collection takes the mark handed in, which for a mapping's value is the
                // position of its key, so a complaint about a list points at the key that holds
                // it. If that mark is unknown, the first item supplies one.
                v.mark = fallback;
                void* it = nullptr;
                while (fy_node* item = fy_node_sequence_iterate(n, &it)) {
                    auto c = convert(item, v.mark);
                    if (!c) return c;
                    if (v.mark.line == 0) v.mark = c->mark;
                    v.items.push_back(std::move(*c));
                }
                out = std::move(v);
                break;
            }
            case FYNT_MAPPING: {
                Value v = Value::mapping();
                v.mark = fallback;
                std::unordered_set<std::string> seen;
                void* it = nullptr;
                while (fy_node_pair* pair = fy_node_mapping_iterate(n, &it)) {
                    auto k = convert(fy_node_pair_key(pair), v.mark);
                    if (!k) return std::unexpected(k.error());
                    if (v.mark.line == 0) v.mark = k->mark;
                    // Keys are compared after resolution, so `1` and `0x1` in one mapping count as
                    // a repeat. libfyaml is told to let duplicates through, which makes this check
                    // the one that refuses them, with a position.
                    if (repeats_key(v, seen, *k))
                        return std::unexpected(at(fmt::format("duplicate field `{}`", key_text(*k)), k->mark));
                    auto val = convert(fy_node_pair_value(pair), k->mark);
                    if (!val) return std::unexpected(val.error());
                    v.entries.emplace_back(std::move(*k), std::move(*val));
                }
                out = std::move(v);
                break;
            }
        }
        // The tag is applied last, so the switch above deals with bare values and a foreign tag on
        // a scalar, sequence or mapping is wrapped in one place.
        if (out) return with_tag(std::move(*out), std::move(tag));
        return out;
    }

private:
    static void set_mark(Value& v, Mark m) { v.mark = m; }
    std::size_t depth_ = 0;
};

std::string first_error(fy_diag* diag, std::string_view otherwise) {
    void* it = nullptr;
    while (fy_diag_error* e = fy_diag_errors_iterate(diag, &it)) {
        // Entries below error level are passed over, so a warning collected earlier does not hide
        // the message that explains the failure.
        if (e->type >= FYET_ERROR && e->msg) {
            if (e->line > 0) return fmt::format("{} at line {} column {}", e->msg, e->line, e->column);
            return e->msg;
        }
    }
    return std::string(otherwise);
}

// ---- limits ----------------------------------------------------------------

// One UTF-8 sequence at `i`: its code point and length, or length 0 when invalid.
struct CodePoint {
    char32_t value = 0;
    std::size_t length = 0;
};
// `i` must be inside the text. A length of 0 means an invalid sequence, and the callers react
// differently: `text_error` refuses the text, `drop_non_yaml_characters` skips one byte.
CodePoint decode_at(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return {c, 1};
    std::size_t len = 0;
    char32_t value = 0;
    // Bounds for the second byte, narrowed for four lead bytes: E0 and F0 raise the lower bound to
    // shut out overlong forms, ED lowers the upper one to shut out surrogates, and F4 lowers it to
    // stay within U+10FFFF. The leads C0 and C1 match no branch, as they could start nothing but
    // overlong forms.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2, value = c & 0x1F;
    else if (c == 0xE0) len = 3, value = c & 0x0F, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) len = 3, value = c & 0x0F;
    else if (c == 0xED) len = 3, value = c & 0x0F, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) len = 3, value = c & 0x0F;
    else if (c == 0xF0) len = 4, value = c & 0x07, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4, value = c & 0x07;
    else if (c == 0xF4) len = 4, value = c & 0x07, hi = 0x8F;
    else return {};
    // A sequence cut off by the end of the text is invalid. This has to come before the loop,
    // which reads up to `len` bytes without another bounds check.
    if (i + len > s.size()) return {};
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char x = b(i + k);
        if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF)) return {};
        // Adds six bits per continuation byte. For C3 A9 the lead leaves 3, and (3 << 6) | 0x29
        // gives 0xE9.
        value = (value << 6) | (x & 0x3F);
    }
    return {value, len};
}

// The characters YAML allows in a stream.
bool yaml_character(char32_t c) {
    return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
           (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// libyaml allocates the strings inside an event, so the event must be released on every path.
// Create this guard after a successful parse, when the event has been filled in.
struct EventDeleter {
    yaml_event_t* event;
    ~EventDeleter() { yaml_event_delete(event); }
};
struct YamlParser {
    // `ok` decides whether there is anything to delete. The parser owns heap buffers, and a copy
    // would free them a second time, hence the deleted copy operations.
    yaml_parser_t parser{};
    bool ok = false;
    YamlParser() { ok = yaml_parser_initialize(&parser) == 1; }
    ~YamlParser() {
        if (ok) yaml_parser_delete(&parser);
    }
    YamlParser(const YamlParser&) = delete;
    YamlParser& operator=(const YamlParser&) = delete;
};

// Texts up to this size may reach the document builder even when the limit
// scan cannot follow their syntax; larger ones are refused then, so that the
// limits hold for every text.
constexpr std::size_t SCAN_OPTIONAL_BYTES = 64 * 1024;

// Walks the event stream (which needs little memory whatever the text holds)
// and reports the first limit the document goes past.
std::optional<ReadError> check_limits(std::string_view text) {
    YamlParser p;
    if (!p.ok) return ReadError{"cannot set up the YAML reader"};
    yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_parser_set_encoding(&p.parser, YAML_UTF8_ENCODING);
    std::size_t nodes = 0, depth = 0, flow_depth = 0, flow_nodes = 0;
    for (;;) {
        yaml_event_t ev;
        if (!yaml_parser_parse(&p.parser, &ev)) {
            if (text.size() <= SCAN_OPTIONAL_BYTES) return std::nullopt;
            const auto& m = p.parser.problem_mark;
            return ReadError{fmt::format("{} at line {} column {}", p.parser.problem ? p.parser.problem : "invalid YAML",
                                         m.line + 1, m.column + 1)};
        }
        EventDeleter free_event{&ev};
        // Limit refusals set the second member of `ReadError`, as the tab check and the expansion
        // check in `read_document` do. The syntax error above leaves it at its default, so a
        // caller can tell the two kinds apart.
        const auto at_event = [&](std::string_view what) {
            return ReadError{fmt::format("{} at line {} column {}", what, ev.start_mark.line + 1, ev.start_mark.column + 1),
                             true};
        };
        bool opens = false, flow = false;
        switch (ev.type) {
            case YAML_STREAM_END_EVENT: return std::nullopt;
            case YAML_SEQUENCE_START_EVENT:
                opens = true;
                flow = ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
                break;
            case YAML_MAPPING_START_EVENT:
                opens = true;
                flow = ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
                break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                if (depth > 0) --depth;
                // End events carry no style. None is needed: inside a flow collection everything
                // is flow, so whenever `flow_depth` is above 0 the collection being closed is a
                // flow one.
                if (flow_depth > 0) --flow_depth;
                continue;
            case YAML_SCALAR_EVENT:
            case YAML_ALIAS_EVENT: break;
            default: continue;
        }
        // An alias counts as one node here, whatever it stands for. Its expanded size is the
        // business of `ExpansionMeasure`, once the document has been loaded.
        if (++nodes > MAX_NODES) return at_event(fmt::format("the document has more than {} nodes", MAX_NODES));
        if (opens) {
            if (++depth > MAX_DEPTH)
                return at_event(fmt::format("the document is nested deeper than {} levels", MAX_DEPTH));
            // The count starts afresh at an outermost flow collection, and the collections nested
            // in it share that count. The opening itself is counted below, so `[1, 2]` makes 3
            // flow nodes. `Writer::value` depends on this when it picks flow style.
            if (flow_depth == 0 && flow) flow_nodes = 0;
            if (flow_depth > 0 || flow) ++flow_depth;
        }
        if (flow_depth > 0 && ++flow_nodes > MAX_FLOW_NODES)
            return at_event(fmt::format("a flow collection has more than {} nodes", MAX_FLOW_NODES));
    }
}

// ---- reading entry by entry -------------------------------------------------

std::string chars(const yaml_char_t* p) { return p ? std::string(reinterpret_cast<const char*>(p)) : std::string(); }

Mark mark_of(const yaml_event_t& ev) { return Mark{ev.start_mark.line + 1, ev.start_mark.column + 1}; }

// Builds the entries of a document from its events, one entry at a time:
// an entry that goes past the limits or does not read is consumed without
// being kept, and the next one is read on its own. Only one entry is being
// built at any time; what is kept, and what aliases add, have budgets of
// their own, so the work is bounded by the length of the text.
class EntryReader {
public:
    EntryReader(std::string_view text, std::string_view split_key) : text_(text), split_key_(split_key) {}

    // Gives nullopt when nothing can be read entry by entry: the root is not a mapping, it carries
    // a foreign tag, or a key is repeated at one of the two levels read that way. A syntax error
    // further on is no such case: the entries read before it are returned, and the rest is noted
    // as left out.
    std::optional<Entries> read() {
        if (!parser_.ok) return std::nullopt;
        yaml_parser_set_input_string(&parser_.parser, reinterpret_cast<const unsigned char*>(text_.data()),
                                     text_.size());
        yaml_parser_set_encoding(&parser_.parser, YAML_UTF8_ENCODING);
        yaml_event_t ev;
        for (yaml_event_type_t want : {YAML_STREAM_START_EVENT, YAML_DOCUMENT_START_EVENT}) {
            if (!next(ev)) return std::nullopt;
            EventDeleter taken{&ev};
            if (ev.type != want) return std::nullopt;
        }
        if (!next(ev)) return std::nullopt;
        {
            EventDeleter taken{&ev};
            // `with_tag` serves as a test here: an empty, "!" or core tag gives the null back as
            // it is, while a foreign tag wraps it and so disqualifies the root.
            if (ev.type != YAML_MAPPING_START_EVENT || !with_tag(Value::null(), chars(ev.data.mapping_start.tag)).is_null())
                return std::nullopt;
            entries_.root = Value::mapping();
            entries_.root.mark = mark_of(ev);
        }
        // The caller of `read_mapping` accounts for the mapping's own level, since its start event
        // is taken before the call.
        ++depth_;
        read_mapping(entries_.root, true);
        // Tested before `stopped_`, which also holds a text after a repeated key. That text is
        // therefore not reported as a left-out part.
        if (repeated_) return std::nullopt;
        if (!stopped_.empty()) left_out(std::move(stopped_));
        return std::move(entries_);
    }

private:
    struct Anchor {
        // A shared copy of the value an anchor names. `nodes` is its size, which an alias has to
        // pay before it may copy the value.
        std::shared_ptr<const Value> value;
        std::size_t nodes = 0;
    };

    // The next event, or false once reading has stopped (a syntax error).
    bool next(yaml_event_t& ev) {
        // Once `stopped_` holds a text, the parser is not touched again and the nested calls
        // unwind one by one. `stop` puts a prefix before the reason, so the text cannot be empty.
        if (!stopped_.empty()) return false;
        if (yaml_parser_parse(&parser_.parser, &ev)) return true;
        const auto& m = parser_.parser.problem_mark;
        stop(fmt::format("{} at line {} column {}", parser_.parser.problem ? parser_.parser.problem : "invalid YAML",
                         m.line + 1, m.column + 1));
        return false;
    }
    void stop(std::string why) { stopped_ = "the rest of the text: " + std::move(why); }

    // Reads the entries of an open mapping (its start already taken) into
    // `into`; each entry is one to keep or leave out when `top`, and the
    // mapping under the split key is read entry by entry as well.
    void read_mapping(Value& into, bool top) {
        std::unordered_set<std::string> seen;
        for (;;) {
            yaml_event_t key_ev;
            if (!next(key_ev)) return;
            EventDeleter key_taken{&key_ev};
            if (key_ev.type == YAML_MAPPING_END_EVENT) break;
            start_entry();
            const Mark at_key = mark_of(key_ev);
            auto key = node(key_ev);
            // The value's event is taken even when the key could not be kept. Keys and values
            // alternate in the event stream, and skipping one would make the next value look like
            // a key.
            yaml_event_t value_ev;
            if (!next(value_ev)) return;
            EventDeleter value_taken{&value_ev};
            if (key && repeats_key(into, seen, *key)) {
                // As a whole read would, the document is refused.
                repeated_ = true;
                // A text here makes `next` refuse further events, which ends the reading at every
                // level.
                stopped_ = "repeated key";
                return;
            }
            if (top && key && key->is_string() && key->text == split_key_ &&
                value_ev.type == YAML_MAPPING_START_EVENT) {
                Value inner = Value::mapping();
                inner.mark = mark_of(value_ev);
                ++depth_;
                // Two nodes: the key and the mapping itself. The entries inside are charged to the
                // SPLIT budget by the nested call.
                kept_nodes_[TOP] += 2;
                read_mapping(inner, false);
                --depth_;
                // The inner mapping is stored even if a syntax error stopped the nested call, so
                // the entries read before the error survive.
                into.entries.push_back(Value::Entry{std::move(*key), std::move(inner)});
                if (repeated_) return;
                continue;
            }
            // Called even after the key has failed, because the value must still be consumed. In
            // that state `node` builds nothing and leaves the parser at the next key.
            auto value = node(value_ev);
            keep(into, std::move(key), std::move(value), at_key, kept_nodes_[top ? TOP : SPLIT]);
        }
    }

    void left_out(std::string why) {
        // The number of stored texts is capped, but the count goes on, so the total stays exact
        // for a text with very many bad entries.
        if (entries_.left_out.size() < MAX_LEFT_OUT_TEXTS) entries_.left_out.push_back(std::move(why));
        ++entries_.left_out_count;
    }

    void start_entry() {
        entry_nodes_ = 0;
        entry_error_.clear();
    }
    bool failed() const { return !entry_error_.empty(); }
    void fail(std::string why) {
        // The first reason wins. Later failures in the same entry follow from it and would hide
        // the cause.
        if (entry_error_.empty()) entry_error_ = std::move(why);
    }

    // Adds the entry just read to `into` when it can be kept; `kept` counts
    // the nodes of the entries kept at its level.
    void keep(Value& into, std::optional<Value> key, std::optional<Value> value, Mark at, std::size_t& kept) {
        const std::string name = key && key->is_scalar() ? fmt::format("`{}`", key->text) : std::string("an entry");
        if (!failed() && !stopped_.empty()) return;  // cut off by the end of reading: reported once
        // An entry that does not fit is left out without being charged, so a smaller one after it
        // can still be kept.
        if (!failed() && kept + entry_nodes_ > MAX_NODES)
            fail(fmt::format("the entries kept already hold {} nodes", MAX_NODES));
        if (failed() || !key || !value) {
            left_out(fmt::format("{} at line {}: {}", name, at.line, entry_error_));
            return;
        }
        kept += entry_nodes_;
        into.entries.push_back(Value::Entry{std::move(*key), std::move(*value)});
    }

    // Counts `n` more nodes of the entry; false once it cannot be kept.
    bool charge(std::size_t n, Mark at) {
        // Called before a scalar or an alias copy is built, so an entry that goes past the limit
        // stops costing memory at that point.
        if (failed()) return false;
        entry_nodes_ += n;
        if (entry_nodes_ > MAX_NODES) fail(at_mark(fmt::format("the entry has more than {} nodes", MAX_NODES), at));
        return !failed();
    }
    static std::string at_mark(std::string_view what, Mark m) {
        return fmt::format("{} at line {} column {}", what, m.line, m.column);
    }

    void remember(const std::string& anchor, const Value& v, std::size_t nodes) {
        if (anchor.empty()) return;
        // The old value goes first, whatever happens next. If the new one cannot be stored, an
        // alias to the name fails and its entry is left out, instead of quietly receiving the
        // earlier value. The nodes of the erased copy are not given back to `anchor_nodes_`, which
        // so bounds all the copying done for anchors over the whole text.
        anchors_.erase(anchor);
        if (failed() || anchor_nodes_ + nodes > MAX_ENTRY_ALIAS_NODES) return;  // aliases to it leave their entry out
        anchor_nodes_ += nodes;
        anchors_.emplace(anchor, Anchor{std::make_shared<const Value>(v), nodes});
    }

    // Builds the node that starts with `first`. Once the entry cannot be
    // kept, the rest of the node is consumed without being built.
    std::optional<Value> node(const yaml_event_t& first) {
        // Returns nullopt when the entry has failed or reading has stopped. After a plain failure
        // the events of the node have still been consumed up to its end, so the caller can go on
        // with the next one.
        const Mark at = mark_of(first);
        switch (first.type) {
            case YAML_ALIAS_EVENT: {
                if (failed()) return std::nullopt;
                auto found = anchors_.find(chars(first.data.alias.anchor));
                if (found == anchors_.end()) {
                    fail(at_mark("an alias to an anchor that was not read", at));
                    return std::nullopt;
                }
                // This budget covers the whole text and is not refilled by `start_entry`, so many
                // entries that each hold a modest alias use it up together. The copy is charged to
                // the entry as well, just below.
                if (found->second.nodes > alias_budget_) {
                    fail(at_mark(EXPANDS_TOO_FAR, at));
                    return std::nullopt;
                }
                alias_budget_ -= found->second.nodes;
                if (!charge(found->second.nodes, at)) return std::nullopt;
                Value v = *found->second.value;
                v.mark = at;
                return v;
            }
            case YAML_SCALAR_EVENT: {
                const auto& sc = first.data.scalar;
                if (!charge(1, at)) return std::nullopt;
                std::string tag = chars(sc.tag);
                Value v = scalar_value(std::string(reinterpret_cast<const char*>(sc.value), sc.length), tag,
                                       sc.style == YAML_PLAIN_SCALAR_STYLE);
                v.mark = at;
                v = with_tag(std::move(v), std::move(tag));
                // Stored after the tag has been applied, so that an alias receives the tagged
                // value and not the bare one.
                remember(chars(sc.anchor), v, 1);
                return v;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                const bool mapping = first.type == YAML_MAPPING_START_EVENT;
                std::string anchor = chars(mapping ? first.data.mapping_start.anchor : first.data.sequence_start.anchor);
                std::string tag = chars(mapping ? first.data.mapping_start.tag : first.data.sequence_start.tag);
                if (!anchor.empty()) anchors_.erase(anchor);  // an alias inside it cannot name it
                // Taken before the collection itself is charged, so the difference at the end
                // includes it: `&x [1, 2]` raises the counter by 3, the size that an alias to x
                // will cost.
                const std::size_t nodes_before = entry_nodes_;
                if (++depth_ > MAX_DEPTH) fail(at_mark(fmt::format("nested deeper than {} levels", MAX_DEPTH), at));
                else charge(1, at);
                Value v = mapping ? Value::mapping() : Value::sequence();
                v.mark = at;
                std::unordered_set<std::string> seen;
                for (;;) {
                    yaml_event_t ev;
                    if (!next(ev)) return std::nullopt;
                    EventDeleter taken{&ev};
                    if (ev.type == YAML_SEQUENCE_END_EVENT || ev.type == YAML_MAPPING_END_EVENT) break;
                    // After a failure the remaining children are skipped one node at a time.
                    // Whether an event starts a key or a value no longer matters, and the loop
                    // still meets the end event of this very collection.
                    if (failed()) {
                        skip(ev);
                        continue;
                    }
                    auto item = node(ev);
                    if (!mapping) {
                        if (item) v.items.push_back(std::move(*item));
                        continue;
                    }
                    yaml_event_t value_ev;
                    if (!next(value_ev)) return std::nullopt;
                    EventDeleter value_taken{&value_ev};
                    // A repeat inside an entry costs that entry alone. In `read_mapping` a
                    // repeated key makes the whole result nullopt.
                    if (item && !failed() && repeats_key(v, seen, *item))
                        fail(at_mark(fmt::format("duplicate field `{}`", key_text(*item)), item->mark));
                    if (failed()) {
                        skip(value_ev);
                        continue;
                    }
                    auto value = node(value_ev);
                    if (item && value) v.entries.push_back(Value::Entry{std::move(*item), std::move(*value)});
                }
                --depth_;
                // Reached after the end event has been consumed, so a failed entry leaves the
                // parser at the start of the next node.
                if (failed()) return std::nullopt;
                Value out = with_tag(std::move(v), std::move(tag));
                remember(anchor, out, entry_nodes_ - nodes_before);
                return out;
            }
            default:
                fail(at_mark("unexpected YAML event", at));
                return std::nullopt;
        }
    }

    // Consumes the node that starts with `first` without building it.
    void skip(const yaml_event_t& first) {
        // A scalar or an alias is complete in one event, which the caller has already taken, so
        // nothing remains to be read.
        if (first.type != YAML_SEQUENCE_START_EVENT && first.type != YAML_MAPPING_START_EVENT) return;
        std::size_t open = 1;
        ++depth_;
        // A counter replaces recursion, so deep nesting in skipped text uses no call stack. For
        // `[a, [b]]` `open` goes 1, 2, 1, 0. Past MAX_WALK_DEPTH the whole reading stops, and
        // `depth_` need not be restored then.
        while (open > 0) {
            if (depth_ > MAX_WALK_DEPTH) {
                stop(at_mark(fmt::format("nested deeper than {} levels", MAX_WALK_DEPTH), mark_of(first)));
                return;
            }
            yaml_event_t ev;
            if (!next(ev)) return;
            EventDeleter taken{&ev};
            if (ev.type == YAML_SEQUENCE_START_EVENT || ev.type == YAML_MAPPING_START_EVENT) {
                ++open;
                ++depth_;
            } else if (ev.type == YAML_SEQUENCE_END_EVENT || ev.type == YAML_MAPPING_END_EVENT) {
                --open;
                --depth_;
            }
        }
    }

    // Views into the caller's strings, so text and split key must outlive the reader.
    std::string_view text_;
    std::string_view split_key_;
    YamlParser parser_;
    Entries entries_;
    std::string stopped_;    // why reading stopped early
    bool repeated_ = false;  // a key of the top-level or the split mapping came twice
    std::size_t depth_ = 0;  // collections open at the current event
    std::size_t entry_nodes_ = 0;
    std::string entry_error_;  // why the entry being read cannot be kept
    // Nodes kept in the top-level entries and in those of the split mapping,
    // each held to MAX_NODES (a large split mapping leaves room for the rest).
    enum Level { TOP = 0, SPLIT = 1 };
    std::size_t kept_nodes_[2] = {0, 0};
    // Nodes that aliases may still add, and that anchors may still hold as
    // copies: small, so that a text of aliases that multiply stays cheap.
    std::size_t alias_budget_ = MAX_ENTRY_ALIAS_NODES;
    std::size_t anchor_nodes_ = 0;
    std::unordered_map<std::string, Anchor> anchors_;
};

// ---- writing ---------------------------------------------------------------
// libfyaml's emitter (0.7) drops blanks at both ends of a scalar, which would
// change names and passwords; texts are written with libyaml's emitter.

int append_output(void* data, unsigned char* buffer, std::size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    // libyaml takes 1 as success and 0 as a write error.
    return 1;
}

// Texts written without quotes: a conservative character set, no blanks at
// the ends, and a plain form that reads back as this same text.
bool plain_safe(std::string_view t) {
    if (t.empty() || t.front() == ' ' || t.back() == ' ') return false;
    auto word = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_'; };
    // The first character has a smaller set than the rest: a leading '-', '(' or ',' sends the
    // text to quotes, while the same characters are accepted further on.
    if (!word(t.front()) && t.front() != '.' && t.front() != '/') return false;
    for (char c : t)
        if (!word(c) && c != '.' && c != '/' && c != '-' && c != ' ' && c != '(' && c != ')' && c != ',') return false;
    // Letters and digits alone prove nothing about the type: "Depot 4 (North)" may stay plain, but
    // "12", "true" and "no" pass the character tests and are caught here.
    return !needs_quotes(t);
}

class Writer {
public:
    Writer() {
        ok_ = yaml_emitter_initialize(&em_) == 1;
        if (!ok_) return;
        yaml_emitter_set_output(&em_, append_output, &out_);
        yaml_emitter_set_unicode(&em_, 1);
        // No line width, so that long texts are not folded over several lines.
        yaml_emitter_set_width(&em_, -1);
        yaml_emitter_set_indent(&em_, 2);
    }
    ~Writer() {
        if (ok_) yaml_emitter_delete(&em_);
    }
    // The emitter holds the address of `out_`. A copied writer would append to the string of the
    // original and free the emitter's buffers twice.
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    std::expected<std::string, std::string> document(const Value& v) {
        if (!ok_) return std::unexpected(std::string("cannot set up the YAML writer"));
        // Checked before anything is written, so that a file is not produced which `check_limits`
        // would refuse on the next read. The output gathers in `out_`, so a writer serves one
        // document.
        const Extent size = extent(v);
        if (size.nodes > MAX_NODES)
            return std::unexpected(
                fmt::format("the document would have more than {} nodes, more than the reader takes", MAX_NODES));
        if (size.depth > MAX_DEPTH)
            return std::unexpected(fmt::format(
                "the document would be nested deeper than {} levels, deeper than the reader takes", MAX_DEPTH));
        yaml_event_t ev;
        // libyaml demands this order: stream start, document start, the value, document end,
        // stream end. The chain stops at the first failure. The implicit flags leave out the "---"
        // and "..." markers, and the flush moves what is still buffered into `out_`.
        bool good = yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING) && emit(ev) &&
                    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1) && emit(ev) &&
                    value(v, nullptr) && yaml_document_end_event_initialize(&ev, 1) && emit(ev) &&
                    yaml_stream_end_event_initialize(&ev) && emit(ev) && yaml_emitter_flush(&em_);
        if (!good) {
            std::string problem = em_.problem ? em_.problem : "the YAML writer refused the value";
            return std::unexpected(problem);
        }
        return out_;
    }

private:
    // libyaml releases the event's contents itself, even when emitting fails, so the callers have
    // no guard for it.
    bool emit(yaml_event_t& ev) { return yaml_emitter_emit(&em_, &ev) == 1; }


    bool scalar(const std::string& text, const char* tag, bool quoted) {
        yaml_event_t ev;
        auto* t = reinterpret_cast<yaml_char_t*>(const_cast<char*>(tag));
        auto* s = reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data()));
        // The implicit flags tell libyaml when the tag may be omitted. With a tag both are 0 and
        // it is written out. Without one, a quoted text allows omission for the quoted form alone,
        // which keeps "12" in quotes and a string when it is read back.
        int implicit = tag ? 0 : 1;
        auto style = quoted ? YAML_DOUBLE_QUOTED_SCALAR_STYLE : YAML_PLAIN_SCALAR_STYLE;
        if (!yaml_scalar_event_initialize(&ev, nullptr, t, s, static_cast<int>(text.size()), quoted ? 0 : implicit,
                                          implicit, style))
            return false;
        return emit(ev);
    }

    // `tag` comes from the Tagged case, which has no output of its own and passes its tag to the
    // value inside. Children are written with a null tag, so a tag does not spread from a
    // collection to its items.
    bool value(const Value& v, const char* tag) {
        auto* t = reinterpret_cast<yaml_char_t*>(const_cast<char*>(tag));
        int implicit = tag ? 0 : 1;
        yaml_event_t ev;
        switch (v.kind) {
            case Value::Kind::Null: return scalar("null", tag, false);
            case Value::Kind::Bool: return scalar(v.boolean ? "true" : "false", tag, false);
            // The text as it was read is preferred, so 0x1F or 1.50 keeps its spelling. The
            // decimal form serves numbers that have no text.
            case Value::Kind::Number: return scalar(v.text.empty() ? v.number.decimal : v.text, tag, false);
            case Value::Kind::String: return scalar(v.text, tag, !plain_safe(v.text));
            case Value::Kind::Sequence: {
                // A sequence of scalars in flow style, unless it is longer
                // than the reader takes a flow collection to be.
                bool flat = v.items.size() < MAX_FLOW_NODES;
                for (const auto& i : v.items) flat = flat && i.is_scalar();
                if (!yaml_sequence_start_event_initialize(&ev, nullptr, t, implicit,
                                                          flat ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE) ||
                    !emit(ev))
                    return false;
                for (const auto& i : v.items)
                    if (!value(i, nullptr)) return false;
                return yaml_sequence_end_event_initialize(&ev) && emit(ev);
            }
            case Value::Kind::Mapping: {
                // An empty mapping has no block form and is written as `{}`.
                auto style = v.entries.empty() ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE;
                if (!yaml_mapping_start_event_initialize(&ev, nullptr, t, implicit, style) || !emit(ev)) return false;
                for (const auto& [k, val] : v.entries)
                    if (!value(k, nullptr) || !value(val, nullptr)) return false;
                return yaml_mapping_end_event_initialize(&ev) && emit(ev);
            }
            case Value::Kind::Tagged:
                if (v.items.size() != 1) return false;
                return value(v.items.front(), v.text.c_str());
        }
        return false;
    }

    yaml_emitter_t em_{};
    std::string out_;
    bool ok_ = false;
};

}  // namespace

// ---- Value -----------------------------------------------------------------

const Value& Value::untagged() const {
    // The result is a reference into this tree and shares its lifetime. A Tagged value without an
    // item is returned as it is.
    const Value* v = this;
    while (v->kind == Kind::Tagged && !v->items.empty()) v = &v->items.front();
    return *v;
}

const Value* Value::find(std::string_view key) const {
    // A linear search over string keys: an integer key 1 is not found by "1". The pointer leads
    // into `entries` and dies with any change that moves them.
    if (kind != Kind::Mapping) return nullptr;
    for (const auto& [k, v] : entries)
        if (k.kind == Kind::String && k.text == key) return &v;
    return nullptr;
}

// Compares meaning, not spelling or position: 0x10 equals 16, whereas 1 and 1.0 differ because one
// is an integer and the other is not. Entries of a mapping must come in the same order. A NaN
// equals nothing, itself included.
bool operator==(const Value& a, const Value& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Value::Kind::Null: return true;
        case Value::Kind::Bool: return a.boolean == b.boolean;
        case Value::Kind::String: return a.text == b.text;
        case Value::Kind::Number:
            if (a.number.integer != b.number.integer) return false;
            if (a.number.integer) return a.number.decimal == b.number.decimal;
            return a.number.real == b.number.real;
        case Value::Kind::Sequence: return a.items == b.items;
        case Value::Kind::Mapping: return a.entries == b.entries;
        case Value::Kind::Tagged: return a.text == b.text && a.items == b.items;
    }
    return false;
}

Value Value::null() { return Value{}; }
Value Value::string(std::string text) {
    Value v;
    v.kind = Kind::String;
    v.text = std::move(text);
    return v;
}
Value Value::boolean_value(bool b) {
    Value v;
    v.kind = Kind::Bool;
    v.boolean = b;
    v.text = b ? "true" : "false";
    return v;
}
Value Value::unsigned_number(std::uint64_t n) {
    Value v;
    v.kind = Kind::Number;
    v.text = std::to_string(n);
    // The dereference cannot fail, since `std::to_string` yields digits alone and `parse_int`
    // accepts any run of digits.
    v.number = *parse_int(v.text);
    return v;
}
Value Value::mapping() {
    Value v;
    v.kind = Kind::Mapping;
    return v;
}
Value Value::sequence() {
    Value v;
    v.kind = Kind::Sequence;
    return v;
}

std::string decimal_text(const Value& v) {
    // Digits come back as written, so an identifier such as 007 keeps its zeros. Other integer
    // spellings use the canonical form: 0x10 gives "16" and +5 gives "5".
    if (!v.text.empty() && all_of(v.text, is_digit)) return v.text;
    return v.number.decimal;
}

Value resolve_plain(std::string text) {
    Value v;
    // The written text is kept for every kind, null and booleans included, so that later code can
    // show or write the original spelling.
    v.text = std::move(text);
    const std::string& t = v.text;
    if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") {
        v.kind = Value::Kind::Null;
    } else if (t == "true" || t == "True" || t == "TRUE") {
        v.kind = Value::Kind::Bool;
        v.boolean = true;
    } else if (t == "false" || t == "False" || t == "FALSE") {
        v.kind = Value::Kind::Bool;
    } else if (auto i = parse_int(t)) {
        v.kind = Value::Kind::Number;
        v.number = std::move(*i);
    } else if (auto f = parse_float(t)) {
        v.kind = Value::Kind::Number;
        v.number = std::move(*f);
    } else {
        v.kind = Value::Kind::String;
    }
    return v;
}

bool needs_quotes(std::string_view text) {
    // First the reader's own rule: a text that would resolve to null, a boolean or a number needs
    // quotes. This covers the empty text, which resolves to null.
    if (resolve_plain(std::string(text)).kind != Value::Kind::String) return true;
    // Words that older YAML readers take for booleans, and sexagesimal or
    // underscored numbers: quoted too, so hand edits with other tools stay safe.
    static constexpr std::string_view legacy[] = {"y",   "Y",   "yes", "Yes", "YES", "n",  "N",  "no",
                                                  "No",  "NO",  "on",  "On",  "ON",  "off", "Off", "OFF"};
    for (auto w : legacy)
        if (text == w) return true;
    // Catches 12:30 and 1_000, which are strings here but numbers to some older readers. The test
    // looks at characters alone, so a harmless text such as "e" is quoted as well, which does not
    // change its value.
    bool numberish = !text.empty();
    for (char c : text)
        if (!(is_digit(c) || c == '_' || c == ':' || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E'))
            numberish = false;
    if (numberish) return true;
    // The 'b' keeps "0b101" out of the character test above, so binary numbers need this check.
    if (text.starts_with("0b")) return true;
    return false;
}

std::string debug_string(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null: return "Null";
        case Value::Kind::Bool: return v.boolean ? "Bool(true)" : "Bool(false)";
        case Value::Kind::Number: return fmt::format("Number({})", v.text.empty() ? v.number.decimal : v.text);
        case Value::Kind::String: return fmt::format("String({})", quote(v.text));
        case Value::Kind::Sequence: {
            std::string out = "Sequence [";
            // Recurses into the items without a depth check of its own; trees from the readers
            // here are bounded by their limits.
            for (std::size_t i = 0; i < v.items.size(); ++i) out += (i ? ", " : "") + debug_string(v.items[i]);
            return out + "]";
        }
        case Value::Kind::Mapping: {
            std::string out = "Mapping {";
            for (std::size_t i = 0; i < v.entries.size(); ++i)
                out += (i ? ", " : "") + debug_string(v.entries[i].first) + ": " + debug_string(v.entries[i].second);
            return out + "}";
        }
        case Value::Kind::Tagged:
            return fmt::format("TaggedValue {{ tag: {}, value: {} }}", v.text,
                               v.items.empty() ? std::string("Null") : debug_string(v.items.front()));
    }
    return "?";
}

std::string describe(const Value& v) {
    // For error messages: names the kind and shows a scalar's value, but does not open
    // collections, so the message stays short where `debug_string` would print the whole tree.
    switch (v.kind) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
        case Value::Kind::Number:
            if (v.number.integer) return fmt::format("integer `{}`", v.number.decimal);
            // `parse_float` sets no decimal form, so the written text is shown.
            return fmt::format("floating point `{}`", v.text);
        case Value::Kind::String: return fmt::format("string {}", quote(v.text));
        case Value::Kind::Sequence: return "sequence";
        case Value::Kind::Mapping: return "map";
        case Value::Kind::Tagged: return "tagged value";
    }
    return "value";
}

std::optional<std::string> text_error(std::string_view text) {
    // The column counts characters, not bytes: a bell character after a single "é" is reported at
    // column 2, although it is the third byte. A line feed alone starts a new line.
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < text.size();) {
        const CodePoint cp = decode_at(text, i);
        if (cp.length == 0) return fmt::format("invalid UTF-8 at line {} column {}", line, column);
        if (!yaml_character(cp.value))
            return fmt::format("character U+{:04X} is not allowed at line {} column {}",
                               static_cast<std::uint32_t>(cp.value), line, column);
        if (cp.value == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
        i += cp.length;
    }
    return std::nullopt;
}

// libfyaml 0.7 corrupts its indentation stack on a value indicator followed
// by a tab and then a block indicator or a block scalar inside an explicit
// key ("? k:\t?", "? k:\t|", "? a: b\n  c:\t- d"), and crashes when the
// parser is freed. Our writer never puts a tab there (it escapes tabs) nor
// writes explicit keys, so that shape is refused before parsing. libyaml's
// scanner finds the real indicators (not those inside quoted text, comments
// or flow collections); where it cannot follow the text, every value
// indicator after a '?' is suspect. The column counts bytes.
namespace {
bool blank_or_end(std::string_view text, std::size_t i) {
    return i >= text.size() || text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r';
}

// The refusal when the blanks after the value indicator at byte `colon`
// hold a tab and are followed by a block indicator or a block scalar.
std::optional<std::string> tab_shape_after(std::string_view text, std::size_t colon) {
    std::size_t j = colon + 1;
    std::optional<std::size_t> tab;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) {
        if (text[j] == '\t' && !tab) tab = j;
        ++j;
    }
    if (!tab || j >= text.size()) return std::nullopt;
    const char c = text[j];
    // A '-' counts just when a blank or the end follows, because "-5" is an ordinary scalar. The
    // other four are refused whatever comes after them.
    const bool indicator = c == '?' || c == ':' || c == '|' || c == '>' || (c == '-' && blank_or_end(text, j + 1));
    if (!indicator) return std::nullopt;
    const std::string_view before = text.substr(0, *tab);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    return fmt::format("a tab before the indicator '{}' inside an explicit key is not supported at line {} column {}",
                       c, line, *tab - line_start + 1);
}

// Every value indicator after the first '?' that stands before a blank: for
// text that libyaml cannot follow.
std::optional<std::string> tab_shape_anywhere(std::string_view text, std::size_t first_question) {
    // Starts at the first '?', because a value indicator before it cannot belong to an explicit
    // key.
    for (std::size_t i = first_question; i < text.size(); ++i) {
        if (text[i] != ':') continue;
        if (auto refused = tab_shape_after(text, i)) return refused;
    }
    return std::nullopt;
}

// libyaml's marks count characters; this turns them into byte offsets of
// valid UTF-8 text, moving forwards (tokens come in the order of the text).
class CharToByte {
public:
    explicit CharToByte(std::string_view text) : text_(text) {}
    std::size_t operator()(std::size_t index) {
        // A smaller index than last time starts again from the beginning. With rising indexes the
        // walk goes on from where it stood, so a whole scan costs one pass over the text.
        if (index < chars_) chars_ = bytes_ = 0;
        while (chars_ < index && bytes_ < text_.size()) {
            // One character is a lead byte and the continuation bytes (10xxxxxx) after it: in "é:"
            // the colon is character 1 and byte 2.
            ++bytes_;
            while (bytes_ < text_.size() && (static_cast<unsigned char>(text_[bytes_]) & 0xC0) == 0x80) ++bytes_;
            ++chars_;
        }
        return bytes_;
    }

private:
    std::string_view text_;
    std::size_t chars_ = 0;
    std::size_t bytes_ = 0;
};

std::optional<std::string> tab_before_block_indicator(std::string_view text) {
    // A cheap test that spares most of the work: without a '?' before a blank or the end, the text
    // is accepted with no token scan.
    std::size_t first_question = 0;
    while (first_question < text.size() && !(text[first_question] == '?' && blank_or_end(text, first_question + 1)))
        ++first_question;
    if (first_question == text.size()) return std::nullopt;  // no explicit key can stand in it

    YamlParser p;
    if (!p.ok) return tab_shape_anywhere(text, first_question);
    yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_parser_set_encoding(&p.parser, YAML_UTF8_ENCODING);
    CharToByte byte_at(text);
    // Per open block collection: whether the key being read is an explicit one.
    std::vector<bool> explicit_key;
    std::size_t flow = 0;
    for (;;) {
        yaml_token_t token;
        if (!yaml_parser_scan(&p.parser, &token)) return tab_shape_anywhere(text, first_question);
        const yaml_token_type_t type = token.type;
        const std::size_t start = token.start_mark.index;
        const std::size_t end = token.end_mark.index;
        // The token is released as soon as its type and marks are copied, so the returns below
        // have nothing left to free.
        yaml_token_delete(&token);
        switch (type) {
            case YAML_STREAM_END_TOKEN: return std::nullopt;
            case YAML_BLOCK_SEQUENCE_START_TOKEN:
            case YAML_BLOCK_MAPPING_START_TOKEN: explicit_key.push_back(false); break;
            case YAML_BLOCK_END_TOKEN:
                if (!explicit_key.empty()) explicit_key.pop_back();
                break;
            case YAML_FLOW_SEQUENCE_START_TOKEN:
            case YAML_FLOW_MAPPING_START_TOKEN: ++flow; break;
            case YAML_FLOW_SEQUENCE_END_TOKEN:
            case YAML_FLOW_MAPPING_END_TOKEN:
                if (flow > 0) --flow;
                break;
            case YAML_KEY_TOKEN:
                // An implicit key's token is empty; an explicit one spans its '?'.
                if (flow == 0 && !explicit_key.empty()) explicit_key.back() = end > start;
                break;
            case YAML_VALUE_TOKEN:
                if (flow > 0) break;
                // Any open level counts, not just the innermost. In "? a: b\n  c:\t- d" the key c
                // is implicit, but the mapping that holds it stands inside the explicit key of the
                // outer one, so the tab is refused.
                if (std::find(explicit_key.begin(), explicit_key.end(), true) != explicit_key.end()) {
                    if (auto refused = tab_shape_after(text, byte_at(start))) return refused;
                }
                // The key ends at its value indicator, so the value that follows is no longer
                // suspect. This comes after the test, so the explicit key's own ':' is still
                // examined.
                if (!explicit_key.empty()) explicit_key.back() = false;
                break;
            default: break;
        }
    }
}
}  // namespace

std::string drop_non_yaml_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const CodePoint cp = decode_at(text, i);
        if (cp.length == 0) {
            // Drops a single byte and tries again at the next, so a valid character right after a
            // broken lead byte survives: the bytes C3 41 leave "A". What remains passes
            // `text_error`.
            ++i;
            continue;
        }
        if (yaml_character(cp.value)) out.append(text.substr(i, cp.length));
        i += cp.length;
    }
    return out;
}

std::expected<std::optional<Value>, ReadError> read_document(std::string_view text) {
    // The order of the three checks matters. Valid UTF-8 comes first, since the byte offsets of
    // the tab check assume it, and the limits and the tab shape must be settled before libfyaml
    // sees the text.
    if (auto bad = text_error(text)) return std::unexpected(ReadError{"not valid YAML text: " + *bad});
    if (auto over = check_limits(text)) return std::unexpected(std::move(*over));
    if (auto tab = tab_before_block_indicator(text)) return std::unexpected(ReadError{std::move(*tab), true});

    fy_diag_cfg dcfg;
    fy_diag_cfg_default(&dcfg);
    // Nothing is printed. The errors are collected in the object instead, where `first_error`
    // finds them.
    dcfg.fp = nullptr;
    dcfg.colorize = false;
    // Declared before the parser, which uses it, so that it is destroyed after the parser.
    std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&dcfg));
    if (!diag) return std::unexpected(ReadError{"cannot set up the YAML reader"});
    fy_diag_set_collect_errors(diag.get(), true);

    fy_parse_cfg cfg{};
    // Duplicate keys are let through on purpose: `Converter` refuses them itself, after resolving
    // the keys.
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG | FYPCF_DEFAULT_VERSION_1_2 |
                                                FYPCF_ALLOW_DUPLICATE_KEYS |
                                                FYPCF_DISABLE_MMAP_OPT | FYPCF_JSON_NONE);
    cfg.diag = diag.get();
    std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
    if (!parser) return std::unexpected(ReadError{"cannot set up the YAML reader"});
    if (fy_parser_set_string(parser.get(), text.data(), text.size()) != 0)
        return std::unexpected(ReadError{"cannot set up the YAML reader"});

    fy_document* first = fy_parse_load_document(parser.get());
    if (!first) {
        // No document can mean an error or simply an empty text. Without an error the result is an
        // empty optional, which callers can tell from a null document.
        if (fy_parser_get_stream_error(parser.get()) || fy_diag_got_error(diag.get()))
            return std::unexpected(ReadError{first_error(diag.get(), "invalid YAML")});
        return std::optional<Value>{};
    }
    fy_node* root = fy_document_root(first);
    std::optional<Value> value;
    std::optional<ReadError> failed;
    if (root) {
        // Measured before the conversion, so that a document whose aliases multiply is refused
        // before its copies are built.
        if (!ExpansionMeasure{}.nodes(root)) {
            failed = ReadError{std::string(EXPANDS_TOO_FAR), true};
        } else if (auto v = Converter{}.convert(root, Mark{1, 1})) {
            value = std::move(*v);
        } else {
            // The conversion can still hit the depth limit through a reused measure. The message's
            // beginning tells that case from a content error such as a duplicate key.
            failed = ReadError{v.error(), v.error().starts_with(EXPANDS_TOO_FAR)};
        }
    }
    // The value owns copies of its texts, so the document can go. This runs on the failure path as
    // well, before the return.
    fy_parse_document_destroy(parser.get(), first);
    if (failed) return std::unexpected(std::move(*failed));

    // Loading again also makes the parser read what follows the first document, so an error in the
    // tail surfaces in the check below instead of being missed.
    if (fy_document* second = fy_parse_load_document(parser.get())) {
        fy_parse_document_destroy(parser.get(), second);
        return std::unexpected(
            ReadError{"deserializing from YAML containing more than one document is not supported"});
    }
    if (fy_parser_get_stream_error(parser.get()) || fy_diag_got_error(diag.get()))
        return std::unexpected(ReadError{first_error(diag.get(), "invalid YAML")});
    return value;
}

std::expected<std::optional<Value>, std::string> parse_document(std::string_view text) {
    auto read = read_document(text);
    if (!read) return std::unexpected(std::move(read.error().message));
    return std::move(*read);
}

Extent extent(const Value& v) {
    Extent out;
    // A tag adds no node and no level, since in the event stream it belongs to the node it marks.
    // The figures thus match what `check_limits` counts on reading.
    if (v.kind == Value::Kind::Tagged) return v.items.empty() ? out : extent(v.items.front());
    out.nodes = 1;
    const auto add = [&](const Value& child) {
        const Extent e = extent(child);
        out.nodes += e.nodes;
        out.depth = std::max(out.depth, e.depth);
    };
    for (const auto& item : v.items) add(item);
    for (const auto& [key, value] : v.entries) {
        add(key);
        add(value);
    }
    // Scalars have depth 0, and a collection adds one to its deepest child: `a: [1]` has 4 nodes
    // (mapping, key, list, item) and depth 2.
    if (v.kind == Value::Kind::Sequence || v.kind == Value::Kind::Mapping) ++out.depth;
    return out;
}

std::optional<Entries> read_entries(std::string_view text, std::string_view split_key) {
    // The limit checks are not run here, because `EntryReader` applies its own to single entries,
    // and a text that goes past them is what it is meant to handle.
    if (text_error(text)) return std::nullopt;
    return EntryReader(text, split_key).read();
}

std::expected<std::string, std::string> emit(const Value& v) { return Writer{}.document(v); }

}  // namespace vqt::config::yaml
