#pragma once
// The quoting of names and texts in log lines: between double quotes, so a
// name with spaces or an empty one stays visible. Pure; thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace vqt::quote {

// The bytes of a C string (a reader name): quote, backslash, \n, \r and \t
// escaped, every other byte outside printable ASCII as \xNN.
std::string c_string(std::string_view bytes);

// A text (UTF-8 left as it is): quote, backslash, \n, \r, \t and \0
// escaped, other control characters as \u{N}.
std::string text(std::string_view text);

// Text a peer controls (a topic, a period, a name, a path) shown inside a
// log line or an answer: at most `shown` bytes of it, cut at the start of a
// UTF-8 character, followed by "... (N bytes)" when it was longer, so that
// the line stays short whatever the peer sent.
inline constexpr std::size_t PEER_TEXT_SHOWN = 256;
std::string cut(std::string_view text, std::size_t shown = PEER_TEXT_SHOWN);

// The text of a log line (see logger::escape_controls for what is escaped
// and how): appends `text` escaped to `out` while `out` stays within `limit`
// bytes; returns false when the text was cut, at a character or escape
// boundary. What it appends is valid UTF-8 without control characters,
// whatever `text` holds.
bool append_line_text(std::string& out, std::string_view text, std::size_t limit);
// Appends `text` escaped as the rest of a line that ends `out` within `max`
// bytes, its "\n" (which the caller adds) included; when it does not fit,
// as much as fits followed by "... (N bytes)" with the size of `text`.
void append_bounded_line(std::string& out, std::string_view text, std::size_t max);

}  // namespace vqt::quote
