// The YAML layer's four promises that the configuration file relies on, and
// round trips of texts that plain YAML would misread.

#include <gtest/gtest.h>

#include "bounded_child.hpp"
#include "config/types.hpp"
#include "config/yaml.hpp"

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
        {"deep flow nesting (4 MB)", "a: " + std::string(4'000'000, '['), "nested deeper than 64 levels at line 1 column "},
        {"deep block nesting", deep_block, "nested deeper than 64 levels at line 65 column 65"},
        {"a flow sequence of two million items", long_flow, "a flow collection has more than 50000 nodes"},
        {"six hundred thousand block items", many_nodes, "the document has more than 250000 nodes"},
        {"aliases that expand without end", laughs, "too large or too deeply nested"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = test::run_bounded(512u << 20, 60, [&] {
            auto v = parse_document(c.text);
            if (v.has_value()) return false;
            std::fprintf(stderr, "%s: %s\n", c.name, v.error().c_str());
            return v.error().find(c.error) != std::string::npos;
        });
        EXPECT_TRUE(outcome.passed()) << outcome.describe();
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
