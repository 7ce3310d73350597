#pragma once
// The pool for blocking work (PC/SC calls, serial I/O, port scans, file I/O).
//
// The pool starts a new thread whenever a job arrives and no thread is idle,
// so it never starves: a job abandoned after a time-out keeps its thread until
// it returns, and later jobs get fresh threads. A thread that stays idle for
// `BlockingTimings::idle_exit` ends. Threads are named ("rt-blocking").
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

class BlockingPool {
public:
    explicit BlockingPool(BlockingTimings timings = {}, std::string thread_name = "rt-blocking");
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `job` on a pool thread. `job` must not throw (spawn_blocking wraps it).
    void submit(std::move_only_function<void()> job);

    std::size_t thread_count() const;  // live threads, busy or idle
    std::size_t idle_count() const;

    // The process pool used by spawn_blocking without a pool argument.
    static BlockingPool& process();

    struct State;

private:
    std::shared_ptr<State> state_;
};

struct BlockingError {
    enum class Kind : unsigned char { panicked, timed_out };
    Kind kind;
    std::string message;  // the panic's message; "timed out" for a time-out

    bool timed_out() const noexcept { return kind == Kind::timed_out; }
    bool panicked() const noexcept { return kind == Kind::panicked; }
};

template <class R>
using BlockingResult = std::expected<R, BlockingError>;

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
    pool.submit([call, f = std::move(f)]() mutable {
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
        std::lock_guard lock(call->mutex);
        call->result = std::move(out);
        call->waiters.wake_one();
    });
    std::optional<Deadline> deadline;
    if (timeout) deadline = Clock::now() + *timeout;
    auto r = co_await wait_on(call->mutex, call->waiters, deadline,
                              [c = call.get()] { return c->result.has_value(); });
    if (r == WaitResult::cancelled) throw_cancelled();
    if (r == WaitResult::timed_out)
        co_return std::unexpected(BlockingError{BlockingError::Kind::timed_out, "timed out"});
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
