#pragma once
// Helpers of the rack transport tests: a started runtime of one worker (as
// the process runtime), running an awaitable to its end from the test
// thread, a fake port behind a port handle, hex <-> bytes, and the module
// timings put back after each test.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "com_port/access.hpp"
#include "logger/logger.hpp"
#include "com_port/transport/health.hpp"
#include "com_port/transport/lease.hpp"
#include "com_port/transport/operation.hpp"
#include "com_port/transport/port_handle.hpp"
#include "com_port/transport/wire.hpp"
#include "rt/rt.hpp"
#include "base/hex.hpp"
#include "support/eventually.hpp"
#include "support/fake_serial_port.hpp"

namespace vqt::com_port::transport {
inline void PrintTo(const SerialExchange& e, std::ostream* os) {
    *os << "{resp=\"" << e.resp << "\", err=\"" << e.err << "\"}";
}
inline void PrintTo(EndReason e, std::ostream* os) { *os << end_reason_text(e); }
}  // namespace vqt::com_port::transport

namespace vqt::com_port::testutil {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using test::FakeSerialPort;

inline Bytes bytes(std::string_view hex) {
    auto b = smart_card::hex::decode(hex);
    if (!b) throw std::invalid_argument("bad hex in test: " + std::string(hex));
    return *b;
}

inline std::string hex(const Bytes& b) { return smart_card::hex::encode_upper(b); }

// A fake port and the handle that owns it (the pointer stays valid while the handle lives).
struct FakeRack {
    FakeSerialPort* fake;
    transport::SharedPort port;
};

inline FakeRack fake_rack() {
    auto owned = std::make_unique<FakeSerialPort>();
    auto* raw = owned.get();
    return {raw, transport::make_port_handle(std::move(owned))};
}

// A responder that answers each written command (as hex) from a table; an
// unknown command gets no answer.
inline FakeSerialPort::Responder answer(std::vector<std::pair<std::string, std::string>> table,
                                        std::chrono::milliseconds after = 0ms) {
    return [table = std::move(table), after](FakeSerialPort& port, const Bytes& written) {
        for (const auto& [cmd, reply] : table) {
            if (hex(written) == cmd) {
                port.arrive(bytes(reply), after);
                return;
            }
        }
    };
}

// Log levels for tests whose wire code runs on the blocking pool: the wire
// module at INFO. Its DEBUG frame lines compute a SHA-256 digest through
// OpenSSL, whose per-thread state on a pool thread outlives OpenSSL's own
// clean-up at exit and is reported by the leak sanitizer.
inline logger::DispatchLevels pool_safe_levels() {
    return logger::DispatchLevels{{{"app_lib::com_port::transport::wire", logger::Level::Info}}};
}

class TransportTest : public ::testing::Test {
protected:
    rt::Runtime runtime{rt::RuntimeOptions{1, "cp-test"}};

    void SetUp() override { runtime.start(); }
    void TearDown() override {
        runtime.stop();
        transport::wire::timings() = saved_wire_;
        transport::operation::timings() = saved_operation_;
        transport::health::timings() = saved_health_;
        transport::lease::timings() = saved_lease_;
        access::timings() = saved_access_;
        SHUTTING_DOWN = false;
    }

    // Runs `aw` as a task and waits (at most `limit`) for its end.
    template <class T>
    T run(asio::awaitable<T> aw, rt::Clock::duration limit = 30s) {
        std::optional<T> out;
        auto handle = runtime.spawn_task("test-main", [](asio::awaitable<T> a, std::optional<T>& o) -> asio::awaitable<void> {
            o.emplace(co_await std::move(a));
        }(std::move(aw), out));
        auto outcome = handle.wait_for(limit);
        if (!outcome) {
            handle.abort();
            handle.wait_for(limit);
            throw std::runtime_error("the awaitable did not finish in time");
        }
        if (!outcome->completed()) throw std::runtime_error("the task did not complete: " + outcome->panic_message);
        return std::move(*out);
    }

    void run(asio::awaitable<void> aw, rt::Clock::duration limit = 30s) {
        run([](asio::awaitable<void> a) -> asio::awaitable<bool> {
            co_await std::move(a);
            co_return true;
        }(std::move(aw)), limit);
    }

private:
    transport::wire::Timings saved_wire_ = transport::wire::timings();
    transport::operation::Timings saved_operation_ = transport::operation::timings();
    transport::health::Timings saved_health_ = transport::health::timings();
    transport::lease::Timings saved_lease_ = transport::lease::timings();
    access::Timings saved_access_ = access::timings();
};

// One fake rack whose port is known to port health for the test's length.
struct RackPortTest : TransportTest {
    FakeRack rack = fake_rack();
    test::FakeSerialPort& port = *rack.fake;
    std::uint64_t key = rack.port->key();
    void SetUp() override {
        TransportTest::SetUp();
        transport::health::insert(key);
    }
    void TearDown() override {
        transport::health::remove(key);
        TransportTest::TearDown();
    }
};

}  // namespace vqt::com_port::testutil
