#pragma once
// Hex text <-> bytes for APDUs, ATRs and ICCIDs. Pure functions, thread-safe.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vqt::smart_card::hex {

// Decodes an even number of hex digits in either case, without separators.
// The error text names the fault ("odd number of digits", "invalid character 'x' at position 3").
std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);
std::string encode_lower(std::span<const std::uint8_t> bytes);
std::string encode_upper(std::span<const std::uint8_t> bytes);

}  // namespace vqt::smart_card::hex
