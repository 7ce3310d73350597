#include "base/quote.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace vqt::quote {

namespace {

// The escape shared by both forms, or nullptr.
const char* common_escape(unsigned char c) {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: return nullptr;
    }
}

}  // namespace

std::string c_string(std::string_view bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (const char* e = common_escape(c)) out += e;
        else if (c < 0x20 || c >= 0x7f) out += fmt::format("\\x{:02x}", c);
        else out.push_back(static_cast<char>(c));
    }
    out.push_back('"');
    return out;
}

std::string text(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (const char* e = common_escape(c)) out += e;
        else if (c == '\0') out += "\\0";
        else if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
    out.push_back('"');
    return out;
}

std::string cut(std::string_view text, std::size_t shown) {
    if (text.size() <= shown) return std::string(text);
    std::size_t end = shown;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return fmt::format("{}... ({} bytes)", text.substr(0, end), text.size());
}

namespace {

// Characters outside ASCII that a message never shows as they are: the C1
// controls (U+0080..U+009F, NEL among them), the Unicode bidirectional
// formatting characters (the marks ALM, LRM and RLM, the embeddings and
// overrides U+202A..U+202E, the isolates U+2066..U+2069), which make a
// viewer show the rest of the line in another order, and the line and
// paragraph separators U+2028 and U+2029, which end a line in some viewers.
constexpr std::pair<char32_t, char32_t> ESCAPED_RANGES[] = {
    {0x0080, 0x009F}, {0x061C, 0x061C}, {0x200E, 0x200F}, {0x2028, 0x202E}, {0x2066, 0x2069},
};

bool escaped_code_point(char32_t cp) {
    for (const auto& [first, last] : ESCAPED_RANGES)
        if (cp >= first && cp <= last) return true;
    return false;
}

// The code point of the well-formed sequence of `length` bytes at `at`.
char32_t decode(std::string_view text, std::size_t at, std::size_t length) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    static constexpr unsigned char LEAD_MASK[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t cp = byte(0) & LEAD_MASK[length];
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(k) & 0x3F);
    return cp;
}

// The length of the character at `at` when it is written as it is; 0 when
// it is escaped (a control, a byte outside any well-formed sequence, or one
// of the characters above).
std::size_t kept_length(std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) return c < 0x20 || c == 0x7F ? 0 : 1;
    bool incomplete = false;
    const std::size_t length = utf8::sequence_length(text, at, incomplete);
    if (length == 0 || escaped_code_point(decode(text, at, length))) return 0;
    return length;
}

// The escaped form of the character at `at` (one that kept_length refuses),
// into `buffer`; sets `consumed` to the bytes of `text` it stands for.
std::string_view escape_at(std::string_view text, std::size_t at, char (&buffer)[16], std::size_t& consumed) {
    static constexpr char HEX[] = "0123456789abcdef";
    const auto hex = [&](unsigned value) {
        buffer[0] = '\\';
        buffer[1] = 'x';
        buffer[2] = HEX[(value >> 4) & 0xF];
        buffer[3] = HEX[value & 0xF];
        return std::string_view(buffer, 4);
    };
    const auto c = static_cast<unsigned char>(text[at]);
    consumed = 1;
    if (c == '\n') return "\\n";
    if (c == '\r') return "\\r";
    if (c == '\t') return "\\t";
    if (c < 0x80) return hex(c);
    bool incomplete = false;
    const std::size_t length = utf8::sequence_length(text, at, incomplete);
    if (length == 0) return hex(c);  // not UTF-8: the byte's value
    consumed = length;
    const char32_t cp = decode(text, at, length);
    if (cp <= 0xFF) return hex(static_cast<unsigned>(cp));  // C1 controls keep their two-digit form
    const auto r = fmt::format_to_n(buffer, sizeof buffer, "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    return std::string_view(buffer, r.size);
}

}  // namespace

bool append_line_text(std::string& out, std::string_view text, std::size_t limit) {
    std::size_t i = 0;
    while (i < text.size()) {
        // The longest run of characters written as they are, in one append.
        std::size_t j = i;
        for (std::size_t n; j < text.size() && (n = kept_length(text, j)) != 0;) j += n;
        if (j > i) {
            if (out.size() + (j - i) > limit) {
                std::size_t k = i;
                for (std::size_t n; k < j && out.size() + (k - i) + (n = kept_length(text, k)) <= limit;) k += n;
                out.append(text.substr(i, k - i));
                return false;
            }
            out.append(text.substr(i, j - i));
            i = j;
            if (i == text.size()) break;
        }
        char buffer[16];
        std::size_t consumed = 1;
        const std::string_view escaped = escape_at(text, i, buffer, consumed);
        if (out.size() + escaped.size() > limit) return false;
        out.append(escaped);
        i += consumed;
    }
    return true;
}

void append_bounded_line(std::string& out, std::string_view text, std::size_t max) {
    const std::size_t start = out.size();
    const std::size_t room = max > start + 1 ? max - 1 : start;
    if (append_line_text(out, text, room)) return;
    out.resize(start);
    const std::string tail = fmt::format("... ({} bytes)", text.size());
    append_line_text(out, text, room > start + tail.size() ? room - tail.size() : start);
    out += tail;
}

}  // namespace vqt::quote
