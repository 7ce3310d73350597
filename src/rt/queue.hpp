#pragma once
// An unbounded multi-producer, multi-consumer queue for tasks.
//
//   queue.push(value);                               // any thread, never blocks; false once closed
//   auto v = co_await queue.pop();                   // std::expected<T, PopError>: a value, or closed
//   auto v = co_await queue.pop_until(deadline);     // ... or timed_out
//   auto v = queue.try_pop();                        // ... or empty
//   queue.close();                                   // refuses further pushes, wakes every waiter
//
// Values come out in push order. After close() the values already queued can
// still be popped; then every pop returns PopError::closed. A popper woken at
// the moment its deadline passes or its task is aborted never takes a value it
// does not return: values stay in the queue until a pop returns them. An
// aborted pop unwinds with operation_aborted.
//
// Thread safety: all members may be called from any thread; state is guarded
// by an internal std::mutex held briefly (T's move constructor runs under it).
// Nothing blocks a thread. The queue must outlive every wait on it.

#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>

#include <asio/awaitable.hpp>

#include "rt/detail/wait_queue.hpp"

namespace vqt::rt {

enum class PopError : unsigned char { empty, timed_out, closed };

template <class T>
class UnboundedQueue {
public:
    UnboundedQueue() = default;
    UnboundedQueue(const UnboundedQueue&) = delete;
    UnboundedQueue& operator=(const UnboundedQueue&) = delete;

    bool push(T value) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        items_.push_back(std::move(value));
        waiters_.wake_one();
        return true;
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        waiters_.wake_all();
    }

    std::expected<T, PopError> try_pop() {
        std::lock_guard lock(mutex_);
        return take();
    }

    asio::awaitable<std::expected<T, PopError>> pop() { return pop_impl(std::nullopt); }
    asio::awaitable<std::expected<T, PopError>> pop_until(Deadline deadline) { return pop_impl(deadline); }
    asio::awaitable<std::expected<T, PopError>> pop_for(Clock::duration d) { return pop_impl(Clock::now() + d); }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    // For tests and diagnostics; stale as soon as it returns.
    std::size_t waiter_count() const {
        std::lock_guard lock(mutex_);
        return waiters_.size();
    }
    bool is_closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    // Under mutex_.
    std::expected<T, PopError> take() {
        if (!items_.empty()) {
            T v = std::move(items_.front());
            items_.pop_front();
            return v;
        }
        return std::unexpected(closed_ ? PopError::closed : PopError::empty);
    }

    asio::awaitable<std::expected<T, PopError>> pop_impl(std::optional<Deadline> deadline) {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                auto v = take();
                if (v || v.error() == PopError::closed) co_return v;
            }
            // Woken means "look again": another popper may have taken the value first.
            auto r = co_await detail::wait_on(mutex_, waiters_, deadline,
                                              [this] { return !items_.empty() || closed_; });
            if (r == detail::WaitResult::cancelled) detail::throw_cancelled();
            if (r == detail::WaitResult::timed_out) co_return std::unexpected(PopError::timed_out);
        }
    }

    mutable std::mutex mutex_;
    std::deque<T> items_;        // guarded by mutex_
    bool closed_ = false;        // guarded by mutex_
    detail::WaitQueue waiters_;  // guarded by mutex_
};

}  // namespace vqt::rt
