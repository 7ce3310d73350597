#pragma once
// The PC/SC reader monitor: one PC/SC context, a reader-state list with the
// PnP notification entry, and a blocking SCardGetStatusChange wait; each
// reported change runs one reader sweep to completion before the next wait.
// `request_rescan` cancels the wait so the monitor starts over with a fresh
// context and a full sweep.
//
// Ownership and threads:
// - `Monitor::run` (`sc_monitor` for the process-wide monitor) occupies one
//   blocking thread for the life of the process; only that thread touches
//   its reader-state list, and it runs the sweep hooks synchronously.
// - `request_rescan` may be called from any thread and never waits for a
//   sweep: it sets an atomic flag and cancels the wait under the monitor-
//   context lock, a leaf lock (nothing else is taken while it is held).
// - Blocking: `run` blocks (PC/SC waits, back-off sleeps), always with a
//   deadline and always stoppable through its stop token.
//
// The reader sweep plugs in through `SweepHooks`; until it is installed the
// monitor watches and logs but sweeps nothing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/pcsc.hpp"
#include "rt/poison_mutex.hpp"

namespace vqt::smart_card::monitor {

using ReaderStates = std::vector<platform::pcsc::ReaderState>;

// Timings of the monitor; tests shorten them in-process.
struct MonitorTimings {
    std::uint32_t wait_timeout_ms = 30'000;
    std::uint32_t manual_sync_wait_ms = 1'000;
    std::chrono::milliseconds first_retry{5'000};
    std::chrono::milliseconds doubling_cap{30'000};  // next delay = min(delay, cap) * 2
    std::chrono::milliseconds pause_after_failed_wait{1'000};
    unsigned poll_timeout_quoted_s = 30;  // quoted in the cancel-failure warning
};
MonitorTimings& timings();
// The back-off step: min(delay, doubling_cap) * 2 (5, 10, 20, 40, 60, 60 ... s).
std::chrono::milliseconds next_retry_delay(std::chrono::milliseconds delay);

// Where the reader sweep plugs in. Each hook runs to completion on the
// calling thread (the monitor's, or a manual sync's blocking thread).
struct SweepHooks {
    std::function<void(const ReaderStates&)> process_reader_states;
    std::function<void(const std::vector<std::string>& present)> evict_vanished_readers;
    std::function<void()> forget_unserved_probes;
};

enum class PassOutcome { Rescan, EarlyEndAfterProgress, EarlyEndAtFirstStep };

class Monitor {
public:
    explicit Monitor(platform::pcsc::Api& api = platform::pcsc::real_api());
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    void set_sweep_hooks(SweepHooks hooks);
    SweepHooks sweep_hooks() const;

    // The monitor loop. A second call returns at once. Returns when `stop` is requested.
    void run(std::stop_token stop = {});
    void request_rescan();
    void set_monitor_ctx(std::shared_ptr<platform::pcsc::Context> ctx);
    PassOutcome monitor_pass(std::shared_ptr<platform::pcsc::Context> ctx, std::stop_token stop);

    platform::pcsc::Api& api() const noexcept { return *api_; }
#ifdef VQT_TEST_HOOKS
    void forget_rescan_request() { rescan_requested_.store(false); }
#endif

private:
    // Sleeps `d` or until stop; true when stopped.
    bool sleep_or_stop(std::chrono::milliseconds d, std::stop_token& stop);

    platform::pcsc::Api* api_;
    std::atomic<bool> running_{false};
    std::atomic<bool> rescan_requested_{false};
    rt::PoisonMutex<std::shared_ptr<platform::pcsc::Context>> monitor_ctx_;
    mutable std::mutex hooks_mutex_;
    SweepHooks hooks_;  // guarded by hooks_mutex_
    std::mutex sleep_mutex_;
    std::condition_variable_any sleep_cv_;
};

// The process-wide monitor (MONITOR_RUNNING, RESCAN_REQUESTED, MONITOR_CTX).
Monitor& process_monitor();

// Runs the process-wide monitor on the calling (blocking) thread.
void sc_monitor(std::stop_token stop = {});
// Has every reader looked at again; never waits.
void request_rescan();
void set_monitor_ctx(std::shared_ptr<platform::pcsc::Context> ctx);
void set_sweep_hooks(SweepHooks hooks);

#ifdef VQT_TEST_HOOKS
namespace testing {
// Forgets a rescan request of the process-wide monitor that no monitor took
// (tests that request rescans without running it). Test builds only.
void forget_rescan_request();
}  // namespace testing
#endif

// Drops entries whose event state has IGNORE or UNKNOWN, appends readers not
// yet listed (UNAWARE), then sets every current state to its event state.
std::expected<void, platform::pcsc::Error> setup_reader_states(platform::pcsc::Context& ctx, ReaderStates& states);

// The list with the PnP notification entry alone.
ReaderStates initial_reader_states();

}  // namespace vqt::smart_card::monitor
