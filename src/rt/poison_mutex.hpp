#pragma once
// A blocking mutex that owns its data and remembers when a panic unwound
// through one of its guards ("poisoned"). The next `lock()` takes the lock
// over with the data unchanged and tells the caller through
// `Guard::recovered_from_poison()`, so the owner can log the recovery.
//
// Thread safety: `lock`/`try_lock` may be called from any thread. A guard
// must be released on the thread that took it and never held across a
// co_await.

#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace vqt::rt {

template <class T = std::monostate>
class PoisonMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_at_entry_(other.exceptions_at_entry_),
              recovered_(other.recovered_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        ~Guard() {
            if (owner_ && std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
        }

        T& operator*() const noexcept { return owner_->value_; }
        T* operator->() const noexcept { return &owner_->value_; }

        // True when the previous holder panicked while holding the lock.
        bool recovered_from_poison() const noexcept { return recovered_; }

    private:
        friend class PoisonMutex;
        Guard(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {
            recovered_ = std::exchange(owner_->poisoned_, false);
        }

        PoisonMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
        bool recovered_ = false;
    };

    PoisonMutex() = default;
    explicit PoisonMutex(T value) : value_(std::move(value)) {}
    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    Guard lock() { return Guard(this, std::unique_lock(mutex_)); }

    std::optional<Guard> try_lock() {
        std::unique_lock l(mutex_, std::try_to_lock);
        if (!l.owns_lock()) return std::nullopt;
        return Guard(this, std::move(l));
    }

    // Only for tests and diagnostics; racy by nature.
    bool is_poisoned() const noexcept { return poisoned_; }

private:
    std::mutex mutex_;
    bool poisoned_ = false;  // guarded by mutex_
    T value_{};              // guarded by mutex_
};

}  // namespace vqt::rt
