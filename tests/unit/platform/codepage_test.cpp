// Single-byte code pages and lossy UTF-8 to UTF-8.
#include <gtest/gtest.h>

#include <vector>

#include "platform/codepage.hpp"

namespace vqt::platform::codepage {
namespace {

// Encodes with the library's own append_utf8, so the byte table checks the mapping. The literals
// in DecodesAWholeText check the encoding independently.
std::string utf8(std::initializer_list<char32_t> cps) {
    std::string out;
    for (auto cp : cps) append_utf8(out, cp);
    return out;
}

// U+FFFD as `expected` marks a byte without a meaning in its set. The Windows sets also have gaps
// that map to the C1 control of the same value, as 0x81 does in Windows1252.
struct ByteCase {
    SingleByte set;
    std::uint8_t byte;
    char32_t expected;
};

// Selected bytes of every set: letters of the set's own script, the euro sign
// where it was added, C1 controls, and bytes the set leaves undefined.
const ByteCase BYTE_CASES[] = {
    {SingleByte::Windows1252, 0x41, U'A'},
    {SingleByte::Windows1252, 0x80, U'\u20AC'},
    {SingleByte::Windows1252, 0x81, U'\u0081'},  // undefined in Microsoft's table: C1 control
    {SingleByte::Windows1252, 0x8D, U'\u008D'},
    {SingleByte::Windows1252, 0x9F, U'\u0178'},
    {SingleByte::Windows1252, 0xE9, U'\u00E9'},
    {SingleByte::Iso8859_2, 0x80, U'\u0080'},
    {SingleByte::Iso8859_2, 0xA1, U'\u0104'},
    {SingleByte::Iso8859_2, 0xFF, U'\u02D9'},
    {SingleByte::Iso8859_3, 0xA1, U'\u0126'},
    {SingleByte::Iso8859_3, 0xA5, U'\uFFFD'},  // undefined
    {SingleByte::Iso8859_3, 0xF0, U'\uFFFD'},
    {SingleByte::Iso8859_4, 0xA2, U'\u0138'},
    {SingleByte::Iso8859_5, 0xB0, U'\u0410'},
    {SingleByte::Iso8859_5, 0xF0, U'\u2116'},
    {SingleByte::Iso8859_6, 0xC7, U'\u0627'},
    {SingleByte::Iso8859_6, 0xA1, U'\uFFFD'},
    {SingleByte::Iso8859_6, 0xFF, U'\uFFFD'},
    {SingleByte::Iso8859_7, 0xC1, U'\u0391'},
    {SingleByte::Iso8859_7, 0xA4, U'\u20AC'},
    {SingleByte::Iso8859_7, 0xAE, U'\uFFFD'},
    {SingleByte::Iso8859_7, 0xD2, U'\uFFFD'},
    {SingleByte::Iso8859_7, 0xFF, U'\uFFFD'},
    {SingleByte::Iso8859_8, 0xE0, U'\u05D0'},
    {SingleByte::Iso8859_8, 0xFD, U'\u200E'},
    {SingleByte::Iso8859_8, 0xBF, U'\uFFFD'},
    {SingleByte::Windows1254, 0xD0, U'\u011E'},
    {SingleByte::Windows1254, 0xFD, U'\u0131'},
    {SingleByte::Windows1254, 0x80, U'\u20AC'},
    {SingleByte::Windows1254, 0x8E, U'\u008E'},
    {SingleByte::Iso8859_10, 0xA1, U'\u0104'},
    {SingleByte::Iso8859_10, 0xBD, U'\u2015'},
    {SingleByte::Windows874, 0x80, U'\u20AC'},
    {SingleByte::Windows874, 0x81, U'\u0081'},
    {SingleByte::Windows874, 0xA1, U'\u0E01'},
    {SingleByte::Windows874, 0xDB, U'\uFFFD'},
    {SingleByte::Windows874, 0xFF, U'\uFFFD'},
    {SingleByte::Iso8859_13, 0xA1, U'\u201D'},
    {SingleByte::Iso8859_14, 0xA1, U'\u1E02'},
    {SingleByte::Iso8859_15, 0xA4, U'\u20AC'},
    {SingleByte::Iso8859_15, 0xBC, U'\u0152'},
    {SingleByte::Iso8859_16, 0xA1, U'\u0104'},
    {SingleByte::Iso8859_16, 0xA4, U'\u20AC'},
};

TEST(CodePage, SelectedBytesOfEverySet) {
    for (const auto& c : BYTE_CASES) {
        // The casts to int matter: a std::uint8_t would be streamed as a character and not as a
        // number.
        SCOPED_TRACE(testing::Message() << "set " << static_cast<int>(c.set) << " byte " << std::hex
                                        << static_cast<int>(c.byte));
        EXPECT_EQ(code_point(c.set, c.byte), c.expected);
        // The same byte goes through the buffer decoder as a text of length one, so the two ways
        // in must agree.
        const std::uint8_t one[] = {c.byte};
        EXPECT_EQ(decode(c.set, one), utf8({c.expected}));
    }
}

TEST(CodePage, LowerHalfIsAsciiAndEveryByteGivesValidUtf8) {
    std::vector<std::uint8_t> all;
    // The counter is an int because a std::uint8_t wraps from 255 to 0 and would never reach 256.
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
    // Relies on the enumerators running from 0 to SINGLE_BYTE_COUNT - 1 without gaps.
    for (std::size_t s = 0; s < detail::SINGLE_BYTE_COUNT; ++s) {
        const auto set = static_cast<SingleByte>(s);
        for (std::uint8_t b = 0; b < 0x80; ++b) EXPECT_EQ(code_point(set, b), char32_t{b});
        // Undefined bytes turn into U+FFFD, which is itself valid UTF-8. Any ill-formed output
        // would be replaced by the lossy decoder below, and the comparison would fail.
        const auto text = decode(set, all);
        // Lossy UTF-8 decoding leaves valid UTF-8 untouched.
        EXPECT_EQ(decode_utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())),
                  text)
            << "set " << s;
    }
}

TEST(CodePage, DecodesAWholeText) {
    // In this set 0xC1 is U+0391 and 0xDC is U+03AC, while 0x20 and 0x41 pass through as ASCII.
    const std::uint8_t greek[] = {0xC1, 0xE8, 0xE7, 0xED, 0xDC, 0x20, 0x41};  // "Αθηνά A"
    EXPECT_EQ(decode(SingleByte::Iso8859_7, greek), "\u0391\u03B8\u03B7\u03BD\u03AC A");
    const std::uint8_t polish[] = {0xA6, 0x6C, 0xB1, 0x73, 0x6B};  // "Śląsk"
    EXPECT_EQ(decode(SingleByte::Iso8859_2, polish), "\u015Al\u0105sk");
}

TEST(CodePage, Utf8ReplacesEachIllFormedSubsequence) {
    struct Case {
        std::vector<std::uint8_t> in;
        std::string out;
    };
    // A std::string and not a literal, so that `+` can join it with others.
    const std::string R = "\uFFFD";
    const Case cases[] = {
        {{0x61, 0x62, 0x63}, "abc"},
        {{}, ""},
        {{0xC3, 0xA9}, "\u00E9"},
        {{0xF0, 0x9F, 0x98, 0x80}, "\U0001F600"},
        {{0xE2, 0x82, 0xAC, 0x41}, "\u20ACA"},
        {{0xC3}, R},                           // truncated at the end
        {{0xC3, 0x41}, R + "A"},               // the unexpected byte starts again
        {{0xE2, 0x82}, R},                     // one replacement for the whole truncated sequence
        {{0xF0, 0x9F, 0x98}, R},
        {{0xED, 0xA0, 0x80}, R + R + R},       // surrogate
        {{0xC0, 0xAF}, R + R},                 // overlong
        {{0xE0, 0x80}, R + R},                 // overlong three-byte form
        {{0xF4, 0x90, 0x80, 0x80}, R + R + R + R},  // above U+10FFFF
        {{0xFF}, R},
        {{0x80, 0x41}, R + "A"},               // lone continuation byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
    }
}

}  // namespace
}  // namespace vqt::platform::codepage
