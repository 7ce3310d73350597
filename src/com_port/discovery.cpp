/*
 * Turns the operating system's serial port list into the card racks found on it, and opens the
 * port of one. A scan takes the list through the replaceable sources, lets match_racks recognise,
 * order and de-duplicate the racks, and logs inventory and matches when their text differs from
 * the last one. Opening keeps two lists across calls, the last failure text per port and the ports
 * with a busy notice, so that a retry neither repeats the error line nor the notice. A successful
 * open, or a scan that no longer matches the port, clears its records, and replay_port_busy emits
 * the remaining notices again.
 */
#include "com_port/discovery.hpp"

#include <algorithm>
#include <cerrno>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/quote.hpp"
#include "logger/logger.hpp"
#include "rt/poison_mutex.hpp"

namespace vqt::com_port::discovery {

namespace {

constexpr std::string_view LOG_TARGET = "app_lib::com_port::discovery";

// The shared state sits in function-local statics: each is built on its first call, which the
// language makes safe between threads, so no initialisation order has to be kept.
ChangeGuard& PORT_INVENTORY() {
    static ChangeGuard g;
    return g;
}
ChangeGuard& DISCOVERY_MATCH() {
    static ChangeGuard g;
    return g;
}
ChangeGuard& DISCOVERY_DUPLICATES() {
    static ChangeGuard g;
    return g;
}
// Pairs of port name and last error text. open_rack overwrites the text in place, so a port has at
// most one pair.
rt::PoisonMutex<std::vector<std::pair<std::string, std::string>>>& OPEN_FAILURES() {
    static rt::PoisonMutex<std::vector<std::pair<std::string, std::string>>> m;
    return m;
}
rt::PoisonMutex<std::vector<std::string>>& BUSY_PORT_NOTICES() {
    static rt::PoisonMutex<std::vector<std::string>> m;
    return m;
}

std::string hex16(std::uint16_t v) { return fmt::format("0x{:04x}", v); }

std::string quoted(const std::optional<std::string>& s) { return quote::text(s ? *s : "-"); }

// Changes A to Z and leaves other bytes alone, so the result does not depend on the locale.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Racks without a serial come first. Serials and ports compare as text, not as numbers: SC10 sorts
// before SC9.
bool sort_less(const RackInfo& a, const RackInfo& b) {
    if (a.serial != b.serial) {
        if (!a.serial) return true;
        if (!b.serial) return false;
        return *a.serial < *b.serial;
    }
    return a.port < b.port;
}

}  // namespace

std::optional<std::string> lisle_serial(std::string_view s) {
    if (s.size() < 3 || !s.starts_with("SC")) return std::nullopt;
    // At least three characters are present here, so two remain after the cut and substr(2) below
    // cannot throw. "SC123A" gives "SC123"; "SCA" is left with no digits and is refused; "SC12AA"
    // loses one A and fails on the other.
    if (s.back() == 'A') s.remove_suffix(1);
    auto digits = s.substr(2);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return "SC" + std::string(digits);
}

// RackInfo points at this object and same_rack compares that address, so a copy of it would count
// as a different model.
const RackModel LISLE_RACK{"Smart Card Rack", "lisle", "Lisle Design Ltd", &lisle_serial, 115200, 0x0403, 0x6015};

// The short name has to be lower case, since just the manufacturer's text is lowered before the
// search. A missing manufacturer means unsupported.
bool RackInfo::is_supported() const {
    return manufacturer && ascii_lower(*manufacturer).find(model->short_name) != std::string::npos;
}

// Other characters are dropped, so "sc-12 a" becomes "SC12A". Racks with no usable serial share
// the one fallback id, and match_racks then keeps the first of them.
std::string build_rack_id(const std::optional<std::string>& serial) {
    std::string id;
    if (serial) {
        for (char c : *serial) {
            if (c >= 'a' && c <= 'z') id.push_back(static_cast<char>(c - 'a' + 'A'));
            else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) id.push_back(c);
        }
    }
    return id.empty() ? std::string("NOSERIAL") : id;
}

std::string RackInfo::rack_id() const { return build_rack_id(serial); }

global_app_handle::RackState RackInfo::to_state(bool connected) const {
    global_app_handle::RackState s;
    s.id = rack_id();
    s.connected = connected;
    s.name = product ? *product : std::string("Card Rack");
    s.serial = serial;
    s.manufacturer = manufacturer;
    s.product = product;
    s.vid = vid;
    s.pid = pid;
    return s;
}

bool RackInfo::same_rack(const RackInfo& o) const {
    return port == o.port && serial == o.serial && manufacturer == o.manufacturer && product == o.product &&
           vid == o.vid && pid == o.pid && model == o.model;
}

// Comparing and storing under one lock lets just one of several threads bringing the same new text
// see true. A new guard holds the empty text, so an empty first text counts as unchanged.
bool ChangeGuard::changed(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (text == last_) return false;
    last_ = text;
    return true;
}

std::string describe_port(const platform::serial::PortListEntry& e) {
    using platform::serial::PortType;
    switch (e.type) {
        case PortType::usb:
            return fmt::format("{{port={} type=usb vid={} pid={} manufacturer={} product={} serial={}}}", e.port,
                               hex16(e.vid.value_or(0)), hex16(e.pid.value_or(0)), quoted(e.manufacturer),
                               quoted(e.product), quoted(e.serial));
        case PortType::pci: return fmt::format("{{port={} type=pci}}", e.port);
        case PortType::bluetooth: return fmt::format("{{port={} type=bluetooth}}", e.port);
        case PortType::unknown: break;
    }
    return fmt::format("{{port={} type=unknown}}", e.port);
}

// The object has no lock of its own: replacing a function must not overlap a scan or an open.
Sources& sources() {
    static Sources s;
    return s;
}

std::vector<RackInfo> match_racks(const std::vector<platform::serial::PortListEntry>& ports,
                                  const std::set<std::string>& active_ports) {
    using platform::serial::PortType;
    std::vector<RackInfo> racks;
    // Looks at the racks matched so far, which keeps the second pass off ports the first one took
    // and skips a port listed twice.
    auto taken = [&](const std::string& port) {
        return std::any_of(racks.begin(), racks.end(), [&](const RackInfo& r) { return r.port == port; });
    };
    for (const auto& e : ports) {
        // The product must match exactly, including case; an entry without a product never equals
        // it.
        if (taken(e.port) || e.type != PortType::usb || e.product != std::optional<std::string>("Smart Card Rack"))
            continue;
        RackInfo info{e.port, e.serial, e.manufacturer, e.product, "descriptor", &LISLE_RACK, e.vid.value_or(0),
                      e.pid.value_or(0)};
        if (info.is_supported()) racks.push_back(std::move(info));
    }
    for (const auto& e : ports) {
        if (taken(e.port) || e.type != PortType::usb || e.vid != LISLE_RACK.vid || e.pid != LISLE_RACK.pid ||
            !e.serial)
            continue;
        auto serial = LISLE_RACK.serial_rule(*e.serial);
        if (!serial) continue;
        // The names come from the model, not from the port entry, and the serial is the normalised
        // one: "SC123A" is stored as "SC123".
        racks.push_back(RackInfo{e.port, serial, std::string(LISLE_RACK.manufacturer), std::string(LISLE_RACK.product),
                                 "chip", &LISLE_RACK, LISLE_RACK.vid, LISLE_RACK.pid});
    }
    if (racks.size() >= 2) std::stable_sort(racks.begin(), racks.end(), sort_less);
    if (!active_ports.empty()) {
        // Has to run before the de-duplication, which keeps the first port of an id. With SC12 on
        // COM3 and COM7 and COM7 linked, the order becomes COM7, COM3, and COM3 is dropped. Being
        // stable, it keeps the sorted order within both groups.
        std::stable_partition(racks.begin(), racks.end(),
                              [&](const RackInfo& r) { return active_ports.contains(r.port); });
    }
    std::unordered_set<std::string> ids;
    std::vector<std::string> notes;
    std::vector<RackInfo> kept;
    for (auto& r : racks) {
        auto id = r.rack_id();
        if (!ids.insert(id).second) {
            notes.push_back(fmt::format("{}:{}", id, r.port));
            continue;
        }
        kept.push_back(std::move(r));
    }
    const auto dup_text = notes.empty() ? std::string("none") : fmt::format("{}", fmt::join(notes, " "));
    // The guard is asked first so that "none" is stored too; a duplicate that goes away and comes
    // back is then logged again.
    if (DISCOVERY_DUPLICATES().changed(dup_text) && !notes.empty()) {
        VQT_INFO("RACK | phase=discovery status=duplicate_rack_id_dropped list=[{}]", dup_text);
    }
    return kept;
}

std::optional<std::vector<RackInfo>> find_racks() {
    auto listed = sources().list_ports();
    if (!listed) {
        // Failures share the guard with the inventory, so the first good listing after one is
        // logged even if the ports are the same as before.
        if (PORT_INVENTORY().changed(fmt::format("enumeration_failed: {}", listed.error()))) {
            VQT_ERROR("RACK | phase=discovery status=enumeration_failed err={}", listed.error());
        }
        // Leaves before the clean-up below: a failed listing says nothing about which ports are
        // gone, so their records stay.
        return std::nullopt;
    }
    const auto& ports = *listed;
    std::vector<std::string> described;
    for (const auto& e : ports) described.push_back(describe_port(e));
    const auto joined = fmt::format("{}", fmt::join(described, " "));
    if (PORT_INVENTORY().changed(joined)) {
        if (ports.empty()) {
            VQT_INFO("RACK | phase=discovery status=inventory ports=0");
        } else {
            VQT_INFO("RACK | phase=discovery status=inventory ports={} list=[{}]", ports.size(), joined);
        }
    }
    auto racks = match_racks(ports, sources().active_ports());

    std::vector<std::string> matches;
    for (const auto& r : racks) {
        matches.push_back(fmt::format("{{{}:{} serial={}}}", r.matched_by, r.port, r.serial.value_or("-")));
    }
    const auto match_text = matches.empty() ? std::string("none") : fmt::format("{}", fmt::join(matches, " "));
    // As with the duplicates, the guard also stores "none", so a rack that returns is logged as a
    // new match.
    if (DISCOVERY_MATCH().changed(match_text) && !racks.empty()) {
        VQT_INFO("RACK | phase=discovery status=match count={} list=[{}]", racks.size(), match_text);
    }

    // Ports without a matched rack lose their records, so a rack that is unplugged and plugged in
    // again can report its failure in full and raise its notice anew.
    auto in_use = [&](const std::string& port) {
        return std::any_of(racks.begin(), racks.end(), [&](const RackInfo& r) { return r.port == port; });
    };
    {
        auto busy = BUSY_PORT_NOTICES().lock();
        std::erase_if(*busy, [&](const std::string& p) { return !in_use(p); });
    }
    {
        auto failures = OPEN_FAILURES().lock();
        std::erase_if(*failures, [&](const auto& f) { return !in_use(f.first); });
    }
    return racks;
}

// Returns null on failure, after the logging and any notice are done.
std::unique_ptr<platform::serial::Port> open_rack(const RackInfo& rack) {
    platform::serial::OpenOptions options;
    options.baud = rack.model->baud;
    options.timeout = std::chrono::milliseconds(800);
    auto opened = sources().open(rack.port, options);
    if (opened) {
        VQT_INFO("RACK | phase=open status=ok port={} baud={} format=8N1", rack.port, options.baud);
        {
            auto busy = BUSY_PORT_NOTICES().lock();
            std::erase(*busy, rack.port);
        }
        {
            auto failures = OPEN_FAILURES().lock();
            std::erase_if(*failures, [&](const auto& f) { return f.first == rack.port; });
        }
        return std::move(*opened);
    }
    const auto& error = opened.error();
    // Two kinds are told apart: a refused permission (EACCES, EPERM) gets the
    // hint and the notice; every other kind is logged only. A port that is
    // busy (EBUSY, or its lock taken) is among the others: its holder may be
    // this program's own old handle during a reopen, which the next pass
    // gets past, so it must not send the user looking for another
    // application. On Linux a refused permission usually means the user is
    // not in the "dialout" group.
    const bool denied = error.permission_denied();
    std::string hint;
    if (denied) {
        hint = " hint=port_held_by_another_process(other_tachograph_software_or_second_VQT_instance?)"
               "_or_user_not_in_dialout_group";
    }
    // True for a port's first failure or a text other than its last one. Just the last text is
    // kept, so errors alternating between two texts are logged as errors each time.
    bool fresh = false;
    {
        auto failures = OPEN_FAILURES().lock();
        auto it = std::find_if(failures->begin(), failures->end(), [&](const auto& f) { return f.first == rack.port; });
        if (it == failures->end()) {
            failures->emplace_back(rack.port, error.text);
            fresh = true;
        } else if (it->second != error.text) {
            it->second = error.text;
            fresh = true;
        }
    }
    if (fresh) {
        VQT_ERROR("RACK | phase=open status=failed port={} err={}{}", rack.port, error.text, hint);
    } else {
        VQT_DEBUG("RACK | phase=open status=failed port={} err={} repeated=true", rack.port, error.text);
    }
    if (denied) {
        // The check and the insertion share one lock, so of two threads refused on the same port
        // one emits. The flag carries the decision out of the scope, because emitting happens
        // after the lock is released.
        bool added = false;
        {
            auto busy = BUSY_PORT_NOTICES().lock();
            if (std::find(busy->begin(), busy->end(), rack.port) == busy->end()) {
                busy->push_back(rack.port);
                added = true;
            }
        }
        if (added) emit_port_busy(rack.port);
    }
    return nullptr;
}

void emit_port_busy(const std::string& port) {
    global_app_handle::emit_notification_event(
        "global-notification",
        global_app_handle::NotificationPayload{
            "port_busy",
            fmt::format("Card rack detected on {}, but the port is busy — another application is using it. Close or "
                        "uninstall the application that occupies the port (e.g. other tachograph software), then "
                        "reconnect the rack.",
                        port)});
}

// Works on a copy so that the lock is not held while emitting; a port opened in the meantime may
// still be announced.
void replay_port_busy() {
    std::vector<std::string> ports;
    {
        auto busy = BUSY_PORT_NOTICES().lock();
        ports = *busy;
    }
    for (const auto& p : ports) emit_port_busy(p);
}

namespace testing {
void reset() {
    // Storing the empty text puts a guard back into its initial state; the result does not matter
    // here. The functions in sources() are left as they are.
    for (auto* g : {&PORT_INVENTORY(), &DISCOVERY_MATCH(), &DISCOVERY_DUPLICATES()}) g->changed("");
    OPEN_FAILURES().lock()->clear();
    BUSY_PORT_NOTICES().lock()->clear();
}
}  // namespace testing

}  // namespace vqt::com_port::discovery
