/*
 * Turns the lights each engine has seen into per-rack write jobs, then runs one writer task per
 * job. Collection copies the commands, timings and port share out of the engine table under its
 * lock, so the writing phase needs neither engines nor locks. Collection must therefore run while
 * the engines are still in the table, and its result is handed over by move.
 */
#include "com_port/local/shutdown.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "com_port/local/engine.hpp"
#include "logger/logger.hpp"
#include "rt/runtime.hpp"

namespace vqt::com_port::local::shutdown {

namespace {
constexpr std::string_view LOG_TARGET = "app_lib::com_port::local::shutdown";
}  // namespace

std::vector<IndicatorShutdown> prepare_indicator_shutdown() {
    std::vector<IndicatorShutdown> jobs;
    auto engines = ENGINES().lock();
    for (const auto& [rack_id, engine] : *engines) {
        if (!engine.profile || !engine.profile->led_off) {
            VQT_WARN("RACK {} | [LED] phase=shutdown status=skipped reason=no_off_template", rack_id);
            continue;
        }
        std::set<std::uint8_t> seen;
        if (engine.shutdown_slots) {
            auto slots = engine.shutdown_slots->lock();
            // Slots above 255 lie beyond every profile's slot count.
            for (auto slot : slots->slots_seen) {
                // Without this check the cast would wrap, so slot 257 would address the light of
                // slot 1.
                if (slot <= 255) seen.insert(static_cast<std::uint8_t>(slot));
            }
        }
        auto commands = engine.profile->shutdown_commands(seen);
        // Nothing seen, no shared slot record or no usable command all end here, so no writer is
        // started for that rack.
        if (commands.empty()) continue;
        jobs.push_back(IndicatorShutdown{rack_id, std::move(commands), engine.profile->slot_idle,
                                         engine.profile->slot_deadline, engine.port});
    }
    return jobs;
}

asio::awaitable<void> turn_off_indicators(std::vector<IndicatorShutdown> jobs, std::chrono::milliseconds budget) {
    std::vector<rt::TaskHandle> writers;
    writers.reserve(jobs.size());
    for (auto& job : jobs) {
        auto label = fmt::format("RACK {} |", job.rack_id);
        writers.push_back(rt::spawn_task(
            "indicator_off", transport::shutdown::write_shutdown_commands(std::move(job.port), std::move(job.commands),
                                                                          job.idle, job.deadline, budget,
                                                                          std::move(label))));
    }
    // Every writer is already spawned, so joining them in order only waits for the slowest one.
    for (const auto& writer : writers) {
        auto outcome = co_await writer.join();
        if (!outcome.completed()) {
            VQT_ERROR("Indicator cleanup failed: {}",
                      outcome.cancelled() ? std::string("task was cancelled") : outcome.panic_message);
        }
    }
}

}  // namespace vqt::com_port::local::shutdown
