#pragma once
// The waiting machinery shared by the coroutine primitives (AsyncMutex,
// Notify, UnboundedQueue, Watch, task join, blocking calls).
//
// A primitive keeps its own std::mutex and a WaitQueue. A coroutine waits with
//     WaitResult r = co_await wait_on(mutex, queue, deadline, ready_now);
// `ready_now` is evaluated under the mutex when the wait starts; when it
// returns true the wait completes at once with `woken`. Otherwise the waiter
// joins the queue and is resolved exactly once, whichever comes first:
//   - `woken` by the primitive (wake_one / wake_all / take_one under the mutex),
//   - `timed_out` when its deadline passes,
//   - `cancelled` when the waiting task is aborted (Asio cancellation slot).
// Resolution happens under the primitive's mutex, so "handed over" and
// "gave up" can never both happen to one waiter: a waiter resolved as woken
// resumes as woken even when its deadline or an abort arrives a moment later.
//
// The waiting coroutine always resumes through its own executor (posted,
// never inline), so no primitive code runs under another primitive's lock.
// wake_one and wake_all post under the mutex; take_one leaves the post to
// the caller, after unlocking, for wake-ups that come from other threads.
//
// Lifetime: a primitive must outlive every wait on it, that is until each
// waiting coroutine has resumed. The executor of a waiting coroutine must
// still run when the waiter is resolved.
//
// Resuming from other threads: a waiter of a runtime's task may be resolved
// on a thread that is not one of the runtime's (a blocking-pool thread, the
// GLib main loop). The resumption is posted through the runtime's
// ResumeGate: the runtime closes it just before destroying its io_context
// and waits for a post in progress, so no post touches an io_context (or a
// strand of it) that is gone, even when the woken task ends and the runtime
// is destroyed before the resolving thread has left the post. A waiter
// resolved after its runtime closed the gate (a task left suspended when
// its runtime went, as the process runtime's are at exit) is kept, neither
// resumed nor destroyed, for the rest of the process: its handler holds a
// strand of the destroyed io_context. Nothing is logged for it: at exit the
// logger may be gone. A waiter's deadline timer belongs to the same
// io_context, so it goes with the resumption: destroyed inside the gate, or
// kept with the handler once the gate is closed, never on the resolving
// thread outside it.
//
// Thread safety: every WaitQueue member must be called with the owning
// primitive's mutex held. Nothing here blocks.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace vqt::rt {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

namespace detail {

enum class WaitResult : unsigned char { woken, timed_out, cancelled };

class WaitQueue;

using DeadlineTimer = std::unique_ptr<asio::steady_timer>;
// Posts the resumption of one waiter, and disposes of its deadline timer
// (null when it has none) where the timer's io_context is known to be alive.
using Completion = std::move_only_function<void(WaitResult, DeadlineTimer)>;

struct WaitNode {
    std::mutex* mutex = nullptr;                        // the owning primitive's mutex
    WaitQueue* queue = nullptr;                         // guarded by *mutex
    std::list<std::shared_ptr<WaitNode>>::iterator pos; // guarded by *mutex
    std::atomic<bool> pending{true};                    // written under *mutex; read without it to skip stale wake-ups
    Completion complete;                                // guarded by *mutex
    DeadlineTimer timer;                                // guarded by *mutex; handed to `complete` when resolved
};

class WaitQueue {
public:
    WaitQueue() = default;
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;

    bool empty() const noexcept { return nodes_.empty(); }
    std::size_t size() const noexcept { return nodes_.size(); }

    // Resolves the oldest waiter as woken. False when nobody waits.
    bool wake_one();

    // The resumption of a waiter that was resolved under the mutex and is
    // resumed by whoever holds this, after unlocking (see take_one). Empty
    // when nobody waited. Move-only; calling it posts the resumption once.
    class Resumption {
    public:
        Resumption() = default;
        explicit operator bool() const noexcept { return static_cast<bool>(complete_); }
        void operator()() {
            if (auto c = std::exchange(complete_, nullptr)) c(WaitResult::woken, std::move(timer_));
        }

    private:
        friend class WaitQueue;
        Resumption(Completion c, DeadlineTimer t) : complete_(std::move(c)), timer_(std::move(t)) {}
        Completion complete_;
        DeadlineTimer timer_;
    };
    // Resolves the oldest waiter as woken, as wake_one does, but leaves its
    // resumption to the caller, to be called once the mutex is released: a
    // waiter resumed on another thread then does not find the mutex still
    // held (the poster is still inside the post while the waiter wakes).
    // The waiter counts as woken from here on: a deadline or an abort that
    // comes before the resumption is posted changes nothing.
    Resumption take_one();
    // Resolves every waiter as woken; returns how many there were.
    std::size_t wake_all();

    // Takes every waiter out without resuming it, for teardown when the
    // waiters' executor is gone. The caller destroys the result outside the mutex.
    std::list<std::shared_ptr<WaitNode>> take_all_unresumed();

    // Internal to wait_on.
    void push(const std::shared_ptr<WaitNode>& node);
    static void resolve(WaitNode& node, WaitResult result);

private:
    // Marks `node` resolved and takes it out; returns its completion (empty
    // when it was resolved before) and its deadline timer, whose wait is
    // cancelled when the completion disposes of it.
    static std::pair<Completion, DeadlineTimer> settle(WaitNode& node);

    std::list<std::shared_ptr<WaitNode>> nodes_;
};

// See "Resuming from other threads" at the top of this file.
struct ResumeGate {
    std::mutex mutex;
    bool open = true;  // guarded by mutex
};
// The gate of the runtime whose worker is the calling thread (set by the
// runtime on its workers); waits started elsewhere (a bare io_context in a
// test) have none and post directly.
void set_thread_resume_gate(std::shared_ptr<ResumeGate> gate);
// Closes `gate`, after a post in progress through it has finished.
void close_resume_gate(ResumeGate& gate);
// How many waiters were resolved after their gate closed, and are kept.
std::size_t waiters_kept_after_close();
// Tests only: called by a thread that resumed a waiter through a gate, still
// inside it, right after the post.
using AfterGatedPost = void (*)();
void set_after_gated_post(AfterGatedPost hook);

// See the top of this file. `ready_now` runs under `mutex`.
asio::awaitable<WaitResult> wait_on(std::mutex& mutex, WaitQueue& queue, std::optional<Deadline> deadline,
                                    std::function<bool()> ready_now);

// Throws the exception that a cancelled wait unwinds with
// (asio::system_error with asio::error::operation_aborted, as Asio's own operations do).
[[noreturn]] void throw_cancelled();

}  // namespace detail
}  // namespace vqt::rt
