// The program's one UTF-8 check: every form Unicode calls ill-formed is
// refused, every well-formed one accepted.
#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"

namespace vqt::utf8 {
namespace {

// `what` is only the label printed when a row fails. `bytes` is a std::string, so a row carries
// its own length and may hold a NUL.
struct Case {
    const char* what;
    std::string bytes;
    bool valid;
};

TEST(Utf8, WellFormedOnly) {
    // Rows sit on both sides of each limit: ED 9F BF passes and ED A0 80 fails, F4 8F BF BF passes
    // and F4 90 80 80 fails. The NUL row gives its length of 3, because a plain literal would end
    // at the NUL and test only "a".
    const Case cases[] = {
        {"empty", "", true},
        {"ascii with NUL", std::string("a\0b", 3), true},
        {"two bytes", "\xC3\xA4", true},
        {"three bytes", "\xE6\xBC\xA2", true},
        {"four bytes", "\xF0\x9F\x98\x80", true},
        {"smallest two-byte form", "\xC2\x80", true},
        {"smallest three-byte form", "\xE0\xA0\x80", true},
        {"smallest four-byte form", "\xF0\x90\x80\x80", true},
        {"last code point U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"U+D7FF before the surrogates", "\xED\x9F\xBF", true},
        {"U+E000 after the surrogates", "\xEE\x80\x80", true},
        {"U+FFFF", "\xEF\xBF\xBF", true},
        {"overlong slash C0 AF", "\xC0\xAF", false},
        {"overlong C1 BF", "\xC1\xBF", false},
        {"overlong three-byte E0 80 AF", "\xE0\x80\xAF", false},
        {"overlong three-byte E0 9F BF", "\xE0\x9F\xBF", false},
        {"overlong four-byte F0 80 80 AF", "\xF0\x80\x80\xAF", false},
        {"overlong four-byte F0 8F BF BF", "\xF0\x8F\xBF\xBF", false},
        {"high surrogate U+D800", "\xED\xA0\x80", false},
        {"low surrogate U+DFFF", "\xED\xBF\xBF", false},
        {"surrogate pair encoded", "\xED\xA0\xBD\xED\xB8\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"F5 lead", "\xF5\x80\x80\x80", false},
        {"FF byte", "\xFF", false},
        {"lone continuation", "\x80", false},
        {"cut two-byte", "a\xC3", false},
        {"cut four-byte", "\xF0\x9F\x98", false},
        {"bad continuation", "\xC3\x41", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid(c.bytes), c.valid) << c.what;
}

TEST(Utf8, SequenceLengthTellsACutSequenceFromABadOne) {
    // Starts as true so that the first check proves a complete sequence clears the flag.
    bool incomplete = true;
    EXPECT_EQ(sequence_length("\xF0\x9F\x98\x80", 0, incomplete), 4u);
    EXPECT_FALSE(incomplete);
    // E6 opens a three-byte form and BC is a good second byte, so only the end of the input is at
    // fault: length 0, flag set.
    EXPECT_EQ(sequence_length("\xE6\xBC", 0, incomplete), 0u);
    EXPECT_TRUE(incomplete);
    // 41 can't continue E6, so more input would not help: also length 0, but the flag left true by
    // the call before must go back to false.
    EXPECT_EQ(sequence_length("\xE6\x41\x41", 0, incomplete), 0u);
    EXPECT_FALSE(incomplete);
    EXPECT_EQ(sequence_length("x\xC3\xA4", 1, incomplete), 2u);
}

}  // namespace
}  // namespace vqt::utf8
