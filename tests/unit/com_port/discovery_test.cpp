// Rack discovery: the two match rules, the rack id, the order and the
// de-duplication, the inventory line, and the open failures logged once, with
// one "port_busy" notice per port only for a refused permission (busy ports
// also on a real pseudo-terminal).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>

#include "com_port/discovery.hpp"
#include "support/fake_serial_port.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"

namespace vqt::com_port::discovery {
namespace {

using platform::serial::PortListEntry;
using platform::serial::PortType;

// The default ids differ from the pair that chip() passes, so an entry built with the defaults can
// become a rack through its manufacturer and product strings but not through the chip rule.
PortListEntry usb(std::string port, std::optional<std::string> manufacturer, std::optional<std::string> product,
                  std::optional<std::string> serial, std::uint16_t vid = 0x1234, std::uint16_t pid = 0x0001) {
    return PortListEntry{std::move(port), PortType::usb, vid, pid, std::move(manufacturer), std::move(product),
                         std::move(serial)};
}
// Neither string contains "lisle", so the descriptor rule cannot apply; whether such an entry
// becomes a rack then depends on its serial.
PortListEntry chip(std::string port, std::optional<std::string> serial) {
    return usb(std::move(port), "FTDI", "FT230X", std::move(serial), 0x0403, 0x6015);
}

// Discovery keeps its log-once and notice bookkeeping between calls, so each test here starts from
// a reset state and reads notices from its own recording handle. Tests that need none of this use
// plain TEST.
class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        // Inside this namespace the unqualified name means discovery's own testing namespace;
        // GoogleTest's is written with a leading "::" above.
        testing::reset();
        global_app_handle::testing::reset();
        global_app_handle::set_app_handle(handle);
    }
    void TearDown() override {
        // The tests install lambdas that capture their locals by reference. Those locals are gone
        // once the body returns, so the hooks must be replaced before anything can call them
        // again.
        sources() = Sources{};
        testing::reset();
        global_app_handle::testing::reset();
    }
    std::shared_ptr<test::RecordingAppHandle> handle = std::make_shared<test::RecordingAppHandle>();
};

TEST(LisleSerial, AcceptsScDigitsWithOneTrailingA) {
    // At least one digit must follow an upper-case SC, and a single final A is dropped: SC01234A
    // gives SC01234, while SC12AA still has an A after that and is refused.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"SC01234", "SC01234"}, {"SC01234A", "SC01234"}, {"SC1", "SC1"}, {"SC", std::nullopt},
        {"SCA", std::nullopt},  {"sc123", std::nullopt}, {"SC12B", std::nullopt}, {"SC1A2", std::nullopt},
        {"SC12AA", std::nullopt}, {"AB123", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(lisle_serial(in), want) << in;
}

TEST(RackId, KeepsLettersAndDigitsUpperCased) {
    // Unlike lisle_serial, the id keeps a trailing A. Characters other than ASCII letters and
    // digits vanish, so both bytes of the accented letter go and "ab", "z9" join to ABZ9. A serial
    // with nothing left counts as missing.
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {"SC0042A", "SC0042A"}, {"sc-12 34", "SC1234"}, {std::nullopt, "NOSERIAL"}, {"-- ", "NOSERIAL"},
        {"ab\xC3\xA9z9", "ABZ9"},
    };
    for (const auto& [serial, want] : cases) EXPECT_EQ(build_rack_id(serial), want);
}

TEST(MatchRacks, DescriptorAndChipRules) {
    struct Case {
        const char* name;
        std::vector<PortListEntry> ports;
        std::vector<std::string> want;  // "matched_by:port:serial:id"
    };
    // The first two rows use the same serial to show the difference between the rules: descriptor
    // reports SC0042A unchanged, chip reports SC0042. In the sorting row serials compare as text,
    // so SC10 precedes SC2; /dev/a and /dev/b both come to SC10, and /dev/a stays because it sorts
    // first.
    const Case cases[] = {
        {"descriptor keeps the serial as it is",
         {usb("/dev/a", "Lisle Design Ltd", "Smart Card Rack", "SC0042A")},
         {"descriptor:/dev/a:SC0042A:SC0042A"}},
        {"chip normalises the serial",
         {chip("/dev/a", "SC0042A")},
         {"chip:/dev/a:SC0042:SC0042"}},
        {"product differing in case is no descriptor match", {usb("/dev/a", "Lisle Design Ltd", "smart card rack", "SC1")}, {}},
        {"manufacturer must contain lisle in any case",
         {usb("/dev/a", "LISLE design", "Smart Card Rack", "SC1"), usb("/dev/b", "Acme", "Smart Card Rack", "SC2")},
         {"descriptor:/dev/a:SC1:SC1"}},
        {"descriptor without serial", {usb("/dev/a", "Lisle Design Ltd", "Smart Card Rack", std::nullopt)},
         {"descriptor:/dev/a:-:NOSERIAL"}},
        {"chip serials that are no rack", {chip("/dev/a", "SC"), chip("/dev/b", "SCA"), chip("/dev/c", "AB123"), chip("/dev/d", std::nullopt)}, {}},
        {"not usb", {PortListEntry{"/dev/ttyS0", PortType::pci, {}, {}, {}, {}, {}}}, {}},
        {"sorted by serial (absent first), then port",
         {chip("/dev/z", "SC2"), usb("/dev/y", "Lisle Design Ltd", "Smart Card Rack", std::nullopt), chip("/dev/b", "SC10"),
          chip("/dev/a", "SC10A")},
         {"descriptor:/dev/y:-:NOSERIAL", "chip:/dev/a:SC10:SC10", "chip:/dev/z:SC2:SC2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        // The empty second argument means that no port is linked, so duplicates are settled by the
        // sort order alone.
        for (const auto& r : match_racks(c.ports, {})) {
            // An absent serial is written as "-", which keeps it apart from the NOSERIAL that
            // rack_id() produces for it.
            got.push_back(std::string(r.matched_by) + ":" + r.port + ":" + r.serial.value_or("-") + ":" + r.rack_id());
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(Discovery, TheLinkedPortWinsADuplicateRackIdAndTheDropIsLoggedOnce) {
    // Both serials normalise to SC7, so the two ports compete for one rack id.
    const std::vector<PortListEntry> ports = {chip("/dev/a", "SC7"), chip("/dev/b", "SC7A")};
    test::LogCapture logs;
    auto plain = match_racks(ports, {});
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].port, "/dev/a");
    EXPECT_EQ(logs.matching("status=duplicate_rack_id_dropped list=[SC7:/dev/b]").size(), 1u);
    // The same port is dropped again, so the log count must stay at one.
    match_racks(ports, {});
    EXPECT_EQ(logs.matching("duplicate_rack_id_dropped").size(), 1u);
    // Linking /dev/b reverses the choice. The dropped port is now /dev/a, a different list from
    // the one already logged, so a new line is due.
    auto linked = match_racks(ports, {"/dev/b"});
    ASSERT_EQ(linked.size(), 1u);
    EXPECT_EQ(linked[0].port, "/dev/b");
    EXPECT_EQ(logs.matching("duplicate_rack_id_dropped list=[SC7:/dev/a]").size(), 1u);
}

TEST_F(Discovery, DescribePortWritesEveryTypeAndQuotesTheStrings) {
    // Ids are padded to four hex digits (0x403 becomes 0x0403), a quote inside a string is
    // escaped, and a missing string is written as a quoted dash.
    EXPECT_EQ(describe_port(usb("/dev/a", "Li\"sle", std::nullopt, "SC1", 0x403, 0x6015)),
              "{port=/dev/a type=usb vid=0x0403 pid=0x6015 manufacturer=\"Li\\\"sle\" product=\"-\" serial=\"SC1\"}");
    // For a port that is not USB the line ends after the type, with no dashes for the absent
    // fields.
    EXPECT_EQ(describe_port({"/dev/p", PortType::pci, {}, {}, {}, {}, {}}), "{port=/dev/p type=pci}");
    EXPECT_EQ(describe_port({"/dev/b", PortType::bluetooth, {}, {}, {}, {}, {}}), "{port=/dev/b type=bluetooth}");
    EXPECT_EQ(describe_port({"/dev/u", PortType::unknown, {}, {}, {}, {}, {}}), "{port=/dev/u type=unknown}");
}

TEST_F(Discovery, InventoryAndMatchLinesOnlyOnChangeAndEnumerationFailureAsNone) {
    std::expected<std::vector<PortListEntry>, std::string> list = std::vector<PortListEntry>{};
    // The lambda captures the list by reference, so assigning to it below changes what the next
    // scan sees without installing the hook again.
    sources().list_ports = [&] { return list; };
    test::LogCapture logs;
    auto none = find_racks();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(logs.contains("status=inventory"));  // empty from the start: nothing to say

    list = std::vector<PortListEntry>{chip("/dev/a", "SC5")};
    // Two identical scans follow each other so that the counts of one below prove that an
    // unchanged result is not logged again.
    ASSERT_EQ(find_racks()->size(), 1u);
    ASSERT_EQ(find_racks()->size(), 1u);
    EXPECT_EQ(logs.matching("status=inventory ports=1 list=[{port=/dev/a type=usb").size(), 1u);
    EXPECT_EQ(logs.matching("status=match count=1 list=[{chip:/dev/a serial=SC5}]").size(), 1u);

    // A failed enumeration reaches the caller as an error, not as an empty list, and repeating the
    // same failure adds no second ERROR line.
    list = std::unexpected(std::string("no such bus"));
    EXPECT_FALSE(find_racks());
    EXPECT_FALSE(find_racks());
    EXPECT_EQ(logs.matching("ERROR").size(), 1u);
    EXPECT_TRUE(logs.contains("RACK | phase=discovery status=enumeration_failed err=no such bus"));

    list = std::vector<PortListEntry>{};
    find_racks();
    // The capture spans the whole test: the empty scan at the start wrote no inventory line, and
    // the two failed scans and this empty one together account for a single ports=0 line.
    EXPECT_EQ(logs.matching("RACK | phase=discovery status=inventory ports=0").size(), 1u);
    list = std::vector<PortListEntry>{chip("/dev/a", "SC5")};
    find_racks();
    EXPECT_EQ(logs.matching("status=match count=1").size(), 2u);  // vanished and back: logged again
}

// Two kinds of failure: a refused permission gets the hint and one
// "port_busy" notice per port; every other kind (a port held by another
// process or by our own earlier opening, a missing device) is logged only.
TEST_F(Discovery, OpenFailuresAreLoggedOncePerTextAndRefusedPermissionsNotifiedOnce) {
    // The notice flag also decides whether the port_held_by_another_process hint is expected.
    struct Case {
        const char* name;
        int err;
        bool notice;
        bool dialout;
    };
    const Case cases[] = {
        {"permission denied", EACCES, true, true},
        {"operation not permitted", EPERM, true, true},
        {"held by another process", EWOULDBLOCK, false, false},
        {"busy device", EBUSY, false, false},
        {"missing device", ENOENT, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row uses /dev/a, and a notice is sent once per port. Without this reset the second
        // refused permission would find its notice already sent.
        testing::reset();
        handle->clear();
        platform::serial::Error error = platform::serial::error_from_errno("open /dev/a", c.err);
        sources().list_ports = [] { return std::vector<PortListEntry>{chip("/dev/a", "SC5")}; };
        // The error is captured by reference, so changing its text later alters the next failure
        // while its kind stays the same. It lives for one iteration, which is why each row
        // installs its own hook.
        sources().open = [&](const std::string&, const platform::serial::OpenOptions&)
            -> platform::serial::Expected<std::unique_ptr<platform::serial::Port>> { return std::unexpected(error); };
        // The rack is copied out of the temporary scan result, and the scan runs before the
        // capture starts so that its lines stay out of the counts below.
        const auto rack = find_racks()->front();
        test::LogCapture logs;
        EXPECT_FALSE(open_rack(rack));
        EXPECT_FALSE(open_rack(rack));
        const auto errors = logs.matching("RACK | phase=open status=failed port=/dev/a err=");
        // A fatal check, because the next lines index both entries.
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_NE(errors[0].find("ERROR"), std::string::npos);
        EXPECT_NE(errors[1].find("DEBUG"), std::string::npos);
        EXPECT_NE(errors[1].find("repeated=true"), std::string::npos);
        EXPECT_EQ(errors[0].find("hint=port_held_by_another_process") != std::string::npos, c.notice);
        EXPECT_EQ(errors[0].find("dialout") != std::string::npos, c.dialout);
        EXPECT_EQ(handle->events_named("global-notification").size(), c.notice ? 1u : 0u);

        // A different text is an error again.
        error.text = "open /dev/a: something else";
        EXPECT_FALSE(open_rack(rack));
        EXPECT_EQ(logs.matching("ERROR").size(), 2u);

        // The window reloads: the pending notice comes again.
        replay_port_busy();
        // For a refused permission the total of two is one notice from the first failure, none
        // from the repeat or the changed text, and one from the replay. The other kinds left
        // nothing pending to replay.
        EXPECT_EQ(handle->events_named("global-notification").size(), c.notice ? 2u : 0u);

        // Unplugged and back: the failure and the notice are fresh again.
        sources().list_ports = [] { return std::vector<PortListEntry>{}; };
        // The empty scan is what makes discovery forget the port; the scan after it brings the
        // port back as new.
        find_racks();
        sources().list_ports = [] { return std::vector<PortListEntry>{chip("/dev/a", "SC5")}; };
        find_racks();
        EXPECT_FALSE(open_rack(rack));
        // The text is still the changed one, which was already logged as an error. A third ERROR
        // therefore shows that the unplugging cleared the memory of it.
        EXPECT_EQ(logs.matching("ERROR").size(), 3u);
        EXPECT_EQ(handle->events_named("global-notification").size(), c.notice ? 3u : 0u);
    }
}

// The same on a real pseudo-terminal: a port whose lock another process
// holds, a port this program still holds (the old handle during a reopen)
// and a missing path are logged only, without the hint or the notice; once
// freed, the port opens.
TEST_F(Discovery, BusyAndMissingPortsOnARealTerminalAreLoggedOnly) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // ttyname returns a pointer into storage that a later call may overwrite, so the name is
    // copied at once.
    const std::string pty = ::ttyname(slave);
    // Closes both ends on every way out, including a fatal assertion. It is created after the
    // openpty check, so it holds real descriptors, and both must stay open while the rows use the
    // path.
    struct Close {
        int a, b;
        ~Close() {
            ::close(a);
            ::close(b);
        }
    } close_both{master, slave};
    struct Case {
        const char* name;
        std::string path;
        // Makes the port fail to open; returns what keeps it so.
        std::function<std::shared_ptr<void>()> hold;
        std::string error;  // the start of the error text after "err="
    };
    const Case cases[] = {
        {"lock held by another process", pty,
         [&pty]() -> std::shared_ptr<void> {
             const int fd = ::open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
             // A flock lock belongs to the open file description, not to the process. A second
             // opening in this same process therefore conflicts just as another program's would.
             EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
             // The shared pointer holds null but still runs its deleter when released, which
             // closes the descriptor and with it gives up the lock. Its value must not be used to
             // tell whether something is held.
             return std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
         },
         "lock " + pty},
        {"held by our own earlier opening", pty,
         [&pty]() -> std::shared_ptr<void> {
             auto first = platform::serial::open_port(pty);
             EXPECT_TRUE(first.has_value()) << first.error().text;
             if (!first) return nullptr;
             // The conversion to a void pointer keeps the deleter of the port, so releasing it
             // destroys the port properly.
             return std::shared_ptr<platform::serial::Port>(std::move(*first));
         },
         "lock " + pty},
        {"missing path", "/dev/vqt-no-such-rack", [] { return std::shared_ptr<void>(); },
         "open /dev/vqt-no-such-rack: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::reset();
        handle->clear();
        // Must outlive both open attempts below; dropping it earlier would free the terminal.
        auto held = c.hold();
        // Built by hand because no scan would report a pseudo-terminal as a rack. This test
        // replaces no hook, so the opening goes through the default source to the real path.
        const RackInfo rack{c.path, "SC5", "Lisle Design Ltd", "Smart Card Rack", "chip", &LISLE_RACK, 0x0403, 0x6015};
        test::LogCapture logs;
        EXPECT_FALSE(open_rack(rack));
        EXPECT_FALSE(open_rack(rack));
        const auto failed = logs.matching("RACK | phase=open status=failed port=" + c.path + " err=" + c.error);
        // On a mismatch the last captured line is printed, since the error text comes from the
        // system.
        ASSERT_EQ(failed.size(), 2u) << (logs.lines().empty() ? std::string() : logs.lines().back());
        EXPECT_NE(failed[0].find(" ERROR "), std::string::npos) << failed[0];
        EXPECT_EQ(failed[0].find("hint="), std::string::npos) << failed[0];
        EXPECT_NE(failed[1].find("repeated=true"), std::string::npos) << failed[1];
        replay_port_busy();
        EXPECT_TRUE(handle->events_named("global-notification").empty());
        if (c.path == pty) {
            // Releasing the holder frees the lock, and the same rack must then open without a new
            // scan. The missing path has nothing to free and is left out.
            held.reset();
            EXPECT_TRUE(open_rack(rack)) << "freed, the port opens";
        }
    }
}

TEST_F(Discovery, TheBusyNoticeTextAndAnOpenThatWorksClearsItsBookkeeping) {
    platform::serial::Error error = platform::serial::error_from_errno("open /dev/a", EACCES);
    // Switches the hook between failing and succeeding; it is captured by reference, so a plain
    // assignment takes effect at the next opening.
    bool ok = false;
    sources().open = [&](const std::string& name, const platform::serial::OpenOptions& o)
        -> platform::serial::Expected<std::unique_ptr<platform::serial::Port>> {
        // Checked inside the hook, so failing and successful openings alike must ask for this
        // speed and timeout.
        EXPECT_EQ(o.baud, 115200u);
        EXPECT_EQ(o.timeout, std::chrono::milliseconds(800));
        if (ok) return std::make_unique<test::FakeSerialPort>(name);
        return std::unexpected(error);
    };
    RackInfo rack{"/dev/a", "SC5", "Lisle Design Ltd", "Smart Card Rack", "chip", &LISLE_RACK, 0x403, 0x6015};
    test::LogCapture logs;
    EXPECT_FALSE(open_rack(rack));
    const auto notes = handle->events_named("global-notification");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].payload["notification_type"], "port_busy");
    EXPECT_EQ(notes[0].payload["message"],
              "Card rack detected on /dev/a, but the port is busy — another application is using it. Close or "
              "uninstall the application that occupies the port (e.g. other tachograph software), then reconnect "
              "the rack.");
    ok = true;
    EXPECT_TRUE(open_rack(rack));
    EXPECT_TRUE(logs.contains("RACK | phase=open status=ok port=/dev/a baud=115200 format=8N1"));
    replay_port_busy();
    // The successful opening removed the pending notice, so the replay sends nothing and the count
    // stays at one.
    EXPECT_EQ(handle->events_named("global-notification").size(), 1u);
    ok = false;
    EXPECT_FALSE(open_rack(rack));
    // The text equals that of the first failure and would count as a repeat, but the success in
    // between cleared it: a second ERROR and a second notice follow.
    EXPECT_EQ(logs.matching("ERROR").size(), 2u);
    EXPECT_EQ(handle->events_named("global-notification").size(), 2u);
}

TEST(RackInfoRow, WindowRowAndNameFallback) {
    // With no product string the row falls back to the name "Card Rack"; once a product is set
    // below, it is used unchanged.
    RackInfo rack{"/dev/a", "SC5", "Lisle Design Ltd", std::nullopt, "descriptor", &LISLE_RACK, 0x403, 0x6015};
    auto row = rack.to_state(true);
    EXPECT_EQ(row.id, "SC5");
    EXPECT_TRUE(row.connected);
    EXPECT_EQ(row.name, "Card Rack");
    EXPECT_EQ(row.vid, 0x403);
    // A row made from the rack's description alone carries no scan result and no slot table.
    EXPECT_FALSE(row.scan_complete);
    EXPECT_FALSE(row.slots);
    rack.product = "Smart Card Rack";
    EXPECT_EQ(rack.to_state(false).name, "Smart Card Rack");
}

}  // namespace
}  // namespace vqt::com_port::discovery
