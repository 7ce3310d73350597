/*
 * Carries the process from an exit request to its end. request_exit() spawns exit_task(), which
 * runs prepare() as a task of its own, waits for a running install and then asks the shell to
 * exit; prepare_blocking() runs the same cleanup for a caller that has to block. Progress is kept
 * in STATE and sent to the window as the phases change. CLEANUP_LOCK and PREPARED together keep a
 * finished cleanup from running again, until withdraw_after_failed_install() clears that mark.
 */
#include "app/shutdown.hpp"

#include "ui_state/global_app_handle.hpp"
#include "com_port/services.hpp"
#include "ui_state/window.hpp"
#include "logger/logger.hpp"
#include "server_link/teardown.hpp"
#include "rt/rt.hpp"
#include "app/updater_installing.hpp"

namespace vqt::shutdown {
namespace {

constexpr std::string_view LOG_TARGET = "app_lib::shutdown";
constexpr std::string_view EVENT = "app-shutdown";

std::uint64_t whole_ms(rt::Clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The exit task: cleanup, wait for a running install, then let the exit through.
asio::awaitable<void> exit_task(AppHandlePtr handle, int code) {
    rt::TaskHandle cleanup = rt::spawn_task("shutdown_prepare", prepare());
    rt::TaskOutcome outcome = co_await cleanup.join();
    if (!outcome.completed()) {
        VQT_ERROR("[SHUTDOWN] status=prepare_failed err={}",
                  outcome.cancelled() ? std::string("task was cancelled") : outcome.panic_message);
    }
    const auto started = rt::Clock::now();
    // request_exit() set EXIT_STARTED before this reads INSTALLING, and the updater sets
    // INSTALLING before it reads EXIT_STARTED, so at least one side sees the other. By default
    // this polls every 200 ms for about 120 s at most.
    while (updater::INSTALLING.load() && rt::Clock::now() - started < timings().install_wait_cap) {
        co_await rt::sleep_for(timings().install_poll);
    }
    // Set before exit(), so that the exit request raised by that call already finds the flag.
    EXIT_READY.store(true);
    handle->exit(code);
}

}  // namespace

std::atomic<bool> EXIT_STARTED{false};
std::atomic<bool> EXIT_READY{false};
std::atomic<bool> PREPARED{false};

rt::AsyncMutex& CLEANUP_LOCK() {
    static auto* lock = new rt::AsyncMutex();
    return *lock;
}

Timings& timings() {
    static Timings t;
    return t;
}

std::optional<ShutdownState> get_shutdown_state() {
    auto state = STATE().lock();
    if (!*state) return std::nullopt;
    ShutdownState out = (*state)->values;
    out.elapsed_ms = whole_ms(rt::Clock::now() - (*state)->started);
    return out;
}

void emit_state() {
    auto handle = global_app_handle::get_app_handle();
    if (!handle || !*handle) return;
    auto state = get_shutdown_state();
    auto payload = state ? to_json(*state) : nlohmann::ordered_json(nullptr);
    if (auto sent = (*handle)->emit(EVENT, payload); !sent) {
        VQT_WARN("[SHUTDOWN] status=progress_emit_failed err={}", sent.error());
    }
}

void set_phase(Phase phase) {
    {
        // The inner block frees STATE before emit_state(), which locks it again through
        // get_shutdown_state(); holding it here would deadlock.
        auto state = STATE().lock();
        if (*state) (*state)->values.phase = phase;
    }
    emit_state();
}

asio::awaitable<void> prepare() {
    auto guard = co_await CLEANUP_LOCK().lock();
    // A caller that waited for the lock while another one ran the cleanup leaves here.
    if (PREPARED.load()) co_return;

    auto [slots, estimated_ms] = services::rack_shutdown_estimate();
    *STATE().lock() = Progress{ShutdownState{Phase::indicators, slots, estimated_ms, 0}, rt::Clock::now()};
    VQT_INFO("[SHUTDOWN] phase=begin slots={} estimated_ms={}", slots, estimated_ms);
    emit_state();

    co_await services::rack_shutdown();

    set_phase(Phase::connections);
    co_await mqtt::teardown::remove_connections_all();

    // Reached once both steps have ended. If one throws, the flag stays false and the next call
    // runs the cleanup again.
    PREPARED.store(true);
}

void prepare_blocking() {
    if (PREPARED.load()) return;
    auto task = rt::spawn_task("shutdown_prepare", prepare());
    auto outcome = task.wait_for(timings().final_cleanup_cap);
    if (!outcome) {
        VQT_ERROR("[SHUTDOWN] status=prepare_failed err=timed out after {}s",
                  std::chrono::duration_cast<std::chrono::seconds>(timings().final_cleanup_cap).count());
        task.abort();
    } else if (!outcome->completed()) {
        VQT_ERROR("[SHUTDOWN] status=prepare_failed err={}",
                  outcome->cancelled() ? std::string("task was cancelled") : outcome->panic_message);
    }
}

void request_exit(AppHandlePtr handle, int code) {
    if (EXIT_STARTED.exchange(true)) return;
    show_main_window(handle);
    rt::spawn_task("shutdown_exit", exit_task(std::move(handle), code));
}

asio::awaitable<bool> withdraw_after_failed_install() {
    auto guard = co_await CLEANUP_LOCK().lock();
    // An exit that starts just after this test is still covered: its prepare() waits for
    // CLEANUP_LOCK, finds PREPARED false and cleans up again.
    if (EXIT_STARTED.load()) co_return false;
    PREPARED.store(false);
    STATE().lock()->reset();
    emit_state();
    co_return true;
}

#ifdef VQT_TEST_HOOKS
namespace testing {
void reset() {
    EXIT_STARTED.store(false);
    EXIT_READY.store(false);
    PREPARED.store(false);
    STATE().lock()->reset();
    updater::INSTALLING.store(false);
    timings() = Timings{};
}
}  // namespace testing
#endif

}  // namespace vqt::shutdown
