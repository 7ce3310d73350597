#include "rt/async_mutex.hpp"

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
    auto r = co_await detail::wait_on(mutex_, waiters_, std::nullopt, [this] { return take_if_free(); });
    if (r == detail::WaitResult::cancelled) detail::throw_cancelled();
    co_return Guard(this);
}

asio::awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::lock_until(Deadline deadline) {
    if (auto g = try_lock()) co_return std::move(g);
    auto r = co_await detail::wait_on(mutex_, waiters_, deadline, [this] { return take_if_free(); });
    if (r == detail::WaitResult::cancelled) detail::throw_cancelled();
    if (r == detail::WaitResult::timed_out) co_return std::nullopt;
    co_return Guard(this);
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
