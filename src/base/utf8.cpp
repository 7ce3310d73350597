/*
 * Judges UTF-8 without decoding it: sequence_length takes the length from the lead byte and checks
 * the bytes after it against their ranges, and is_valid adds up those lengths until the text ends
 * or one comes back as 0.
 */
#include "base/utf8.hpp"

namespace vqt::utf8 {

// `i` must lie inside the text, since the lead byte is read before any bounds check.
std::size_t sequence_length(std::string_view s, std::size_t i, bool& incomplete) noexcept {
    incomplete = false;
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    // The second byte's range shuts out overlong forms (E0, F0), surrogates
    // (ED) and code points above U+10FFFF (F4).
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) {
            // Set only when every byte so far was in range: a text ending in E2 82 is incomplete,
            // while E2 41 returns 0 with the flag still false.
            incomplete = true;
            return 0;
        }
        const unsigned char x = b(i + k);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (x < l || x > h) return 0;
    }
    return len;
}

bool is_valid(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        bool incomplete = false;
        const std::size_t n = sequence_length(text, i, incomplete);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace vqt::utf8
