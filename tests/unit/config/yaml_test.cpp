// The YAML layer's four promises that the configuration file relies on, and
// round trips of texts that plain YAML would misread.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vqt::config::yaml
