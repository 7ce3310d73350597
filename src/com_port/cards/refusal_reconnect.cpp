/*
 * Schedules a reconnect after the server refuses a card, and cancels it when something newer
 * happens. `refused` stores a due time with the two generation numbers of that moment in a watch
 * cell, and one timer task sleeps on the cell until it changes or the time comes. `served` empties
 * the cell.
 */
#include "com_port/cards/refusal_reconnect.hpp"

#include <limits>

#include "logger/logger.hpp"

namespace vqt::com_port::cards::session {

namespace {

constexpr std::string_view LOG_TARGET = "app_lib::com_port::cards::session";

using PendingCell = rt::Watch<std::optional<RefusalReconnect::Pending>>;

// Waits for the pending reconnect of the moment; a re-arm or a served answer
// replaces it before it is due. Runs until the session aborts it.
asio::awaitable<void> reconnect_when_due(std::shared_ptr<PendingCell> pending, mqtt::client::MqttClient client,
                                         std::shared_ptr<std::atomic<std::uint64_t>> answer_generation,
                                         std::shared_ptr<std::atomic<std::uint64_t>> link_generation,
                                         std::string label) {
    for (;;) {
        auto seen = pending->snapshot();
        if (!seen.value) {
            (void)co_await pending->changed(seen.version);
            continue;
        }
        const RefusalReconnect::Pending due = *seen.value;
        // A change before the due time means a newer refusal or an emptied cell, so the loop takes
        // a fresh snapshot.
        if (co_await pending->changed_until(seen.version, due.due)) continue;
        if (answer_generation->load() == due.answer_generation && link_generation->load() == due.link_generation) {
            VQT_INFO("{} [CONN] status=reconnecting reason=not_served", label);
            if (auto queued = client.try_disconnect(); !queued)
                VQT_WARN("{} [CONN] status=reconnect_failed err={}", label, queued.error().describe());
        }
        // Done with this one; the next refusal arms the next.
        (void)co_await pending->changed(seen.version);
    }
}

}  // namespace

RefusalReconnect::RefusalReconnect(mqtt::client::MqttClient client,
                                   std::shared_ptr<std::atomic<std::uint64_t>> link_generation, std::string label)
    : client_(std::move(client)), link_generation_(std::move(link_generation)), label_(std::move(label)) {}

RefusalReconnect::~RefusalReconnect() { timer_.abort(); }

std::uint64_t RefusalReconnect::refused() {
    const std::uint32_t previous = answers_.refusals;
    // Stops at the maximum, because wrapping to 0 would bring back the shortest delay.
    if (answers_.refusals != std::numeric_limits<std::uint32_t>::max()) ++answers_.refusals;
    // fetch_add returns the old value, so 4 becomes 5 and 5 is stored. A further refusal makes it
    // 6, and the timer's comparison with 5 then fails.
    const std::uint64_t generation = answers_.generation->fetch_add(1) + 1;
    const std::uint64_t delay = mqtt::topics::refusal_retry_delay_secs(previous);
    // Set before the task is first spawned, so its first snapshot already finds a value.
    pending_->set(Pending{rt::Clock::now() + delay * mqtt::topics::status_timings().second, generation,
                          link_generation_->load()});
    if (!timer_) {
        timer_ = rt::spawn_task("not_served_reconnect " + label_,
                                reconnect_when_due(pending_, client_, answers_.generation, link_generation_, label_));
    }
    return delay;
}

void RefusalReconnect::served() {
    answers_.served();
    // Written only when something is pending, so repeated served answers do not wake the timer
    // task.
    if (pending_->get()) pending_->set(std::nullopt);
}

}  // namespace vqt::com_port::cards::session
