/*
 * Keeps one port locked across several exchanges by passing its PortLock between a shared Holder
 * cell and the blocking jobs that use the line. A lease's execute takes the lock out of the cell,
 * runs the envelope and puts the lock back only after a successful exchange that ended in time. A
 * task started with the lease closes the cell at the deadline, at shutdown or when the port must
 * stop. Closing is final, so a job that still has the lock by then releases it itself.
 */
#include "com_port/transport/lease.hpp"

#include <algorithm>
#include <utility>

#include "com_port/transport/health.hpp"
#include "com_port/transport/operation.hpp"
#include "logger/logger.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"

namespace vqt::com_port::transport::lease {

namespace {

constexpr std::string_view LOG_TARGET = "app_lib::com_port::transport::lease";
constexpr std::string_view EXPIRED_LABEL = "SERIAL lease expired";

using std::chrono::milliseconds;

// Negative durations become 0 and fractions are cut: 1.9 ms gives 1, and an exchange that overran
// its deadline logs lease_left_ms=0.
milliseconds whole_ms(Clock::duration d) {
    return d <= Clock::duration::zero() ? milliseconds{0} : std::chrono::duration_cast<milliseconds>(d);
}

Clock::time_point lease_now() { return timings().now(); }

}  // namespace

Timings& timings() {
    static Timings t;
    return t;
}

std::optional<PortLock> Holder::take() {
    std::lock_guard l(mutex);
    // A plain move would leave the optional engaged with an empty PortLock, and holds() would
    // still report the port as held.
    return std::exchange(lock, std::nullopt);
}

std::optional<PortLock> Holder::close() {
    std::lock_guard l(mutex);
    closed = true;
    return std::exchange(lock, std::nullopt);
}

std::optional<PortLock> Holder::put_back(PortLock held, Clock::time_point deadline) {
    const bool stopping = health::must_stop(held.key());
    std::lock_guard l(mutex);
    // The clock is read under the mutex, so time spent waiting for the mutex counts too. Reaching
    // the deadline exactly is already too late, which matches the loop condition in expire_lease.
    if (closed || stopping || lease_now() >= deadline) return held;
    lock = std::move(held);
    return std::nullopt;
}

bool Holder::holds() {
    std::lock_guard l(mutex);
    return lock.has_value();
}

asio::awaitable<std::optional<SerialLease>> SerialLease::acquire(SharedPort port, std::uint64_t id,
                                                                 std::uint64_t hold_ms) {
    hold_ms = std::clamp(hold_ms, MIN_HOLD_MS, MAX_HOLD_MS);
    const milliseconds hold{static_cast<milliseconds::rep>(hold_ms)};
    const auto start = lease_now();
    auto held = co_await lock_port_until(std::move(port), start + hold);
    if (!held) co_return std::nullopt;
    // The hold counts from here, not from the request: with hold_ms 5000 and 3000 ms in the queue,
    // the lease ends 8000 ms after the call.
    const auto now = lease_now();
    VQT_DEBUG("SERIAL lease id={} status=acquired queue_ms={} hold_ms={}", id, whole_ms(now - start).count(), hold_ms);
    co_return SerialLease(id, std::move(*held), now + hold);
}

SerialLease::SerialLease(std::uint64_t id, PortLock lock, Clock::time_point deadline)
    : id_(id), holder_(std::make_shared<Holder>()), deadline_(deadline) {
    // Stored before the task starts. With a deadline already past, a task that ran first would
    // close an empty cell and leave the port locked until the lease was next used or destroyed.
    holder_->lock = std::move(lock);
    rt::spawn_task("serial_lease_expiry", expire_lease(holder_, deadline_));
}

SerialLease& SerialLease::operator=(SerialLease&& other) noexcept {
    if (this != &other) {
        release_now();
        id_ = other.id_;
        holder_ = std::move(other.holder_);
        deadline_ = other.deadline_;
    }
    return *this;
}

SerialLease::~SerialLease() { release_now(); }

// Closing instead of taking also covers an exchange still running: its put_back is refused and the
// job frees the port.
void SerialLease::release_now() noexcept {
    if (!holder_) return;
    // Taken out under the holder's mutex, released outside it.
    auto lock = holder_->close();
    holder_.reset();
}

// Also false while an exchange runs, because the lock is then with the job and not in the cell.
bool SerialLease::is_live() const { return holder_ && lease_now() < deadline_ && holder_->holds(); }

asio::awaitable<SerialExchange> SerialLease::execute(envelope::SerialEnvelope env, std::string label, bool strict) {
    std::optional<PortLock> lock;
    if (holder_) lock = holder_->take();
    if (!lock) co_return SerialExchange::failed(code::SERIAL_TRANSACTION_EXPIRED);

    // The job copies the deadline and refers to the cell weakly, so it never touches the
    // SerialLease, which may be destroyed while the job runs.
    auto job = [lock = std::move(*lock), env = std::move(env), label = std::move(label),
                deadline = deadline_, weak = std::weak_ptr<Holder>(holder_), strict]() mutable {
        // The wait for a pool thread may have used up the hold; then the envelope is not sent at
        // all.
        if (lease_now() >= deadline) {
            wire::resync_line(lock.port(), label);
            lock.release();
            return SerialExchange::failed(code::SERIAL_TRANSACTION_EXPIRED);
        }
        const auto wire_start = lease_now();
        auto outcome = operation::run_envelope_inner(lock.port(), env, strict, deadline, label);
        // Must come before the lock is moved or released, since key() reads through the handle
        // that both take away.
        health::finish_op(lock.key());
        const auto now = lease_now();
        VQT_INFO_FROM(
            label,
            "{} [SERIAL] retained exchange polls={} pushes={} end={} err={} rx_bytes={} wire_ms={} lease_left_ms={}",
            label, outcome.polls, outcome.pushes, end_reason_text(outcome.end), outcome.exchange.err,
            outcome.exchange.resp.size() / 2, whole_ms(now - wire_start).count(), whole_ms(deadline - now).count());
        // After a failed exchange the cell stays empty, so the next execute answers with the
        // expired code.
        if (outcome.exchange.ok()) {
            if (auto holder = weak.lock()) {
                if (auto refused = holder->put_back(std::move(lock), deadline)) lock = std::move(*refused);
            }
        }
        lock.release();  // no-op when it went back into the holder
        return std::move(outcome.exchange);
    };
    auto done = co_await rt::spawn_blocking(std::move(job));
    if (!done) co_return SerialExchange::failed(code::NO_REPLY);
    co_return std::move(*done);
}

asio::awaitable<void> expire_lease(std::weak_ptr<Holder> weak, Clock::time_point deadline) {
    while (lease_now() < deadline && !SHUTTING_DOWN.load(std::memory_order_acquire)) {
        {
            // The strong reference ends with this block, so the sleeping task does not keep the
            // cell alive.
            auto holder = weak.lock();
            if (!holder) co_return;
            std::optional<std::uint64_t> key;
            {
                std::lock_guard l(holder->mutex);
                // Empty while an exchange has the lock; put_back then makes the must_stop check
                // instead.
                if (holder->lock) key = holder->lock->key();
            }
            if (key && health::must_stop(*key)) {
                VQT_DEBUG("SERIAL lease status=freed reason=port_released");
                break;
            }
        }
        // With 7 ms left and a pace of 20 ms this sleeps 7 ms, so expiry does not wait for a full
        // step.
        co_await rt::sleep_for(std::min<Clock::duration>(deadline - lease_now(), timings().check_every));
    }
    auto holder = weak.lock();
    if (!holder) co_return;
    // Closed: an exchange running now gives the port back itself.
    auto lock = holder->close();
    holder.reset();
    if (!lock) {
        VQT_DEBUG("SERIAL lease status=closed port=in_exchange");
        co_return;
    }
    auto job = [lock = std::move(*lock)]() mutable {
        wire::resync_line(lock.port(), EXPIRED_LABEL);
        health::finish_op(lock.key());
        lock.release();
    };
    co_await rt::spawn_blocking(std::move(job));
}

}  // namespace vqt::com_port::transport::lease
