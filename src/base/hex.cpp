/*
 * Converts between hex text and bytes through a per-digit lookup and one shared encoder that takes
 * its digit table from the caller. Decoding checks the whole text before it builds any output, so
 * a failure never yields partial bytes; empty text gives an empty vector.
 */
#include "base/hex.hpp"

#include <fmt/format.h>

namespace vqt::smart_card::hex {

namespace {
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string encode(std::span<const std::uint8_t> bytes, const char* digits) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        // The high half goes first: 0xA7 becomes "a7" with the lowercase table.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}
}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (nibble(text[i]) < 0) {
            auto c = static_cast<unsigned char>(text[i]);
            // Only printable ASCII is quoted as it is; other bytes are shown by value, which keeps
            // the message readable.
            if (c >= 0x20 && c < 0x7f)
                return std::unexpected(fmt::format("invalid character '{}' at position {}", text[i], i));
            return std::unexpected(fmt::format("invalid byte 0x{:02x} at position {}", c, i));
        }
    }
    // Checked after the digits, so "abx" reports the x at position 2, not its odd length.
    if (text.size() % 2 != 0) return std::unexpected(std::string("odd number of digits"));
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
    return out;
}

std::string encode_lower(std::span<const std::uint8_t> bytes) { return encode(bytes, "0123456789abcdef"); }
std::string encode_upper(std::span<const std::uint8_t> bytes) { return encode(bytes, "0123456789ABCDEF"); }

}  // namespace vqt::smart_card::hex
