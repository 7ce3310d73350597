#pragma once
// A mutex for coroutines: waiting suspends the task, never a thread.
//
//   auto guard = co_await mutex.lock();                     // waits as long as it takes
//   if (auto g = mutex.try_lock()) { ... }                  // never waits
//   if (auto g = co_await mutex.lock_for(2s)) { ... }       // std::nullopt after 2 s
//   auto guard = mutex.lock_blocking();                     // blocks the calling thread (see below)
//
// Fair: waiters get the lock in arrival order, handed over directly by the
// releasing guard (a newcomer cannot overtake a waiter). A waiter that gives
// up (deadline or task abort) at the very moment the lock is handed to it
// either gets the lock (and its guard releases it as usual) or is skipped: the
// lock then goes to the next waiter or is released; it is never lost.
// A task aborted while waiting unwinds with operation_aborted.
//
// lock_blocking is for threads outside the runtime that share the lock with
// tasks (the main thread, jobs of the blocking pool): it waits in the same
// queue, blocking its thread. On a pool thread it first tells the pool
// (BlockingPool::current_job_waits), so a holder whose work waits for a pool
// place is never starved by jobs that wait for the lock. On a runtime worker
// it is a panic: a task ahead in the queue could only take the lock on that
// same thread, so the wait could deadlock.
//
// Thread safety: all members may be called from any thread; the state is
// guarded by an internal std::mutex held only for a few instructions. A Guard
// may be released on any thread and held across co_await. Nothing but
// lock_blocking blocks a thread. The mutex must outlive its guards and waits.

#include <optional>

#include <asio/awaitable.hpp>

#include "rt/detail/wait_queue.hpp"

namespace vqt::rt {

class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }

        // Releases early; the destructor then does nothing.
        void unlock() noexcept {
            if (auto* m = std::exchange(owner_, nullptr)) m->release();
        }
        bool owns_lock() const noexcept { return owner_ != nullptr; }
        explicit operator bool() const noexcept { return owns_lock(); }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        AsyncMutex* owner_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    asio::awaitable<Guard> lock();
    std::optional<Guard> try_lock();
    asio::awaitable<std::optional<Guard>> lock_until(Deadline deadline);
    asio::awaitable<std::optional<Guard>> lock_for(Clock::duration d) { return lock_until(Clock::now() + d); }
    Guard lock_blocking();

    // For tests and diagnostics; stale as soon as it returns.
    bool is_locked() const;
    std::size_t waiter_count() const;

private:
    void release() noexcept;
    bool take_if_free();  // under mutex_

    mutable std::mutex mutex_;
    bool locked_ = false;        // guarded by mutex_; stays true while the lock passes from holder to waiter
    detail::WaitQueue waiters_;  // guarded by mutex_; non-empty only while locked_
};

}  // namespace vqt::rt
