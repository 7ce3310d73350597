#include "app/shell.hpp"

namespace vqt::shell {

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string unknown_command_error(std::string_view name) {
    std::string error = "unknown command ";
    if (name.size() <= UNKNOWN_NAME_SHOWN) return error.append(name);
    std::size_t cut = UNKNOWN_NAME_SHOWN;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return error.append(name.substr(0, cut)).append("... (" + std::to_string(name.size()) + " bytes)");
}

}  // namespace vqt::shell
