#pragma once
// Shared between the sniffer's own files; not part of its interface.

#include <cstdint>
#include <span>
#include <string>

namespace vqt::apdu_sniffer::detail {

// Bytes read as UTF-8 with replacement, control characters replaced (no trimming).
std::string printable_utf8(std::span<const std::uint8_t> bytes);

}  // namespace vqt::apdu_sniffer::detail
