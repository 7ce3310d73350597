// The wire exchange over a real pseudo-terminal against the rack simulator:
// one table of timing cases, each with its (error, end reason) pair, how long
// it may take, and what the rack received.
#include <gtest/gtest.h>

#include "com_port/transport/health.hpp"
#include "com_port/transport/wire.hpp"
#include "platform/serial_port.hpp"
#include "sim_fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace vqt::com_port::transport::wire {
namespace {

using namespace std::chrono_literals;
using test::racksim::Bytes;
using test::racksim::from_hex;
using test::racksim::RackSim;
using test::racksim::Rule;
using test::racksim::Step;
using test::racksim::to_hex;
using Clock = std::chrono::steady_clock;
using platform::serial::Port;

constexpr std::string_view CMD = "A501005A";
// A reply holding the bytes a line that is not fully raw would change:
// CR, XON, XOFF, ^C, DEL, LF and NUL.
constexpr std::string_view REPLY = "5A0085000D1113037F0A00D4";
// Eight hex digits, so 4 bytes: the count that both stale-bytes rows expect in their log lines.
constexpr std::string_view STALE = "5A038E71";  // an event frame sent unasked

// The simulator's fill pattern: 00 01 .. FF 00 01 ..
std::string fill_hex(std::size_t n) {
    Bytes b(n);
    // The cast keeps the low byte of the index, so 255 gives FF and 256 starts again at 00.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
    return to_hex(b);
}

// Ties the script to the exact bytes of CMD. An empty script, as in the silence row, leaves the
// command unanswered.
void on_command(RackSim& sim, std::vector<Step> script) { sim.add_rule(Rule{from_hex(CMD), std::move(script), 0}); }

// Sends `b` unasked and waits until the port has it.
void pushed_before(RackSim& sim, Port& port, const Bytes& b) {
    sim.push(b);
    // Without this wait the exchange could start before the bytes arrive, and they would no longer
    // be stale bytes ahead of the command. ASSERT_TRUE returns from the enclosing function, which
    // must therefore be void.
    ASSERT_TRUE(test::eventually([&] {
        auto n = port.bytes_to_read();
        // A part of `b` is not enough, and a failed count is taken as "not yet", so the poll goes
        // on.
        return n && *n >= b.size();
    }));
}

// One row of the table. The rows use designated initializers, which must follow the order of
// declaration, so a new field goes where the rows can name it in turn. `rack`, `before`, `log` and
// `after` may stay empty; `check_reply` is called without a test, so a row has to set it.
struct Case {
    const char* name = "";
    std::function<void(RackSim&)> rack = {};                // rules, before the port opens
    std::function<void(RackSim&, Port&)> before = {};       // once the port is open, before the exchange
    // Decides what becomes of bytes waiting before the command: strict keeps them out of the
    // reply, otherwise they become its start.
    bool strict = true;
    // Silence after received bytes that ends the reply: with 100 ms, a gap of 40 ms is bridged and
    // one of 300 ms is not.
    std::chrono::milliseconds idle{100};
    std::chrono::milliseconds deadline{800};
    std::string_view err = "";
    EndReason end = EndReason::silence;
    std::function<void(const std::string& resp)> check_reply = {};
    // Both bounds are inclusive and cover the whole exchange_once call, including what it does
    // before sending.
    std::chrono::milliseconds at_least{0};
    std::chrono::milliseconds at_most{3000};
    // When false, the rack must have received nothing at all.
    bool command_written = true;
    const char* log = nullptr;
    // After the exchange (counted as one operation in the port health).
    std::function<void(Port&, RackSim&)> after = {};
};

// The lambda holds its own copy of the text, because it is stored in a Case and runs long after
// this call.
auto reply_is(std::string expected) {
    return [expected](const std::string& resp) { EXPECT_EQ(resp, expected); };
}
// The bounds are in bytes; `resp` is hex with two digits per byte, hence the division.
auto reply_size(std::size_t lo, std::size_t hi) {
    return [lo, hi](const std::string& resp) {
        EXPECT_GE(resp.size() / 2, lo);
        EXPECT_LE(resp.size() / 2, hi);
    };
}

std::vector<Case> cases() {
    const Bytes reply = from_hex(REPLY);
    // Splits the 12-byte reply into 5 and 7 bytes.
    const Bytes head(reply.begin(), reply.begin() + 5), tail(reply.begin() + 5, reply.end());
    // The bounds follow from the scripts. A 40 ms gap plus 100 ms of idle time gives at least 140
    // ms; 290 ms lies below the 300 ms gap, so the exchange must end before the tail comes. The
    // trickle of 50 bytes at 40 ms would need about 2 s; by the 800 ms deadline some 20 have come,
    // within the 10 to 25 allowed.
    return {
        {.name = "reply in one piece",
         .rack = [=](RackSim& s) { on_command(s, {Step::write(reply)}); },
         .err = "", .end = EndReason::silence, .check_reply = reply_is(std::string(REPLY)), .at_least = 100ms},
        {.name = "split by a gap shorter than the idle time",
         .rack = [=](RackSim& s) { on_command(s, {Step::write(head), Step::write(tail, 40ms)}); },
         .err = "", .end = EndReason::silence, .check_reply = reply_is(std::string(REPLY)), .at_least = 140ms},
        {.name = "split by a gap longer than the idle time",
         .rack = [=](RackSim& s) { on_command(s, {Step::write(head), Step::write(tail, 300ms)}); },
         .err = "", .end = EndReason::silence, .check_reply = reply_is(to_hex(head)), .at_least = 100ms,
         .at_most = 290ms},
        {.name = "silence: never earlier than the deadline",
         .rack = [](RackSim& s) { on_command(s, {}); },
         .err = "no_reply", .end = EndReason::deadline, .check_reply = reply_is(""), .at_least = 800ms,
         .log = "T | [SERIAL] read deadline 800ms reached — returning 0 bytes read so far"},
        {.name = "a trickle past the deadline",
         .rack = [](RackSim& s) { on_command(s, {Step::trickle(Bytes(50, 0x11), 40ms)}); },
         .err = "truncated", .end = EndReason::deadline, .check_reply = reply_size(10, 25), .at_least = 800ms,
         .at_most = 1300ms},
        {.name = "65,535 bytes end normally",
         .rack = [](RackSim& s) { on_command(s, {Step::fill(65535)}); },
         .deadline = 10000ms, .err = "", .end = EndReason::silence,
         .check_reply = [](const std::string& resp) { EXPECT_EQ(resp, fill_hex(65535)); }, .at_most = 8000ms},
        {.name = "65,536 bytes hit the cap",
         .rack = [](RackSim& s) { on_command(s, {Step::fill(65536)}); },
         .deadline = 10000ms, .err = "truncated", .end = EndReason::cap, .check_reply = reply_size(65536, 65536 + 511),
         .at_most = 8000ms, .log = "T | [SERIAL] reply exceeded 65536 bytes — truncating, device is misbehaving"},
        {.name = "stale bytes before the command, strict: not part of the reply",
         .rack = [=](RackSim& s) { on_command(s, {Step::write(reply)}); },
         .before = [](RackSim& s, Port& port) { pushed_before(s, port, from_hex(STALE)); },
         .err = "", .end = EndReason::silence, .check_reply = reply_is(std::string(REPLY)), .at_least = 400ms,
         .log = "T | [SERIAL] stale bytes before tx bytes=4 action=resync",
         .after =
             [](Port& port, RackSim&) {
                 // The frame kept out of the reply is not lost: it is held under the port's key,
                 // which is why this runs before the key is removed.
                 EXPECT_EQ(health::take_unsolicited(port.key()), (std::vector<Bytes>{from_hex(STALE)}));
             }},
        {.name = "stale bytes before the command, not strict: the start of the reply",
         .rack = [=](RackSim& s) { on_command(s, {Step::write(reply)}); },
         .before = [](RackSim& s, Port& port) { pushed_before(s, port, from_hex(STALE)); },
         .strict = false, .err = "", .end = EndReason::silence,
         .check_reply = reply_is(std::string(STALE) + std::string(REPLY)),
         .log = "T | [SERIAL] carrying 4 pushed bytes into this exchange digest="},
        {.name = "a noisy line: nothing written",
         .rack = [=](RackSim& s) { on_command(s, {Step::write(reply)}); },
         .before =
             [](RackSim& s, Port& port) {
                 s.noise(50ms, 3000ms, 0x7F);
                 // The exchange has to meet a line that is already busy, so wait for the first
                 // noise byte.
                 ASSERT_TRUE(test::eventually([&] {
                     auto n = port.bytes_to_read();
                     return n && *n > 0;
                 }));
             },
         .err = "no_reply", .end = EndReason::deadline, .check_reply = reply_is(""), .at_least = 1500ms,
         .command_written = false, .log = "T | [SERIAL] tx skipped reason=line_not_quiet",
         .after = [](Port&, RackSim& s) { s.stop_noise(); }},
        {.name = "hang-up: a dead port after the failure count",
         .before =
             [](RackSim& s, Port& port) {
                 s.hangup();  // done on the simulator's thread: wait until the port sees it
                 ASSERT_TRUE(test::eventually([&] { return !port.bytes_to_read().has_value(); }));
             },
         .err = "write_failed", .end = EndReason::error, .check_reply = reply_is(""), .command_written = false,
         .log = "T | [SERIAL] bytes_to_read failed: bytes_to_read: Input/output error",
         .after =
             [](Port& port, RackSim&) {
                 // The loop in the test has counted one failed operation so far; the two below
                 // make three, and only then is the port dead.
                 EXPECT_FALSE(health::is_dead(port.key()));
                 for (int i = 0; i < 2; ++i) {
                     auto r = exchange_once(port, CMD, 100ms, 800ms, true, "T |");
                     EXPECT_EQ(r.exchange.err, "write_failed");
                     // Each exchange is closed as an operation of its own, as the test does for
                     // the first one.
                     health::finish_op(port.key());
                 }
                 EXPECT_TRUE(health::is_dead(port.key()));
             }},
    };
}

// Runs each row on a fresh simulator and port, so no rule, stale byte or failure count passes from
// one row to the next. A failed ASSERT here ends the whole table, a failed EXPECT only marks its
// row.
TEST(WireAgainstRackSim, TimingCases) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        test::SimRack sim;
        ASSERT_TRUE(sim);
        if (c.rack) c.rack(*sim);
        auto opened = platform::serial::open_port(sim.path());
        ASSERT_TRUE(opened.has_value()) << opened.error().text;
        // `opened` owns the port and is declared after `sim`, so the port closes before the
        // simulator goes.
        auto& port = **opened;
        health::insert(port.key());
        if (c.before) c.before(*sim, port);
        // Capturing starts after the setup, so a line found below does not come from `before`.
        test::LogCapture logs;
        const auto start = Clock::now();
        auto r = exchange_once(port, CMD, c.idle, c.deadline, c.strict, "T |");
        const auto took = Clock::now() - start;
        health::finish_op(port.key());
        EXPECT_EQ(r.exchange.err, c.err);
        // Compared as text, so that a mismatch prints the reasons in words.
        EXPECT_EQ(end_reason_text(r.end), end_reason_text(c.end));
        c.check_reply(r.exchange.resp);
        EXPECT_GE(took, c.at_least);
        EXPECT_LE(took, c.at_most);
        if (c.log) {
            EXPECT_TRUE(logs.contains(c.log)) << c.log;
        }
        // Runs while the port's health entry still exists, and before the check of the received
        // bytes, which so covers the extra exchanges of the hang-up row too.
        if (c.after) c.after(port, *sim);
        // An exact match: a command sent twice, or any byte beside it, fails the row.
        EXPECT_EQ(to_hex(sim->received()), c.command_written ? std::string(CMD) : std::string());
        health::remove(port.key());
    }
}

}  // namespace
}  // namespace vqt::com_port::transport::wire
