/*
 * Checks event names against a fixed ASCII set and words the error for an unknown command.
 */
#include "app/shell.hpp"

#include "base/quote.hpp"

namespace vqt::shell {

bool valid_event_name(std::string_view name) {
    // The loop would accept an empty name, so it is refused here.
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string unknown_command_error(std::string_view name) {
    return "unknown command " + quote::cut(name, UNKNOWN_NAME_SHOWN);
}

}  // namespace vqt::shell
