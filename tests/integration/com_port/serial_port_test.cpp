// The POSIX serial port on a real pseudo-terminal: exclusive opening, a
// fully raw line in both directions, reopening after a close, and an
// envelope through the whole transport (port lock, blocking pool, wire).
#include <gtest/gtest.h>

#include "com_port/transport/health.hpp"
#include "com_port/transport/operation.hpp"
#include "platform/serial_port.hpp"
#include "pty_peer.hpp"
#include "rt/rt.hpp"
#include "smart_card/hex.hpp"

namespace vqt::platform::serial {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using test::PtyPeer;

Bytes every_byte() {
    Bytes b(256);
    for (int i = 0; i < 256; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    return b;
}

TEST(SerialPortOverPty, SecondOpenerIsRefusedUntilTheFirstCloses) {
    PtyPeer peer;
    auto first = open_port(peer.path());
    ASSERT_TRUE(first.has_value()) << first.error().text;
    for (int i = 0; i < 2; ++i) {
        auto second = open_port(peer.path());
        ASSERT_FALSE(second.has_value());
        EXPECT_FALSE(second.error().permission_denied());
        EXPECT_NE(second.error().text.find(peer.path()), std::string::npos) << second.error().text;
    }
    first->reset();
    // Closed: the port opens again (the flag of exclusive use went with it).
    auto again = open_port(peer.path());
    ASSERT_TRUE(again.has_value()) << again.error().text;
    EXPECT_NE((*again)->key(), 0u);
}

TEST(SerialPortOverPty, EveryOpeningGetsANewKey) {
    PtyPeer peer;
    std::uint64_t last = 0;
    for (int i = 0; i < 3; ++i) {
        auto p = open_port(peer.path());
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
    PtyPeer peer;
    auto opened = open_port(peer.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    auto& port = **opened;
    const Bytes all = every_byte();
    peer.start([&](PtyPeer& p) {
        if (auto got = p.expect(all.size())) p.send(*got);  // echo exactly what arrived
    });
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
    peer.join();
    EXPECT_EQ(peer.received(), all);  // what we wrote
    EXPECT_EQ(back, all);             // what we read
}

TEST(SerialPortOverPty, ReadTimesOutAndHangUpReadsZeroBytes) {
    PtyPeer peer;
    auto opened = open_port(peer.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    auto& port = **opened;
    ASSERT_TRUE(port.set_timeout(50ms).has_value());
    std::uint8_t buf[16];
    const auto start = std::chrono::steady_clock::now();
    auto quiet = port.read(buf);
    ASSERT_FALSE(quiet.has_value());
    EXPECT_TRUE(quiet.error().timed_out());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    peer.hang_up();
    auto gone = port.read(buf);
    ASSERT_TRUE(gone.has_value()) << gone.error().text;
    EXPECT_EQ(*gone, 0u);
    EXPECT_FALSE(port.bytes_to_read().has_value());
}

TEST(SerialPortOverPty, EnvelopeThroughTheTransport) {
    rt::Runtime runtime{rt::RuntimeOptions{1, "pty-test"}};
    runtime.start();
    PtyPeer peer;
    auto opened = open_port(peer.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    auto port = com_port::transport::make_port_handle(std::move(*opened));
    com_port::transport::health::insert(port->key());
    peer.start([](PtyPeer& p) {
        if (p.expect(4)) p.send(*smart_card::hex::decode("5A018303AABBCC"));
    });
    com_port::transport::envelope::SerialEnvelope env;
    env.command = "A504015E";
    env.idle = 50ms;
    env.deadline = 1000ms;
    std::optional<com_port::transport::operation::TimedExchange> result;
    auto task = runtime.spawn_task("envelope", [](com_port::transport::SharedPort port,
                                                  com_port::transport::envelope::SerialEnvelope env,
                                                  std::optional<com_port::transport::operation::TimedExchange>& out)
                                                   -> asio::awaitable<void> {
        out = co_await com_port::transport::operation::execute_envelope_timed(port, env, "T |", false);
    }(port, env, result));
    ASSERT_TRUE(task.wait_for(10s));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exchange.resp, "5A018303AABBCC");
    EXPECT_EQ(result->exchange.err, "");
    EXPECT_GE(result->wire, 50ms);
    EXPECT_EQ(com_port::transport::health::get(port->key())->failed_ops, 0u);
    com_port::transport::health::remove(port->key());
    peer.join();
    runtime.stop();
}

}  // namespace
}  // namespace vqt::platform::serial
