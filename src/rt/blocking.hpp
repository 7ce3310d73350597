#pragma once
// The pool for blocking work (PC/SC calls, serial I/O, port scans, file I/O).
//
// Limits. At most `BlockingLimits::max_running` jobs run at once; later jobs
// wait in arrival order for a place, and at most `max_queued` may wait: a job
// beyond that is refused (submit returns the reason and drops the job). A job
// stops counting toward `max_running` when
//   - its awaiting side gives up on it (a time-out, or the awaiting task was
//     aborted): it runs on and owns what it holds, while a fresh thread may
//     start for the jobs behind it, so abandoned card calls that never return
//     cannot starve later card work;
//   - it calls `BlockingPool::current_job_waits()` before it blocks on
//     something another job may need first (a lock whose holder's job waits
//     in the queue), so such waits cannot deadlock the pool.
// Threads start on demand for jobs that may run and find no idle thread,
// one at a time: a new thread takes its job, then starts the next if jobs
// are still waiting, so a burst of short jobs is taken by the threads that
// came meanwhile instead of starting one thread per job. A job wakes the
// thread that went idle last; the others sleep on, and a thread that stays
// idle for `BlockingTimings::idle_exit` ends.
// When a thread cannot be started (the process limit is reached), the job
// that needed it is refused the same way instead of throwing. Threads are
// named ("rt-blocking").
//
// Awaiting a job from a task:
//   auto r = co_await rt::spawn_blocking([] { return read_file(); });
//   auto job = [card] { return card->transmit(apdu); };   // captures: bind first (GCC 12, see rt/rt.hpp)
//   auto r = co_await rt::spawn_blocking_with_timeout(std::move(job), 30s);
// The job is handed to the pool when the returned awaitable is first awaited.
// Both return std::expected<R, BlockingError> (R may be void):
//   - an exception escaping the job is a panic: reported once on the pool
//     thread (rt::report_escaped_exception) and returned as
//     BlockingError{panicked, message}; nothing is rethrown on the awaiting side;
//   - a job the pool refused gives BlockingError{refused, reason} at once;
//   - spawn_blocking_with_timeout returns BlockingError{timed_out} after the
//     time-out while the job runs on: the job owns what it captured and its
//     result is discarded when it returns;
//   - when the awaiting task is aborted, the await throws operation_aborted
//     like every other wait of a task; the job runs on and its result is discarded.
//
// Ownership and thread safety: BlockingPool is internally locked; every member
// may be called from any thread. Its destructor (only for pools that tests
// create; the process pool lives until exit) stops idle threads and waits a
// bounded time for busy ones, which are then left to finish on their own
// (they keep the pool's shared state alive). `submit` never blocks.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "rt/detail/wait_queue.hpp"
#include "rt/panic.hpp"

namespace vqt::rt {

struct BlockingTimings {
    std::chrono::milliseconds idle_exit{10'000};         // an idle pool thread ends after this
    std::chrono::milliseconds destructor_wait{2'000};    // ~BlockingPool waits at most this for busy threads
};

struct BlockingLimits {
    std::size_t max_running = 64;    // jobs that count run at once (see the top of this file)
    std::size_t max_queued = 4'096;  // jobs waiting for a place; a job beyond this is refused
};

// Starts a thread that runs `body`, or says why it could not. Tests replace
// the real one (std::thread) to make thread starts fail.
using ThreadStarter = std::function<std::expected<void, std::string>(std::move_only_function<void()> body)>;

class BlockingPool {
public:
    struct State;
    struct Job;

    // A submitted job, for its awaiting side.
    class Ticket {
    public:
        // The awaiting side gave up: the job no longer counts toward
        // max_running (it still runs, or runs when its turn comes).
        void abandon() const;

    private:
        friend class BlockingPool;
        Ticket(std::shared_ptr<State> state, std::shared_ptr<Job> job)
            : state_(std::move(state)), job_(std::move(job)) {}
        std::shared_ptr<State> state_;
        std::shared_ptr<Job> job_;
    };

    explicit BlockingPool(BlockingTimings timings = {}, std::string thread_name = "rt-blocking",
                          BlockingLimits limits = {}, ThreadStarter start_thread = {});
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues `job` to run on a pool thread. `job` must not throw
    // (spawn_blocking wraps it). Refused with the reason when the queue is
    // full or no thread could be started for it; the job is then destroyed
    // without running.
    std::expected<Ticket, std::string> submit(std::move_only_function<void()> job);

    std::size_t thread_count() const;   // live threads, busy or idle
    std::size_t idle_count() const;
    std::size_t running_count() const;  // jobs that count toward max_running
    std::size_t queued_count() const;   // jobs waiting for a place

    // Called by a pool job just before it blocks on something that another
    // job may have to finish first: from then on it does not count toward
    // max_running. Does nothing on threads that are not pool threads.
    static void current_job_waits();

    // The process pool used by spawn_blocking without a pool argument.
    static BlockingPool& process();

private:
    // Idle threads end; waits at most `destructor_wait` for busy ones.
    void stop_threads();

    std::shared_ptr<State> state_;
};

struct BlockingError {
    enum class Kind : unsigned char { panicked, timed_out, refused };
    Kind kind;
    std::string message;  // the panic's message; "timed out" for a time-out; the pool's reason for a refusal

    bool timed_out() const noexcept { return kind == Kind::timed_out; }
    bool panicked() const noexcept { return kind == Kind::panicked; }
    bool refused() const noexcept { return kind == Kind::refused; }
};

template <class R>
using BlockingResult = std::expected<R, BlockingError>;

// Asks the allocator, on a thread of the process pool, to give back to the
// system the memory that a burst (a flood of requests, an upload's archive)
// freed: glibc keeps freed pages for later use otherwise. A pool too busy to
// take the job leaves it for the next burst. Any thread; never blocks.
void return_freed_memory();

namespace detail {

template <class R>
struct BlockingCall {
    std::mutex mutex;
    std::optional<BlockingResult<R>> result;  // guarded by mutex
    WaitQueue waiters;                        // guarded by mutex; at most the one awaiting task
};

template <class R>
asio::awaitable<BlockingResult<R>> await_blocking(BlockingPool& pool, std::move_only_function<R()> f,
                                                  std::optional<Clock::duration> timeout) {
    auto call = std::make_shared<BlockingCall<R>>();
    auto ticket = pool.submit([call, f = std::move(f)]() mutable {
        std::optional<BlockingResult<R>> out;
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                out.emplace();
            } else {
                out.emplace(f());
            }
        } catch (...) {
            out.emplace(std::unexpected(BlockingError{BlockingError::Kind::panicked,
                                                      report_escaped_exception(std::current_exception())}));
        }
        f = nullptr;  // release what the job held before waking the awaiting side
        WaitQueue::Resumption resume;
        {
            std::lock_guard lock(call->mutex);
            call->result = std::move(out);
            resume = call->waiters.take_one();
        }
        // Posted after unlocking: the awaiting task, once woken, takes the
        // result under the same mutex.
        resume();
    });
    if (!ticket) co_return std::unexpected(BlockingError{BlockingError::Kind::refused, std::move(ticket.error())});
    std::optional<Deadline> deadline;
    if (timeout) deadline = Clock::now() + *timeout;
    auto r = co_await wait_on(call->mutex, call->waiters, deadline,
                              [c = call.get()] { return c->result.has_value(); });
    if (r == WaitResult::cancelled) {
        ticket->abandon();
        throw_cancelled();
    }
    if (r == WaitResult::timed_out) {
        ticket->abandon();
        co_return std::unexpected(BlockingError{BlockingError::Kind::timed_out, "timed out"});
    }
    std::lock_guard lock(call->mutex);
    co_return std::move(*call->result);
}

}  // namespace detail

template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<BlockingResult<R>> spawn_blocking(BlockingPool& pool, F f) {
    return detail::await_blocking<R>(pool, std::move_only_function<R()>(std::move(f)), std::nullopt);
}

template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<BlockingResult<R>> spawn_blocking(F f) {
    return spawn_blocking(BlockingPool::process(), std::move(f));
}

template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<BlockingResult<R>> spawn_blocking_with_timeout(BlockingPool& pool, F f, Clock::duration timeout) {
    return detail::await_blocking<R>(pool, std::move_only_function<R()>(std::move(f)), timeout);
}

template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<BlockingResult<R>> spawn_blocking_with_timeout(F f, Clock::duration timeout) {
    return spawn_blocking_with_timeout(BlockingPool::process(), std::move(f), timeout);
}

}  // namespace vqt::rt
