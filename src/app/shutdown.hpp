#pragma once
// The single way out of the process: one exit path that shows the window,
// runs the cleanup once with progress for the window ("app-shutdown"), waits
// while an update install runs and only then lets the shell end the process.
// The progress it stores (STATE) is in ui_state/shutdown_state.hpp, where the
// sessions below read it.
//
// State: the flags are process-wide atomics (sequentially consistent);
// CLEANUP_LOCK is an async mutex held by prepare() from start to end and by
// the updater's reset; STATE is a plain mutex held only to copy or store a
// few values, never across a wait. Lock order: CLEANUP_LOCK, then the rack
// link's shutdown lock, then TASK_POOL (inside the teardown); TASK_POOL before
// STATE.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ui_state/app_handle.hpp"
#include "ui_state/shutdown_state.hpp"
#include "rt/async_mutex.hpp"
#include "rt/poison_mutex.hpp"
#include "rt/runtime.hpp"

namespace vqt::shutdown {


// The orderly exit has begun (test-and-set once, never reset).
extern std::atomic<bool> EXIT_STARTED;
// The cleanup is done and exit requests now go through.
extern std::atomic<bool> EXIT_READY;
// prepare() has completed (the updater clears it after a failed install).
extern std::atomic<bool> PREPARED;

rt::AsyncMutex& CLEANUP_LOCK();


struct Timings {
    std::chrono::milliseconds install_wait_cap{120'000};
    std::chrono::milliseconds install_poll{200};
    // Bound of the final exit event's blocking cleanup on the main thread.
    std::chrono::milliseconds final_cleanup_cap{300'000};
    // How long the final exit waits for a configuration save in flight.
    std::chrono::milliseconds save_wait{10'000};
};
Timings& timings();

// Starts the exit once; returns at once. Main thread.
void request_exit(AppHandlePtr handle, int code);

// The cleanup; runs at most once until the updater resets it.
asio::awaitable<void> prepare();

// Runs prepare() to completion, blocking the calling thread (the final exit
// event on the main thread). Never call from a task.
void prepare_blocking();

void emit_state();
void set_phase(Phase phase);
std::optional<ShutdownState> get_shutdown_state();

// The updater's withdrawal after a failed install: under CLEANUP_LOCK, when no
// exit has started, clears PREPARED and the progress and sends the (null)
// state. Returns whether it did so (false: the exit is under way).
asio::awaitable<bool> withdraw_after_failed_install();

#ifdef VQT_TEST_HOOKS
namespace testing {
void reset();
}
#endif

}  // namespace vqt::shutdown
