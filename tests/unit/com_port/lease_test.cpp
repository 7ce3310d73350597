// Serial leases: a transaction holds the port between its requests, other
// users wait or are refused, and the port comes back when the lease is
// destroyed, an exchange fails, the hold ends, the port is released or the
// process shuts down.
#include "com_port_test_util.hpp"
#include "support/log_capture.hpp"

namespace vqt::com_port::transport::lease {
namespace {

using namespace testutil;
using envelope::SerialEnvelope;

constexpr const char* CMD = "A501005A";
constexpr const char* REPLY = "5A0001";

SerialEnvelope env(const char* cmd, std::chrono::milliseconds deadline = 400ms) {
    SerialEnvelope e;
    e.command = cmd;
    e.idle = 30ms;
    e.deadline = deadline;
    return e;
}

struct Lease : TransportTest {
    FakeRack rack = fake_rack();
    FakeSerialPort& port = *rack.fake;
    std::uint64_t key = rack.port->key();
    void SetUp() override {
        TransportTest::SetUp();
        health::insert(key);
        port.set_responder(answer({{CMD, REPLY}, {"A502015C", "5A018000"}}));
    }
    void TearDown() override {
        health::remove(key);
        TransportTest::TearDown();
    }
    std::optional<SerialLease> open(std::uint64_t id, std::uint64_t hold_ms) {
        return run(SerialLease::acquire(rack.port, id, hold_ms));
    }
    bool port_free() { return !rack.port->mutex().is_locked(); }
};

TEST_F(Lease, HoldsThePortAcrossRequestsAndCarriesBytesIntoAContinuation) {
    test::LogCapture logs(logger::Level::Trace, pool_safe_levels());
    auto lease = open(7, 2000);
    ASSERT_TRUE(lease);
    EXPECT_TRUE(logs.contains("SERIAL lease id=7 status=acquired queue_ms="));
    EXPECT_TRUE(logs.contains(" hold_ms=2000"));
    EXPECT_EQ(run(lease->execute(env(CMD), "T |", true)), (SerialExchange{REPLY, ""}));
    EXPECT_TRUE(lease->is_live());
    EXPECT_FALSE(port_free());
    EXPECT_TRUE(logs.contains("T | [SERIAL] retained exchange polls=0 pushes=0 end=silence err= rx_bytes=3 wire_ms="));

    // The rack speaks between two requests of the transaction: a continuation
    // (not strict) takes those bytes as the start of its reply.
    port.arrive(bytes("EE"));
    EXPECT_EQ(run(lease->execute(env("A502015C"), "T |", false)), (SerialExchange{"EE5A018000", ""}));
    EXPECT_TRUE(lease->is_live());
    EXPECT_EQ(port.write_count(), 2u);
}

TEST_F(Lease, OthersAreRefusedWhileItHoldsAndGetThePortOnceItIsDestroyed) {
    auto lease = open(1, 5000);
    ASSERT_TRUE(lease);
    // Another transaction waits at most its hold.
    const auto start = rt::Clock::now();
    EXPECT_FALSE(open(2, 100));
    EXPECT_GE(rt::Clock::now() - start, 100ms);
    // A plain request waits in the queue and gives up at its limit.
    operation::timings().queue_wait = 100ms;
    auto plain = run(operation::execute_envelope(rack.port, env(CMD), "T |", false));
    EXPECT_EQ(plain.exchange, SerialExchange::failed("serial_queue_timeout"));
    EXPECT_EQ(port.write_count(), 0u);

    lease.reset();
    EXPECT_TRUE(port_free());  // at once, without the expiry task
    auto later = open(3, 100);
    EXPECT_TRUE(later);
}

TEST_F(Lease, ExpiresAtTheDeadlineAfterResynchronising) {
    test::LogCapture logs(logger::Level::Trace, pool_safe_levels());
    auto lease = open(4, 200);
    ASSERT_TRUE(lease);
    port.arrive(bytes("0D11"), 50ms);  // stray bytes while the port is held
    const auto taken = rt::Clock::now();
    ASSERT_TRUE(test::eventually([&] { return port_free(); }, 5s));
    EXPECT_GE(rt::Clock::now() - taken, 200ms);
    EXPECT_FALSE(lease->is_live());
    EXPECT_TRUE(logs.contains("SERIAL lease expired [SERIAL] resync dropped 2 late bytes quiet=true"));

    // The transaction's next request is refused without touching the port.
    EXPECT_EQ(run(lease->execute(env(CMD), "T |", false)), SerialExchange::failed("serial_transaction_expired"));
    EXPECT_EQ(port.write_count(), 0u);
}

TEST_F(Lease, AFailedExchangeEndsTheHold) {
    auto lease = open(5, 5000);
    ASSERT_TRUE(lease);
    EXPECT_EQ(run(lease->execute(env("A5FF"), "T |", true)), SerialExchange::failed("no_reply"));  // silent rack
    EXPECT_FALSE(lease->is_live());
    EXPECT_TRUE(port_free());
    EXPECT_EQ(run(lease->execute(env(CMD), "T |", false)), SerialExchange::failed("serial_transaction_expired"));
    EXPECT_EQ(port.write_count(), 1u);
}

TEST_F(Lease, NoExchangeRunsPastTheDeadline) {
    auto lease = open(6, 300);
    ASSERT_TRUE(lease);
    const auto start = rt::Clock::now();
    auto r = run(lease->execute(env("A5FF", 5000ms), "T |", true));  // silent rack, 5 s deadline
    EXPECT_EQ(r, SerialExchange::failed("no_reply"));
    EXPECT_LT(rt::Clock::now() - start, 2s);  // bounded by the 300 ms hold (plus the resync), not by 5 s
}

TEST_F(Lease, PortReleaseOrShutdownFreesAHeldPortQuickly) {
    for (bool by_shutdown : {false, true}) {
        SCOPED_TRACE(by_shutdown ? "shutdown" : "port released");
        auto rack2 = fake_rack();
        health::insert(rack2.port->key());
        test::LogCapture logs(logger::Level::Trace, pool_safe_levels());
        auto lease = run(SerialLease::acquire(rack2.port, 8, 10000));
        ASSERT_TRUE(lease);
        const auto at = rt::Clock::now();
        if (by_shutdown) SHUTTING_DOWN = true;
        else health::add_released(rack2.port);
        ASSERT_TRUE(test::eventually([&] { return !rack2.port->mutex().is_locked(); }, 5s));
        EXPECT_LT(rt::Clock::now() - at, 200ms);
        EXPECT_FALSE(lease->is_live());
        if (!by_shutdown) {
            EXPECT_TRUE(logs.contains("SERIAL lease status=freed reason=port_released"));
        }
        SHUTTING_DOWN = false;
        health::remove(rack2.port->key());
    }
}

// Set on the thread that runs an exchange once the rack has its command.
thread_local bool t_command_written = false;

// An exchange that has its reply when the hold ends, or when the port is
// released or the process shuts down: the port is given back however the
// exchange and the expiry task meet. The hold's clock is read by the
// exchange right after its reply; at that reading the case's event happens
// and the reading gives the time from before it, as an exchange that read the
// clock a moment earlier would see. Then, in one order, the exchange goes on
// while the expiry task sleeps (it looks only every 10 s here), so the
// exchange alone must see that the hold is over; in the other, it goes on
// only once the expiry task has ended the hold (the expiry task does not
// look at a port that an exchange has taken out, so the release has no such
// order).
TEST_F(Lease, AnExchangeThatEndsAsTheHoldEndsNeverKeepsThePort) {
    struct Event {
        const char* name;
        std::function<void(std::atomic<std::int64_t>& offset_ns, const SharedPort& port)> happen;
        bool seen_by_expiry;
    };
    const Event events[] = {
        {"the deadline passes",
         [](auto& offset_ns, const SharedPort&) { offset_ns = std::chrono::nanoseconds(20s).count(); }, true},
        {"the port is released", [](auto&, const SharedPort& port) { health::add_released(port); }, false},
        {"the process shuts down", [](auto&, const SharedPort&) { SHUTTING_DOWN = true; }, true},
    };
    for (const auto& e : events) {
        for (const bool expiry_first : {false, true}) {
            if (expiry_first && !e.seen_by_expiry) continue;
            SCOPED_TRACE(std::string(e.name) + (expiry_first ? ", the expiry task first" : ", the exchange alone"));
            test::LogCapture logs(logger::Level::Debug, pool_safe_levels());
            timings().check_every = expiry_first ? 20ms : 3600s;
            auto other = fake_rack();
            health::insert(other.port->key());
            std::atomic<std::int64_t> offset_ns{0};
            std::atomic<bool> happened{false};
            std::atomic<bool> expiry_ended{false};
            timings().now = [&] {
                const auto t = Clock::now() + std::chrono::nanoseconds(offset_ns.load());
                if (t_command_written && !happened.exchange(true)) {
                    t_command_written = false;
                    e.happen(offset_ns, other.port);
                    if (expiry_first) {
                        expiry_ended = test::eventually(
                            [&] { return logs.contains("SERIAL lease status=closed port=in_exchange"); }, 5s);
                    }
                }
                return t;
            };
            other.fake->set_responder([](FakeSerialPort& p, const Bytes&) {
                t_command_written = true;
                p.arrive(bytes(REPLY));
            });
            auto lease = run(SerialLease::acquire(other.port, 9, 10000));
            ASSERT_TRUE(lease);
            EXPECT_EQ(run(lease->execute(env(CMD), "T |", true)), (SerialExchange{REPLY, ""}));
            EXPECT_TRUE(happened.load());
            EXPECT_EQ(expiry_ended.load(), expiry_first) << "the expiry task did not end the hold";
            EXPECT_TRUE(test::eventually([&] { return !other.port->mutex().is_locked(); }, 1s))
                << "the port stayed locked";
            EXPECT_FALSE(lease->is_live());
            lease.reset();
            timings().now = [] { return Clock::now(); };
            SHUTTING_DOWN = false;
            health::remove(other.port->key());
        }
    }
}

TEST_F(Lease, HoldIsClampedTo1To10000Ms) {
    test::LogCapture logs(logger::Level::Trace, pool_safe_levels());
    auto long_hold = open(9, 50000);
    ASSERT_TRUE(long_hold);
    EXPECT_TRUE(logs.contains(" hold_ms=10000"));
    const auto until = long_hold->deadline() - rt::Clock::now();
    EXPECT_GT(until, 9500ms);
    EXPECT_LE(until, 10000ms);
    long_hold.reset();

    auto short_hold = open(10, 0);
    ASSERT_TRUE(short_hold);
    ASSERT_EQ(logs.matching("SERIAL lease id=10 status=acquired").size(), 1u);
    EXPECT_TRUE(logs.matching("SERIAL lease id=10 status=acquired")[0].ends_with(" hold_ms=1\n"));
    EXPECT_TRUE(test::eventually([&] { return port_free(); }, 2s));
}

}  // namespace
}  // namespace vqt::com_port::transport::lease
