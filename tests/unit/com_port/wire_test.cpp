// Wire exchange on a scripted port: the results that a pseudo-terminal will
// not give on demand (failing FIONREAD, write errors, read errors, zero-byte
// reads), the 19/20 ms deadline edge, late replies against rack events,
// completion rules, and how a reply turns into an exchange. The timing cases
// over a real line are in tests/integration/com_port.
#include "com_port_test_util.hpp"
#include "support/log_capture.hpp"

namespace vqt::com_port::transport::wire {
namespace {

using namespace testutil;
using platform::serial::Error;
using Op = FakeSerialPort::Op;

// The context text "io" is what the expected log lines below end with, as in "write failed: io:".
Error eio() { return platform::serial::error_from_errno("io", EIO); }

TEST(ReplyIntoExchange, FollowsTheEndReason) {
    // Without bytes the result is no_reply, whatever ended the read. With bytes, only a met rule
    // or silence gives a clean reply; each other reason keeps the bytes but marks them truncated.
    // The last row also shows that 0x0a prints as "0A", with its leading zero and in upper case.
    const struct {
        Bytes bytes;
        EndReason end;
        bool truncated;
        SerialExchange expected;
    } cases[] = {
        {{}, EndReason::silence, false, {"", "no_reply"}},
        {{}, EndReason::deadline, false, {"", "no_reply"}},
        {{}, EndReason::eof, false, {"", "no_reply"}},
        {{0x5a, 0x01}, EndReason::frame, false, {"5A01", ""}},
        {{0x5a, 0x01}, EndReason::silence, false, {"5A01", ""}},
        {{0x5a, 0x01}, EndReason::deadline, false, {"5A01", "truncated"}},
        {{0x5a, 0x01}, EndReason::shutdown, false, {"5A01", "truncated"}},
        {{0x5a, 0x01}, EndReason::error, false, {"5A01", "truncated"}},
        {{0x5a, 0x01}, EndReason::eof, false, {"5A01", "truncated"}},
        {{0x0a}, EndReason::cap, true, {"0A", "truncated"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(end_reason_text(c.end)) + " " + hex(c.bytes));
        Reply r{c.bytes, c.end, c.truncated};
        EXPECT_EQ(r.into_exchange(), c.expected);
    }
}

// The aliases below give this one fixture several names, so the tests are grouped by topic while
// sharing the same fake port.
struct WireFixture : RackPortTest {};

using WireExchange = WireFixture;

TEST_F(WireExchange, DeadlineBelow20msExpiresWithoutTouchingThePort) {
    // The idle time of 100 ms is irrelevant here; the 19 ms left of the deadline decide. The
    // exchange must give up before the drain as well as before the write, hence no reads either.
    auto r = exchange_once(port, "A501005A", 100ms, 19ms, true, "T |");
    EXPECT_EQ(r.exchange, SerialExchange::failed("serial_transaction_expired"));
    EXPECT_EQ(r.end, EndReason::deadline);
    EXPECT_EQ(port.write_count(), 0u);
    EXPECT_EQ(port.read_calls(), 0u);

    port.set_responder(answer({{"A501005A", "5A0001"}}));
    // 20 ms is the first value that is accepted, so the limit is inclusive.
    auto ok = exchange_once(port, "A501005A", 20ms, 20ms, true, "T |");
    EXPECT_EQ(ok.exchange.resp, "5A0001");
    EXPECT_EQ(port.write_count(), 1u);
}

TEST_F(WireExchange, FailuresBeforeAndDuringTheWrite) {
    struct Case {
        const char* name;
        const char* command;
        std::function<void(FakeSerialPort&)> arrange;
        SerialExchange expected;
        EndReason end;
        const char* log;
        bool fault;  // the port health marks the operation
        std::size_t writes;
    };
    // The cases follow the order of the steps: decode the hex, ask for waiting bytes, drain them,
    // write. Each one fails a single step and expects no write to be counted. Apart from bad hex,
    // the caller sees the same write_failed; only the log and the health mark tell the steps
    // apart.
    const Case cases[] = {
        {"bad hex", "A5010", [](FakeSerialPort&) {}, SerialExchange::failed("bad_hex"), EndReason::error,
         "T | [SERIAL] bad hex in serial_cmd: ", false, 0},
        {"bytes waiting cannot be asked", "A501", [](FakeSerialPort& p) { p.fail_next(Op::bytes_to_read, eio()); },
         SerialExchange::failed("write_failed"), EndReason::error, "T | [SERIAL] bytes_to_read failed: io:", true, 0},
        {"drain read fails", "A501",
         [](FakeSerialPort& p) {
             // A waiting byte is needed, since with an empty input the drain would have nothing to
             // read and the prepared failure would hit the reply read instead.
             p.arrive(bytes("EE"));
             p.fail_next(Op::read, eio());
         },
         SerialExchange::failed("write_failed"), EndReason::error, "T | [SERIAL] drain read failed: io:", true, 0},
        {"write fails", "A501", [](FakeSerialPort& p) { p.fail_next(Op::write, eio()); },
         SerialExchange::failed("write_failed"), EndReason::error, "T | [SERIAL] write failed: io:", true, 0},
        {"write times out (not a port fault)", "A501",
         [](FakeSerialPort& p) { p.fail_next(Op::write, platform::serial::timed_out_error("write")); },
         SerialExchange::failed("write_failed"), EndReason::error, "T | [SERIAL] write failed: write: timed out", false,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rack2 = fake_rack();
        // The entry must exist before the exchange, because the check below dereferences the
        // health record of this port. It is removed at the end of each pass.
        health::insert(rack2.port->key());
        c.arrange(*rack2.fake);
        test::LogCapture logs;
        auto r = exchange_once(*rack2.fake, c.command, 50ms, 200ms, true, "T |");
        EXPECT_EQ(r.exchange, c.expected);
        EXPECT_EQ(r.end, c.end);
        EXPECT_TRUE(logs.contains(c.log)) << c.log;
        // A write that timed out leaves fault_pending unset, while a real I/O error sets it. Bad
        // hex never involves the port and leaves it unset too.
        EXPECT_EQ(health::get(rack2.port->key())->fault_pending, c.fault);
        EXPECT_EQ(rack2.fake->write_count(), c.writes);
        health::remove(rack2.port->key());
    }
}

TEST_F(WireExchange, ReadFailuresEndTheReply) {
    const struct {
        const char* name;
        FakeSerialPort::Responder responder;
        SerialExchange expected;
        EndReason end;
        const char* log;
    } cases[] = {
        {"hang-up before any byte", [](FakeSerialPort& p, const Bytes&) { p.hang_up(); },
         SerialExchange::failed("no_reply"), EndReason::eof, nullptr},
        {"hang-up after a byte",
         [](FakeSerialPort& p, const Bytes&) {
             // The byte arrives before the hang-up, so it must still be delivered and kept in the
             // result, not lost with the port.
             p.arrive({0x5a});
             p.hang_up();
         },
         {"5A", "truncated"}, EndReason::eof, nullptr},
        {"read error before any byte", [](FakeSerialPort& p, const Bytes&) { p.fail_next(Op::read, eio()); },
         SerialExchange::failed("no_reply"), EndReason::error, "T | [SERIAL] read error: io:"},
        {"read error after a byte",
         [](FakeSerialPort& p, const Bytes&) {
             p.arrive({0x5a});
             // The 5A has to be read before the failure strikes; otherwise this case would end as
             // no_reply like the one above it.
             p.fail_next(Op::read, eio(), 1);
         },
         {"5A", "truncated"}, EndReason::error, "T | [SERIAL] read error: io:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rack2 = fake_rack();
        const auto k = rack2.port->key();
        health::insert(k);
        rack2.fake->set_responder(c.responder);
        test::LogCapture logs;
        auto r = exchange_once(*rack2.fake, "A501", 300ms, 1000ms, true, "T |");
        EXPECT_EQ(r.exchange, c.expected);
        EXPECT_EQ(r.end, c.end);
        // A hang-up marks the port as faulty just as a read error does, although only the read
        // errors are expected to leave a log line.
        EXPECT_TRUE(health::get(k)->fault_pending);
        if (c.log) {
            EXPECT_TRUE(logs.contains(c.log));
        }
        health::remove(k);
    }
}

TEST_F(WireExchange, StaleBytesInStrictModeAreARackEventUnlessALateReplyIsPossible) {
    for (bool late : {false, true}) {
        SCOPED_TRACE(late ? "after a failed envelope" : "no recent failure");
        auto rack2 = fake_rack();
        const auto k = rack2.port->key();
        health::insert(k);
        // After a failed envelope, bytes found before the next write may be its answer arriving
        // late. This mark is the only difference between the two passes.
        if (late) health::mark_failed_envelope(k);
        rack2.fake->arrive(bytes("5A038E71"));
        rack2.fake->set_responder(answer({{"A501005A", "5A0001"}}));
        test::LogCapture logs;
        auto r = exchange_once(*rack2.fake, "A501005A", 50ms, 500ms, true, "T |");
        // Either way the old bytes are dropped before the command goes out, so they do not mix
        // into the new reply. The passes differ only in whether the bytes are also kept as a rack
        // event.
        EXPECT_EQ(r.exchange, (SerialExchange{"5A0001", ""}));
        EXPECT_TRUE(logs.contains("T | [SERIAL] stale bytes before tx bytes=4 action=resync"));
        EXPECT_TRUE(logs.contains("T | [SERIAL] dropped hex=5A038E71"));
        EXPECT_EQ(logs.contains("stale bytes taken for a late reply, not a rack event"), late);
        // The events are taken per port key, so each pass sees only its own rack's bytes.
        auto events = health::take_unsolicited(k);
        if (late) {
            EXPECT_TRUE(events.empty());
        } else {
            EXPECT_EQ(events, (std::vector<Bytes>{bytes("5A038E71")}));
        }
        health::remove(k);
    }
}

TEST_F(WireExchange, ReleasedPortIsNotWrittenTo) {
    health::add_released(rack.port);
    auto r = exchange_once(port, "A501", 50ms, 500ms, true, "T |");
    // No bytes were read, so the exchange says no_reply even though the end reason is shutdown.
    EXPECT_EQ(r.exchange, SerialExchange::failed("no_reply"));
    EXPECT_EQ(r.end, EndReason::shutdown);
    EXPECT_EQ(port.write_count(), 0u);
}

TEST_F(WireExchange, ReleaseDuringAReadStopsItWithinOneReadTimeout) {
    port.set_responder([this](FakeSerialPort& p, const Bytes&) {
        p.arrive({0x5a});
        std::thread([this] {
            // Released while the read is waiting. With an idle time of 5000 ms the single byte
            // cannot end the reply before this happens.
            std::this_thread::sleep_for(100ms);
            health::add_released(rack.port);
        }).detach();
    });
    test::LogCapture logs;
    const auto start = rt::Clock::now();
    auto r = exchange_once(port, "A501", 5000ms, 20000ms, true, "T |");
    // Well below the idle time of 5 s, so neither silence nor the deadline can explain the early
    // end.
    EXPECT_LT(rt::Clock::now() - start, 2s);
    EXPECT_EQ(r.exchange, (SerialExchange{"5A", "truncated"}));
    EXPECT_EQ(r.end, EndReason::shutdown);
    EXPECT_TRUE(logs.contains("T | [SERIAL] read stopped reason=port_released bytes=1"));
}

using ReadReply = WireFixture;

TEST_F(ReadReply, CompletionRuleEndsTheReplyWithoutWaitingForSilence) {
    port.arrive(bytes("5A0180"));
    // The reply comes in two parts. At 3 bytes the rule says no and the read goes on; 30 ms later
    // it has 5 and ends at once, which shows that the rule is asked again as bytes arrive.
    port.arrive(bytes("00DA"), 30ms);
    auto rule = [](std::span<const std::uint8_t> b) { return b.size() >= 5; };
    const auto start = rt::Clock::now();
    // The three times are the first wait, the idle time after a byte, and the hard end. All are
    // 3000 ms, so finishing within 1000 ms is possible only through the rule.
    auto r = read_reply_inner(port, {}, 3000ms, 3000ms, 3000ms, "T |", true, rule);
    EXPECT_LT(rt::Clock::now() - start, 1000ms);
    EXPECT_EQ(r.end, EndReason::frame);
    EXPECT_EQ(hex(r.bytes), "5A018000DA");
}

TEST_F(ReadReply, CompletionRuleIsUsedOnlyByTheShutdownWriter) {
    port.arrive(bytes("5A018000DA"));
    auto rule = [](std::span<const std::uint8_t>) { return true; };
    // The rule would accept anything, but the flag before it is false, so it is ignored and the
    // reply ends by silence.
    auto r = read_reply_inner(port, {}, 500ms, 50ms, 500ms, "T |", false, rule);
    EXPECT_EQ(r.end, EndReason::silence);
    EXPECT_EQ(hex(r.bytes), "5A018000DA");
}

TEST_F(ReadReply, WithARuleBytesDoNotMoveTheSilencePoint) {
    // A byte every 20 ms, faster than the idle time, and a rule that never
    // accepts: the first silence point (the first wait) still ends the read.
    // Without a rule the same stream keeps the reply open until the hard end.
    for (bool with_rule : {true, false}) {
        SCOPED_TRACE(with_rule ? "with a rule" : "without a rule");
        auto rack2 = fake_rack();
        // Bytes come at 20, 40, up to 600 ms, well past the hard end of 300 ms, so the stream
        // itself never falls silent during either read.
        for (int i = 1; i <= 30; ++i) rack2.fake->arrive({0x11}, std::chrono::milliseconds(20 * i));
        auto never = [](std::span<const std::uint8_t>) { return false; };
        const auto start = rt::Clock::now();
        auto r = read_reply_inner(*rack2.fake, {}, 100ms, 50ms, 300ms, "T |", with_rule, never);
        const auto took = rt::Clock::now() - start;
        if (with_rule) {
            EXPECT_EQ(r.end, EndReason::silence);
            EXPECT_GE(took, 100ms);
            // Below the hard end of 300 ms, so the end came from the first wait of 100 ms and not
            // from the deadline.
            EXPECT_LT(took, 290ms);
        } else {
            EXPECT_EQ(r.end, EndReason::deadline);
            EXPECT_GE(took, 300ms);
        }
    }
}

TEST_F(ReadReply, CarriedBytesAtTheCapEndAtOnce) {
    Bytes carried(REPLY_CAP, 0x55);
    test::LogCapture logs;
    auto r = read_reply_inner(port, carried, 500ms, 50ms, 500ms, "T |", false, {});
    EXPECT_EQ(r.end, EndReason::cap);
    EXPECT_TRUE(r.truncated);
    // A full buffer must end the reply before the port is asked for more, since one more byte
    // would already pass the cap.
    EXPECT_EQ(port.read_calls(), 0u);
    EXPECT_TRUE(logs.contains("T | [SERIAL] reply exceeded 65536 bytes — truncating, device is misbehaving"));
    auto rule = [](std::span<const std::uint8_t>) { return true; };
    // The same full buffer, now with a rule that accepts it. The rule is asked before the cap, so
    // the reply counts as complete and not as truncated.
    auto framed = read_reply_inner(port, carried, 500ms, 50ms, 500ms, "T |", true, rule);
    EXPECT_EQ(framed.end, EndReason::frame);
    EXPECT_FALSE(framed.truncated);
}

TEST_F(ReadReply, PushWaitEndsQuietlyAfterTheFirstWait) {
    test::LogCapture logs;
    // Nothing arrives within the first wait of 40 ms. That is the normal case for a push wait, so
    // it ends as silence and must not log a missed deadline.
    auto r = wait_for_push(port, 40ms, 50ms, 2000ms, "T |");
    EXPECT_EQ(r.end, EndReason::silence);
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_FALSE(logs.contains("read deadline"));

    port.arrive(bytes("5A038E71"), 10ms);
    auto pushed = wait_for_push(port, 200ms, 50ms, 2000ms, "T |");
    EXPECT_EQ(hex(pushed.bytes), "5A038E71");
    EXPECT_TRUE(logs.contains("T | [SERIAL] rx pushed bytes=4 truncated=false end=silence digest="));
}

using Resync = WireFixture;

TEST_F(Resync, DropsLateBytesUntilTheLineIsQuiet) {
    port.arrive(bytes("0102"), 0ms);
    port.arrive(bytes("03"), 100ms);
    test::LogCapture logs;
    const auto start = rt::Clock::now();
    EXPECT_TRUE(resync_line(port, "T |"));
    EXPECT_GE(rt::Clock::now() - start, 400ms);  // 100 ms to the last byte, then 300 ms quiet
    EXPECT_EQ(port.pending_bytes(), 0u);
    EXPECT_TRUE(logs.contains("T | [SERIAL] resync dropped 3 late bytes quiet=true"));
    // Bytes dropped by a resync are late leftovers, so they must not be queued as rack events.
    EXPECT_TRUE(health::take_unsolicited(key).empty());
}

TEST_F(Resync, GivesUpOnANoisyLineAfterItsLimit) {
    // One byte every 50 ms, up to 1950 ms. The gaps are shorter than the 300 ms of quiet that a
    // resync needs, and the stream outlasts the 1500 ms it is expected to hold on for at least, so
    // it can end only by giving up.
    for (int i = 0; i < 40; ++i) port.arrive({0x7f}, std::chrono::milliseconds(50 * i));
    test::LogCapture logs;
    const auto start = rt::Clock::now();
    EXPECT_FALSE(resync_line(port, "T |"));
    EXPECT_GE(rt::Clock::now() - start, 1500ms);
    EXPECT_TRUE(logs.contains("quiet=false"));
}

}  // namespace
}  // namespace vqt::com_port::transport::wire
