// The text of a log line, from any bytes a peer can put into a message: the
// first byte of the input picks the level (and so the bound), the rest is
// the message. Checks that
//   - the line is one line: one "\n", at its end, and no other control character;
//   - it is valid UTF-8 and never shows a bidirectional or separator character;
//   - it is no longer than the level's bound;
//   - a message that fits is its whole escaped form, one that does not is
//     a start of it followed by "... (N bytes)" with the message's size;
//   - text that needs no escape is written as it is.

#include <algorithm>

#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "fuzz_support.hpp"

namespace logger = vqt::logger;

namespace {

bool plain(std::string_view text) {
    if (!vqt::utf8::is_valid(text)) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || c == '\\' || c == 0xC2 || c == 0xD8 || c == 0xE2) return false;
    }
    return true;
}

bool shows_an_escaped_character(std::string_view line) {
    constexpr std::string_view HIDDEN[] = {"\xD8\x9C", "\xE2\x80\x8E", "\xE2\x80\x8F", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                           "\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD",
                                           "\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x81\xA7", "\xE2\x81\xA8",
                                           "\xE2\x81\xA9"};
    for (auto h : HIDDEN)
        if (line.find(h) != std::string_view::npos) return true;
    for (std::size_t i = 0; i + 1 < line.size(); ++i)
        if (static_cast<unsigned char>(line[i]) == 0xC2 && static_cast<unsigned char>(line[i + 1]) < 0xA0) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vqt::fuzz::init();
    if (size == 0) return 0;
    constexpr logger::Level LEVELS[] = {logger::Level::Error, logger::Level::Warn, logger::Level::Info,
                                        logger::Level::Debug, logger::Level::Trace};
    const logger::Level level = LEVELS[data[0] % 5];
    const std::string_view message = vqt::fuzz::text(data + 1, size - 1);

    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1740837909));
    const std::string line = logger::format_line(when, level, "app_lib::fuzz", message);
    const std::size_t bound = logger::max_line_bytes(level);
    FUZZ_CHECK(line.size() <= bound, "a line of {} bytes, bound {}", line.size(), bound);
    FUZZ_CHECK(!line.empty() && line.back() == '\n', "no line end");
    FUZZ_CHECK(std::none_of(line.begin(), line.end() - 1,
                            [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }),
               "a raw control character");
    FUZZ_CHECK(vqt::utf8::is_valid(line), "not UTF-8");
    FUZZ_CHECK(!shows_an_escaped_character(line), "a character that is shown escaped came through");

    const std::string head = logger::format_line(when, level, "app_lib::fuzz", "");
    const std::string_view prefix(head.data(), head.size() - 1);
    FUZZ_CHECK(line.starts_with(prefix), "the head changed");
    const std::string_view body(line.data() + prefix.size(), line.size() - prefix.size() - 1);
    const std::string whole = logger::escape_controls(message);
    if (body != whole) {
        const std::string tail = fmt::format("... ({} bytes)", message.size());
        FUZZ_CHECK(body.ends_with(tail), "cut without its size");
        const std::string_view kept = body.substr(0, body.size() - tail.size());
        FUZZ_CHECK(std::string_view(whole).starts_with(kept), "the kept part is not the start of the escaped text");
        FUZZ_CHECK(prefix.size() + whole.size() + 1 > bound, "cut though it fit");
        // As much as fits: the next character's escape is at most 10 bytes.
        FUZZ_CHECK(line.size() + 10 > bound, "cut {} bytes short of the bound", bound - line.size());
    } else {
        FUZZ_CHECK(line.size() <= bound, "over the bound");
    }
    if (plain(message) && line.size() < bound) FUZZ_CHECK(whole == message, "plain text changed");

    // A whole record: the same bound for every line of it.
    std::string record;
    vqt::quote::append_bounded_line(record, message, 64);
    FUZZ_CHECK(record.size() < 64, "record line of {} bytes", record.size());
    FUZZ_CHECK(vqt::utf8::is_valid(record), "record line not UTF-8");
    return 0;
}
