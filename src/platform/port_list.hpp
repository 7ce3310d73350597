#pragma once
// The list of the computer's serial ports, with the USB descriptor strings of
// USB ports, through libserialport.
//
// libserialport knows no PCI transport: a native port is of the "unknown"
// type here (a test list may still say "pci").
//
// Test builds only (VQT_TEST_HOOKS): when the environment variable
// VQT_TEST_PORT_LIST names a file, every call reads that file instead of
// enumerating. The file holds a JSON array of
//     {"port": "/path", "type": "usb"|"pci"|"bluetooth"|"unknown",
//      "vid": 1027, "pid": 24597, "manufacturer": "...", "product": "...", "serial": "..."}
// (the USB fields may be null or absent; "type" defaults to "unknown"), or
// the object {"error": "text"} for an enumeration that fails with that text.
// A missing file is an empty list; a file that cannot be read or parsed is a
// failed enumeration. Release builds always enumerate the real ports.
//
// Thread safety: `list_ports` may be called from any thread; it blocks on the
// operating system (or the file). Nothing here logs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vqt::platform::serial {

enum class PortType : unsigned char { usb, pci, bluetooth, unknown };

// "usb", "pci", "bluetooth", "unknown".
std::string_view port_type_name(PortType type) noexcept;

struct PortListEntry {
    std::string port;  // the name to open (a device path)
    PortType type = PortType::unknown;
    // USB ports only; each may be missing.
    std::optional<std::uint16_t> vid;
    std::optional<std::uint16_t> pid;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> serial;

    friend bool operator==(const PortListEntry&, const PortListEntry&) = default;
};

// The ports in the library's order, or the enumeration's error text.
std::expected<std::vector<PortListEntry>, std::string> list_ports();

#ifdef VQT_TEST_HOOKS
inline constexpr const char* TEST_PORT_LIST_ENV = "VQT_TEST_PORT_LIST";
// Parses the text of a test port list file (format above).
std::expected<std::vector<PortListEntry>, std::string> parse_test_port_list(std::string_view text);
#endif

}  // namespace vqt::platform::serial
