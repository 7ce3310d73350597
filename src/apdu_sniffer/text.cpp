// Card text: Name (code page and 35 bytes), TimeReal, and the printable form
// that card text takes before it is logged or stored.
#include <ctime>

#include <fmt/format.h>

#include "apdu_sniffer/apdu_sniffer.hpp"
#include "apdu_sniffer/internal.hpp"
#include "platform/codepage.hpp"

namespace vqt::apdu_sniffer {
namespace {

using platform::codepage::SingleByte;

std::span<const std::uint8_t> trim_trailing(std::span<const std::uint8_t> bytes) {
    auto end = bytes.size();
    while (end > 0 && (bytes[end - 1] == 0x00 || bytes[end - 1] == 0x20 || bytes[end - 1] == 0xFF)) --end;
    return bytes.first(end);
}

std::optional<SingleByte> single_byte_set(std::uint8_t code_page) {
    switch (code_page) {
        case 1: return SingleByte::Windows1252;
        case 2: return SingleByte::Iso8859_2;
        case 3: return SingleByte::Iso8859_3;
        case 4: return SingleByte::Iso8859_4;
        case 5: return SingleByte::Iso8859_5;
        case 6: return SingleByte::Iso8859_6;
        case 7: return SingleByte::Iso8859_7;
        case 8: return SingleByte::Iso8859_8;
        case 9: return SingleByte::Windows1254;
        case 10: return SingleByte::Iso8859_10;
        case 11: return SingleByte::Windows874;
        case 13: return SingleByte::Iso8859_13;
        case 14: return SingleByte::Iso8859_14;
        case 15: return SingleByte::Iso8859_15;
        case 16: return SingleByte::Iso8859_16;
        default: return std::nullopt;
    }
}

// Card text is outside input that ends up in log lines, in config.yaml and
// in the window: control characters (which could break a log line or the
// YAML file) and U+FFFE/U+FFFF (not allowed in a YAML stream) become
// U+FFFD. `text` is valid UTF-8 (the decoders' output).
std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xFFFE || cp == 0xFFFF;
        if (control) {
            platform::codepage::append_utf8(out, 0xFFFD);
        } else {
            out.append(text, i, len);
        }
        i += len;
    }
    return out;
}

}  // namespace

std::string decode_name(std::uint8_t code_page, std::span<const std::uint8_t> bytes) {
    const auto text = trim_trailing(bytes);
    if (auto set = single_byte_set(code_page)) return printable(platform::codepage::decode(*set, text));
    return printable(platform::codepage::decode_utf8_lossy(text));
}

std::string name_str(std::span<const std::uint8_t> name) {
    if (name.empty()) return "[cp=0] \"\"";
    return fmt::format("[cp={}] \"{}\"", name[0], decode_name(name[0], name.subspan(1)));
}

std::string time_real(std::span<const std::uint8_t> bytes) {
    std::uint32_t seconds = 0;
    for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i) seconds = (seconds << 8) | bytes[i];
    if (seconds == 0) return "<unset>";
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    const auto len = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return fmt::format("{} (ts={})", std::string_view(text, len), seconds);
}

namespace detail {
// Two bytes read as UTF-8 with replacement, made printable (no trimming).
std::string printable_utf8(std::span<const std::uint8_t> bytes) {
    return printable(platform::codepage::decode_utf8_lossy(bytes));
}
}  // namespace detail

}  // namespace vqt::apdu_sniffer
