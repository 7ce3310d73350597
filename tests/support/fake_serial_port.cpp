/*
 * Plays timed bytes to a reader. Arrivals wait in scheduled_ under their due time, and settle()
 * moves those due into input_ whenever read or bytes_to_read looks; changed_ wakes a blocked read
 * when something new is scheduled or the line hangs up. The port operations first ask injected()
 * for a scripted failure. A write that succeeds is recorded and then handed to the responder,
 * which can schedule the reply.
 */
#include "support/fake_serial_port.hpp"

#include <algorithm>
#include <cerrno>

namespace vqt::test {

using platform::serial::Error;
using platform::serial::Expected;

FakeSerialPort::FakeSerialPort(std::string name) : key_(platform::serial::next_port_key()), name_(std::move(name)) {}

void FakeSerialPort::arrive(Bytes bytes, Clock::duration after) {
    {
        std::lock_guard l(mutex_);
        scheduled_.emplace(Clock::now() + after, std::move(bytes));
    }
    changed_.notify_all();
}

void FakeSerialPort::arrive_after_failed_write(Bytes bytes, Clock::duration after) {
    std::lock_guard l(mutex_);
    after_failed_write_.emplace(std::move(bytes), after);
}

void FakeSerialPort::set_responder(Responder responder) {
    std::lock_guard l(mutex_);
    responder_ = std::move(responder);
}

void FakeSerialPort::hang_up() {
    {
        std::lock_guard l(mutex_);
        hung_up_ = true;
    }
    changed_.notify_all();
}

// Failures of one operation queue up, and a countdown runs only at the front: two entries with
// after_calls 1 fail the second and the fourth call.
void FakeSerialPort::fail_next(Op op, Error error, std::size_t after_calls) {
    std::lock_guard l(mutex_);
    failures_[op].emplace_back(after_calls, std::move(error));
}

std::vector<FakeSerialPort::Bytes> FakeSerialPort::writes() const {
    std::lock_guard l(mutex_);
    return writes_;
}

std::size_t FakeSerialPort::write_count() const {
    std::lock_guard l(mutex_);
    return writes_.size();
}

std::size_t FakeSerialPort::read_calls() const {
    std::lock_guard l(mutex_);
    return read_calls_;
}

std::size_t FakeSerialPort::pending_bytes() const {
    std::lock_guard l(mutex_);
    std::size_t n = input_.size();
    for (const auto& [at, bytes] : scheduled_) n += bytes.size();
    return n;
}

std::chrono::milliseconds FakeSerialPort::timeout() const {
    std::lock_guard l(mutex_);
    return timeout_;
}

void FakeSerialPort::settle() {
    const auto now = Clock::now();
    while (!scheduled_.empty() && scheduled_.begin()->first <= now) {
        const auto& bytes = scheduled_.begin()->second;
        input_.insert(input_.end(), bytes.begin(), bytes.end());
        scheduled_.erase(scheduled_.begin());
    }
}

std::optional<Error> FakeSerialPort::injected(Op op) {
    auto it = failures_.find(op);
    if (it == failures_.end() || it->second.empty()) return std::nullopt;
    auto& [countdown, error] = it->second.front();
    if (countdown > 0) {
        --countdown;
        return std::nullopt;
    }
    // Moved out before pop_front destroys the entry that error refers to.
    auto e = std::move(error);
    it->second.pop_front();
    return e;
}

Expected<std::size_t> FakeSerialPort::bytes_to_read() {
    std::lock_guard l(mutex_);
    if (auto e = injected(Op::bytes_to_read)) return std::unexpected(*e);
    if (hung_up_) return std::unexpected(platform::serial::error_from_errno("bytes_to_read", EIO));
    settle();
    return input_.size();
}

Expected<std::size_t> FakeSerialPort::read(std::span<std::uint8_t> buffer) {
    std::unique_lock l(mutex_);
    ++read_calls_;
    if (auto e = injected(Op::read)) return std::unexpected(*e);
    // Fixed once, so wake-ups do not extend the wait, and a set_timeout from another thread counts
    // from the next read.
    const auto end = Clock::now() + timeout_;
    for (;;) {
        settle();
        // Takes what is there without waiting to fill the buffer: 3 bytes due and room for 8 gives
        // 3.
        if (!input_.empty()) {
            std::size_t n = std::min(buffer.size(), input_.size());
            for (std::size_t i = 0; i < n; ++i) {
                buffer[i] = input_.front();
                input_.pop_front();
            }
            return n;
        }
        // Checked after input_, so bytes already due are still delivered before the end of the
        // line; later arrivals are not waited for.
        if (hung_up_) return 0;
        auto wake = end;
        // Nothing notifies when an arrival falls due, so the wait has to end by itself then: with
        // 800 ms left and bytes due in 50, it wakes after 50.
        if (!scheduled_.empty()) wake = std::min(wake, scheduled_.begin()->first);
        if (Clock::now() >= end) return std::unexpected(platform::serial::timed_out_error("read"));
        changed_.wait_until(l, wake);
    }
}

Expected<void> FakeSerialPort::set_timeout(std::chrono::milliseconds timeout) {
    std::lock_guard l(mutex_);
    if (auto e = injected(Op::set_timeout)) return std::unexpected(*e);
    timeout_ = timeout;
    return {};
}

Expected<void> FakeSerialPort::write_all(std::span<const std::uint8_t> bytes) {
    Responder responder;
    Bytes written(bytes.begin(), bytes.end());
    {
        std::lock_guard l(mutex_);
        if (auto e = injected(Op::write)) {
            // Only a scripted failure releases this reply, not a hang-up; the delay counts from
            // the failed write.
            if (after_failed_write_) {
                scheduled_.emplace(Clock::now() + after_failed_write_->second, std::move(after_failed_write_->first));
                after_failed_write_.reset();
                changed_.notify_all();
            }
            return std::unexpected(*e);
        }
        if (hung_up_) return std::unexpected(platform::serial::error_from_errno("write", EIO));
        writes_.push_back(written);
        responder = responder_;
    }
    // Called without the lock because a responder that calls arrive() would lock mutex_ again.
    if (responder) responder(*this, written);
    return {};
}

Expected<void> FakeSerialPort::flush() {
    std::lock_guard l(mutex_);
    if (auto e = injected(Op::flush)) return std::unexpected(*e);
    return {};
}

}  // namespace vqt::test
