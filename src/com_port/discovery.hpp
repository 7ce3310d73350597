#pragma once
// Finding card racks on the serial ports and opening them.
//
//   auto racks = discovery::find_racks();        // blocking: the port list
//   auto port = discovery::open_rack(racks->front());  // blocking: exclusive open
//
// A rack is matched by its USB descriptor (product "Smart Card Rack" from a
// maker whose name contains "lisle") or by its converter chip (0403:6015 with
// a serial SC<digits>[A]). The list is sorted by serial, then port name; the
// ports of linked racks come first; a second port of the same rack id is
// dropped. Repeated failures are logged once per distinct text, then at
// DEBUG; a refused permission (and only that) also shows the "port_busy"
// notice once per port.
//
// State: the statics below, each behind its own rt::PoisonMutex, held only
// for one lookup or change (never two at once, never while logging or
// emitting). `find_racks` and `open_rack` block (call them on the blocking
// pool); the rest may be called from anywhere.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/port_list.hpp"
#include "platform/serial_port.hpp"
#include "ui_state/global_app_handle.hpp"

namespace vqt::com_port::discovery {

struct RackModel {
    std::string_view product;
    std::string_view short_name;
    std::string_view manufacturer;
    std::optional<std::string> (*serial_rule)(std::string_view);
    std::uint32_t baud;
    std::uint16_t vid;
    std::uint16_t pid;
};

// "SC" and digits, with one trailing "A" dropped; none otherwise.
std::optional<std::string> lisle_serial(std::string_view serial);

extern const RackModel LISLE_RACK;

struct RackInfo {
    std::string port;
    std::optional<std::string> serial;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::string_view matched_by;  // "descriptor" or "chip"
    const RackModel* model = &LISLE_RACK;
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;

    bool is_supported() const;
    std::string rack_id() const;
    global_app_handle::RackState to_state(bool connected) const;
    // Every field but matched_by.
    bool same_rack(const RackInfo& other) const;
};

// The letters and digits of the serial, upper-cased; "NOSERIAL" when none is left.
std::string build_rack_id(const std::optional<std::string>& serial);

// The last text seen; `changed` stores a different text and says so.
class ChangeGuard {
public:
    bool changed(const std::string& text);

private:
    std::mutex mutex_;
    std::string last_;  // guarded by mutex_
};

// One port list entry for the inventory line.
std::string describe_port(const platform::serial::PortListEntry& entry);

// What the scan needs from outside; replaced by tests.
struct Sources {
    std::function<std::expected<std::vector<platform::serial::PortListEntry>, std::string>()> list_ports =
        [] { return platform::serial::list_ports(); };
    // The port names of the linked racks (set by the link code).
    std::function<std::set<std::string>()> active_ports = [] { return std::set<std::string>{}; };
    std::function<platform::serial::Expected<std::unique_ptr<platform::serial::Port>>(
        const std::string&, const platform::serial::OpenOptions&)>
        open = [](const std::string& name, const platform::serial::OpenOptions& options) {
            return platform::serial::open_port(name, options);
        };
};
Sources& sources();

// The two match passes, the sort, ports in use first and the de-duplication
// (pure apart from the duplicate line's log).
std::vector<RackInfo> match_racks(const std::vector<platform::serial::PortListEntry>& ports,
                                  const std::set<std::string>& active_ports);

// The scan; none when the enumeration failed. Blocking.
std::optional<std::vector<RackInfo>> find_racks();
// Opens the rack's port exclusively, 115200 8N1, 800 ms time-out. Blocking.
std::unique_ptr<platform::serial::Port> open_rack(const RackInfo& rack);

void emit_port_busy(const std::string& port);
void replay_port_busy();

namespace testing {
// Forgets every guard text, open failure and pending notice.
void reset();
}  // namespace testing

}  // namespace vqt::com_port::discovery
