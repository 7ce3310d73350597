// The POSIX serial port on a real pseudo-terminal behind the rack
// simulator: exclusive opening, a fully raw line in both directions (the
// simulator leaves the line cooked), reopening after a close, hang-up, and
// envelopes through the whole transport (port lock, blocking pool, wire)
// against the simulator's rack.
#include <gtest/gtest.h>

#include "com_port/transport/health.hpp"
#include "com_port/transport/operation.hpp"
#include "platform/serial_port.hpp"
#include "sim_fixture.hpp"
#include "support/eventually.hpp"
#include "rt/rt.hpp"
#include "base/hex.hpp"

namespace vqt::platform::serial {
namespace {

using namespace std::chrono_literals;
using test::racksim::Bytes;
using test::racksim::from_hex;
using test::racksim::Rule;
using test::racksim::Step;
using test::SimRack;

Bytes every_byte() {
    Bytes b(256);
    for (int i = 0; i < 256; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    return b;
}

TEST(SerialPortOverPty, SecondOpenerIsRefusedUntilTheFirstCloses) {
    SimRack sim;
    ASSERT_TRUE(sim);
    auto first = open_port(sim.path());
    ASSERT_TRUE(first.has_value()) << first.error().text;
    for (int i = 0; i < 2; ++i) {
        auto second = open_port(sim.path());
        ASSERT_FALSE(second.has_value());
        EXPECT_FALSE(second.error().permission_denied());
        EXPECT_NE(second.error().text.find(sim.path()), std::string::npos) << second.error().text;
    }
    first->reset();
    // Closed: the port opens again (the flag of exclusive use went with it).
    auto again = open_port(sim.path());
    ASSERT_TRUE(again.has_value()) << again.error().text;
    EXPECT_NE((*again)->key(), 0u);
}

TEST(SerialPortOverPty, EveryOpeningGetsANewKey) {
    SimRack sim;
    ASSERT_TRUE(sim);
    std::uint64_t last = 0;
    for (int i = 0; i < 3; ++i) {
        auto p = open_port(sim.path());
        ASSERT_TRUE(p.has_value()) << p.error().text;
        EXPECT_GT((*p)->key(), last);
        last = (*p)->key();
    }
}

TEST(SerialPortOverPty, MissingDeviceAndNonTerminalAreErrors) {
    auto missing = open_port("/dev/does-not-exist-vqt");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_EQ(missing.error().text.rfind("open /dev/does-not-exist-vqt: ", 0), 0u) << missing.error().text;
    auto not_tty = open_port("/dev/null");
    ASSERT_FALSE(not_tty.has_value());
    EXPECT_EQ(not_tty.error().code, ENOTTY);
}

TEST(SerialPortOverPty, EveryByteCrossesUnchangedBothWays) {
    SimRack sim;
    ASSERT_TRUE(sim);
    const Bytes all = every_byte();
    // The rack answers exactly these 256 bytes with 00 .. FF: a byte changed
    // on the way out matches no rule, one changed on the way in shows.
    sim->add_rule(Rule{all, {Step::fill(256)}, 0});
    auto opened = open_port(sim.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    auto& port = **opened;
    ASSERT_TRUE(port.write_all(all).has_value());
    ASSERT_TRUE(port.flush().has_value());
    ASSERT_TRUE(port.set_timeout(2000ms).has_value());
    Bytes back;
    std::uint8_t buf[512];
    while (back.size() < all.size()) {
        auto n = port.read(buf);
        ASSERT_TRUE(n.has_value()) << n.error().text;
        ASSERT_GT(*n, 0u);
        back.insert(back.end(), buf, buf + *n);
    }
    EXPECT_EQ(sim->received(), all);  // what we wrote
    EXPECT_EQ(back, all);             // what we read
}

TEST(SerialPortOverPty, ReadTimesOutAndHangUpReadsZeroBytes) {
    SimRack sim;
    ASSERT_TRUE(sim);
    auto opened = open_port(sim.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    auto& port = **opened;
    ASSERT_TRUE(port.set_timeout(50ms).has_value());
    std::uint8_t buf[16];
    const auto start = std::chrono::steady_clock::now();
    auto quiet = port.read(buf);
    ASSERT_FALSE(quiet.has_value());
    EXPECT_TRUE(quiet.error().timed_out());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    sim->hangup();
    ASSERT_TRUE(test::eventually([&] { return !port.bytes_to_read().has_value(); }));
    auto gone = port.read(buf);
    ASSERT_TRUE(gone.has_value()) << gone.error().text;
    EXPECT_EQ(*gone, 0u);
    auto write = port.write_all(every_byte());
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().code, EIO);
}

// Envelopes on the simulator's rack through execute_envelope_timed: a plain
// command, and a command polled until the card's ATR is ready.
TEST(SerialPortOverPty, EnvelopesThroughTheTransportAgainstTheRack) {
    rt::Runtime runtime{rt::RuntimeOptions{1, "pty-test"}};
    runtime.start();
    SimRack sim(true);
    ASSERT_TRUE(sim);
    sim->set_events(false);  // no event frame racing the first command
    sim->insert(3, test::racksim::Card{});
    sim->set_timing(std::chrono::milliseconds(150), std::nullopt, std::nullopt);
    auto opened = open_port(sim.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    auto port = com_port::transport::make_port_handle(std::move(*opened));
    com_port::transport::health::insert(port->key());

    auto run = [&](com_port::transport::envelope::SerialEnvelope env) {
        std::optional<com_port::transport::operation::TimedExchange> out;
        auto task = runtime.spawn_task(
            "envelope", [](com_port::transport::SharedPort port, com_port::transport::envelope::SerialEnvelope env,
                           std::optional<com_port::transport::operation::TimedExchange>& out) -> asio::awaitable<void> {
                out = co_await com_port::transport::operation::execute_envelope_timed(port, env, "T |", false);
            }(port, env, out));
        EXPECT_TRUE(task.wait_for(10s));
        return out.value_or(com_port::transport::operation::TimedExchange{});
    };
    auto envelope = [](const char* json) {
        return **com_port::transport::envelope::parse_envelope(nlohmann::json::parse(json));
    };

    // Power on answers "busy"; the poll command is sent until the ATR comes.
    auto atr = run(envelope(R"({"serial_cmd": "A5030355", "expect": "5A03800221", "idle_ms": 30,
                                "poll": {"cmd": "A5040354", "while": "5A03800221", "interval_ms": 40}})"));
    EXPECT_EQ(atr.exchange.err, "");
    EXPECT_EQ(atr.exchange.resp.substr(0, 8), "5A038315");  // ATR of 21 bytes
    // The rack received the power-on and then only polls.
    const auto received = test::racksim::to_hex(sim->received());
    ASSERT_GE(received.size(), 24u);
    EXPECT_EQ(received.substr(0, 8), "A5030355");
    for (std::size_t at = 8; at < received.size(); at += 8) EXPECT_EQ(received.substr(at, 8), "A5040354");
    EXPECT_GE((received.size() - 8) / 8, 2u);  // 150 ms of power-up at a 40 ms interval

    // Read the card's id: the ICCID holds CR, XON, XOFF, ETX, DEL, LF and NUL.
    auto id = run(envelope(R"({"serial_cmd": "A5050353", "idle_ms": 50, "deadline_ms": 1000})"));
    EXPECT_EQ(id.exchange.err, "");
    EXPECT_EQ(id.exchange.resp, "5A03850D1113037F0A0091D0");
    EXPECT_GE(id.wire, 50ms);
    EXPECT_EQ(com_port::transport::health::get(port->key())->failed_ops, 0u);
    com_port::transport::health::remove(port->key());
    runtime.stop();
}

}  // namespace
}  // namespace vqt::platform::serial
