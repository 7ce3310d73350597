#pragma once
// Debug rendering of a reader name (a C string) for log lines: in double
// quotes, with quote, backslash and control characters escaped and bytes
// outside ASCII as \xNN. Pure; thread-safe.

#include <string>
#include <string_view>

namespace vqt::smart_card {

std::string quote_c_string(std::string_view name);

}  // namespace vqt::smart_card
