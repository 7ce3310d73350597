// The indicator-off writer: what it writes within its budget, how the
// completion rule shortens each exchange, and the log line of each outcome.
#include "com_port_test_util.hpp"
#include "support/log_capture.hpp"

#include "com_port/transport/shutdown.hpp"

namespace vqt::com_port::transport::shutdown {
namespace {

using namespace testutil;

// A light-off command for slot n ("A5 06 n 00 cs") and the rack's 4-byte acknowledgement.
Bytes led_off(std::uint8_t slot) {
    Bytes b{0xA5, 0x06, slot, 0x00};
    std::uint8_t sum = 0;
    for (auto x : b) sum = static_cast<std::uint8_t>(sum + x);
    // The last byte makes the whole frame sum to 0 modulo 256. For slot 1, A5 + 06 + 01 + 00 = AC,
    // and 0x100 - AC = 54. A sum of 0 would give 0x100, which the cast brings back to 0.
    b.push_back(static_cast<std::uint8_t>(0x100 - sum));
    return b;
}

// The profile's "short reply" rule: complete at 4 bytes.
bool four_bytes(std::span<const std::uint8_t> b) { return b.size() >= 4; }

std::vector<ShutdownCommand> commands(int n, bool with_rule) {
    std::vector<ShutdownCommand> out;
    // Slots count from 1, so commands(2, true) carries exactly led_off(1) and led_off(2), which a
    // later test compares with what the fake port received. Without a rule the completion function
    // is empty, and a reply can then end only by time or by a port failure.
    for (int i = 1; i <= n; ++i)
        out.push_back({led_off(static_cast<std::uint8_t>(i)), with_rule ? wire::CompletionRule(four_bytes) : nullptr});
    return out;
}

using ShutdownWriter = TransportTest;

TEST_F(ShutdownWriter, OutcomesAndTheirLogLines) {
    struct Case {
        const char* name;
        std::vector<ShutdownCommand> commands;
        FakeSerialPort::Responder rack;  // nullptr: silent
        std::chrono::milliseconds idle, deadline, budget;
        bool hold_port;                  // someone else holds the port all along
        std::size_t writes;              // exact, or the lowest count when `writes_at_most` is set
        std::optional<std::size_t> writes_at_most;
        const char* line;                // the start of the expected log line
        std::chrono::milliseconds at_most;  // the writer ends within this
    };
    // Echoes the slot byte of the command and is exactly 4 bytes long, the smallest reply that
    // four_bytes accepts. short_ack stops at 2 bytes, so the rule stays unmet.
    auto ack = [](FakeSerialPort& p, const Bytes& w) { p.arrive({0x5A, w[2], 0x80, 0x00}); };
    auto short_ack = [](FakeSerialPort& p, const Bytes&) { p.arrive({0x5A, 0x00}); };
    // The times make each outcome provable. With the rule met, idle is 2000 ms but the case must
    // end within 1000 ms, so even one wait for silence would fail it. For the spent budget, waits
    // of up to 100 ms in 250 ms leave room for two commands, or a third begun before the budget
    // ran out, hence the range of 2 to 3.
    const Case cases[] = {
        {"port busy for the whole budget", commands(3, true), ack, 2000ms, 500ms, 150ms, true, 0, std::nullopt,
         "R | [LED] phase=shutdown status=port_busy", 1000ms},
        {"rule met at once: framed, no wait for silence", commands(3, true), ack, 2000ms, 1000ms, 20000ms, false, 3,
         std::nullopt, "R | [LED] phase=shutdown status=off_sent written=3 replies=3 framed=3 elapsed_ms=", 1000ms},
        {"rule never met: incomplete, failed", commands(3, true), short_ack, 50ms, 150ms, 20000ms, false, 1,
         std::nullopt,
         "R | [LED] phase=shutdown status=incomplete written=1 total=3 replies=1 framed=0 failed=true elapsed_ms=",
         2000ms},
        {"silent rack without rules gets every command", commands(3, false), nullptr, 30ms, 60ms, 20000ms, false, 3,
         std::nullopt, "R | [LED] phase=shutdown status=off_sent written=3 replies=0 framed=0 elapsed_ms=", 2000ms},
        {"budget spent on a silent rack", commands(8, false), nullptr, 30ms, 100ms, 250ms, false, 2, 3,
         "R | [LED] phase=shutdown status=incomplete written=", 2000ms},
        {"empty list", {}, ack, 30ms, 100ms, 20000ms, false, 0, std::nullopt,
         "R | [LED] phase=shutdown status=off_sent written=0 replies=0 framed=0 elapsed_ms=", 1000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rack = fake_rack();
        if (c.rack) rack.fake->set_responder(c.rack);
        // Declared inside the loop, so a lock taken here is held through the writer's whole run
        // and given back before the next case starts.
        std::optional<PortLock> other;
        if (c.hold_port) other = try_lock_port(rack.port);
        test::LogCapture logs;
        const auto start = rt::Clock::now();
        run(write_shutdown_commands(rack.port, c.commands, c.idle, c.deadline, c.budget, "R |"));
        EXPECT_LT(rt::Clock::now() - start, c.at_most);
        const auto writes = rack.fake->write_count();
        if (c.writes_at_most) {
            EXPECT_GE(writes, c.writes);
            EXPECT_LE(writes, *c.writes_at_most);
        } else {
            EXPECT_EQ(writes, c.writes);
        }
        const auto lines = logs.matching("[LED] phase=shutdown");
        ASSERT_EQ(lines.size(), 1u);
        // A substring search, because the expected text stops before the elapsed time, which
        // differs from run to run.
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
        if (c.writes_at_most) {
            // The count in the log must agree with what the port saw, whichever of the allowed
            // counts it was.
            EXPECT_NE(lines[0].find(fmt::format("written={} total=8", writes)), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find("failed=false"), std::string::npos) << lines[0];
        }
        // The writer must give the port lock back on each path. The busy case is left out because
        // the test itself still holds the lock there.
        EXPECT_FALSE(rack.port->mutex().is_locked() && !c.hold_port);
    }
}

TEST_F(ShutdownWriter, WritesWhileShuttingDownAndDrainsStaleInput) {
    SHUTTING_DOWN = true;  // every other serial user stops; the writer does not
    auto rack = fake_rack();
    // These are 4 bytes, so if they were not drained they would satisfy four_bytes on their own
    // and pass for the first acknowledgement.
    rack.fake->arrive(bytes("5A038E71"));  // an event frame waiting in the input
    rack.fake->set_responder([](FakeSerialPort& p, const Bytes& w) { p.arrive({0x5A, w[2], 0x80, 0x00}); });
    test::LogCapture logs;
    run(write_shutdown_commands(rack.port, commands(2, true), 500ms, 500ms, 20000ms, "R |"));
    EXPECT_EQ(rack.fake->writes(), (std::vector<Bytes>{led_off(1), led_off(2)}));
    EXPECT_TRUE(logs.contains("R | [LED] phase=shutdown status=off_sent written=2 replies=2 framed=2"));
}

TEST_F(ShutdownWriter, ADeadPortEndsTheWriter) {
    auto rack = fake_rack();
    // The port goes away on the first write. Unlike a rack that is merely silent, which still gets
    // every command, this must stop the writer after one of three.
    rack.fake->set_responder([](FakeSerialPort& p, const Bytes&) { p.hang_up(); });
    test::LogCapture logs;
    run(write_shutdown_commands(rack.port, commands(3, false), 50ms, 200ms, 20000ms, "R |"));
    EXPECT_EQ(rack.fake->write_count(), 1u);
    EXPECT_TRUE(
        logs.contains("R | [LED] phase=shutdown status=incomplete written=1 total=3 replies=0 framed=0 failed=true"));
}

}  // namespace
}  // namespace vqt::com_port::transport::shutdown
