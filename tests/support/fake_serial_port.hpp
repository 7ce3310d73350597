#pragma once
// A scripted serial port for results a pseudo-terminal will not give on
// demand (a failing FIONREAD, a write error, an exact byte at an exact time
// without a peer thread).
//
// The rack's side: `arrive(bytes, after)` makes bytes readable `after` from
// now; a responder, called after every write_all with the bytes written,
// scripts replies; `hang_up()` makes reads return 0 and bytes_to_read fail
// with EIO; `fail_next(op, error)` makes the next call of that operation
// fail (after `after_calls` more calls that succeed). Reads wait (really, on a condition variable) up to the port's
// time-out. Every write is recorded. Safe from any thread; the responder runs
// on the writing thread without the fake's lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <utility>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/serial_port.hpp"

namespace vqt::test {

class FakeSerialPort final : public platform::serial::Port {
public:
    using Clock = std::chrono::steady_clock;
    using Bytes = std::vector<std::uint8_t>;
    enum class Op { bytes_to_read, read, set_timeout, write, flush };
    using Responder = std::function<void(FakeSerialPort&, const Bytes& written)>;

    explicit FakeSerialPort(std::string name = "/dev/fake-serial");

    // ---- the rack's side ----
    void arrive(Bytes bytes, Clock::duration after = Clock::duration::zero());
    void set_responder(Responder responder);
    void hang_up();
    void fail_next(Op op, platform::serial::Error error, std::size_t after_calls = 0);
    // Makes `bytes` readable `after` the next write that fails (the rack
    // answering a command that was cut short).
    void arrive_after_failed_write(Bytes bytes, Clock::duration after);

    // ---- what happened ----
    std::vector<Bytes> writes() const;
    std::size_t write_count() const;
    std::size_t read_calls() const;
    // Bytes readable now plus those still scheduled.
    std::size_t pending_bytes() const;
    std::chrono::milliseconds timeout() const;

    // ---- platform::serial::Port ----
    std::uint64_t key() const noexcept override { return key_; }
    const std::string& name() const noexcept override { return name_; }
    platform::serial::Expected<std::size_t> bytes_to_read() override;
    platform::serial::Expected<std::size_t> read(std::span<std::uint8_t> buffer) override;
    platform::serial::Expected<void> set_timeout(std::chrono::milliseconds timeout) override;
    platform::serial::Expected<void> write_all(std::span<const std::uint8_t> bytes) override;
    platform::serial::Expected<void> flush() override;

private:
    void settle();  // under mutex_: moves arrivals that are due into input_
    std::optional<platform::serial::Error> injected(Op op);  // under mutex_

    const std::uint64_t key_;
    const std::string name_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::uint8_t> input_;                    // readable now
    std::multimap<Clock::time_point, Bytes> scheduled_; // readable later
    std::map<Op, std::deque<std::pair<std::size_t, platform::serial::Error>>> failures_;
    std::vector<Bytes> writes_;
    std::size_t read_calls_ = 0;
    bool hung_up_ = false;
    std::chrono::milliseconds timeout_{800};
    Responder responder_;
    std::optional<std::pair<Bytes, Clock::duration>> after_failed_write_;
};

}  // namespace vqt::test
