// The YAML layer's four promises that the configuration file relies on, and
// round trips of texts that plain YAML would misread.

#include <gtest/gtest.h>

#include "bounded_child.hpp"
#include "config/types.hpp"
#include "config/yaml.hpp"

#include <fmt/ranges.h>

namespace vqt::config::yaml {
namespace {

Value parse_ok(std::string_view text) {
    auto v = parse_document(text);
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error());
    EXPECT_TRUE(v && v->has_value());
    return v && v->has_value() ? **v : Value{};
}

TEST(YamlReader, RejectsAKeyRepeatedInOneMapping) {
    auto top = parse_document("name: a\nversion: b\nname: c\n");
    ASSERT_FALSE(top.has_value());
    EXPECT_EQ(top.error(), "duplicate field `name` at line 3 column 1");

    auto nested = parse_document("cards:\n  A:\n    iccid: 1\n    iccid: 2\n");
    ASSERT_FALSE(nested.has_value());
    EXPECT_NE(nested.error().find("duplicate field `iccid`"), std::string::npos);

    // Spelled differently, same value: still the same key.
    EXPECT_FALSE(parse_document("{0x10: a, 16: b}").has_value());
    // The integer 123 and the string "123" are different keys.
    auto distinct = parse_ok("123: a\n\"123\": b\n");
    EXPECT_EQ(distinct.entries.size(), 2u);
}

TEST(YamlReader, UsesTheCoreSchemaSoYesStaysText) {
    auto v = parse_ok("a: yes\nb: no\nc: on\nd: true\ne: False\nf: y\n");
    EXPECT_TRUE(v.find("a")->is_string());
    EXPECT_EQ(v.find("a")->text, "yes");
    EXPECT_TRUE(v.find("b")->is_string());
    EXPECT_TRUE(v.find("c")->is_string());
    EXPECT_TRUE(v.find("d")->is_bool());
    EXPECT_TRUE(v.find("d")->boolean);
    EXPECT_TRUE(v.find("e")->is_bool());
    EXPECT_FALSE(v.find("e")->boolean);
    EXPECT_TRUE(v.find("f")->is_string());
}

TEST(YamlReader, KeepsTildeDistinguishableFromTheQuotedText) {
    auto v = parse_ok("a: ~\nb: \"~\"\nc: null\nd:\ne: '~'\n");
    EXPECT_TRUE(v.find("a")->is_null());
    EXPECT_EQ(v.find("a")->text, "~");  // a null keeps its text as written
    EXPECT_TRUE(v.find("b")->is_string());
    EXPECT_EQ(v.find("b")->text, "~");
    EXPECT_TRUE(v.find("c")->is_null());
    EXPECT_EQ(v.find("c")->text, "null");
    EXPECT_TRUE(v.find("d")->is_null());
    EXPECT_EQ(v.find("d")->text, "");
    EXPECT_TRUE(v.find("e")->is_string());
}

TEST(YamlWriter, QuotesTextsThatWouldReadBackAsAnotherType) {
    Value m = Value::mapping();
    m.entries.emplace_back(Value::string("12345678"), Value::string("12345678"));
    auto text = emit(m);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, "\"12345678\": \"12345678\"\n");

    // Every tricky text survives a round trip as the same string.
    const std::vector<std::string> tricky = {
        "12345678", "0012", "-1", "+80", "1.5", "1e3", ".inf", "-.INF", ".nan", "0x1F", "0o17", "true", "False",
        "TRUE", "yes", "No", "off", "~", "null", "NULL", "", " ", "  padded  ", "a: b", "#hash", "- dash", "key:",
        "[x]", "{y}", "line\nbreak", "tab\there", "quote\"s", "back\\slash", "é ü", "12:30", "1_000", "0b101", "@at",
        "`tick", "!bang", "&amp", "*star", "%pct", "|pipe", ">gt", "'single'", "ABCDEFGH12345678", "VQT0000000000000"};
    Value list = Value::mapping();
    for (std::size_t i = 0; i < tricky.size(); ++i)
        list.entries.emplace_back(Value::string("k" + std::to_string(i)), Value::string(tricky[i]));
    auto out = emit(list);
    ASSERT_TRUE(out.has_value()) << out.error();
    auto back = parse_ok(*out);
    ASSERT_EQ(back.entries.size(), tricky.size()) << *out;
    for (std::size_t i = 0; i < tricky.size(); ++i) {
        const Value& v = back.entries[i].second;
        EXPECT_TRUE(v.is_string()) << "text [" << tricky[i] << "] came back as " << debug_string(v) << "\n" << *out;
        EXPECT_EQ(v.text, tricky[i]);
    }
}

TEST(YamlReader, OneDocumentOnly) {
    auto two = parse_document("a: 1\n---\nb: 2\n");
    ASSERT_FALSE(two.has_value());
    EXPECT_NE(two.error().find("more than one document"), std::string::npos);

    // A broken second document is an error too.
    EXPECT_FALSE(parse_document("a: 1\n---\n[\n").has_value());

    auto empty = parse_document("");
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->has_value());
    auto comments = parse_document("# nothing here\n# at all\n");
    ASSERT_TRUE(comments.has_value());
    EXPECT_FALSE(comments->has_value());
}

TEST(YamlReader, NumbersTagsAliasesAndErrors) {
    auto v = parse_ok(
        "big: 18446744073709551616\nneg: -5\nhex: 0x10\nreal: 1.5\ntag: !custom 7\nstr: !!str 12\nx: &a [1, 2]\ny: *a\n");
    EXPECT_TRUE(v.find("big")->number.integer);
    EXPECT_FALSE(v.find("big")->number.u64.has_value());
    EXPECT_EQ(v.find("big")->number.decimal, "18446744073709551616");
    EXPECT_TRUE(v.find("neg")->number.negative);
    EXPECT_EQ(v.find("neg")->number.i64, -5);
    EXPECT_EQ(v.find("hex")->number.u64, 16u);
    EXPECT_FALSE(v.find("real")->number.integer);
    ASSERT_TRUE(v.find("tag")->is_tagged());
    EXPECT_EQ(v.find("tag")->text, "!custom");
    EXPECT_EQ(v.find("tag")->untagged().number.u64, 7u);
    EXPECT_TRUE(v.find("str")->is_string());
    EXPECT_EQ(*v.find("x"), *v.find("y"));

    auto broken = parse_document("a: [1, 2\n");
    ASSERT_FALSE(broken.has_value());
    EXPECT_NE(broken.error().find(" at line "), std::string::npos) << broken.error();
}

// Every byte of the text has to be YAML text; the reader stopped at a NUL byte
// and took what preceded it for the whole file.
TEST(YamlReader, ReadsOnlyTextThatIsEntirelyYaml) {
    std::string utf16;
    for (char c : std::string_view("name: a\nident: b\n")) utf16 += std::string{c, '\0'};
    struct Refused {
        const char* name;
        std::string text;
        const char* error;
    };
    const Refused refused[] = {
        {"NUL inside a value", std::string("name: Kes\0trum\nident: VQT0000000000001\n", 38),
         "not valid YAML text: character U+0000 is not allowed at line 1 column 10"},
        {"NUL run after the last line", std::string("name: a\n") + std::string(16, '\0'),
         "not valid YAML text: character U+0000 is not allowed at line 2 column 1"},
        {"UTF-16 without a byte-order mark", utf16, "character U+0000 is not allowed at line 1 column 2"},
        {"escape character", "name: a\x1b[31m\n", "character U+001B is not allowed at line 1 column 8"},
        {"DEL", "a: 1\nname: a\x7f\n", "character U+007F is not allowed at line 2 column 8"},
        {"C1 control", "name: \xc2\x80\n", "character U+0080 is not allowed at line 1 column 7"},
        {"non-character U+FFFE", "name: \xef\xbf\xbe\n", "character U+FFFE is not allowed"},
        {"not UTF-8", "name: \xff\n", "not valid YAML text: invalid UTF-8 at line 1 column 7"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto v = parse_document(c.text);
        ASSERT_FALSE(v.has_value());
        EXPECT_NE(v.error().find(c.error), std::string::npos) << v.error();
        EXPECT_FALSE(types::config_from_yaml(c.text).has_value());
    }

    // Tab, CR LF, NEL, a byte-order mark, U+FFFD and characters beyond the BMP are text.
    auto v = parse_ok("\xef\xbb\xbf" "a: \"x\ty\"\r\nb: n\xc2\x85m\nc: \xef\xbf\xbd \xf0\x9f\x98\x80\n");
    EXPECT_EQ(v.find("a")->text, "x\ty");
    EXPECT_EQ(v.find("c")->text, "\xef\xbf\xbd \xf0\x9f\x98\x80");

    // What a salvage reads: the same text without the forbidden characters.
    EXPECT_EQ(drop_non_yaml_characters(std::string("a\0b\x7f\x1b\xc2\x80" "c\td\r\n\xc2\x85\xf0\x9f\x98\x80", 18)),
              "abc\td\r\n\xc2\x85\xf0\x9f\x98\x80");
    EXPECT_EQ(drop_non_yaml_characters(utf16), "name: a\nident: b\n");
}

// A tab between a value indicator and a block indicator or block scalar
// inside an explicit key crashed the YAML library when its parser was freed
// (found by the config fuzzer: a hand-edited file could stop the
// application at start). Such text is refused before it reaches the
// library; tabs elsewhere, and in documents without explicit keys, read.
TEST(YamlReader, ATabBeforeABlockIndicatorInsideAnExplicitKeyIsRefusedBeforeParsing) {
    const std::string shape = "inside an explicit key is not supported";
    const std::pair<std::string, std::string> refused[] = {
        // The fuzzer's input, as a salvage reads it (without the characters YAML does not allow).
        {drop_non_yaml_characters(std::string("\x0e\0 \x01? ?\x1b\x03 K\0\0\0:\t? ? ", 20)),
         "a tab before the indicator '?' " + shape + " at line 1 column 8"},
        {"? K:\t?card_type", "a tab before the indicator '?' " + shape + " at line 1 column 5"},
        {"name: a\n? 'k':\t\t:x\n", "a tab before the indicator ':' " + shape + " at line 2 column 7"},
        {"? a: b\n  c:  \t- d\n", "a tab before the indicator '-' " + shape + " at line 2 column 7"},
        {"- ? [k] :\t|+\n  x\n", "a tab before the indicator '|' " + shape + " at line 1 column 10"},
        {"? K: \t>-\n  x\n", "a tab before the indicator '>' " + shape + " at line 1 column 6"},
        {"? a\n: ? b:\t|\n    x\n", "a tab before the indicator '|' " + shape + " at line 2 column 7"},
        {"?\n  # c\n\n  \"k\":\t|\n   x\n", "a tab before the indicator '|' " + shape + " at line 4 column 7"},
        {"x: \u00e9\n? \u00e9:\t?\n", "a tab before the indicator '?' " + shape + " at line 2 column 6"},
    };
    for (const auto& [text, error] : refused) {
        SCOPED_TRACE(text);
        auto v = read_document(text);
        ASSERT_FALSE(v.has_value());
        EXPECT_NE(v.error().message.find(error), std::string::npos) << v.error().message;
        // What the file holds can still be read entry by entry.
        EXPECT_TRUE(v.error().entries_readable);
    }
    // The same characters where they are no explicit key, or once the key has ended, are the library's to judge.
    auto v = parse_ok("a:\tb\nc: \"x:\t-y\"\nd:\t-5\ne: k\t# :\t-x\n? k\n:\tv\n");
    EXPECT_EQ(v.find("a")->text, "b");
    EXPECT_EQ(v.find("c")->text, "x:\t-y");
    EXPECT_EQ(v.find("d")->number.decimal, "-5");
    EXPECT_EQ(v.find("e")->text, "k");
    EXPECT_EQ(v.find("k")->text, "v");
    const std::pair<std::string, std::string> block_scalars[] = {
        {"a:\t|\n  x\n", "a"},
        {"q: \"? k\"\nb:\t|\n  x\n", "b"},
        {"q: '? k: \t|'\nb:\t|\n  x\n", "b"},
        {"# ? k\nb:\t|\n  x\n", "b"},
        {"? k\n: v\nb:\t|\n  x\n", "b"},
        {"q: [? k]\nb:\t>\n  x\n", "b"},
    };
    for (const auto& [text, key] : block_scalars) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_ok(text).find(key)->text, "x\n");
    }
}

// Documents past the reader's limits are refused before the document is
// built: the builder took over a gigabyte for some of these few-megabyte texts.
TEST(YamlReader, DocumentsPastTheLimitsAreRefusedWithBoundedMemory) {
    if (!test::BOUNDED_CHILD_AVAILABLE) GTEST_SKIP() << "the address-space bound does not work under the sanitizer";
    std::string deep_block;
    for (int i = 0; i < 100; ++i) deep_block += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
    std::string many_nodes;
    for (int i = 0; i < 600'000; ++i) many_nodes += "- 1\n";
    std::string long_flow = "[";
    for (int i = 0; i < 2'000'000; ++i) long_flow += "1,";
    long_flow += "1]\n";
    const std::string laughs =
        "a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
        "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
        "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
        "g: [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\n";
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"deep flow nesting (4 MB)", "a: " + std::string(4'000'000, '['), "nested deeper than 63 levels at line 1 column "},
        {"deep block nesting", deep_block, "nested deeper than 63 levels at line 64 column 64"},
        {"a flow sequence of two million items", long_flow, "a flow collection has more than 50000 nodes"},
        {"six hundred thousand block items", many_nodes, "the document has more than 250000 nodes"},
        {"aliases that expand without end", laughs, "too large or too deeply nested"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The refusal costs little whatever the text would expand to: the
        // aliases were expanded up to the node limit (74 MB) before they were refused.
        auto outcome = test::run_bounded(24u << 20, 60, [&] {
            auto v = read_document(c.text);
            if (v.has_value()) return false;
            std::fprintf(stderr, "%s: %s\n", c.name, v.error().message.c_str());
            return v.error().entries_readable && v.error().message.find(c.error) != std::string::npos;
        });
        EXPECT_TRUE(outcome.passed()) << outcome.describe();
    }
    // Refusals for the text itself are not limits.
    for (std::string_view text : {"a: [1, 2\n", "a: 1\na: 2\n", "a: 1\n---\nb: 2\n", "a: *none\n"}) {
        auto v = read_document(text);
        ASSERT_FALSE(v.has_value()) << text;
        EXPECT_FALSE(v.error().entries_readable) << text << ": " << v.error().message;
    }

    // A registry far larger than any real one still reads within the same bound.
    auto config = types::generate_default_config();
    for (int i = 0; i < 5'000; ++i) {
        auto& card = config.cards[fmt::format("C{:015d}", i)];
        card.iccid = fmt::format("{:016X}", i);
        card.name = fmt::format("Card {}", i);
        card.expire = 1'700'000'000;
        card.structure_version = std::pair<std::uint8_t, std::uint8_t>{1, 2};
        card.last_auth = std::pair<std::uint64_t, bool>{1'700'000'000, true};
        card.company_name = "Company";
    }
    const std::string registry = types::config_to_yaml(config).value();
    auto outcome = test::run_bounded(512u << 20, 60, [&] {
        auto read = types::config_from_yaml(registry);
        return read.has_value() && read->cards.size() == 5'000u;
    });
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

}  // namespace
}  // namespace vqt::config::yaml

namespace vqt::config::yaml {
namespace {

// Whatever the writer writes, the reader reads: a value past the reader's
// limits is refused by the writer, one at them is written and reads back.
TEST(YamlWriter, WritesOnlyWhatTheReaderTakes) {
    const auto mapping_of = [](std::size_t entries) {
        Value m = Value::mapping();
        for (std::size_t i = 0; i < entries; ++i)
            m.entries.push_back(Value::Entry{Value::string("k" + std::to_string(i)), Value::null()});
        return m;
    };
    const auto nested = [](std::size_t levels) {
        Value v = Value::string("x");
        for (std::size_t i = 0; i < levels; ++i) {
            Value outer = Value::sequence();
            outer.items.push_back(std::move(v));
            v = std::move(outer);
        }
        return v;
    };
    Value long_run = Value::sequence();
    for (int i = 0; i < 60'000; ++i) long_run.items.push_back(Value::unsigned_number(static_cast<unsigned>(i)));
    Value tagged = Value::mapping();
    {
        Value t;
        t.kind = Value::Kind::Tagged;
        t.text = "!t";
        t.items.push_back(nested(MAX_DEPTH - 1));
        tagged.entries.push_back(Value::Entry{Value::string("a"), std::move(t)});
    }
    struct Case {
        const char* name;
        Value value;
        const char* refused;  // nullptr: written and read back
    };
    const Case cases[] = {
        // A mapping is one node and each entry two.
        {"249,999 nodes", mapping_of((MAX_NODES - 1) / 2), nullptr},
        {"250,001 nodes", mapping_of((MAX_NODES + 1) / 2), "the document would have more than 250000 nodes"},
        {"63 collections deep", nested(MAX_DEPTH), nullptr},
        {"64 collections deep", nested(MAX_DEPTH + 1), "the document would be nested deeper than 63 levels"},
        {"a tag is no level of its own", std::move(tagged), nullptr},
        {"60,000 scalars in one sequence", long_run, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = emit(c.value);
        if (c.refused) {
            ASSERT_FALSE(text.has_value());
            EXPECT_NE(text.error().find(c.refused), std::string::npos) << text.error();
            continue;
        }
        ASSERT_TRUE(text.has_value()) << text.error();
        auto back = parse_document(*text);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_TRUE(back->has_value() && **back == c.value);
    }
}

// A document refused as a whole, read entry by entry: each entry stands or
// falls on its own, and the mapping under the split key is split too.
TEST(YamlEntries, EachEntryIsReadOnItsOwn) {
    const std::string laughs =
        "a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
        "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n";
    struct Case {
        const char* name;
        std::string text;
        const char* kept;                    // debug form of `cards` (or of the root when no cards), "" for nullopt
        std::vector<std::string> left_out;   // parts of the texts, in order
    };
    const Case cases[] = {
        {"cards that do not read are left out, the rest kept",
         "ident: VQT1\ncards:\n  A: {iccid: 1}\n  B:\n    iccid: \"2\"\n  C: ~\n  D: {a: 1, a: 2}\n  E: *nope\n"
         "  F: " + std::string(70, '[') + std::string(70, ']') + "\n  G: {iccid: 3}\n",
         R"(Mapping {String("A"): Mapping {String("iccid"): Number(1)}, String("B"): Mapping {String("iccid"): String("2")}, )"
         R"(String("C"): Null, String("G"): Mapping {String("iccid"): Number(3)}})",
         {"`D` at line 7: duplicate field `a` at line 7 column 13",
          "`E` at line 8: an alias to an anchor that was not read",
          "`F` at line 9: nested deeper than 63 levels at line 9 column "}},
        {"flow mappings, and an entry without a value",
         "{ident: x, cards: {A, B: 1}}",
         R"(Mapping {String("A"): Null, String("B"): Number(1)})", {}},
        {"aliases to anchors that were read, within a small budget",
         // c stands for 1,111 nodes: a, b and c take 1,220 of the 10,000
         // nodes aliases may add, A and B 1,113 more, E would take 8,888.
         "base: &base {iccid: 7}\n" + laughs + "cards: {A: *base, B: *c, C: *g, D: 1, E: [*c, *c, *c, *c, *c, *c, *c, *c]}\n",
         R"(Mapping {String("A"): Mapping {String("iccid"): Number(7)}, String("B"): Sequence [)",
         {"`C` at line 5: an alias to an anchor that was not read",
          "`E` at line 5: the document is too large or too deeply nested"}},
        {"reading stops at a syntax error and keeps what came before",
         "ident: a\ncards:\n  A: 1\n  B: [\n",
         R"(Mapping {String("A"): Number(1)})",
         {"the rest of the text: did not find expected node content at line 5 column 1"}},
        {"reading goes past a deep entry and stops at one too deep to follow",
         "x: " + std::string(100, '[') + std::string(100, ']') + "\ncards: {A: 1}\ny: " +
             std::string(3'000'000, '[') + "\nz: 1\n",
         R"(Mapping {String("A"): Number(1)})",
         {"`x` at line 1: nested deeper than 63 levels", "`y` at line 3: nested deeper than 63 levels",
          "the rest of the text: nested deeper than 1024 levels"}},
        {"a repeated top-level key refuses the document, as a whole read does", "ident: a\nident: b\n", "", {}},
        {"so does a repeated card number", "cards: {A: 1, A: 2}\n", "", {}},
        {"a document that is not a mapping", "- a\n", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_entries(c.text, "cards");
        if (std::string_view(c.kept).empty()) {
            EXPECT_FALSE(read.has_value());
            continue;
        }
        ASSERT_TRUE(read.has_value());
        const Value* cards = read->root.find("cards");
        ASSERT_NE(cards, nullptr) << debug_string(read->root);
        EXPECT_TRUE(debug_string(*cards).starts_with(c.kept)) << debug_string(*cards).substr(0, 300);
        ASSERT_EQ(read->left_out.size(), c.left_out.size()) << fmt::format("{}", fmt::join(read->left_out, "\n"));
        EXPECT_EQ(read->left_out_count, c.left_out.size());
        for (std::size_t i = 0; i < c.left_out.size(); ++i)
            EXPECT_NE(read->left_out[i].find(c.left_out[i]), std::string::npos) << read->left_out[i];
    }
}

// The bounds of reading entry by entry: texts of a few megabytes that
// expand, nest or repeat cost little time and memory, and the entries kept
// are held to the node limit at each level.
TEST(YamlEntries, WorkAndMemoryAreBounded) {
    if (!test::BOUNDED_CHILD_AVAILABLE) GTEST_SKIP() << "the address-space bound does not work under the sanitizer";
    // Many small alias multipliers, each in a card of its own.
    std::string multipliers = "cards:\n";
    for (int i = 0; multipliers.size() < (4u << 20) - 200; ++i)
        multipliers += fmt::format("  M{0}: &m{0} [[x, x, x, x, x, x, x, x], [x, x, x, x, x, x, x, x]]\n"
                                   "  N{0}: [*m{0}, *m{0}, *m{0}, *m{0}, *m{0}, *m{0}, *m{0}, *m{0}]\n", i);
    // Far more small entries than the nodes kept.
    std::string many = "cards:\n";
    for (int i = 0; many.size() < (4u << 20) - 40; ++i) many += fmt::format("  C{}: ~\n", i);
    many += "ident: after\n";
    struct Case {
        const char* name;
        std::string text;
        std::function<bool(const Entries&)> check;
    };
    const Case cases[] = {
        {"alias multipliers", multipliers,
         [](const Entries& e) { return !e.left_out.empty() && e.root.find("cards")->entries.size() > 1'000u; }},
        {"many entries: the split level keeps at most the node limit, the top level keeps its own", many,
         [](const Entries& e) {
             return e.root.find("cards")->entries.size() == (MAX_NODES / 2) && e.root.find("ident") &&
                    e.root.find("ident")->text == "after" && e.left_out.size() == MAX_LEFT_OUT_TEXTS &&
                    e.left_out_count > 100'000u;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = test::run_bounded(160u << 20, 10, [&] {
            auto read = read_entries(c.text, "cards");
            return read && c.check(*read);
        });
        EXPECT_TRUE(outcome.passed()) << outcome.describe();
    }
}

}  // namespace
}  // namespace vqt::config::yaml
