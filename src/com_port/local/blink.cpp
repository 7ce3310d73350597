/*
 * Blinks the indicator of one rack slot by writing two LED patterns in turn until a count is
 * reached, a stop arrives or something gets in the way. blink checks the request, enters it in
 * BLINKS and writes the first pattern; blink_task then writes the rest on a timer. The two watches
 * in a BlinkControl join them to the outside: `cancel` carries a stop to the task, `finished`
 * carries the end back. An ended entry stays in the map until take_finished removes it or a new
 * blink on the slot replaces it. The rack, card and LED calls go through World, which can be
 * swapped.
 */
#include "com_port/local/blink.hpp"

#include <map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "com_port/access.hpp"
#include "com_port/links.hpp"
#include "logger/logger.hpp"
#include "rt/poison_mutex.hpp"
#include "rt/runtime.hpp"
#include "ui_state/global_app_handle.hpp"

namespace vqt::com_port::local::blink {

namespace {

constexpr std::string_view LOG_TARGET = "app_lib::com_port::local::blink";

using Key = std::pair<std::string, std::uint16_t>;
using Clock = std::chrono::steady_clock;

rt::PoisonMutex<std::map<Key, BlinkControl>>& BLINKS() {
    static rt::PoisonMutex<std::map<Key, BlinkControl>> m;
    return m;
}

// Either a stated reason or a holder that left without giving one counts as the end.
bool has_ended(const Finished& f) { return f.reason.has_value() || f.sender_gone; }

// Marks the blink as ended without a reason when whoever holds it leaves
// without having finished it, so that its entry does not stay "running" and a
// stop waiting for it returns: the start until it hands the blink to its task
// (the command can be aborted during the first write), then the task (a panic).
struct FinishGuard {
    std::shared_ptr<rt::Watch<Finished>> finished;  // empty once handed over
    ~FinishGuard() {
        // Leaves an end that finish_blink has already recorded, so its reason is not overwritten.
        if (finished && !has_ended(finished->get())) finished->set(Finished{std::nullopt, true});
    }
};

// Holds its own copies and shared handles because the task outlives the call to blink. Its World
// is a copy too, so swapping world() does not affect a running blink.
struct Task {
    std::string rack_id;
    std::uint16_t slot = 0;
    bool continuous = false;
    std::string label;
    std::string first;   // the "served" template
    std::string second;  // "unserved", or "off"
    profile::SharedProfile profile;
    transport::SharedPort port;
    std::shared_ptr<rt::Watch<bool>> cancel;
    std::shared_ptr<rt::Watch<Finished>> finished;
    World world;
};

asio::awaitable<void> blink_task(Task t) {
    FinishGuard guard{t.finished};
    const auto period = timings().tick;
    const auto timed_writes = timings().timed_writes;
    auto next_tick = Clock::now() + period;
    // blink has already written the first pattern, so the count starts at 1 and the second pattern
    // comes next.
    std::uint32_t writes = 1;
    bool second_next = true;
    std::string_view why;
    for (;;) {
        auto seen = t.cancel->snapshot();
        if (seen.value) {
            why = reason::STOPPED;
            break;
        }
        // Waits for a change since the version just read, so a stop set between the snapshot and
        // this wait is noticed. No change by next_tick means it is time to write.
        auto changed = co_await t.cancel->changed_until(seen.version, next_tick);
        if (changed) {
            why = reason::STOPPED;
            break;
        }
        // Ticks missed while busy are skipped, not made up in a burst.
        const auto now = Clock::now();
        // Deadlines stay on a fixed grid. With a tick of 100 ms due at 100 and the time now 350,
        // this moves through 200 and 300 to 400.
        next_tick += period;
        while (next_tick <= now) next_tick += period;

        // Compares the handle too, so a rack that was relinked in the meantime also ends the
        // blink.
        if (!t.world.port_live(t.rack_id, t.port)) {
            why = reason::RACK_GONE;
            break;
        }
        // A card authentication on the slot ends the blink for good; it is not resumed afterwards.
        if (t.world.auth_active(t.port, t.slot)) {
            why = reason::CARD_BUSY;
            break;
        }
        // The first write counts. With timed_writes at 4 the task writes three more and ends on
        // the tick after, so the last pattern is also shown for a full tick.
        if (!t.continuous && writes >= timed_writes) {
            why = reason::DONE;
            break;
        }
        std::optional<std::string> pattern = second_next ? t.second : t.first;
        second_next = !second_next;
        if (!co_await t.world.write_led(t.label, std::move(pattern), t.profile, t.port, t.slot)) {
            why = reason::LED_REJECTED;
            break;
        }
        if (writes < UINT32_MAX) ++writes;
    }
    // Checked again because the state may have changed during the last write. With the port gone
    // or a card in use, the light is left alone.
    if (t.world.port_live(t.rack_id, t.port) && !t.world.auth_active(t.port, t.slot) && t.profile->led_off) {
        (void)co_await t.world.write_led(t.label, t.profile->led_off, t.profile, t.port, t.slot);
    }
    // Comes after the "off" write, so a caller waiting in stop_blink returns once that write is
    // over.
    finish_blink(*t.finished, t.rack_id, t.slot, why);
    VQT_INFO_FROM(t.label, "{} [LOCAL] status=blink_finished slot={} reason={}", t.label, t.slot, why);
}

}  // namespace

Timings& timings() {
    static Timings t;
    return t;
}

World real_world() {
    World w;
    w.engine_of = [](std::string_view rack_id) { return local::engine_of(rack_id); };
    w.port_live = [](const std::string& rack_id, const transport::SharedPort& port) {
        return rack_port_is_live(rack_id, port);
    };
    w.auth_active = [](const transport::SharedPort& port, std::uint16_t slot) { return access::auth_active(port, slot); };
    w.write_led = [](std::string label, std::optional<std::string> tmpl, profile::SharedProfile profile,
                     transport::SharedPort port, std::uint16_t slot) {
        return engine::write_led(std::move(label), std::move(tmpl), std::move(profile), std::move(port), slot);
    };
    return w;
}

// Returns a reference that can be assigned to; blink copies it at its start, so a change applies
// to later blinks.
World& world() {
    static World w = real_world();
    return w;
}

// Returns once the first pattern is written and the task is spawned, without waiting for the blink
// to end. The value is 0 for a continuous blink and TIMED_BLINK_MS for a timed one; a refusal
// returns a code.
asio::awaitable<std::expected<std::uint64_t, std::string>> blink(std::string rack_id, std::uint16_t slot,
                                                                 bool continuous) {
    auto fail = [](std::string_view c) { return std::unexpected(std::string(c)); };
    const World w = world();
    // 1. The engine (ENGINES is held only inside engine_of).
    auto engine = w.engine_of(rack_id);
    if (!engine || !engine->running()) co_return fail(code::NOT_LOCAL);
    const auto profile = engine->profile;
    const auto port = engine->port;
    const auto shutdown_slots = engine->shutdown_slots;
    // 2-4. Slot, patterns, authentication.
    if (slot == 0 || slot > profile->slot_count) co_return fail(code::BAD_SLOT);
    if (!profile->led_served) co_return fail(code::NO_INDICATOR);
    // Without an "unserved" pattern the light alternates between "served" and off. If both are
    // missing there is nothing to alternate with.
    const auto& second = profile->led_unserved ? profile->led_unserved : profile->led_off;
    if (!second) co_return fail(code::NO_INDICATOR);
    if (w.auth_active(port, slot)) co_return fail(code::CARD_BUSY);
    // 5. The entry: one running blink per slot.
    BlinkControl control{std::make_shared<rt::Watch<bool>>(false), std::make_shared<rt::Watch<Finished>>()};
    {
        auto blinks = BLINKS().lock();
        auto it = blinks->find(Key{rack_id, slot});
        // Test and insert share one lock, so two starts for the same slot cannot both pass. An
        // ended entry is simply overwritten.
        if (it != blinks->end() && !has_ended(it->second.finished->get())) co_return fail(code::ALREADY_BLINKING);
        (*blinks)[Key{rack_id, slot}] = control;
    }
    FinishGuard unstarted{control.finished};
    // 6-7. The label; the slot's light is switched off at exit.
    auto label = fmt::format("RACK {} |", rack_id);
    // Noted before the first write, so the slot is covered even if that write is cut short.
    if (shutdown_slots) shutdown_slots->lock()->slots_seen.insert(slot);
    // 8. The first pattern.
    if (!co_await w.write_led(label, profile->led_served, profile, port, slot)) {
        // Ends the entry as well as returning the error; otherwise the slot would go on counting
        // as blinking.
        finish_blink(*control.finished, rack_id, slot, reason::LED_REJECTED);
        co_return fail(code::LED_REJECTED);
    }
    // 9. The task.
    VQT_INFO_FROM(label, "{} [LOCAL] status=blink_started slot={} continuous={}", label, slot, continuous);
    Task task{rack_id,  slot, continuous, std::move(label), *profile->led_served, *second, profile, port,
              control.cancel, control.finished, w};
    unstarted.finished.reset();  // the task's own guard takes over (nothing waits in between)
    rt::spawn_task("slot_blink", blink_task(std::move(task)));
    co_return continuous ? 0 : TIMED_BLINK_MS;
}

asio::awaitable<void> stop_blink(std::string rack_id, std::uint16_t slot) {
    std::optional<BlinkControl> control;
    {
        auto blinks = BLINKS().lock();
        auto it = blinks->find(Key{rack_id, slot});
        if (it == blinks->end()) co_return;
        // Copied so that BLINKS is not locked during the wait below. The copy also keeps both
        // watches alive if the entry is removed meanwhile.
        control = it->second;
    }
    control->cancel->set(true);
    // No time limit: the blink's current write and its final "off" bound it.
    auto seen = control->finished->snapshot();
    while (!has_ended(seen.value)) seen = co_await control->finished->changed(seen.version);
}

BlinkState blink_state(const std::string& rack_id, std::uint16_t slot) {
    auto blinks = BLINKS().lock();
    auto it = blinks->find(Key{rack_id, slot});
    if (it == blinks->end()) return BlinkState::none;
    return has_ended(it->second.finished->get()) ? BlinkState::finished : BlinkState::running;
}

// Like blink_state, but removes an ended entry, so each end is reported as finished only once and
// the next call gives none.
BlinkState take_finished(const std::string& rack_id, std::uint16_t slot) {
    auto blinks = BLINKS().lock();
    auto it = blinks->find(Key{rack_id, slot});
    if (it == blinks->end()) return BlinkState::none;
    if (!has_ended(it->second.finished->get())) return BlinkState::running;
    blinks->erase(it);
    return BlinkState::finished;
}

// Only signals the blinks and does not wait for them; use stop_blink where the light must be done
// first.
void cancel_blinks(const std::string& rack_id) {
    auto blinks = BLINKS().lock();
    for (auto& [key, control] : *blinks) {
        if (key.first == rack_id && !has_ended(control.finished->get())) control.cancel->set(true);
    }
}

void finish_blink(rt::Watch<Finished>& finished, const std::string& rack_id, std::uint16_t slot,
                  std::string_view why) {
    // The event goes out before `finished` is set, so a waiter wakes after it. With no app handle
    // the event is skipped, but the end is still recorded.
    if (auto handle = global_app_handle::get_app_handle(); handle && *handle) {
        nlohmann::ordered_json payload;
        payload["rack_id"] = rack_id;
        payload["slot"] = slot;
        payload["reason"] = std::string(why);
        (void)(*handle)->emit(EVENT, payload);
    }
    finished.set(Finished{std::string(why), false});
}

BlinkSeam engine_seam() {
    BlinkSeam seam;
    seam.blink_state = [](const std::string& rack_id, std::uint16_t slot) { return blink_state(rack_id, slot); };
    seam.take_finished = [](const std::string& rack_id, std::uint16_t slot) { return take_finished(rack_id, slot); };
    seam.cancel_blinks = [](const std::string& rack_id) { cancel_blinks(rack_id); };
    return seam;
}

namespace testing {
// Clearing the map does not stop a running task, which has its own references to the watches and
// its own World.
void reset() {
    BLINKS().lock()->clear();
    world() = real_world();
    timings() = Timings{};
}
}  // namespace testing

}  // namespace vqt::com_port::local::blink
