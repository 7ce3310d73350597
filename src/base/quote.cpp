#include "base/quote.hpp"

#include <fmt/format.h>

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

}  // namespace vqt::quote
