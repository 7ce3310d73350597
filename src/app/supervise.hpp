#pragma once
// Keeps a long-lived background task alive: runs it as a task of its own and
// starts it again 5 s after it panics, without limit. Supervision ends when
// the task returns normally or is cancelled. Each restart logs one ERROR line
// "<name>: background task panicked, restarting in 5 s" (the panic itself was
// already reported by the task boundary).
//
//   rt::spawn_task("supervise", supervise("rack_connection", [] { return com_port::rack_connection(); }));
//
// Aborting the supervising task aborts the supervised one and ends
// supervision (the supervisor's outcome is "cancelled").
//
// Thread safety: supervise() holds no shared state; the restart delay is read
// from the process-wide SuperviseTimings (internally locked) at each restart.

#include <chrono>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

namespace vqt {

struct SuperviseTimings {
    std::chrono::milliseconds restart_delay{5000};
};

// Tests shorten the restart delay in-process before a supervisor starts.
SuperviseTimings& supervise_timings();

// `task` makes a fresh run of the supervised task each time it is called; it
// is kept alive as long as any run, so a coroutine lambda with captures is
// fine here. The supervised task is spawned on the runtime that runs the
// supervisor.
asio::awaitable<void> supervise(std::string name, std::function<asio::awaitable<void>()> task);

}  // namespace vqt
