#pragma once
// The current local time as text. Pure apart from reading the clock and the
// time zone; thread-safe.

#include <string>

namespace vqt::platform {

// The current local time formatted with strftime, e.g. "%Y%m%d_%H%M%S".
std::string local_time_text(const char* format);

}  // namespace vqt::platform
