#pragma once
// Decoding of text in single-byte character sets (ISO/IEC 8859 and the
// Windows code pages) and of UTF-8 with replacement, to UTF-8.
//
// The single-byte decoders behave like the WHATWG Encoding Standard's: each
// byte becomes one code point; bytes 00h-7Fh are ASCII; a byte that the set
// leaves undefined becomes U+FFFD. The tables are generated
// (codepage_tables.cpp, by scripts/gen_codepage_tables.py).
//
// The UTF-8 decoder replaces each maximal ill-formed subsequence with one
// U+FFFD (the WHATWG decoder, and Unicode's recommended practice), so its
// output is always valid UTF-8.
//
// Stateless and pure: safe from any thread, never blocks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vqt::platform::codepage {

enum class SingleByte : std::uint8_t {
    Windows1252,
    Iso8859_2,
    Iso8859_3,
    Iso8859_4,
    Iso8859_5,
    Iso8859_6,
    Iso8859_7,
    Iso8859_8,
    Windows1254,
    Iso8859_10,
    Windows874,
    Iso8859_13,
    Iso8859_14,
    Iso8859_15,
    Iso8859_16,
};

// The code point of one byte in `set` (U+FFFD when undefined).
char32_t code_point(SingleByte set, std::uint8_t byte) noexcept;

// Decodes `bytes` in `set` to UTF-8.
std::string decode(SingleByte set, std::span<const std::uint8_t> bytes);

// Decodes UTF-8, replacing each ill-formed subsequence with U+FFFD.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

// Appends the UTF-8 form of `cp` (a Unicode scalar value) to `out`.
void append_utf8(std::string& out, char32_t cp);

namespace detail {
inline constexpr std::size_t SINGLE_BYTE_COUNT = 15;
using UpperHalf = std::array<std::uint16_t, 128>;
// Indexed by SingleByte; entry i is the code point of byte 80h + i.
extern const std::array<UpperHalf, SINGLE_BYTE_COUNT> UPPER_HALVES;
}  // namespace detail

}  // namespace vqt::platform::codepage
