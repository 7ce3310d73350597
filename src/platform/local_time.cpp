/*
 * Formats the current local time into a 64-byte buffer; text that does not fit gives an empty
 * string.
 */
#include "platform/local_time.hpp"

#include <ctime>

namespace vqt::platform {

std::string local_time_text(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

}  // namespace vqt::platform
