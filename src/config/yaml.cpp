#include "config/yaml.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>
#include <libfyaml.h>
#include <yaml.h>

namespace vqt::config::yaml {
namespace {

constexpr std::string_view TAG_PREFIX = "tag:yaml.org,2002:";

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
    Number n;
    n.integer = true;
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
        if (n.negative && u <= static_cast<std::uint64_t>(INT64_MAX) + 1) n.i64 = static_cast<std::int64_t>(0 - u);
    }
    n.real = std::strtod(n.decimal.c_str(), nullptr);
    return n;
}

// Core schema float.
std::optional<Number> parse_float(std::string_view t) {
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
    if (int_digits == 0 && (!dot || frac_digits == 0)) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    std::string copy(t);
    n.real = std::strtod(copy.c_str(), nullptr);
    n.negative = n.real < 0;
    return n;
}

std::string quote(std::string_view s) {
    std::string out = "\"";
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

// Aliases are expanded while converting; a budget on the number of nodes and
// on the depth stops documents that expand without end. (Expanding an alias
// can nest a collection below the place of the alias, hence the larger depth.)
constexpr std::size_t EXPANDED_MAX_NODES = MAX_NODES;
constexpr std::size_t EXPANDED_MAX_DEPTH = 4 * MAX_DEPTH;

class Converter {
public:
    std::expected<Value, std::string> convert(fy_node* n, Mark fallback) {
        if (++nodes_ > EXPANDED_MAX_NODES || depth_ >= EXPANDED_MAX_DEPTH)
            return std::unexpected(at("the document is too large or too deeply nested", fallback));
        struct Depth {
            std::size_t& d;
            explicit Depth(std::size_t& x) : d(x) { ++d; }
            ~Depth() { --d; }
        } depth(depth_);
        if (n && fy_node_get_type(n) == FYNT_SCALAR && fy_node_get_style(n) == FYNS_ALIAS) {
            fy_node* target = fy_node_resolve_alias(n);
            if (!target) return std::unexpected(at("unresolvable alias", scalar_mark(n)));
            auto v = convert(target, fallback);
            if (v) set_mark(*v, scalar_mark(n).line ? scalar_mark(n) : fallback);
            return v;
        }
        if (!n) {
            Value v = Value::null();
            v.mark = fallback;
            return v;
        }
        std::size_t tag_len = 0;
        const char* tag_ptr = fy_node_get_tag(n, &tag_len);
        std::string tag = tag_ptr ? std::string(tag_ptr, tag_len) : std::string();
        bool core_tag = tag.starts_with(TAG_PREFIX);

        std::expected<Value, std::string> out;
        switch (fy_node_get_type(n)) {
            case FYNT_SCALAR: {
                if (fy_node_get_style(n) == FYNS_ALIAS) return std::unexpected(at("unresolved alias", scalar_mark(n)));
                std::size_t len = 0;
                const char* s = fy_node_get_scalar(n, &len);
                std::string text = s ? std::string(s, len) : std::string();
                bool plain = fy_node_get_style(n) == FYNS_PLAIN;
                Value v;
                if (tag == "!" || tag == std::string(TAG_PREFIX) + "str") v = Value::string(std::move(text));
                else if (core_tag || plain) v = resolve_plain(std::move(text));
                else v = Value::string(std::move(text));
                v.mark = scalar_mark(n);
                if (v.mark.line == 0) v.mark = fallback;
                out = std::move(v);
                break;
            }
            case FYNT_SEQUENCE: {
                Value v = Value::sequence();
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
                    bool duplicate = false;
                    if (auto id = key_identity(*k)) {
                        duplicate = !seen.insert(*id).second;
                    } else {
                        for (const auto& e : v.entries)
                            if (e.first == *k) duplicate = true;
                    }
                    if (duplicate)
                        return std::unexpected(at(fmt::format("duplicate field `{}`", key_text(*k)), k->mark));
                    auto val = convert(fy_node_pair_value(pair), k->mark);
                    if (!val) return std::unexpected(val.error());
                    v.entries.emplace_back(std::move(*k), std::move(*val));
                }
                out = std::move(v);
                break;
            }
        }
        if (out && !tag.empty() && !core_tag && tag != "!") {
            Value t;
            t.kind = Value::Kind::Tagged;
            t.text = tag;
            t.mark = out->mark;
            t.items.push_back(std::move(*out));
            return t;
        }
        return out;
    }

private:
    static void set_mark(Value& v, Mark m) { v.mark = m; }
    std::size_t nodes_ = 0;
    std::size_t depth_ = 0;
};

std::string first_error(fy_diag* diag, std::string_view otherwise) {
    void* it = nullptr;
    while (fy_diag_error* e = fy_diag_errors_iterate(diag, &it)) {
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
CodePoint decode_at(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return {c, 1};
    std::size_t len = 0;
    char32_t value = 0;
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
    if (i + len > s.size()) return {};
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char x = b(i + k);
        if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF)) return {};
        value = (value << 6) | (x & 0x3F);
    }
    return {value, len};
}

// The characters YAML allows in a stream.
bool yaml_character(char32_t c) {
    return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
           (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

struct EventDeleter {
    yaml_event_t* event;
    ~EventDeleter() { yaml_event_delete(event); }
};
struct YamlParser {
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
std::optional<std::string> check_limits(std::string_view text) {
    YamlParser p;
    if (!p.ok) return std::string("cannot set up the YAML reader");
    yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_parser_set_encoding(&p.parser, YAML_UTF8_ENCODING);
    std::size_t nodes = 0, depth = 0, flow_depth = 0, flow_nodes = 0;
    for (;;) {
        yaml_event_t ev;
        if (!yaml_parser_parse(&p.parser, &ev)) {
            if (text.size() <= SCAN_OPTIONAL_BYTES) return std::nullopt;
            const auto& m = p.parser.problem_mark;
            return fmt::format("{} at line {} column {}", p.parser.problem ? p.parser.problem : "invalid YAML",
                               m.line + 1, m.column + 1);
        }
        EventDeleter free_event{&ev};
        const auto at_event = [&](std::string_view what) {
            return fmt::format("{} at line {} column {}", what, ev.start_mark.line + 1, ev.start_mark.column + 1);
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
                if (flow_depth > 0) --flow_depth;
                continue;
            case YAML_SCALAR_EVENT:
            case YAML_ALIAS_EVENT: break;
            default: continue;
        }
        if (++nodes > MAX_NODES) return at_event(fmt::format("the document has more than {} nodes", MAX_NODES));
        if (opens) {
            if (++depth > MAX_DEPTH)
                return at_event(fmt::format("the document is nested deeper than {} levels", MAX_DEPTH));
            if (flow_depth == 0 && flow) flow_nodes = 0;
            if (flow_depth > 0 || flow) ++flow_depth;
        }
        if (flow_depth > 0 && ++flow_nodes > MAX_FLOW_NODES)
            return at_event(fmt::format("a flow collection has more than {} nodes", MAX_FLOW_NODES));
    }
}

// ---- writing ---------------------------------------------------------------
// libfyaml's emitter (0.7) drops blanks at both ends of a scalar, which would
// change names and passwords; texts are written with libyaml's emitter.

int append_output(void* data, unsigned char* buffer, std::size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
}

// Texts written without quotes: a conservative character set, no blanks at
// the ends, and a plain form that reads back as this same text.
bool plain_safe(std::string_view t) {
    if (t.empty() || t.front() == ' ' || t.back() == ' ') return false;
    auto word = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_'; };
    if (!word(t.front()) && t.front() != '.' && t.front() != '/') return false;
    for (char c : t)
        if (!word(c) && c != '.' && c != '/' && c != '-' && c != ' ' && c != '(' && c != ')' && c != ',') return false;
    return !needs_quotes(t);
}

class Writer {
public:
    Writer() {
        ok_ = yaml_emitter_initialize(&em_) == 1;
        if (!ok_) return;
        yaml_emitter_set_output(&em_, append_output, &out_);
        yaml_emitter_set_unicode(&em_, 1);
        yaml_emitter_set_width(&em_, -1);
        yaml_emitter_set_indent(&em_, 2);
    }
    ~Writer() {
        if (ok_) yaml_emitter_delete(&em_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    std::expected<std::string, std::string> document(const Value& v) {
        if (!ok_) return std::unexpected(std::string("cannot set up the YAML writer"));
        yaml_event_t ev;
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
    bool emit(yaml_event_t& ev) { return yaml_emitter_emit(&em_, &ev) == 1; }

    bool scalar(const std::string& text, const char* tag, bool quoted) {
        yaml_event_t ev;
        auto* t = reinterpret_cast<yaml_char_t*>(const_cast<char*>(tag));
        auto* s = reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data()));
        int implicit = tag ? 0 : 1;
        auto style = quoted ? YAML_DOUBLE_QUOTED_SCALAR_STYLE : YAML_PLAIN_SCALAR_STYLE;
        if (!yaml_scalar_event_initialize(&ev, nullptr, t, s, static_cast<int>(text.size()), quoted ? 0 : implicit,
                                          implicit, style))
            return false;
        return emit(ev);
    }

    bool value(const Value& v, const char* tag) {
        auto* t = reinterpret_cast<yaml_char_t*>(const_cast<char*>(tag));
        int implicit = tag ? 0 : 1;
        yaml_event_t ev;
        switch (v.kind) {
            case Value::Kind::Null: return scalar("null", tag, false);
            case Value::Kind::Bool: return scalar(v.boolean ? "true" : "false", tag, false);
            case Value::Kind::Number: return scalar(v.text.empty() ? v.number.decimal : v.text, tag, false);
            case Value::Kind::String: return scalar(v.text, tag, !plain_safe(v.text));
            case Value::Kind::Sequence: {
                bool flat = true;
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
    const Value* v = this;
    while (v->kind == Kind::Tagged && !v->items.empty()) v = &v->items.front();
    return *v;
}

const Value* Value::find(std::string_view key) const {
    if (kind != Kind::Mapping) return nullptr;
    for (const auto& [k, v] : entries)
        if (k.kind == Kind::String && k.text == key) return &v;
    return nullptr;
}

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
    if (!v.text.empty() && all_of(v.text, is_digit)) return v.text;
    return v.number.decimal;
}

Value resolve_plain(std::string text) {
    Value v;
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
    if (resolve_plain(std::string(text)).kind != Value::Kind::String) return true;
    // Words that older YAML readers take for booleans, and sexagesimal or
    // underscored numbers: quoted too, so hand edits with other tools stay safe.
    static constexpr std::string_view legacy[] = {"y",   "Y",   "yes", "Yes", "YES", "n",  "N",  "no",
                                                  "No",  "NO",  "on",  "On",  "ON",  "off", "Off", "OFF"};
    for (auto w : legacy)
        if (text == w) return true;
    bool numberish = !text.empty();
    for (char c : text)
        if (!(is_digit(c) || c == '_' || c == ':' || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E'))
            numberish = false;
    if (numberish) return true;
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
    switch (v.kind) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
        case Value::Kind::Number:
            if (v.number.integer) return fmt::format("integer `{}`", v.number.decimal);
            return fmt::format("floating point `{}`", v.text);
        case Value::Kind::String: return fmt::format("string {}", quote(v.text));
        case Value::Kind::Sequence: return "sequence";
        case Value::Kind::Mapping: return "map";
        case Value::Kind::Tagged: return "tagged value";
    }
    return "value";
}

std::optional<std::string> text_error(std::string_view text) {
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

std::string drop_non_yaml_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const CodePoint cp = decode_at(text, i);
        if (cp.length == 0) {
            ++i;
            continue;
        }
        if (yaml_character(cp.value)) out.append(text.substr(i, cp.length));
        i += cp.length;
    }
    return out;
}

std::expected<std::optional<Value>, std::string> parse_document(std::string_view text) {
    if (auto bad = text_error(text)) return std::unexpected("not valid YAML text: " + *bad);
    if (auto over = check_limits(text)) return std::unexpected(std::move(*over));

    fy_diag_cfg dcfg;
    fy_diag_cfg_default(&dcfg);
    dcfg.fp = nullptr;
    dcfg.colorize = false;
    std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&dcfg));
    if (!diag) return std::unexpected(std::string("cannot set up the YAML reader"));
    fy_diag_set_collect_errors(diag.get(), true);

    fy_parse_cfg cfg{};
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG | FYPCF_DEFAULT_VERSION_1_2 |
                                                FYPCF_ALLOW_DUPLICATE_KEYS |
                                                FYPCF_DISABLE_MMAP_OPT | FYPCF_JSON_NONE);
    cfg.diag = diag.get();
    std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
    if (!parser) return std::unexpected(std::string("cannot set up the YAML reader"));
    if (fy_parser_set_string(parser.get(), text.data(), text.size()) != 0)
        return std::unexpected(std::string("cannot set up the YAML reader"));

    fy_document* first = fy_parse_load_document(parser.get());
    if (!first) {
        if (fy_parser_get_stream_error(parser.get()) || fy_diag_got_error(diag.get()))
            return std::unexpected(first_error(diag.get(), "invalid YAML"));
        return std::optional<Value>{};
    }
    fy_node* root = fy_document_root(first);
    std::expected<Value, std::string> value =
        root ? Converter{}.convert(root, Mark{1, 1}) : std::expected<Value, std::string>(std::unexpect, "");
    bool empty = root == nullptr;
    fy_parse_document_destroy(parser.get(), first);
    if (!empty && !value) return std::unexpected(value.error());

    if (fy_document* second = fy_parse_load_document(parser.get())) {
        fy_parse_document_destroy(parser.get(), second);
        return std::unexpected(std::string("deserializing from YAML containing more than one document is not supported"));
    }
    if (fy_parser_get_stream_error(parser.get()) || fy_diag_got_error(diag.get()))
        return std::unexpected(first_error(diag.get(), "invalid YAML"));
    if (empty) return std::optional<Value>{};
    return std::optional<Value>(std::move(*value));
}

std::expected<std::string, std::string> emit(const Value& v) { return Writer{}.document(v); }

}  // namespace vqt::config::yaml
