#pragma once
// A watched value: one current value and a version that counts the changes.
//
//   Watch<State> state{State::idle};
//   state.set(State::online);                         // any thread; wakes every waiter
//   auto snap = state.snapshot();                     // {value, version}
//   auto next = co_await state.changed(snap.version); // waits until version != snap.version
//   auto next = co_await state.changed_until(snap.version, deadline);  // std::nullopt on time-out
//
// Waiting is by version, so a change made between snapshot() and changed()
// is never missed, and a waiter sees the latest value (intermediate values of
// quick successive sets may be skipped). An aborted wait unwinds with
// operation_aborted.
//
// Thread safety: all members may be called from any thread; the value is
// guarded by an internal std::mutex (T is copied under it). Nothing blocks a
// thread. The Watch must outlive every wait on it.

#include <cstdint>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "rt/detail/wait_queue.hpp"

namespace vqt::rt {

template <class T>
class Watch {
public:
    struct Snapshot {
        T value;
        std::uint64_t version;
    };

    explicit Watch(T initial = T{}) : value_(std::move(initial)) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
        ++version_;
        waiters_.wake_all();
    }

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    Snapshot snapshot() const {
        std::lock_guard lock(mutex_);
        return Snapshot{value_, version_};
    }

    // For tests and diagnostics; stale as soon as it returns.
    std::size_t waiter_count() const {
        std::lock_guard lock(mutex_);
        return waiters_.size();
    }

    // The first snapshot whose version differs from `seen_version`.
    asio::awaitable<Snapshot> changed(std::uint64_t seen_version) {
        auto s = co_await changed_impl(seen_version, std::nullopt);
        co_return std::move(*s);
    }
    asio::awaitable<std::optional<Snapshot>> changed_until(std::uint64_t seen_version, Deadline deadline) {
        return changed_impl(seen_version, deadline);
    }
    asio::awaitable<std::optional<Snapshot>> changed_for(std::uint64_t seen_version, Clock::duration d) {
        return changed_impl(seen_version, Clock::now() + d);
    }

private:
    asio::awaitable<std::optional<Snapshot>> changed_impl(std::uint64_t seen, std::optional<Deadline> deadline) {
        auto r = co_await detail::wait_on(mutex_, waiters_, deadline, [this, seen] { return version_ != seen; });
        if (r == detail::WaitResult::cancelled) detail::throw_cancelled();
        if (r == detail::WaitResult::timed_out) co_return std::nullopt;
        std::lock_guard lock(mutex_);
        co_return Snapshot{value_, version_};
    }

    mutable std::mutex mutex_;
    T value_;                       // guarded by mutex_
    std::uint64_t version_ = 0;     // guarded by mutex_
    detail::WaitQueue waiters_;     // guarded by mutex_
};

}  // namespace vqt::rt
