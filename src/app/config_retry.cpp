/*
 * Runs a loop that waits, tries the configuration init on the blocking pool, then either hands
 * over to the recovery step and ends, or lengthens its wait and goes round again. The wait sits on
 * a process-wide notifier, so a kick from elsewhere cuts it short. The timings are one shared
 * mutable object, read when the task starts and after each failure.
 */
#include "app/config_retry.hpp"

#include <algorithm>

#include "server_link/app_connect.hpp"
#include "config/cards.hpp"
#include "config/settings.hpp"
#include "server_link/commands/debug_log.hpp"
#include "config/init.hpp"
#include "ui_state/global_app_handle.hpp"
#include "com_port/services.hpp"
#include "logger/logger.hpp"
#include "rt/rt.hpp"
#include "smart_card/monitor.hpp"
#include "server_link/commands/config_server_event.hpp"

namespace vqt {
namespace {

constexpr std::string_view LOG_TARGET = "app_lib";

asio::awaitable<void> config_retry_task() {
    auto delay = config_retry_timings().first_delay;
    std::uint32_t attempt = 0;
    for (;;) {
        co_await CONFIG_RETRY_KICK().wait_for(delay);
        ++attempt;
        auto init = [] { return config::init::init_config(); };
        auto result = co_await rt::spawn_blocking(std::move(init));
        // Two layers: the outer result fails when the blocking task itself failed, the inner one
        // when init_config returned an error. The inner exists only if the outer succeeded, so
        // test the outer first.
        if (result && *result) {
            VQT_INFO("[CONFIG] status=recovered attempt={}", attempt);
            co_await on_config_recovered();
            co_return;
        }
        // Doubled before logging, so retry_secs names the coming wait. With the defaults the waits
        // run 5, 10, 20, 40, 80, 160, then 300 s (320 is capped); a kicked attempt that fails
        // doubles the delay too.
        delay = next_config_retry_delay(delay);
        const auto retry_secs = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
        if (!result) {
            VQT_ERROR("[CONFIG] status=retry_task_failed attempt={} err={:?} retry_secs={}", attempt,
                      result.error().message, retry_secs);
        } else {
            VQT_WARN("[CONFIG] status=still_unavailable attempt={} err={} retry_secs={}", attempt,
                     result->error().message, retry_secs);
        }
    }
}

}  // namespace

rt::Notify& CONFIG_RETRY_KICK() {
    // Never freed, so the notifier stays valid for tasks still using it during static destruction.
    static auto* kick = new rt::Notify();
    return *kick;
}

ConfigRetryTimings& config_retry_timings() {
    static ConfigRetryTimings timings;
    return timings;
}

std::chrono::milliseconds next_config_retry_delay(std::chrono::milliseconds current) {
    return std::min(current * 2, config_retry_timings().max_delay);
}

rt::TaskHandle spawn_config_init_retry() { return rt::spawn_task("config_retry", config_retry_task()); }

asio::awaitable<void> on_config_recovered() {
    // May save the configuration (an expired window is cleared): file work
    // with fsync under the write lock, kept off the runtime's thread.
    auto restore = [] { debug_log::restore_from_config(); };
    // A failed restore is only logged; the steps below still run.
    if (auto restored = co_await rt::spawn_blocking(std::move(restore)); !restored) {
        VQT_ERROR("[CONFIG] status=debug_restore_failed err={:?}", restored.error().message);
    }
    const bool registered = co_await app_connect::is_app_connection_registered();
    if (!registered) co_await app_connect::app_connection();
    smart_card::monitor::request_rescan();
    if (!logger::LOG_ACCESS_FAILED.load()) {
        global_app_handle::emit_notification_event("global-notification", {"access_restored", ""});
    }
    if (auto handle = global_app_handle::get_app_handle()) {
        if (auto emitted = config::settings::emit_global_config_server(*handle); !emitted) {
            VQT_ERROR("Failed to emit global config server after recovery: {:?}", emitted.error());
        }
        config::cards::emit_all_card_configs();
    }
}

}  // namespace vqt
