#pragma once
// The quoting of names and texts in log lines: between double quotes, so a
// name with spaces or an empty one stays visible. Pure; thread-safe.

#include <string>
#include <string_view>

namespace vqt::quote {

// The bytes of a C string (a reader name): quote, backslash, \n, \r and \t
// escaped, every other byte outside printable ASCII as \xNN.
std::string c_string(std::string_view bytes);

// A text (UTF-8 left as it is): quote, backslash, \n, \r, \t and \0
// escaped, other control characters as \u{N}.
std::string text(std::string_view text);

}  // namespace vqt::quote
