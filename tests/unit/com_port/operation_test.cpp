// Envelope execution on a scripted rack: the poll loop (expected reply,
// pushed frames, poll deadline), the queue time-out, the resynchronisation
// after a failure, the summary lines, the port health count, and an aborted
// caller that must not wait for the serial job that owns the port.
#include <atomic>

#include "com_port_test_util.hpp"
#include "support/log_capture.hpp"

namespace vqt::com_port::transport::operation {
namespace {

using namespace testutil;
using envelope::PollTemplates;
using envelope::SerialEnvelope;
using platform::serial::Error;

constexpr const char* CMD = "A5040195";    // power on slot 1
constexpr const char* BUSY = "5A01800224";  // "still busy"
constexpr const char* POLL = "A5040196";
// FINAL decodes to 7 bytes, the count that the pushed-frame log line must report. The constants
// are in upper case because they are compared as text with the output of hex().
constexpr const char* FINAL = "5A018303AABBCC";

// Builds an envelope that tests both the first reply and the poll replies against BUSY. The
// parameters let a case shrink the polling time or stretch the wait before a poll, while a reply
// still ends after 30 ms of silence and one exchange may last 500 ms.
SerialEnvelope polled(std::chrono::milliseconds poll_deadline = 2000ms, std::chrono::milliseconds interval = 20ms) {
    SerialEnvelope e;
    e.command = CMD;
    e.expect = BUSY;
    e.poll = PollTemplates{POLL, BUSY, interval, poll_deadline};
    e.idle = 30ms;
    e.deadline = 500ms;
    return e;
}

struct Operation : RackPortTest {
    // Counts writes by comparing hex text, so cmd must be in upper case. A write that matches adds
    // the bool value 1.
    std::size_t writes_of(const char* cmd) const {
        std::size_t n = 0;
        for (const auto& w : port.writes()) n += hex(w) == cmd;
        return n;
    }
};

TEST_F(Operation, PollLoopCases) {
    struct Case {
        const char* name;
        SerialEnvelope envelope;
        // Rack script: replies to the command and to each poll (by poll number from 1).
        std::function<void(FakeSerialPort&, const Bytes&, int poll_no)> rack;
        SerialExchange expected;
        std::uint32_t polls;
        std::uint32_t pushes;
        const char* log;  // a line that must be there, or nullptr
    };
    const Case cases[] = {
        {"a first reply other than expect is returned and never polled",
         polled(),
         [](FakeSerialPort& p, const Bytes& w, int) {
             if (hex(w) == CMD) p.arrive(bytes("5A01800E61"));
         },
         {"5A01800E61", ""}, 0, 0, nullptr},
        {"expect without poll never polls",
         [] {
             auto e = polled();
             e.poll.reset();
             return e;
         }(),
         [](FakeSerialPort& p, const Bytes& w, int) {
             if (hex(w) == CMD) p.arrive(bytes(BUSY));
         },
         {BUSY, ""}, 0, 0, nullptr},
        {"poll without expect never polls",
         [] {
             auto e = polled();
             e.expect.reset();
             return e;
         }(),
         [](FakeSerialPort& p, const Bytes& w, int) {
             if (hex(w) == CMD) p.arrive(bytes(BUSY));
         },
         {BUSY, ""}, 0, 0, nullptr},
        {"polls until the reply changes",
         polled(),
         [](FakeSerialPort& p, const Bytes& w, int poll_no) {
             // The command comes with poll_no 0 and gets BUSY, as do polls 1 and 2. Poll 3 gets
             // FINAL, hence three polls.
             if (hex(w) == CMD || poll_no < 3) p.arrive(bytes(BUSY));
             else p.arrive(bytes(FINAL));
         },
         {FINAL, ""}, 3, 0, nullptr},
        {"a pushed final frame ends the loop as a push",
         polled(2000ms, 300ms),
         [](FakeSerialPort& p, const Bytes& w, int) {
             // With an interval of 300 ms, the frame due at 120 ms falls into the wait before the
             // first poll. Polls stay unanswered here, so FINAL can reach the envelope as a push
             // alone.
             if (hex(w) != CMD) return;
             p.arrive(bytes(BUSY));
             p.arrive(bytes(FINAL), 120ms);
         },
         {FINAL, ""}, 0, 1, "[SERIAL] rx pushed bytes=7 truncated=false end=silence"},
        {"a pushed busy frame keeps polling",
         polled(2000ms, 300ms),
         [](FakeSerialPort& p, const Bytes& w, int poll_no) {
             if (hex(w) == CMD) {
                 p.arrive(bytes(BUSY));
                 // The busy frame pushed at 100 ms counts as a push but does not end the loop.
                 // FINAL is held back for poll 1, which gives one push and one poll.
                 p.arrive(bytes(BUSY), 100ms);
             } else if (poll_no == 1) {
                 p.arrive(bytes(FINAL));
             }
         },
         {FINAL, ""}, 1, 1, nullptr},
        {"poll deadline 0: one push wait, one poll, the busy reply without error",
         polled(0ms),
         [](FakeSerialPort& p, const Bytes&, int) { p.arrive(bytes(BUSY)); },
         {BUSY, ""}, 1, 0, "T | [SERIAL] poll deadline 0ns reached after 1 polls — returning the last reply"},
        {"a silent poll fails the envelope",
         polled(),
         [](FakeSerialPort& p, const Bytes& w, int) {
             // The BUSY reply from before is not handed back when the poll stays silent. The
             // poll's no_reply becomes the result, and the silent poll still counts as one.
             if (hex(w) == CMD) p.arrive(bytes(BUSY));
         },
         SerialExchange::failed("no_reply"), 1, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rack for each case keeps queued bytes, recorded writes and the responder of one
        // case out of the next.
        auto rack2 = fake_rack();
        auto polls_seen = std::make_shared<std::atomic<int>>(0);
        // Holding c by reference is fine because the table outlives the rack. The counter is
        // shared so that the test can read it after the run.
        rack2.fake->set_responder([&c, polls_seen](FakeSerialPort& p, const Bytes& w) {
            int n = hex(w) == POLL ? ++*polls_seen : 0;
            c.rack(p, w, n);
        });
        test::LogCapture logs;  // run on this thread: the wire's DEBUG lines are safe here
        auto o = run_envelope_inner(*rack2.fake, c.envelope, true, std::nullopt, "T |");
        EXPECT_EQ(o.exchange, c.expected);
        EXPECT_EQ(o.polls, c.polls);
        EXPECT_EQ(o.pushes, c.pushes);
        // The rack's own count of POLL writes must agree with the reported one, so a poll that was
        // sent but not reported, or the reverse, shows up.
        EXPECT_EQ(polls_seen->load(), static_cast<int>(c.polls));
        if (c.log) {
            EXPECT_TRUE(logs.contains(c.log)) << c.log;
        }
    }
}

TEST_F(Operation, ShutdownStopsThePollLoop) {
    port.set_responder([](FakeSerialPort& p, const Bytes&) {
        p.arrive(bytes(BUSY));
        // The flag goes up during the command's write, after BUSY has been queued. Even so the
        // result is no_reply with the end reason shutdown, and no poll follows.
        SHUTTING_DOWN = true;
    });
    auto o = run_envelope_inner(port, polled(), true, std::nullopt, "T |");
    EXPECT_EQ(o.exchange, SerialExchange::failed("no_reply"));
    EXPECT_EQ(o.end, EndReason::shutdown);
    EXPECT_EQ(writes_of(POLL), 0u);
}

TEST_F(Operation, QueueTimeOutTouchesNoPort) {
    operation::timings().queue_wait = 150ms;
    // The holder lives to the end of the test, so the envelope cannot get the port and has to give
    // up after the 150 ms set above.
    auto holder = try_lock_port(rack.port);
    ASSERT_TRUE(holder);
    test::LogCapture logs(logger::Level::Trace, pool_safe_levels());
    SerialEnvelope e;
    e.command = CMD;
    auto r = run(execute_envelope_timed(rack.port, e, "T |", true));
    EXPECT_EQ(r.exchange, SerialExchange::failed("serial_queue_timeout"));
    EXPECT_EQ(r.end, EndReason::deadline);
    EXPECT_EQ(r.wire, 0ms);
    EXPECT_EQ(port.write_count(), 0u);
    EXPECT_EQ(port.read_calls(), 0u);
    // The expected text stops after the first digit because the measured wait varies: 150 to 199
    // ms all begin with 1.
    EXPECT_TRUE(logs.contains("T | [SERIAL] op failed err=serial_queue_timeout queue_ms=1"));
}

TEST_F(Operation, FailedFirstExchangeReturnsAtOnceAndResynchronises) {
    port.fail_next(FakeSerialPort::Op::write, platform::serial::error_from_errno("write", EIO));
    port.arrive_after_failed_write(bytes("5A01"), 60ms);  // the rack still says something afterwards
    test::LogCapture logs(logger::Level::Trace, pool_safe_levels());
    auto r = run(execute_envelope(rack.port, polled(), "T |", false));
    EXPECT_EQ(r.exchange, SerialExchange::failed("write_failed"));
    EXPECT_EQ(r.end, EndReason::error);
    EXPECT_EQ(writes_of(POLL), 0u);
    // Nothing may stay queued: the two bytes sent 60 ms after the failed write would otherwise be
    // read as the start of the next command's reply.
    EXPECT_EQ(port.pending_bytes(), 0u);
    EXPECT_TRUE(logs.contains("T | [SERIAL] resync dropped 2 late bytes quiet=true"));
    EXPECT_TRUE(logs.contains("T | [SERIAL] op failed err=write_failed end=error polls=0 pushes=0 partial_bytes=0 "
                              "idle_ms=30 deadline_ms=500 queue_ms="));
    EXPECT_TRUE(health::late_reply_possible(key));
    // The bytes read during the resync are a successful read: the write's
    // fault does not count against the port.
    EXPECT_EQ(health::get(key)->failed_ops, 0u);
}

TEST_F(Operation, SummaryLineFollowsTheInfoFlag) {
    port.set_responder(answer({{CMD, "5A0001"}}));
    SerialEnvelope e;
    e.command = CMD;
    e.idle = 30ms;
    e.deadline = 400ms;
    for (bool info : {true, false}) {
        test::LogCapture logs(logger::Level::Trace, pool_safe_levels());
        auto r = run(execute_envelope_timed(rack.port, e, "T |", info));
        EXPECT_EQ(r.exchange, (SerialExchange{"5A0001", ""}));
        EXPECT_GE(r.wire, 30ms);  // the reply ends after the idle time
        const auto info_lines = logs.matching(
            "INFO  [com_port::transport::operation] T | [SERIAL] op done polls=0 pushes=0 end=silence rx bytes=3 "
            "idle_ms=30 deadline_ms=400 queue_ms=");
        const auto debug_lines = logs.matching(
            "DEBUG [com_port::transport::operation] T | [SERIAL] op done end=silence rx bytes=3 queue_ms=");
        // One run must log exactly one of the two forms: the long INFO line with poll counts and
        // timings, or the short DEBUG line without them.
        EXPECT_EQ(info_lines.size(), info ? 1u : 0u);
        EXPECT_EQ(debug_lines.size(), info ? 0u : 1u);
    }
    EXPECT_EQ(health::get(key)->failed_ops, 0u);
}

TEST_F(Operation, ThreeEnvelopesOnAHungUpPortMakeItDead) {
    port.hang_up();
    SerialEnvelope e;
    e.command = CMD;
    for (int i = 1; i <= 3; ++i) {
        // Asking before each run makes the test fail if one or two failures already kill the port.
        // The third has to be the one that does.
        EXPECT_FALSE(health::is_dead(key));
        auto r = run(execute_envelope(rack.port, e, "T |", false));
        EXPECT_EQ(r.exchange, SerialExchange::failed("write_failed"));
        EXPECT_EQ(health::get(key)->failed_ops, static_cast<std::uint32_t>(i));
    }
    EXPECT_TRUE(health::is_dead(key));
}

TEST_F(Operation, AbortedCallerDoesNotWaitForTheJobWhichReleasesThePortItself) {
    port.set_responder(answer({{CMD, "5A0001"}}, 400ms));
    SerialEnvelope e;
    e.command = CMD;
    e.idle = 30ms;
    e.deadline = 2000ms;
    // The port and the envelope are passed as parameters because the coroutine frame keeps those.
    // Captures would live in the lambda object, which is gone at the end of this statement while
    // the coroutine may still run.
    auto task = runtime.spawn_task("caller", [](SharedPort p, SerialEnvelope e) -> asio::awaitable<void> {
        co_await execute_envelope(p, e, "T |", false);
    }(rack.port, e));
    // Waiting for the write puts the abort in the middle of the exchange. An abort before that
    // could hit a caller whose command had not gone out yet.
    ASSERT_TRUE(test::eventually([&] { return port.write_count() == 1; }, 5s));
    const auto aborted_at = rt::Clock::now();
    task.abort();
    auto outcome = task.wait_for(5s);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->cancelled());
    // The reply is due 400 ms after the command, so a caller that waited for it would take longer
    // than this limit allows.
    EXPECT_LT(rt::Clock::now() - aborted_at, 300ms);  // well before the reply comes
    EXPECT_TRUE(rack.port->mutex().is_locked());        // the job still holds the port
    EXPECT_TRUE(test::eventually([&] { return !rack.port->mutex().is_locked(); }, 5s));
    EXPECT_EQ(port.pending_bytes(), 0u);  // the job read the reply before it let go
}

}  // namespace
}  // namespace vqt::com_port::transport::operation
