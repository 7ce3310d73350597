#include "platform/codepage.hpp"

namespace vqt::platform::codepage {

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

char32_t code_point(SingleByte set, std::uint8_t byte) noexcept {
    if (byte < 0x80) return byte;
    return detail::UPPER_HALVES[static_cast<std::size_t>(set)][byte - 0x80];
}

std::string decode(SingleByte set, std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) append_utf8(out, code_point(set, b));
    return out;
}

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
    // The WHATWG UTF-8 decoder: after a lead byte, the first continuation byte
    // is limited so that overlong forms, surrogates and values above U+10FFFF
    // are rejected as early as possible; an unexpected byte ends the sequence
    // with one U+FFFD and is looked at again as the start of the next one.
    constexpr char32_t REPLACEMENT = 0xFFFD;
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t needed = 0;
        char32_t cp = 0;
        std::uint8_t lower = 0x80;
        std::uint8_t upper = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            if (lead == 0xE0) lower = 0xA0;
            if (lead == 0xED) upper = 0x9F;
            needed = 2;
            cp = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            if (lead == 0xF0) lower = 0x90;
            if (lead == 0xF4) upper = 0x8F;
            needed = 3;
            cp = lead & 0x07;
        } else {
            append_utf8(out, REPLACEMENT);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (std::size_t k = 0; k < needed; ++k, ++j) {
            if (j >= n || bytes[j] < lower || bytes[j] > upper) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (bytes[j] & 0x3F);
            lower = 0x80;
            upper = 0xBF;
        }
        append_utf8(out, ok ? cp : REPLACEMENT);
        i = j;  // on failure, the offending byte (if any) starts the next sequence
    }
    return out;
}

}  // namespace vqt::platform::codepage
