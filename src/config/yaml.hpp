#pragma once
// The generic YAML value tree of the configuration file, with the one reader
// and the one writer of YAML text in the application (libfyaml reads,
// libyaml writes).
//
// Reading follows the YAML 1.2 core schema: plain scalars resolve to null,
// booleans (true/false in three spellings only: "yes" stays a string),
// integers and floats; everything else, and every quoted scalar, is a
// string. Each scalar keeps its text exactly as written. A key repeated
// within one mapping is an error (keys compare by their resolved value, so
// the integer 123 and the string "123" are distinct keys). A stream holding
// a second document is an error.
//
// Reading is bounded: a text that is not entirely YAML text (valid UTF-8
// without the characters YAML forbids, such as NUL) is refused, and so is a
// document past the limits below, before the document is built (the document
// builder needs hundreds of bytes per node and reads a flow collection whole).
//
// Writing quotes every string whose plain form would read back as another
// type ("12345678", "true", "~", "") so that it reads back as a string.
//
// Stateless: every function may be called from any thread; none blocks.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vqt::config::yaml {

// Position in the text, counted from 1; 0 when unknown.
struct Mark {
    std::size_t line = 0;
    std::size_t column = 0;
};

struct Number {
    bool integer = false;                // an integer (decimal, 0x or 0o form)
    bool negative = false;               // below zero
    std::optional<std::uint64_t> u64;    // the value when a non-negative integer that fits
    std::optional<std::int64_t> i64;     // the value when an integer that fits
    std::string decimal;                 // an integer's decimal text ("-" first when negative)
    double real = 0;                     // the value as a double
};

struct Value {
    enum class Kind { Null, Bool, Number, String, Sequence, Mapping, Tagged };
    // One key and its value (`first`, `second`), defined below: a std::pair
    // of this still incomplete type would be instantiated too early for
    // standard libraries that check its members' traits.
    struct Entry;

    Kind kind = Kind::Null;
    std::string text;      // scalars: the text as written; Tagged: the tag
    bool boolean = false;  // Bool
    Number number;         // Number
    std::vector<Value> items;                      // Sequence; Tagged: exactly one, the tagged value
    std::vector<Entry> entries;                    // Mapping, in the order of the text
    Mark mark;

    bool is_null() const { return kind == Kind::Null; }
    bool is_mapping() const { return kind == Kind::Mapping; }
    bool is_sequence() const { return kind == Kind::Sequence; }
    bool is_string() const { return kind == Kind::String; }
    bool is_bool() const { return kind == Kind::Bool; }
    bool is_number() const { return kind == Kind::Number; }
    bool is_tagged() const { return kind == Kind::Tagged; }
    bool is_scalar() const {
        return kind == Kind::Null || kind == Kind::Bool || kind == Kind::Number || kind == Kind::String;
    }

    // This value with any tags looked through.
    const Value& untagged() const;
    // The value of `key` (a string key) in a mapping, or nullptr.
    const Value* find(std::string_view key) const;

    // Same kind and same value; marks and the spelling of numbers, nulls and
    // booleans do not count (0x10 equals 16).
    friend bool operator==(const Value& a, const Value& b);

    static Value null();
    static Value string(std::string text);
    static Value boolean_value(bool b);
    static Value unsigned_number(std::uint64_t v);
    static Value mapping();
    static Value sequence();
};

struct Value::Entry {
    Value first;   // the key
    Value second;  // its value
    friend bool operator==(const Entry&, const Entry&) = default;
};

// The decimal text of a non-negative integer: as written when written in
// plain decimal digits (so leading zeros of an unquoted card number or ICCID
// stay), otherwise its value in decimal (0x10 gives 16, +5 gives 5).
std::string decimal_text(const Value& v);

// Resolves a plain (unquoted, untagged) scalar by the core schema.
Value resolve_plain(std::string text);

// Debug form of a value, for log lines: Null, Bool(true), Number(-1),
// String("x"), Sequence [..], Mapping {..}, Tagged(!t, ..).
std::string debug_string(const Value& v);
// Short description for type errors: `string "x"`, `integer -1`,
// `floating point 1.5`, `boolean true`, `null`, `sequence`, `map`, `tagged value`.
std::string describe(const Value& v);

// Limits of the reader: they bound the time and memory that any text costs
// (a document at the limits takes about 100 MB and a second to read; one
// that follows the 4 MiB size limit of the file alone took up to a gigabyte
// and seven seconds). Far above what the configuration file holds in use (24
// nodes per card, nesting 4 deep, flow collections of two items); the writer
// holds every document it writes to them, so that whatever is written reads back.
inline constexpr std::size_t MAX_DEPTH = 63;           // collections nested in each other (libfyaml refuses a 64th)
inline constexpr std::size_t MAX_NODES = 250'000;      // nodes of the stream; aliases expanded count again
inline constexpr std::size_t MAX_FLOW_NODES = 50'000;  // nodes inside one outermost flow collection

// Where `text` stops being YAML text: a byte sequence that is not UTF-8, or a
// character YAML does not allow (control characters other than tab, line
// feed and carriage return; DEL; C1 controls other than U+0085; U+FFFE and
// U+FFFF). Reads "character U+0000 is not allowed at line 1 column 10".
// nullopt when the whole text is YAML text.
std::optional<std::string> text_error(std::string_view text);
// `text` (valid UTF-8) without the characters that YAML does not allow.
std::string drop_non_yaml_characters(std::string_view text);

// Why a text did not read as a document.
struct ReadError {
    std::string message;       // "<message> at line L column C" where the place is known
    // Refused for one of the limits above, or for a shape the YAML library
    // cannot read safely; not for its syntax or content. `read_entries` can
    // still read what it holds, entry by entry.
    bool entries_readable = false;
};

// Parses one document. An empty stream (or one with only comments) gives
// nullopt. Errors read "<message> at line L column C"; a text that is not
// YAML text gives "not valid YAML text: " and `text_error`. A document past
// the limits costs no more than one at them: aliases are measured before
// they are expanded.
std::expected<std::optional<Value>, ReadError> read_document(std::string_view text);
// The same with the message only.
std::expected<std::optional<Value>, std::string> parse_document(std::string_view text);

// What `read_entries` could read of a document.
struct Entries {
    Value root;                         // a mapping: the entries that read, in the order of the text
    std::vector<std::string> left_out;  // why, for the first MAX_LEFT_OUT_TEXTS parts left out
    std::size_t left_out_count = 0;     // entries left out, and one more when reading stopped early
};
inline constexpr std::size_t MAX_LEFT_OUT_TEXTS = 100;

// Reads a document that is past the limits as a whole, entry by entry: each
// entry of the top-level mapping, and each entry of the mapping under the
// top-level key `split_key`, is read on its own, held to the limits on its
// own, and left out when it goes past them or does not read (a key repeated
// inside it, an alias to an anchor that was not read). Reading stops at a
// syntax error or at nesting too deep to follow (past MAX_WALK_DEPTH); the
// entries before that place are kept. The top-level entries kept hold at
// most MAX_NODES nodes, the entries kept under `split_key` as many again,
// and aliases add at most MAX_ENTRY_ALIAS_NODES across the whole text (the
// writer never writes one): any text of a few megabytes is read in time
// linear in its length and bounded memory. nullopt when the document is not
// a mapping, is empty, or repeats a key of the top-level mapping or of the
// mapping under `split_key` (as a whole read would refuse it).
std::optional<Entries> read_entries(std::string_view text, std::string_view split_key);
inline constexpr std::size_t MAX_WALK_DEPTH = 1'024;
inline constexpr std::size_t MAX_ENTRY_ALIAS_NODES = 10'000;

// How many nodes `v` writes (a tag is no node of its own) and how deep its
// collections nest.
struct Extent {
    std::size_t nodes = 0;
    std::size_t depth = 0;
};
Extent extent(const Value& v);

// Writes `v` as one YAML document in block style. A value that the reader
// would refuse (more than MAX_NODES nodes, collections nested deeper than
// MAX_DEPTH) is refused: "the document would have more than 250000 nodes,
// more than the reader takes".
std::expected<std::string, std::string> emit(const Value& v);

// True when the plain form of `text` would not read back as that string.
bool needs_quotes(std::string_view text);

}  // namespace vqt::config::yaml
