#pragma once
// The one UTF-8 check of the program: well-formed UTF-8 as Unicode defines
// it (no overlong forms, no surrogates, nothing above U+10FFFF). Pure;
// thread-safe.

#include <cstddef>
#include <string_view>

namespace vqt::utf8 {

// Length of the well-formed sequence that starts at `i` (1 to 4), or 0 when
// the bytes there start none; `incomplete` tells whether the text ended
// inside a sequence that was well-formed so far.
std::size_t sequence_length(std::string_view text, std::size_t i, bool& incomplete) noexcept;

// True when the whole text is well-formed UTF-8.
bool is_valid(std::string_view text) noexcept;

}  // namespace vqt::utf8
