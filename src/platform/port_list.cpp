/*
 * Builds the port list from one of two sources, both ending in the same PortListEntry vector or a
 * single error text. Normally enumerate() walks libserialport's array and copies what it needs out
 * of library memory before freeing it. With the test hooks compiled in, list_ports() first looks
 * at an environment variable and, when it is set and not empty, passes the named file's text to
 * the JSON parser instead. Neither path returns a partial list together with an error, and no
 * state is kept between calls.
 */
#include "platform/port_list.hpp"

#include <libserialport.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vqt::platform::serial {

namespace {

// Keeps "no descriptor" apart from "empty descriptor": a null pointer becomes nullopt, while ""
// becomes a present, empty string. The copy is needed because the pointer belongs to the port list
// that enumerate() frees.
std::optional<std::string> text_of(const char* s) {
    if (s == nullptr) return std::nullopt;
    return std::string(s);
}

std::string last_error_text(sp_return code) {
    switch (code) {
        case SP_ERR_FAIL: {
            // The library allocates this message, so it is copied into `text` before being freed.
            // Only SP_ERR_FAIL has an operating system error behind it; the other codes get fixed
            // texts.
            char* msg = sp_last_error_message();
            std::string text = msg ? msg : "operating system error";
            sp_free_error_message(msg);
            return text;
        }
        case SP_ERR_ARG: return "invalid argument";
        case SP_ERR_MEM: return "out of memory";
        case SP_ERR_SUPP: return "not supported on this system";
        default: return fmt::format("libserialport error {}", static_cast<int>(code));
    }
}

std::expected<std::vector<PortListEntry>, std::string> enumerate() {
    sp_port** ports = nullptr;
    sp_return rc = sp_list_ports(&ports);
    if (rc != SP_OK) return std::unexpected(last_error_text(rc));
    std::vector<PortListEntry> out;
    // The array ends with a null pointer and carries no count. Everything stored in an entry is a
    // copy, since the one sp_free_port_list() after the loop releases the array and all its ports.
    for (sp_port** p = ports; p && *p; ++p) {
        PortListEntry e;
        const char* name = sp_get_port_name(*p);
        // A port without a name could not be opened, so it is left out and the rest of the list
        // still counts.
        if (name == nullptr) continue;
        e.port = name;
        switch (sp_get_port_transport(*p)) {
            case SP_TRANSPORT_USB: {
                e.type = PortType::usb;
                int vid = 0, pid = 0;
                // The ids come as ints and are stored as a pair or not at all. 1027 and 24597 both
                // fit in 16 bits and are kept; if either were negative or above 65535, both would
                // stay absent instead of being cut to a wrong id.
                if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK && vid >= 0 && vid <= 0xffff && pid >= 0 &&
                    pid <= 0xffff) {
                    e.vid = static_cast<std::uint16_t>(vid);
                    e.pid = static_cast<std::uint16_t>(pid);
                }
                e.manufacturer = text_of(sp_get_port_usb_manufacturer(*p));
                e.product = text_of(sp_get_port_usb_product(*p));
                e.serial = text_of(sp_get_port_usb_serial(*p));
                break;
            }
            case SP_TRANSPORT_BLUETOOTH: e.type = PortType::bluetooth; break;
            default: e.type = PortType::unknown; break;
        }
        out.push_back(std::move(e));
    }
    sp_free_port_list(ports);
    return out;
}

}  // namespace

std::string_view port_type_name(PortType type) noexcept {
    switch (type) {
        case PortType::usb: return "usb";
        case PortType::pci: return "pci";
        case PortType::bluetooth: return "bluetooth";
        // Shares the return after the switch, which also serves a value cast from outside the
        // enum. Without a default label, compilers can warn when a new enumerator is not handled
        // here.
        case PortType::unknown: break;
    }
    return "unknown";
}

#ifdef VQT_TEST_HOOKS

namespace {

// Returns nullopt both for an absent or null key and for a wrong type; only the second writes
// `error`. The caller must therefore look at `error` before it trusts a nullopt.
std::optional<std::string> optional_text(const nlohmann::json& entry, const char* key, std::string& error) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        error = fmt::format("\"{}\" is not a string or null", key);
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::optional<std::uint16_t> optional_id(const nlohmann::json& entry, const char* key, std::string& error) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return std::nullopt;
    // The range is tested on the 64-bit value before narrowing, because 65536 would otherwise wrap
    // to 0. A negative number such as -1 or a fraction such as 1.0 is not an unsigned number to
    // the parser and is refused too.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xffff) {
        error = fmt::format("\"{}\" is not a number from 0 to 65535 or null", key);
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(it->get<std::uint64_t>());
}

}  // namespace

std::expected<std::vector<PortListEntry>, std::string> parse_test_port_list(std::string_view text) {
    // The third argument turns exceptions off, so malformed text gives a discarded value to test
    // for.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return std::unexpected(std::string("test port list: not valid JSON"));
    if (doc.is_object()) {
        auto it = doc.find("error");
        if (it != doc.end() && it->is_string()) return std::unexpected(it->get<std::string>());
        return std::unexpected(std::string("test port list: an object without an \"error\" text"));
    }
    if (!doc.is_array()) return std::unexpected(std::string("test port list: neither an array nor an error object"));
    std::vector<PortListEntry> out;
    for (std::size_t i = 0; i < doc.size(); ++i) {
        const auto& item = doc[i];
        // One bad entry fails the whole list. The index in the message counts from 0, so the
        // second entry is reported as "entry 1".
        auto bad = [&](const std::string& why) {
            return std::unexpected(fmt::format("test port list: entry {}: {}", i, why));
        };
        if (!item.is_object()) return bad("not an object");
        auto port = item.find("port");
        if (port == item.end() || !port->is_string()) return bad("\"port\" is not a string");
        PortListEntry e;
        e.port = port->get<std::string>();
        // An absent or null type leaves the entry's default, unknown. A string that matches none
        // of the four names is an error, so a typing mistake in a test file does not pass as
        // unknown.
        if (auto type = item.find("type"); type != item.end() && !type->is_null()) {
            if (!type->is_string()) return bad("\"type\" is not a string");
            const auto t = type->get<std::string>();
            if (t == "usb") e.type = PortType::usb;
            else if (t == "pci") e.type = PortType::pci;
            else if (t == "bluetooth") e.type = PortType::bluetooth;
            else if (t == "unknown") e.type = PortType::unknown;
            else return bad(fmt::format("unknown type \"{}\"", t));
        }
        // Shared by the five lookups below and checked once after them. A later failure overwrites
        // an earlier one: with both "vid" and "serial" wrong, the message names "serial". The
        // fields are read whatever the type is, so a "pci" entry keeps a vid it was given.
        std::string error;
        e.vid = optional_id(item, "vid", error);
        e.pid = optional_id(item, "pid", error);
        e.manufacturer = optional_text(item, "manufacturer", error);
        e.product = optional_text(item, "product", error);
        e.serial = optional_text(item, "serial", error);
        if (!error.empty()) return bad(error);
        out.push_back(std::move(e));
    }
    return out;
}

std::expected<std::vector<PortListEntry>, std::string> list_ports() {
    const char* path = std::getenv(TEST_PORT_LIST_ENV);
    if (path == nullptr || *path == '\0') return enumerate();
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // Tested before `ec`, because status() also sets `ec` when the path does not exist, and that
    // case is an empty list and not a failure.
    if (status.type() == std::filesystem::file_type::not_found) return std::vector<PortListEntry>{};
    std::ifstream in(path, std::ios::binary);
    // The file type is checked as well as the stream, since opening a directory for reading can
    // succeed on Linux.
    if (ec || status.type() != std::filesystem::file_type::regular || !in)
        return std::unexpected(fmt::format("test port list {}: cannot be read", path));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::unexpected(fmt::format("test port list {}: cannot be read", path));
    // An existing but empty file arrives here as "" and fails as invalid JSON, unlike a missing
    // one.
    return parse_test_port_list(text.str());
}

#else

std::expected<std::vector<PortListEntry>, std::string> list_ports() { return enumerate(); }

#endif

}  // namespace vqt::platform::serial
