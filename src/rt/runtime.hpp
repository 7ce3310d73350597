#pragma once
// The process runtime and its tasks.
//
// Runtime: one asio::io_context run by named worker threads ("rt-worker"):
// one in the process runtime (see Runtime::process), as many as the options
// say in runtimes that tests build. Tasks are written for any number.
// `Runtime::process()` is the process-wide instance, created
// and started on first use and stopped when the process exits; tests build
// their own. The free function spawn_task() uses the runtime of the calling
// worker thread, so tasks started from a test runtime's tasks stay on it.
//
// Tasks: `spawn_task(name, awaitable)` starts a coroutine on its own strand
// of the runtime and returns a TaskHandle. The task ends in one of three ways
// (TaskOutcome):
//   completed  the coroutine returned;
//   cancelled  abort() was called and the coroutine unwound from one of its
//              suspension points (timers, sockets, the rt primitives' waits),
//              which then throw asio::system_error(operation_aborted);
//   panicked   any other exception escaped the coroutine. It is reported once
//              through rt::report_escaped_exception (a PanicError was already
//              reported where it was thrown) and its message kept in the outcome.
// Nothing a task throws is ever dropped silently. Once a task is aborted,
// every later co_await of an awaitable in it throws operation_aborted at once
// (Asio's default), so clean-up after an abort must not need to co_await.
// Each task runs on its own strand: its code never runs on two threads at
// once, while different tasks run in parallel.
//
// Thread safety: Runtime's members may be called from any thread; stop()
// blocks until the workers have left the io_context (from a worker it cannot
// wait for itself and detaches it). TaskHandle is a cheap shared reference: copies may be
// used from any thread concurrently. Only `TaskHandle::wait_until/wait_for`
// block (the calling thread, never a worker: do not call them from a task).

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rt/detail/wait_queue.hpp"

namespace vqt::rt {

enum class TaskEnd : unsigned char { completed, cancelled, panicked };

struct TaskOutcome {
    TaskEnd end = TaskEnd::completed;
    std::string panic_message;  // set when end == panicked

    bool completed() const noexcept { return end == TaskEnd::completed; }
    bool cancelled() const noexcept { return end == TaskEnd::cancelled; }
    bool panicked() const noexcept { return end == TaskEnd::panicked; }
    friend bool operator==(const TaskOutcome&, const TaskOutcome&) = default;
};

namespace detail {
struct TaskState;
}

class TaskHandle {
public:
    TaskHandle() = default;  // an empty handle: abort() does nothing, joins report "cancelled" at once

    const std::string& name() const noexcept;

    // Asks the task to stop at its next suspension point. Safe from any thread,
    // any number of times, before the task first runs (it then never runs) and
    // after it ended (no effect). Never blocks.
    void abort() const;

    bool is_finished() const;

    // The outcome once the task has ended. Throws operation_aborted when the
    // awaiting task is itself aborted (the joined task runs on).
    asio::awaitable<TaskOutcome> join() const;
    // As join(), but gives up at `deadline` with std::nullopt.
    asio::awaitable<std::optional<TaskOutcome>> join_until(Deadline deadline) const;
    asio::awaitable<std::optional<TaskOutcome>> join_for(Clock::duration d) const {
        return join_until(Clock::now() + d);
    }

    // Blocking forms for threads outside the runtime (main thread, blocking pool).
    std::optional<TaskOutcome> wait_until(Deadline deadline) const;
    std::optional<TaskOutcome> wait_for(Clock::duration d) const { return wait_until(Clock::now() + d); }

    explicit operator bool() const noexcept { return static_cast<bool>(state_); }

private:
    friend class Runtime;
    explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::TaskState> state_;
};

struct RuntimeOptions {
    std::size_t worker_threads = 4;
    std::string thread_name = "rt-worker";  // Linux shows at most 15 characters
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();  // stop()
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts the worker threads. Idempotent; a stopped runtime does not start again.
    void start();
    // Stops the io_context and joins the workers. Tasks that have not ended
    // never resume (abort and join them first for an orderly end). Idempotent.
    void stop();
    bool running() const;

    asio::io_context& context() noexcept { return io_; }
    asio::any_io_executor executor() noexcept { return io_.get_executor(); }

    // Starts `task` as a task of this runtime (see the top of this file).
    TaskHandle spawn_task(std::string name, asio::awaitable<void> task);
    // Tasks of this runtime that have not ended, counting only those whose
    // name begins with `name_prefix` (diagnostics and tests; stale at once).
    std::size_t unfinished_tasks(std::string_view name_prefix = {}) const;

    // The process runtime, started on first use.
    static Runtime& process();
    // The runtime whose worker thread calls this, or nullptr on other threads.
    static Runtime* current() noexcept;

private:
    RuntimeOptions options_;
    // Declared before io_ so that they outlive it: the io_context's teardown
    // ends tasks, which touches neither, but keep the order obvious.
    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<detail::TaskState>> tasks_;  // guarded by mutex_; pruned as they expire
    std::size_t prune_at_ = 64;                            // guarded by mutex_
    asio::io_context io_;
    // Declared after io_ so that it closes before io_ is destroyed (see
    // "Resuming from other threads" in rt/detail/wait_queue.hpp).
    struct GateCloser {
        std::shared_ptr<detail::ResumeGate> gate = std::make_shared<detail::ResumeGate>();
        GateCloser() = default;
        GateCloser(const GateCloser&) = delete;
        GateCloser& operator=(const GateCloser&) = delete;
        ~GateCloser() { detail::close_resume_gate(*gate); }
    } resume_gate_;
    bool started_ = false;                   // guarded by mutex_
    bool stopped_ = false;                   // guarded by mutex_
    std::vector<std::thread> workers_;       // guarded by mutex_
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;  // guarded by mutex_
};

// spawn_task on the runtime of the calling worker thread (so a task's
// sub-tasks stay on its runtime), or on the process runtime from other threads.
TaskHandle spawn_task(std::string name, asio::awaitable<void> task);

// Timers for tasks: suspend the calling coroutine; abortable (throw operation_aborted).
asio::awaitable<void> sleep_for(Clock::duration d);
asio::awaitable<void> sleep_until(Deadline deadline);

}  // namespace vqt::rt
