#pragma once
// A wake-up signal between tasks that stores at most one wake-up.
//
//   notify.notify_one();                      // any thread: wakes the oldest waiter,
//                                             // or stores one wake-up when nobody waits
//   co_await notify.wait();                   // consumes the stored wake-up or waits for one
//   bool woken = co_await notify.wait_for(1s);
//
// Several notify_one() calls with nobody waiting store a single wake-up.
// notify_waiters() wakes every current waiter and stores nothing (for stop()).
// A waiter that times out or is aborted at the moment it is woken either
// returns as woken or leaves the wake-up stored for the next wait: a
// notify_one is never lost. An aborted wait unwinds with operation_aborted.
//
// Thread safety: all members may be called from any thread; state is guarded
// by an internal std::mutex held briefly. Nothing blocks a thread. The Notify
// must outlive every wait on it.

#include <asio/awaitable.hpp>

#include "rt/detail/wait_queue.hpp"

namespace vqt::rt {

class Notify {
public:
    Notify() = default;
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify_one();
    void notify_waiters();

    asio::awaitable<void> wait();
    // True when woken, false when `deadline` passed first.
    asio::awaitable<bool> wait_until(Deadline deadline);
    asio::awaitable<bool> wait_for(Clock::duration d) { return wait_until(Clock::now() + d); }

    // For tests and diagnostics; stale as soon as it returns.
    std::size_t waiter_count() const;

private:
    bool consume_permit();  // under mutex_

    mutable std::mutex mutex_;
    bool permit_ = false;        // guarded by mutex_; never true while someone waits
    detail::WaitQueue waiters_;  // guarded by mutex_
};

}  // namespace vqt::rt
