/*
 * Implements the lock as a flag and a queue of waiters, both guarded by a short-lived std::mutex.
 * Each way of locking first tries to take the flag; the waiting ones then join the queue.
 * Releasing passes ownership to a waiter without clearing the flag, so a waiter that is woken
 * builds its Guard without touching the flag again.
 */
#include "rt/async_mutex.hpp"

#include <condition_variable>
#include <memory>

#include "rt/blocking.hpp"
#include "rt/panic.hpp"
#include "rt/runtime.hpp"

namespace vqt::rt {

bool AsyncMutex::take_if_free() {
    if (locked_) return false;
    locked_ = true;
    return true;
}

void AsyncMutex::release() noexcept {
    std::lock_guard lock(mutex_);
    // A waiter resolved here owns the lock from this moment: locked_ stays true.
    if (!waiters_.wake_one()) locked_ = false;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(mutex_);
    if (!take_if_free()) return std::nullopt;
    return Guard(this);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (auto g = try_lock()) co_return std::move(*g);
    // take_if_free is passed as the condition because the lock may have been released since
    // try_lock failed.
    auto r = co_await detail::wait_on(mutex_, waiters_, std::nullopt, [this] { return take_if_free(); });
    if (r == detail::WaitResult::cancelled) detail::throw_cancelled();
    co_return Guard(this);
}

asio::awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::lock_until(Deadline deadline) {
    // Tried before the deadline is looked at, so a free lock is obtained even when the deadline
    // has passed.
    if (auto g = try_lock()) co_return std::move(g);
    auto r = co_await detail::wait_on(mutex_, waiters_, deadline, [this] { return take_if_free(); });
    if (r == detail::WaitResult::cancelled) detail::throw_cancelled();
    if (r == detail::WaitResult::timed_out) co_return std::nullopt;
    co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::lock_blocking() {
    if (Runtime::current() != nullptr) panic("AsyncMutex::lock_blocking called on a runtime worker thread");
    if (auto g = try_lock()) return std::move(*g);
    // Gives up the job's place in the pool before blocking, and before mutex_ is taken, so the
    // pool's own mutex is not locked under it.
    BlockingPool::current_job_waits();
    std::unique_lock lock(mutex_);
    // Checked again under the same hold of mutex_ that queues the node; a release in between would
    // otherwise find no waiter and leave this thread asleep.
    if (take_if_free()) return Guard(this);
    std::condition_variable handed_over;
    bool owned = false;  // guarded by mutex_
    auto node = std::make_shared<detail::WaitNode>();
    node->mutex = &mutex_;
    // Runs under mutex_ when the releasing guard hands the lock over.
    node->complete = [&owned, &handed_over](detail::WaitResult, detail::DeadlineTimer) {
        owned = true;
        handed_over.notify_one();
    };
    waiters_.push(node);
    // The callback refers to locals of this function. They outlive it because this wait cannot
    // return until the releasing thread has let go of mutex_.
    handed_over.wait(lock, [&owned] { return owned; });
    return Guard(this);
}

bool AsyncMutex::is_locked() const {
    std::lock_guard lock(mutex_);
    return locked_;
}

std::size_t AsyncMutex::waiter_count() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace vqt::rt
