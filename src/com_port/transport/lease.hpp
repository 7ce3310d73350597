#pragma once
// A serial lease: a transaction of several serial requests on one rack port
// with nobody else writing in between. The request that opens it takes the
// port's lock and keeps it for a hold time of at most 10 s; the following
// requests run on the port the lease holds. The lease gives the port back
// when it is destroyed (the transaction is released, a plain request comes,
// the link goes), when an exchange fails, at the deadline, or when the port
// is released by an unlink or the process shuts down (the expiry task checks
// every 20 ms).
//
//   auto lease = co_await SerialLease::acquire(port, request_id, hold_ms);   // none: queue time-out
//   auto first = co_await lease->execute(envelope, label, true);             // opening request: strict
//   auto next = co_await lease->execute(envelope, label, false);             // continuing: not strict
//
// Ownership: a SerialLease is owned by one IdempotencySlot (move-only). The
// holder cell it shares with its expiry task and with a running `execute`
// job holds the port's lock, or nothing once the lease has let go; its
// mutex is held only to take or put back the lock, never across I/O. The
// expiry task keeps only a weak reference, so a destroyed lease ends it.
// An exchange that ends while the expiry task gives the port back (the hold
// is over, the port released, the process shutting down) cannot keep it:
// the put-back and the expiry are decided under the holder's mutex, the
// put-back on a fresh reading of the clock.
// `execute` hands the lock to a blocking job: an aborted caller does not
// wait for it, and the job releases or returns the lock itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "com_port/transport/envelope.hpp"
#include "com_port/transport/port_handle.hpp"
#include "com_port/transport/wire.hpp"

namespace vqt::com_port::transport::lease {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint64_t MIN_HOLD_MS = 1;
inline constexpr std::uint64_t MAX_HOLD_MS = 10'000;

struct Timings {
    std::chrono::milliseconds check_every{20};  // the expiry task's pace
    // The clock of the hold (deadlines, expiry, the put-back decision). The
    // wire code measures against Clock, so a replacement must keep its pace
    // (tests shift it).
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
};
Timings& timings();

// The shared cell that holds the port's lock while the lease holds the port.
// Whether a lock taken out for an exchange may come back is decided here,
// under the mutex, against `close` by the expiry task or the lease: once
// closed, the cell never holds the port again.
struct Holder {
    std::mutex mutex;
    std::optional<PortLock> lock;  // guarded by mutex
    bool closed = false;           // guarded by mutex

    // Takes the lock out for an exchange (the cell stays open).
    std::optional<PortLock> take();
    // Takes the lock out for good.
    std::optional<PortLock> close();
    // Puts the lock back when the cell is open, `deadline` has not passed on
    // a fresh reading of the hold's clock and the port is not being released;
    // otherwise gives it back to the caller, who releases it.
    std::optional<PortLock> put_back(PortLock held, Clock::time_point deadline);
    bool holds();
};

class SerialLease {
public:
    // Opens a lease: waits at most the hold (`hold_ms` clamped to 1..10,000)
    // for the port's lock (none on time-out), logs the acquisition, sets the
    // deadline and starts the expiry task on the calling task's runtime.
    static asio::awaitable<std::optional<SerialLease>> acquire(SharedPort port, std::uint64_t id,
                                                               std::uint64_t hold_ms);
    // A lease over a lock the caller already holds, until `deadline`; starts
    // the expiry task on the calling task's runtime.
    SerialLease(std::uint64_t id, PortLock lock, Clock::time_point deadline);

    SerialLease(SerialLease&&) noexcept = default;
    SerialLease& operator=(SerialLease&& other) noexcept;
    SerialLease(const SerialLease&) = delete;
    SerialLease& operator=(const SerialLease&) = delete;
    // Releases the port at once when the lease still holds it.
    ~SerialLease();

    std::uint64_t id() const noexcept { return id_; }
    Clock::time_point deadline() const noexcept { return deadline_; }

    // Runs the envelope on the held port; "serial_transaction_expired" when
    // the lease no longer holds it or its deadline has passed.
    asio::awaitable<SerialExchange> execute(envelope::SerialEnvelope envelope, std::string label, bool strict);
    // The deadline has not passed and the lease still holds the port.
    bool is_live() const;

private:
    void release_now() noexcept;

    std::uint64_t id_ = 0;
    std::shared_ptr<Holder> holder_;  // null in a moved-from lease
    Clock::time_point deadline_{};
};

// The expiry task: releases the port at the deadline, or as soon as the port
// is released or the process shuts down (after resynchronising the line).
asio::awaitable<void> expire_lease(std::weak_ptr<Holder> holder, Clock::time_point deadline);

}  // namespace vqt::com_port::transport::lease
