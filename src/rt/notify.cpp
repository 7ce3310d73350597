/*
 * Wakes waiting coroutines, or stores a single permit, under one mutex, so no notification slips
 * between a waiter's permit check and its queueing.
 */
#include "rt/notify.hpp"

namespace vqt::rt {

bool Notify::consume_permit() { return std::exchange(permit_, false); }

void Notify::notify_one() {
    std::lock_guard lock(mutex_);
    // Permits don't add up: two calls with nobody waiting let one later wait through.
    if (!waiters_.wake_one()) permit_ = true;
}

std::size_t Notify::waiter_count() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

void Notify::notify_waiters() {
    std::lock_guard lock(mutex_);
    // Leaves no permit for later waits.
    waiters_.wake_all();
}

asio::awaitable<void> Notify::wait() {
    auto r = co_await detail::wait_on(mutex_, waiters_, std::nullopt, [this] { return consume_permit(); });
    if (r == detail::WaitResult::cancelled) detail::throw_cancelled();
}

asio::awaitable<bool> Notify::wait_until(Deadline deadline) {
    {
        // Released before the co_await, since wait_on locks the same mutex.
        std::lock_guard lock(mutex_);
        if (consume_permit()) co_return true;
    }
    auto r = co_await detail::wait_on(mutex_, waiters_, deadline, [this] { return consume_permit(); });
    if (r == detail::WaitResult::cancelled) detail::throw_cancelled();
    co_return r == detail::WaitResult::woken;
}

}  // namespace vqt::rt
