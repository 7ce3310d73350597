// The rack simulator over real pseudo-terminals, seen from a raw termios
// client the way the application sees a rack.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "rack_sim.hpp"
#include "support/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vqt::test::racksim;
using Clock = std::chrono::steady_clock;

// A folder of its own for links and lists, removed at the end.
class TempDir {
public:
    // mkdtemp rewrites the six X characters in place, so it needs a mutable string and the name is
    // taken only after it succeeds. On failure path_ stays empty, and the destructor then removes
    // nothing.
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "racksim-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    // A copy would delete the folder while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A client of the pty slave through the link, fully raw unless told otherwise.
class Client {
public:
    // The settings made here belong to the terminal, not to this descriptor, so they stay in force
    // for whoever opens the same slave next. O_NONBLOCK leaves the waiting to poll, which keeps
    // the deadlines of the reads. If the open fails, fd_ stays -1 and ok() reports it.
    explicit Client(const std::filesystem::path& link, tcflag_t extra_iflag = 0) {
        fd_ = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, B115200);
        ::cfsetospeed(&t, B115200);
        t.c_cflag |= CLOCAL | CREAD;
        // Added after cfmakeraw, which would otherwise clear flags such as ICRNL and IXON again.
        t.c_iflag |= extra_iflag;
        ::tcsetattr(fd_, TCSANOW, &t);
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // A pty takes only as much as it has room for, so one write may be partial. The loop goes on
    // from the first unsent byte, and a full line (EAGAIN) is waited out in steps of 100 ms
    // instead of spinning.
    Clock::time_point write(const Bytes& b) {
        std::size_t done = 0;
        while (done < b.size()) {
            const auto n = ::write(fd_, b.data() + done, b.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 100);
            } else {
                ADD_FAILURE() << "write: " << std::strerror(errno);
                break;
            }
        }
        return Clock::now();
    }

    // Reads until `count` bytes arrived or `deadline` passed.
    Bytes read(std::size_t count, std::chrono::milliseconds deadline) {
        // The result may be shorter than `count`: the deadline, a hang-up or a read error ends the
        // loop and what arrived so far is returned. Callers therefore compare the size or the
        // whole content.
        Bytes got;
        const auto until = Clock::now() + deadline;
        while (got.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the top, where the remaining time is
            // worked out again and ends the loop once it is used up.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            std::uint8_t buf[4096];
            // Never takes more than was asked for. Reading 5 bytes of a 9-byte frame leaves the
            // other 4 in the line for the next read.
            const auto n = ::read(fd_, buf, std::min(sizeof buf, count - got.size()));
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

    // Everything that arrives within `window`.
    Bytes read_for(std::chrono::milliseconds window) { return read(SIZE_MAX, window); }

    // A reply longer than `reply_len` leaves its tail in the line, where it would be taken for the
    // start of the next reply. Tests that must rule this out follow up with read_for.
    Bytes exchange(const Bytes& cmd, std::size_t reply_len) {
        write(cmd);
        return read(reply_len, 2s);
    }

private:
    int fd_ = -1;
};

// What the simulator's log says about the line since entry `since`: the time
// the first host byte arrived and the time each byte went out. Gaps are
// measured on this clock, not on the client's, which a loaded machine delays.
struct LineTimes {
    // Stays -1 if no host byte was logged since the mark.
    std::int64_t first_in_us = -1;
    std::vector<std::int64_t> out_us;  // one per byte sent
};

// `since` is a log size noted earlier, so entries from before that moment are left out. One log
// entry covers a whole write: 4 bytes sent at time 500 become four entries of 500, which makes the
// index in out_us equal to the byte's offset in the output.
LineTimes line_times(const RackSim& sim, std::size_t since) {
    LineTimes t;
    for (const auto& e : sim.log(since)) {
        if (!e.out && t.first_in_us < 0) t.first_in_us = e.t_us;
        if (e.out) t.out_us.insert(t.out_us.end(), e.bytes.size(), e.t_us);
    }
    return t;
}

// Two simulators in one folder need different names, because the name is the path of the link.
Options options(const TempDir& dir, const char* name = "rack") {
    Options o;
    o.link = dir.path() / name;
    return o;
}

// ADD_FAILURE records the error but does not stop the test, so the result may be null and callers
// check it with ASSERT_TRUE before using it.
std::unique_ptr<RackSim> start(Options o) {
    auto sim = RackSim::start(std::move(o));
    if (!sim) ADD_FAILURE() << "simulator did not start: " << sim.error();
    return sim ? std::move(*sim) : nullptr;
}

// The card of the fixtures: its ICCID is mangled by any line that is not fully raw.
Card fixture_card() {
    Card c;
    c.atr = from_hex("3B021450");
    // The bytes include values a terminal treats specially: 0D is CR, 11 and 13 are XON and XOFF,
    // 03 is the interrupt character, and 91 would become 11 if the eighth bit were stripped.
    c.iccid = from_hex("0D1113037F0A0091");
    // The reply is looked up by the command's bytes. A command without an entry is answered 6D00,
    // as the "default APDU" row of the first test shows.
    c.apdu[from_hex("00A4020C020002")] = from_hex("9000");
    return c;
}

// The line settings the simulator gave the slave, read without changing them.
::testing::AssertionResult line_is_raw(const std::filesystem::path& link) {
    // A Client cannot be used here, since its constructor makes the line raw itself and would hide
    // what the simulator had set. For the same reason this check says something about the
    // simulator only before a Client has opened the slave.
    const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return ::testing::AssertionFailure() << "open: " << std::strerror(errno);
    termios t{};
    const int r = ::tcgetattr(fd, &t);
    ::close(fd);
    if (r != 0) return ::testing::AssertionFailure() << "tcgetattr failed";
    if (t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) return ::testing::AssertionFailure() << "lflag " << t.c_lflag;
    if (t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | BRKINT | PARMRK))
        return ::testing::AssertionFailure() << "iflag " << t.c_iflag;
    if (t.c_oflag & OPOST) return ::testing::AssertionFailure() << "oflag " << t.c_oflag;
    // CSIZE is a field of several bits, so it is compared as a whole, while the other flags can be
    // tested together.
    if ((t.c_cflag & CSIZE) != CS8 || (t.c_cflag & (PARENB | CSTOPB | CRTSCTS)))
        return ::testing::AssertionFailure() << "cflag " << t.c_cflag;
    if (::cfgetispeed(&t) != B115200 || ::cfgetospeed(&t) != B115200) return ::testing::AssertionFailure() << "speed";
    return ::testing::AssertionSuccess();
}

// A list that does not exist yet counts as empty. A file that exists but holds no complete JSON
// makes parse throw, which fails the test.
nlohmann::json read_list(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return nlohmann::json::array();
    std::stringstream s;
    s << in.rdbuf();
    return nlohmann::json::parse(s.str());
}

// ---- the rack grammar ----------------------------------------------------------

TEST(RackSim, EveryRackOpAnswersWithItsExactFrame) {
    TempDir dir;
    auto o = options(dir);
    // Without a delay the ATR is ready by the first poll, so the table can expect it in the row
    // right after the power-on.
    o.atr_delay = 0ms;
    o.cards = {{1, fixture_card()}, {4, fixture_card()}, {5, fixture_card()}, {7, fixture_card()}};
    // The index is the position in the list, not the slot: cards[1] is the card in slot 4 and
    // cards[2] the one in slot 5.
    o.cards[1].second.mute = true;
    o.cards[2].second.error = true;
    o.absent = {3};
    auto sim = start(o);
    ASSERT_TRUE(sim);
    sim->set_fault(6, true);
    Client client(sim->link());
    ASSERT_TRUE(client.ok());

    // The last byte of a frame brings its sum to 0 modulo 256: A5 + 02 + 01 + 58 = 0x100 for the
    // first probe, and 5A + 01 + 80 + 01 + 24 = 0x100 for its reply. A changed row needs a new
    // last byte, except in the "bad checksum" row, whose command is wrong on purpose.
    struct Row {
        const char* what;
        const char* host;
        const char* rack;
    };
    // In order: the power-on rows come before the reads that need them.
    const Row rows[] = {
        {"probe card", "A5020158", "5A01800124"},
        {"probe free", "A5020257", "5A02800024"},
        {"probe absent module", "A5020356", "5A03800F14"},
        {"read id before power-on", "A5050155", "5A01800124"},
        {"power on", "A5030157", "5A01800223"},
        {"poll gives the ATR", "A5040156", "5A0183043B0214507D"},
        {"read id", "A5050155", "5A01850D1113037F0A0091D2"},
        {"LED served", "A506010252", "5A01800025"},
        {"scripted APDU", "A507010700A4020C02000296", "5A01870290008C"},
        {"default APDU", "A507010500B00000108E", "5A0187026D00AF"},
        {"power on mute card", "A5030454", "5A04800220"},
        {"poll mute card", "A5040453", "5A04800E14"},
        {"poll free slot", "A5040255", "5A02800024"},
        {"read id absent module", "A5050353", "5A03800F14"},
        {"power on card error", "A5030553", "5A05800E13"},
        {"read id unpowered card", "A505074F", "5A0780011E"},
        {"LED on absent module", "A50603074B", "5A03800F14"},
        {"LED value out of range", "A50602074C", "5A028F0411"},
        {"status names no slot", "A5010159", "5A018F0313"},
        {"slot op on slot 0", "A5020059", "5A008F0314"},
        {"slot above the rack", "A5021940", "5A198F03FB"},
        {"bad checksum", "A5020100", "5A018F0115"},
        {"unknown op", "A5090151", "5A018F0214"},
        // Slot bytes: 1 card + LED served, 2 free, 3 absent, 4 mute card, 5 card
        // error, 6 slot fault, 7 card not powered, 8..24 free.
        {"status", "A501005A", "5A0018220100020E0F02010101010101010101010101010101010139"},
    };
    // All rows share one simulator and one line, so each starts from the state the rows before it
    // left. A reply of the wrong length also shifts the bytes the following rows read, so the
    // first failure is the one to look at.
    for (const auto& row : rows) {
        const auto want = from_hex(row.rack);
        EXPECT_EQ(to_hex(client.exchange(from_hex(row.host), want.size())), row.rack) << row.what;
    }
    // Nothing more than those frames.
    EXPECT_TRUE(client.read_for(100ms).empty());
    // A refused LED command is still recorded, but marked as not accepted.
    EXPECT_EQ(sim->slot(3).leds.size(), 1u);
    EXPECT_FALSE(sim->slot(3).leds[0].accepted);
    // The record holds the bare APDUs in order, without the frame around them: A5 07 01 05
    // 00B0000010 8E is kept as 00B0000010. The one without a scripted answer is recorded too.
    ASSERT_EQ(sim->slot(1).apdus.size(), 2u);
    EXPECT_EQ(to_hex(sim->slot(1).apdus[1].command), "00B0000010");
}

TEST(RackSim, PowerOnIsBusyUntilTheAtrIsReady) {
    TempDir dir;
    auto o = options(dir);
    // Long enough for the first poll and the status request to be answered while the card is still
    // busy.
    o.atr_delay = 300ms;
    o.cards = {{1, fixture_card()}};
    auto sim = start(o);
    ASSERT_TRUE(sim);
    Client client(sim->link());
    EXPECT_EQ(to_hex(client.exchange(from_hex("A5030157"), 5)), "5A01800223");
    EXPECT_EQ(to_hex(client.exchange(from_hex("A5040156"), 5)), "5A01800223");
    // The status reports the slot busy meanwhile.
    EXPECT_EQ(client.exchange(from_hex("A501005A"), 28).at(3), 0x03);
    Bytes reply;
    ASSERT_TRUE(vqt::test::eventually(
        [&] {
            // A busy reply has 5 bytes and the ATR frame 9, and which one comes is known only from
            // the third byte. So 5 are read first, and on 83 the other 4 follow; left in the line,
            // they would spoil the next exchange.
            reply = client.exchange(from_hex("A5040156"), 5);
            if (reply.size() < 5 || reply[2] != 0x83) return false;
            const auto rest = client.read(4, 2s);
            reply.insert(reply.end(), rest.begin(), rest.end());
            return true;
        },
        3s));
    EXPECT_EQ(to_hex(reply), "5A0183043B0214507D");
    // Ready no earlier than the delay after the power-on command arrived.
    const auto log = sim->log();
    // The log is copied before the next status request, so its last entry is still the ATR frame.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(to_hex(log.front().bytes), "A5030157");
    EXPECT_EQ(to_hex(log.back().bytes), "5A0183043B0214507D");
    // Both times come from the simulator's own clock, in microseconds, so a slow client cannot
    // make the wait look longer than it was.
    EXPECT_GE(log.back().t_us - log.front().t_us, 300'000);
    EXPECT_EQ(client.exchange(from_hex("A501005A"), 28).at(3), 0x02);
}

TEST(RackSim, LargeRackKeepsTheStatusLengthUnlessConfigured) {
    TempDir dir;
    auto o = options(dir);
    o.slots = 240;
    o.cards = {{240, fixture_card()}};
    o.absent = {1};
    auto sim = start(o);
    ASSERT_TRUE(sim);
    Client client(sim->link());
    // The count byte stays 0x18, or 24, and the frame 28 bytes: 3 of head, 24 slots and the check
    // byte. Slot 1 shows 00 as absent; the card in slot 240 does not appear.
    EXPECT_EQ(to_hex(client.exchange(from_hex("A501005A"), 28)), "5A001800010101010101010101010101010101010101010101010177");
    // Slots beyond the status frame can still be addressed one by one: F0 is slot 240.
    EXPECT_EQ(to_hex(client.exchange(from_hex("A502F069"), 5)), "5AF0800135");
    EXPECT_TRUE(client.read_for(50ms).empty());

    auto wide = options(dir, "wide");
    wide.slots = 240;
    wide.status_slots = 240;
    wide.cards = {{240, fixture_card()}};
    auto sim2 = start(wide);
    ASSERT_TRUE(sim2);
    Client client2(sim2->link());
    // 3 bytes of head, 240 slots and the check byte make 244.
    const auto status = client2.exchange(from_hex("A501005A"), 244);
    ASSERT_EQ(status.size(), 244u);
    EXPECT_EQ(status[2], 240);
    // Slot s is at index s + 2, so slot 240 is at 242, the last byte before the check byte.
    EXPECT_EQ(status[242], 0x02);
    unsigned sum = 0;
    for (auto b : status) sum += b;
    EXPECT_EQ(sum % 256, 0u);
}

TEST(RackSim, CardEventsAreSentOnlyWhileTheLineIsIdle) {
    TempDir dir;
    auto sim = start(options(dir));
    ASSERT_TRUE(sim);
    Client client(sim->link());
    sim->insert(2, fixture_card());
    // Insertion and removal send the same frame. It names the slot that changed, not what happened
    // there.
    EXPECT_EQ(to_hex(client.read(4, 2s)), "5A028E16");
    sim->remove(2);
    EXPECT_EQ(to_hex(client.read(4, 2s)), "5A028E16");

    // A reply on its way: the event waits behind it instead of splitting it.
    sim->add_rule({.cmd = from_hex("C0"), .script = {Step::write(from_hex("11"), 0ms), Step::write(from_hex("22"), 200ms)}, .times = 0});
    client.write(from_hex("C0"));
    // Waiting for 11 puts the insertion into the 200 ms before 22 goes out, which is the time when
    // an event could split the reply.
    ASSERT_TRUE(vqt::test::eventually([&] { return !sim->sent().empty() && sim->sent().back() == 0x11; }, 2s));
    // Taken after 11 went out, so the times below start with 22.
    const auto mark = sim->log().size();
    sim->insert(3, fixture_card());
    EXPECT_EQ(to_hex(client.read(6, 2s)), "11225A038E15");
    // And it keeps its distance from the reply, so the two are separate frames on the line.
    const auto t = line_times(*sim, mark);
    // One byte of the reply (22) and the four of the event. Index 0 is the end of the reply and
    // index 1 the start of the event, so their difference is the distance kept between the two
    // frames.
    ASSERT_EQ(t.out_us.size(), 5u);
    EXPECT_GE(t.out_us[1] - t.out_us[0], 100'000);
    // Removing an empty slot is no event.
    sim->remove(4);
    EXPECT_TRUE(client.read_for(100ms).empty());
}

// The test profile's frames, filled for one slot the simple way ({a}: the slot
// byte, {c}: the sum8 byte of what comes before), against the simulator: the
// profile and the simulator must describe the same rack.
Bytes fill(const std::string& tmpl, std::uint8_t slot) {
    // {c} covers only what has been written so far, so it belongs at the end of a template. For
    // slot 2, "A502{a}{c}" gives A5 02 02, and then 57, which brings the sum to 0x100.
    Bytes out;
    for (std::size_t i = 0; i < tmpl.size();) {
        if (tmpl.compare(i, 3, "{a}") == 0) {
            out.push_back(slot);
            i += 3;
        } else if (tmpl.compare(i, 3, "{c}") == 0) {
            out.push_back(sum8(out));
            i += 3;
        } else {
            // Anything that is not a placeholder is taken as one pair of hex digits, so a template
            // cannot hold spaces.
            const auto b = from_hex(tmpl.substr(i, 2));
            out.insert(out.end(), b.begin(), b.end());
            i += 2;
        }
    }
    return out;
}

TEST(RackSim, TheTestProfileDescribesTheSimulator) {
    std::ifstream in(std::filesystem::path(VQT_TESTS_SOURCE_DIR) / "fixtures/rack/profile.json");
    ASSERT_TRUE(in);
    // The fields are read with at() throughout, so a key missing from the profile throws and fails
    // the test instead of passing as an empty value.
    const auto profile = nlohmann::json::parse(in);
    const auto& status = profile.at("status");
    const auto& slot = profile.at("slot");

    TempDir dir;
    auto o = options(dir);
    // The card must still be busy at the first poll, or the check for more than one poll below
    // fails.
    o.atr_delay = 150ms;
    o.cards = {{1, fixture_card()}};
    o.absent = {3};
    auto sim = start(o);
    ASSERT_TRUE(sim);
    sim->set_fault(4, true);
    Client client(sim->link());

    // Status: length, head, check byte, and the classes of the slot bytes under the mask.
    const auto frame = client.exchange(from_hex(status.at("cmd").get<std::string>()), status.at("len").get<std::size_t>());
    ASSERT_EQ(frame.size(), status.at("len").get<std::size_t>());
    EXPECT_EQ(to_hex(frame).substr(0, 6), status.at("head").get<std::string>());
    EXPECT_EQ(sum8(frame), 0);
    const auto mask = from_hex(status.at("mask").get<std::string>()).at(0);
    auto in_class = [&](int s, const char* name) {
        // Slots count from 1 while the offset names the byte of the first slot, hence the - 1. The
        // mask drops the bits that do not matter for the class before the value is looked up.
        const auto b = static_cast<std::uint8_t>(frame.at(status.at("offset").get<std::size_t>() + s - 1) & mask);
        const auto set = from_hex(status.at("classes").at(name).get<std::string>());
        return std::find(set.begin(), set.end(), b) != set.end();
    };
    EXPECT_TRUE(in_class(1, "idle"));
    EXPECT_TRUE(in_class(2, "free"));
    EXPECT_TRUE(in_class(3, "none"));
    EXPECT_TRUE(in_class(4, "error"));
    EXPECT_EQ(status.at("length").get<int>(), 24);

    // Probe: an empty slot, an absent module and a faulty slot answer an "empty" reply; a card does not.
    auto probe_is_empty = [&](std::uint8_t s) {
        // Each "empty" reply is a template too, so it is filled for the same slot before the whole
        // frame is compared.
        const auto reply = client.exchange(fill(slot.at("probe").at("cmd"), s), 5);
        for (const auto& e : slot.at("probe").at("empty"))
            if (reply == fill(e, s)) return true;
        return false;
    };
    EXPECT_FALSE(probe_is_empty(1));
    EXPECT_TRUE(probe_is_empty(2));
    EXPECT_TRUE(probe_is_empty(3));
    EXPECT_TRUE(probe_is_empty(4));

    // Lights: a short reply that starts 5A s 80 and sums to 0.
    for (const char* light : {"served", "unserved", "off"}) {
        const auto reply = client.exchange(fill(slot.at("led").at(light), 2), 5);
        ASSERT_EQ(reply.size(), 5u) << light;
        EXPECT_EQ(to_hex(reply).substr(0, 6), "5A0280") << light;
        EXPECT_EQ(sum8(reply), 0) << light;
    }
    // "off" was the last light sent, so the slot ends up dark.
    EXPECT_EQ(sim->slot(2).led, 0);

    // Identify, step 1: the expected busy reply, then polls until it changes; the ATR rule holds.
    const auto& step1 = slot.at("identify").at(0);
    const auto& poll = slot.at("poll");
    EXPECT_EQ(client.exchange(fill(step1.at("cmd"), 1), 5), fill(step1.at("expect"), 1));
    Bytes reply;
    int polls = 0;
    ASSERT_TRUE(vqt::test::eventually(
        [&] {
            // Counted so that the test can tell a card that was busy first from one that answered
            // at once.
            ++polls;
            reply = client.exchange(fill(poll.at("cmd"), 1), 5);
            if (reply == fill(poll.at("while"), 1)) return false;
            // The fourth byte is the payload length, and 4 bytes of head and 1 check byte come on
            // top. For the fixture's ATR that is 4 + 5 - 5 = 4 bytes still to read. A reply too
            // short to hold a length asks for nothing more.
            const auto rest = client.read(reply.size() >= 4 ? reply[3] + 5 - reply.size() : 0, 1s);
            reply.insert(reply.end(), rest.begin(), rest.end());
            return true;
        },
        std::chrono::milliseconds(poll.at("deadline_ms").get<int>())));
    EXPECT_GT(polls, 1);
    const auto head = fill(step1.at("ok").at("head"), 1);
    ASSERT_GT(reply.size(), 4u);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), reply.begin()));
    const auto& match = step1.at("ok").at("match").at(0);
    // Only the bits under the mask have to equal the expected value.
    EXPECT_EQ(reply[match.at("at").get<std::size_t>()] & from_hex(match.at("mask").get<std::string>())[0],
              from_hex(match.at("eq").get<std::string>())[0]);
    EXPECT_EQ(sum8(reply), 0);

    // Step 2 yields the ICCID.
    const auto& step2 = slot.at("identify").at(1).at("ok");
    // This works only after step 1: the rack refuses to read the ID of a card that is not powered.
    const auto id = client.exchange(fill(slot.at("identify").at(1).at("cmd"), 1), step2.at("len").get<std::size_t>());
    ASSERT_EQ(id.size(), step2.at("len").get<std::size_t>());
    const auto head2 = fill(step2.at("head"), 1);
    EXPECT_TRUE(std::equal(head2.begin(), head2.end(), id.begin()));
    // The ICCID is cut out of the frame at the place the profile names, so a wrong position or
    // length shows up here as a wrong number.
    const auto at = step2.at("take_at").get<std::size_t>();
    EXPECT_EQ(to_hex(Bytes(id.begin() + at, id.begin() + at + step2.at("take_len").get<std::size_t>())), "0D1113037F0A0091");
}

// ---- raw rules -------------------------------------------------------------------

TEST(RackSim, RawScriptsSendTheirBytesAtTheirGaps) {
    struct Chunk {
        const char* hex;
        int gap_ms;  // after the command, or after the chunk before
    };
    struct Row {
        const char* what;
        std::vector<Step> script;
        std::vector<Chunk> chunks;
    };
    // One command starts the whole sequence: the first reply at once, then two "while" replies and
    // the final one, each 80 ms after the one before and without a further request. These are the
    // four chunks of the last row.
    BusyScript pushed{.cmd = from_hex("B0"),
                      .expect = from_hex("5A018002"),
                      .poll = {},
                      .while_reply = from_hex("5A018002"),
                      .final_reply = from_hex("5A018300"),
                      .count = 2,
                      .pushed = true,
                      .interval = 80ms};
    std::vector<Row> rows;
    rows.push_back({"in one go", {Step::write(from_hex("5A0102"))}, {{"5A0102", 0}}});
    rows.push_back({"split by a gap", {Step::write(from_hex("0102")), Step::write(from_hex("0304"), 150ms)},
                    {{"0102", 0}, {"0304", 150}}});
    rows.push_back({"late reply", {Step::write(from_hex("77"), 400ms)}, {{"77", 400}}});
    // A trickle sends each byte in a write of its own; the gap comes before each byte but the
    // first.
    rows.push_back({"trickle", {Step::trickle(from_hex("0A0B0C0D0E"), 60ms)},
                    {{"0A", 0}, {"0B", 60}, {"0C", 60}, {"0D", 60}, {"0E", 60}}});
    // A rule with an empty script takes the command and sends nothing.
    rows.push_back({"silence", {}, {}});
    // No script, yet chunks to expect: the loop below recognises the busy device by this
    // combination and sends B0 instead of adding a rule.
    rows.push_back({"pushed busy device", {}, {{"5A018002", 0}, {"5A018002", 80}, {"5A018002", 80}, {"5A018300", 80}}});

    TempDir dir;
    auto o = options(dir);
    // With the rack grammar off, only the rules and the busy script answer.
    o.rack = false;
    auto sim = start(o);
    ASSERT_TRUE(sim);
    sim->busy(pushed);
    Client client(sim->link());
    std::uint8_t cmd = 0xC0;
    for (const auto& row : rows) {
        const bool busy_row = row.script.empty() && !row.chunks.empty();
        // Each scripted row gets its own command byte, C1 to C5, so a rule left over from one row
        // cannot answer another.
        const std::uint8_t this_cmd = busy_row ? 0xB0 : ++cmd;
        if (!busy_row) sim->add_rule({.cmd = {this_cmd}, .script = row.script, .times = 1});
        Bytes want;
        for (const auto& c : row.chunks) {
            auto b = from_hex(c.hex);
            want.insert(want.end(), b.begin(), b.end());
        }
        // Noted before the command is sent, so that the first incoming entry after it is this
        // command.
        const auto mark = sim->log().size();
        client.write({this_cmd});
        const auto got = client.read(want.size(), 3s);
        EXPECT_EQ(to_hex(got), to_hex(want)) << row.what;
        // Nothing after the script.
        EXPECT_TRUE(client.read_for(150ms).empty()) << row.what;
        const auto t = line_times(*sim, mark);
        // The loop below indexes the times by byte offset, which holds only if exactly the wanted
        // bytes went out. A wrong reply has already been reported above.
        if (got != want || t.out_us.size() != want.size()) continue;
        std::size_t at = 0;
        // The first gap counts from the arrival of the command, each later one from the end of the
        // chunk before. In "split by a gap", 0102 is at offsets 0 and 1, so the 150 ms are
        // measured from offset 1 to offset 2.
        auto prev_end = t.first_in_us;
        for (const auto& c : row.chunks) {
            // The gap before each chunk holds; a loaded machine may only stretch it.
            const auto gap_us = t.out_us[at] - prev_end;
            EXPECT_GE(gap_us, c.gap_ms * 1000) << row.what << " chunk " << c.hex;
            EXPECT_LE(gap_us, (c.gap_ms + 300) * 1000) << row.what << " chunk " << c.hex;
            // Two hex digits make one byte, so this moves to the first byte of the next chunk.
            at += std::string_view(c.hex).size() / 2;
            // A chunk's bytes go out in one write.
            EXPECT_EQ(t.out_us[at - 1], t.out_us[at - std::string_view(c.hex).size() / 2]) << row.what;
            prev_end = t.out_us[at - 1];
        }
    }
    // Every rule fired once: the commands again get no answer.
    client.write({0xC1});
    client.write({0xB0});
    EXPECT_TRUE(client.read_for(200ms).empty());
}

TEST(RackSim, PolledBusyDeviceSaysWhileThenFinal) {
    TempDir dir;
    auto o = options(dir);
    o.rack = false;
    auto sim = start(o);
    ASSERT_TRUE(sim);
    sim->busy(BusyScript{.cmd = from_hex("A5030157"),
                         .expect = from_hex("5A01800223"),
                         .poll = from_hex("A5040156"),
                         .while_reply = from_hex("5A01800223"),
                         .final_reply = from_hex("5A0183043B0214507D"),
                         .count = 3,
                         .pushed = false,
                         .interval = 0ms});
    Client client(sim->link());
    EXPECT_EQ(to_hex(client.exchange(from_hex("A5030157"), 5)), "5A01800223");
    // The reply to the command itself is not one of the three: count is the number of polls
    // answered with "while" before the final reply.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(to_hex(client.exchange(from_hex("A5040156"), 5)), "5A01800223") << i;
    EXPECT_EQ(to_hex(client.exchange(from_hex("A5040156"), 9)), "5A0183043B0214507D");
    // After the final reply the script is used up, and a further poll gets no answer.
    client.write(from_hex("A5040156"));
    EXPECT_TRUE(client.read_for(150ms).empty());
}

TEST(RackSim, LargeRepliesArriveWholeThroughAFullPty) {
    TempDir dir;
    auto o = options(dir);
    o.rack = false;
    auto sim = start(o);
    ASSERT_TRUE(sim);
    Client client(sim->link());
    // The largest length that fits in 16 bits and the first that does not.
    for (std::size_t size : {std::size_t{65535}, std::size_t{65536}}) {
        // Both are cleared for the second size as well, since the wait for the first output and
        // the count of writes below must see this round only.
        sim->clear_rules();
        sim->clear_log();
        sim->add_rule({.cmd = from_hex("F1"), .script = {Step::fill(size)}, .times = 1});
        client.write(from_hex("F1"));
        // The client does not read until the simulator has had to wait for room.
        ASSERT_TRUE(vqt::test::eventually([&] { return !sim->sent().empty(); }, 2s));
        // Leaves the simulator time to fill the pty while nobody reads.
        std::this_thread::sleep_for(100ms);
        const auto got = client.read(size, 10s);
        ASSERT_EQ(got.size(), size);
        EXPECT_TRUE(client.read_for(100ms).empty());
        for (std::size_t i = 0; i < size; ++i) {
            // The filling counts 00 to FF over and over, so a lost or doubled byte shifts
            // everything after it. FAIL stops at the first wrong byte instead of reporting
            // thousands.
            if (got[i] != static_cast<std::uint8_t>(i & 0xFF)) {
                FAIL() << "byte " << i << " of " << size;
            }
        }
        const auto writes = sim->log().size() - 1;  // one entry for the command
        EXPECT_GT(writes, 1u) << "the pty never filled up";
    }
}

TEST(RackSim, NoiseRunsBesideTheQueueUntilItsEnd) {
    TempDir dir;
    auto o = options(dir);
    o.rack = false;
    auto sim = start(o);
    ASSERT_TRUE(sim);
    Client client(sim->link());
    sim->add_rule({.cmd = from_hex("C7"), .script = {Step::write(from_hex("7E7E7E7E"), 100ms)}, .times = 1});
    // A byte every 20 ms for 400 ms is about 20 bytes. The limits of 8 and 25 leave room for a
    // loaded machine, and the reply due after 100 ms falls well inside the noise.
    sim->noise(20ms, 400ms, 0x55);
    client.write(from_hex("C7"));
    const auto got = client.read(SIZE_MAX, 700ms);
    const auto noise = std::count(got.begin(), got.end(), 0x55);
    EXPECT_GE(noise, 8);
    EXPECT_LE(noise, 25);
    EXPECT_EQ(std::count(got.begin(), got.end(), 0x7E), 4);
    // The reply came while the noise went on.
    const auto last_noise = std::find(got.rbegin(), got.rend(), 0x55);
    const auto first_reply = std::find(got.begin(), got.end(), 0x7E);
    // The right side turns the reverse iterator into an index: in 10 bytes with the last noise at
    // the very end, it is 10 - 0 - 1 = 9.
    EXPECT_LT(first_reply - got.begin(), got.rend() - last_noise - 1);
    EXPECT_TRUE(client.read_for(150ms).empty());
}

// ---- the line ----------------------------------------------------------------------

TEST(RackSim, EveryByteValuePassesUnchangedBothWays) {
    TempDir dir;
    auto o = options(dir);
    o.rack = false;
    auto sim = start(o);
    ASSERT_TRUE(sim);
    Client client(sim->link());
    // All 256 values include CR, LF, XON, XOFF and FF, which input mapping, flow control or parity
    // marking would change, swallow or double.
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    client.write(all);
    ASSERT_TRUE(vqt::test::eventually([&] { return sim->received().size() >= 256; }, 3s));
    EXPECT_EQ(to_hex(sim->received()), to_hex(all));
    // Added only after the first direction is done, so the simulator has nothing to answer while
    // it receives.
    sim->add_rule({.cmd = from_hex("5AA5"), .script = {Step::write(all)}, .times = 1});
    EXPECT_EQ(to_hex(client.exchange(from_hex("5AA5"), 256)), to_hex(all));
    EXPECT_TRUE(client.read_for(100ms).empty());
}

TEST(RackSim, FixtureIccidNeedsAFullyRawLine) {
    TempDir dir;
    auto o = options(dir);
    o.atr_delay = 0ms;
    o.cards = {{1, fixture_card()}};
    auto sim = start(o);
    ASSERT_TRUE(sim);
    {
        Client client(sim->link());
        client.exchange(from_hex("A5030157"), 5);
        EXPECT_EQ(to_hex(client.exchange(from_hex("A5050155"), 12)), "5A01850D1113037F0A0091D2");
    }
    // A line that still maps CR and honours XON/XOFF loses the frame.
    auto cooked_options = options(dir, "cooked");
    // The counter-check for line_is_raw: it has to fail on a line that was not made raw.
    cooked_options.raw = false;
    auto cooked_sim = start(cooked_options);
    ASSERT_TRUE(cooked_sim);
    EXPECT_FALSE(line_is_raw(cooked_sim->link()));
    // Opens the first simulator, where the card is already powered, and makes that line cooked
    // through its own flags. The second simulator serves only the check above.
    Client cooked(sim->link(), ICRNL | IXON);
    cooked.write(from_hex("A5050155"));
    const auto got = cooked.read_for(300ms);
    EXPECT_NE(to_hex(got), "5A01850D1113037F0A0091D2");
    // The first 10 hex digits are the 5-byte reply to the power-on. After them the full ID frame
    // was sent twice, so the second one was damaged on the line and not by the simulator.
    EXPECT_EQ(to_hex(sim->sent()).substr(10), "5A01850D1113037F0A0091D25A01850D1113037F0A0091D2");
}

TEST(RackSim, HangUpAndRecreateBehindTheSameLink) {
    TempDir dir;
    auto sim = start(options(dir));
    ASSERT_TRUE(sim);
    // Checked before the first Client opens the slave, because a Client would make the line raw
    // itself.
    EXPECT_TRUE(line_is_raw(sim->link()));
    const auto status = from_hex("A501005A");
    {
        Client client(sim->link());
        EXPECT_EQ(client.exchange(status, 28).size(), 28u);
    }
    // Closing and reopening the port is no hang-up: the simulator keeps the slave open.
    {
        Client client(sim->link());
        EXPECT_EQ(client.exchange(status, 28).size(), 28u);

        sim->hangup();
        pollfd p{client.fd(), POLLIN, 0};
        // POLLHUP is reported whether or not it was asked for, so asking for POLLIN is enough to
        // wake up on the hang-up.
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        EXPECT_TRUE(p.revents & POLLHUP);
        std::uint8_t b;
        EXPECT_LE(::read(client.fd(), &b, 1), 0);
        int waiting = 0;
        // The ioctl has to fail too: a success with 0 bytes waiting would make a dead port look
        // like a quiet one.
        EXPECT_NE(::ioctl(client.fd(), FIONREAD, &waiting), 0);
        EXPECT_EQ(sim->slave_path(), "");
        // The pty's number may go to another simulator: meanwhile the link leads nowhere.
        EXPECT_TRUE(std::filesystem::is_symlink(sim->link()));
        EXPECT_FALSE(std::filesystem::exists(sim->link()));
    }
    ASSERT_TRUE(sim->recreate());
    EXPECT_EQ(std::filesystem::read_symlink(sim->link()).string(), sim->slave_path());
    // A new pty starts with default settings, so the raw mode has to be set again each time.
    EXPECT_TRUE(line_is_raw(sim->link()));
    {
        Client client(sim->link());
        EXPECT_EQ(client.exchange(status, 28).size(), 28u);

        // A script that hangs up and comes back on its own.
        sim->add_rule({.cmd = from_hex("DEAD"), .script = {Step::write(from_hex("01")), Step::hangup(50ms, 100ms)}, .times = 1});
        // The byte arrives before the hang-up, which waits another 50 ms.
        EXPECT_EQ(to_hex(client.exchange(from_hex("DEAD"), 1)), "01");
        pollfd p{client.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        EXPECT_TRUE(p.revents & POLLHUP);
    }
    // A slave path that is no longer empty shows that the new pty is there. The descriptor opened
    // before the hang-up stays dead, so a new Client is needed after it.
    ASSERT_TRUE(vqt::test::eventually([&] { return !sim->slave_path().empty(); }, 3s));
    EXPECT_TRUE(line_is_raw(sim->link()));
    Client client(sim->link());
    EXPECT_EQ(client.exchange(status, 28).size(), 28u);
}

TEST(RackSim, PortListEntriesComeAndGoPerSimulator) {
    TempDir dir;
    const auto list = dir.path() / "ports.json";
    // Several simulators start at once against one list.
    constexpr int n = 8;
    // Sized in advance, so each thread writes only its own element and needs no lock.
    std::vector<std::unique_ptr<RackSim>> sims(n);
    std::vector<std::thread> starters;
    std::latch go(n);
    for (int i = 0; i < n; ++i) {
        starters.emplace_back([&, i] {
            // Holds every thread until all have arrived, so the starts overlap and compete for the
            // list file. An entry lost to a simultaneous rewrite would show in the count below.
            go.arrive_and_wait();
            Options o;
            o.link = dir.path() / ("rack" + std::to_string(i));
            o.port_list = list;
            o.entry["serial"] = "SC000" + std::to_string(i);
            if (i == 1) {
                // A value of null and a missing key are different things in the list, and both
                // must be kept as they are.
                o.entry["manufacturer"] = nullptr;
                o.entry.erase("serial");
            }
            // Replaces the whole default entry. The port is still added to it, as the comparison
            // below shows.
            if (i == 2) o.entry = {{"type", "pci"}};
            auto sim = RackSim::start(o);
            if (sim) sims[i] = std::move(*sim);
        });
    }
    for (auto& t : starters) t.join();
    for (auto& s : sims) ASSERT_TRUE(s);

    auto entries = read_list(list);
    ASSERT_EQ(entries.size(), std::size_t{n}) << entries.dump();
    auto find = [&](int i) {
        const auto port = (dir.path() / ("rack" + std::to_string(i))).string();
        // The file is read again on every call, so the result is the current state. A port without
        // an entry gives null.
        for (const auto& e : read_list(list)) {
            if (e.at("port") == port) return e;
        }
        return nlohmann::json();
    };
    EXPECT_EQ(find(0), (nlohmann::json{{"port", (dir.path() / "rack0").string()}, {"type", "usb"}, {"vid", 1027},
                                       {"pid", 24597}, {"manufacturer", "Lisle Design Ltd"},
                                       {"product", "Smart Card Rack"}, {"serial", "SC0000"}}));
    EXPECT_TRUE(find(1).at("manufacturer").is_null());
    EXPECT_FALSE(find(1).contains("serial"));
    EXPECT_EQ(find(2), (nlohmann::json{{"port", (dir.path() / "rack2").string()}, {"type", "pci"}}));

    // Unlike a hang-up, which leaves the link dangling, unplugging removes the link as well as the
    // entry.
    sims[3]->unplug();
    EXPECT_TRUE(find(3).is_null());
    // symlink_status looks at the link itself. A plain exists() follows it and would report a
    // dangling link as gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.path() / "rack3")));
    ASSERT_TRUE(sims[3]->recreate());
    EXPECT_FALSE(find(3).is_null());
    EXPECT_EQ(read_list(list).size(), std::size_t{n});

    sims[0].reset();
    // Destroying a simulator takes out its own entry only; the others stay.
    EXPECT_TRUE(find(0).is_null());
    EXPECT_FALSE(find(1).is_null());
    sims.clear();
    // read_list also gives an empty array for a missing file, so this holds whether the last
    // simulator leaves an empty list or none.
    EXPECT_EQ(read_list(list), nlohmann::json::array());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.path() / "rack1")));
}

}  // namespace
