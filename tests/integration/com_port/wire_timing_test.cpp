// The wire exchange over a real pseudo-terminal against a scripted peer: one
// table of timing cases, each with its (error, end reason) pair, how long it
// may take, and what the peer saw.
#include <gtest/gtest.h>

#include "com_port/transport/health.hpp"
#include "com_port/transport/wire.hpp"
#include "platform/serial_port.hpp"
#include "pty_peer.hpp"
#include "smart_card/hex.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace vqt::com_port::transport::wire {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using test::PtyPeer;
using Clock = std::chrono::steady_clock;

Bytes bytes(std::string_view hex) { return *smart_card::hex::decode(hex); }
std::string hex(const Bytes& b) { return smart_card::hex::encode_upper(b); }

constexpr std::string_view CMD = "A501005A";
// A reply holding the bytes a line that is not fully raw would change:
// CR, XON, XOFF, ^C, DEL, LF and NUL.
constexpr std::string_view REPLY = "5A0085000D1113037F0A00D4";
constexpr std::string_view STALE = "5A038E71";  // an event frame sent unasked

Bytes filler(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

struct Case {
    const char* name = "";
    std::function<void(PtyPeer&, platform::serial::Port&)> before = {};  // on the test thread, before the exchange
    std::function<void(PtyPeer&)> script = {};  // the peer's part, on its thread
    bool strict = true;
    std::chrono::milliseconds idle{100};
    std::chrono::milliseconds deadline{800};
    std::string_view err = "";
    EndReason end = EndReason::silence;
    std::function<void(const std::string& resp)> check_reply = {};
    std::chrono::milliseconds at_least{0};
    std::chrono::milliseconds at_most{3000};
    bool command_written = true;
    const char* log = nullptr;
    // After the exchange (which is counted as one operation in the port health).
    std::function<void(platform::serial::Port&, PtyPeer&)> after = {};
};

auto reply_is(std::string expected) {
    return [expected](const std::string& resp) { EXPECT_EQ(resp, expected); };
}
auto reply_size(std::size_t lo, std::size_t hi) {
    return [lo, hi](const std::string& resp) {
        EXPECT_GE(resp.size() / 2, lo);
        EXPECT_LE(resp.size() / 2, hi);
    };
}
void answer_after_command(PtyPeer& p, const Bytes& reply) {
    if (p.expect(4)) p.send(reply);
}
// Sends `b` unasked and waits until the port has it.
void sent_before(PtyPeer& p, platform::serial::Port& port, const Bytes& b) {
    p.send(b);
    ASSERT_TRUE(test::eventually([&] {
        auto n = port.bytes_to_read();
        return n && *n >= b.size();
    }));
}

std::vector<Case> cases() {
    const Bytes reply = bytes(REPLY);
    const Bytes head(reply.begin(), reply.begin() + 5), tail(reply.begin() + 5, reply.end());
    return {
        {.name = "reply in one piece",
         .script = [=](PtyPeer& p) { answer_after_command(p, reply); },
         .err = "", .end = EndReason::silence, .check_reply = reply_is(std::string(REPLY)), .at_least = 100ms},
        {.name = "split by a gap shorter than the idle time",
         .script =
             [=](PtyPeer& p) {
                 if (!p.expect(4)) return;
                 p.send(head);
                 p.pause(40ms);
                 p.send(tail);
             },
         .err = "", .end = EndReason::silence, .check_reply = reply_is(std::string(REPLY)), .at_least = 140ms},
        {.name = "split by a gap longer than the idle time",
         .script =
             [=](PtyPeer& p) {
                 if (!p.expect(4)) return;
                 p.send(head);
                 p.pause(300ms);
                 p.send(tail);
             },
         .err = "", .end = EndReason::silence, .check_reply = reply_is(hex(head)), .at_least = 100ms,
         .at_most = 290ms},
        {.name = "silence: never earlier than the deadline",
         .script = [](PtyPeer& p) { p.expect(4); },
         .err = "no_reply", .end = EndReason::deadline, .check_reply = reply_is(""), .at_least = 800ms,
         .log = "T | [SERIAL] read deadline 800ms reached — returning 0 bytes read so far"},
        {.name = "a trickle past the deadline",
         .script =
             [](PtyPeer& p) {
                 if (!p.expect(4)) return;
                 for (int i = 0; i < 50 && !p.stopping(); ++i) {
                     p.send(Bytes{0x11});
                     p.pause(40ms);
                 }
             },
         .err = "truncated", .end = EndReason::deadline, .check_reply = reply_size(10, 25), .at_least = 800ms,
         .at_most = 1300ms},
        {.name = "65,535 bytes end normally",
         .script = [](PtyPeer& p) { answer_after_command(p, filler(65535)); },
         .deadline = 10000ms, .err = "", .end = EndReason::silence,
         .check_reply = [](const std::string& resp) { EXPECT_EQ(resp, hex(filler(65535))); }, .at_most = 8000ms},
        {.name = "65,536 bytes hit the cap",
         .script = [](PtyPeer& p) { answer_after_command(p, filler(65536)); },
         .deadline = 10000ms, .err = "truncated", .end = EndReason::cap, .check_reply = reply_size(65536, 65536 + 511),
         .at_most = 8000ms, .log = "T | [SERIAL] reply exceeded 65536 bytes — truncating, device is misbehaving"},
        {.name = "stale bytes before the command, strict: not part of the reply",
         .before = [](PtyPeer& p, platform::serial::Port& port) { sent_before(p, port, bytes(STALE)); },
         .script = [=](PtyPeer& p) { answer_after_command(p, reply); },
         .err = "", .end = EndReason::silence, .check_reply = reply_is(std::string(REPLY)), .at_least = 400ms,
         .log = "T | [SERIAL] stale bytes before tx bytes=4 action=resync",
         .after =
             [](platform::serial::Port& port, PtyPeer&) {
                 EXPECT_EQ(health::take_unsolicited(port.key()), (std::vector<Bytes>{bytes(STALE)}));
             }},
        {.name = "stale bytes before the command, not strict: the start of the reply",
         .before = [](PtyPeer& p, platform::serial::Port& port) { sent_before(p, port, bytes(STALE)); },
         .script = [=](PtyPeer& p) { answer_after_command(p, reply); },
         .strict = false, .err = "", .end = EndReason::silence,
         .check_reply = reply_is(std::string(STALE) + std::string(REPLY)),
         .log = "T | [SERIAL] carrying 4 pushed bytes into this exchange digest="},
        {.name = "a noisy line: nothing written",
         .before = [](PtyPeer& p, platform::serial::Port& port) { sent_before(p, port, Bytes{0x7F}); },
         .script =
             [](PtyPeer& p) {
                 for (int i = 0; i < 60 && !p.stopping(); ++i) {
                     p.send(Bytes{0x7F});
                     p.pause(50ms);
                 }
             },
         .err = "no_reply", .end = EndReason::deadline, .check_reply = reply_is(""), .at_least = 1500ms,
         .command_written = false, .log = "T | [SERIAL] tx skipped reason=line_not_quiet"},
        {.name = "hang-up: a dead port after the failure count",
         .before = [](PtyPeer& p, platform::serial::Port&) { p.hang_up(); },
         .script = [](PtyPeer&) {},
         .err = "write_failed", .end = EndReason::error, .check_reply = reply_is(""), .command_written = false,
         .log = "T | [SERIAL] bytes_to_read failed: bytes_to_read: Input/output error",
         .after =
             [](platform::serial::Port& port, PtyPeer&) {
                 EXPECT_FALSE(health::is_dead(port.key()));
                 for (int i = 0; i < 2; ++i) {
                     auto r = exchange_once(port, CMD, 100ms, 800ms, true, "T |");
                     EXPECT_EQ(r.exchange.err, "write_failed");
                     health::finish_op(port.key());
                 }
                 EXPECT_TRUE(health::is_dead(port.key()));
             }},
    };
}

TEST(WireOverPty, TimingCases) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        PtyPeer peer;
        auto opened = platform::serial::open_port(peer.path());
        ASSERT_TRUE(opened.has_value()) << opened.error().text;
        auto& port = **opened;
        health::insert(port.key());
        if (c.before) c.before(peer, port);
        peer.start(c.script);
        test::LogCapture logs;
        const auto start = Clock::now();
        auto r = exchange_once(port, CMD, c.idle, c.deadline, c.strict, "T |");
        const auto took = Clock::now() - start;
        health::finish_op(port.key());
        EXPECT_EQ(r.exchange.err, c.err);
        EXPECT_EQ(end_reason_text(r.end), end_reason_text(c.end));
        c.check_reply(r.exchange.resp);
        EXPECT_GE(took, c.at_least);
        EXPECT_LE(took, c.at_most);
        if (c.log) {
            EXPECT_TRUE(logs.contains(c.log)) << c.log;
        }
        peer.stop();
        if (c.after) c.after(port, peer);
        const auto seen = hex(peer.received()) + hex(peer.drain(50ms));
        if (c.command_written) {
            EXPECT_EQ(seen, CMD);
        } else {
            EXPECT_EQ(seen, "");
        }
        health::remove(port.key());
    }
}

}  // namespace
}  // namespace vqt::com_port::transport::wire
