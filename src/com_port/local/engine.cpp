/*
 * Keeps one background task per rack that polls the status of the rack's slots, follows which
 * cards are present, and passes on the card set, the slot table and the lights. `start`, `stop`
 * and the queries work on the ENGINES map, while the task itself loops in `engine::run`. A pass
 * goes on from the status read to removals, identification, hand-over, lights and table only when
 * the reading was accepted. The slot state belongs to the task; ENGINES and the shutdown slots are
 * shared, each under its own lock, with ENGINES taken first where both are needed.
 */
#include "com_port/local/engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "com_port/access.hpp"
#include "com_port/cards/card_set.hpp"
#include "com_port/cards/sessions.hpp"
#include "com_port/links.hpp"
#include "com_port/local/engine_state.hpp"
#include "com_port/state.hpp"
#include "com_port/transport/health.hpp"
#include "com_port/transport/operation.hpp"
#include "logger/logger.hpp"
#include "rt/poison_mutex.hpp"
#include "ui_state/global_app_handle.hpp"

namespace vqt::com_port::local {

namespace {
constexpr std::string_view LOG_TARGET = "app_lib::com_port::local";

// The seam starts out empty, so a caller must test the function it wants before calling it, as
// `stop` does.
rt::PoisonMutex<BlinkSeam>& BLINK_SEAM() {
    static rt::PoisonMutex<BlinkSeam> seam;
    return seam;
}
// The rack card sessions themselves, unless a test replaces them.
CardSeam real_cards() {
    CardSeam seam;
    seam.apply_cards_set = [](std::optional<std::uint64_t> epoch, cards::card_set::CardSet set, std::string rack_id,
                              std::string label, transport::SharedPort port) {
        return cards::card_set::apply_cards_set(epoch, std::move(set), std::move(rack_id), std::move(label),
                                                std::move(port));
    };
    seam.inventory = [](const std::string& rack_id) { return cards::sessions::inventory(rack_id); };
    return seam;
}
rt::PoisonMutex<CardSeam>& CARD_SEAM() {
    static rt::PoisonMutex<CardSeam> seam(real_cards());
    return seam;
}

// The engine task: the run, then its own entry leaves the map, unless a
// newer engine of the rack has taken its place.
asio::awaitable<void> engine_task(std::string rack_id, profile::SharedProfile profile, transport::SharedPort port,
                                  shutdown::SharedShutdownSlots shutdown_slots, std::uint64_t arming) {
    co_await engine::run(rack_id, std::move(profile), std::move(port), std::move(shutdown_slots));
    // Reached when the run ends by itself, for example on a lost link. The arming number is
    // compared because a restart may already have put another engine under the same rack id, and
    // erasing by id alone would drop that one.
    auto engines = ENGINES().lock();
    if (auto it = engines->find(rack_id); it != engines->end() && it->second.arming == arming) engines->erase(it);
}
}  // namespace

rt::PoisonMutex<EngineMap>& ENGINES() {
    static rt::PoisonMutex<EngineMap> engines;
    return engines;
}

std::atomic<std::uint64_t> NEXT_ARMING{1};

// Seams are set at start-up (and by tests) and copied out for each use, so a
// call never runs under their lock.
void set_blink_seam(BlinkSeam seam) { *BLINK_SEAM().lock() = std::move(seam); }
BlinkSeam blink_seam() { return *BLINK_SEAM().lock(); }
void set_card_seam(CardSeam seam) { *CARD_SEAM().lock() = std::move(seam); }
CardSeam card_seam() { return *CARD_SEAM().lock(); }

// Returns a copy, so the caller can use the engine's profile and port after the lock is released
// and even after the entry has left the map.
std::optional<Engine> engine_of(std::string_view rack_id) {
    auto engines = ENGINES().lock();
    auto it = engines->find(rack_id);
    if (it == engines->end()) return std::nullopt;
    return it->second;
}

// Parsing comes first and outside the lock, so a rejected profile leaves an engine that is already
// running untouched. The same text on the same port with a running task changes nothing; a
// finished task, a new text or a new port leads to a new engine.
void start(const std::string& rack_id, const std::string& payload, transport::SharedPort port,
           const std::string& label) {
    auto parsed = profile::Profile::parse(payload);
    if (!parsed) {
        VQT_WARN_FROM(label, "{} [LOCAL] status=profile_rejected reason={}", label, parsed.error());
        return;
    }
    const profile::SharedProfile& p = *parsed;
    rt::TaskHandle replaced;
    {
        auto engines = ENGINES().lock();
        auto it = engines->find(rack_id);
        if (it != engines->end() && it->second.profile_text == payload && it->second.port == port &&
            it->second.running()) {
            VQT_DEBUG_FROM(label, "{} [LOCAL] status=profile_unchanged", label);
            return;
        }
        // Checked under the lock, just before the spawn, so that no engine is entered for a port
        // that is no longer the rack's live one.
        if (!rack_port_is_live(rack_id, port)) {
            VQT_INFO_FROM(label, "{} [LOCAL] status=skipped reason=rack_not_linked", label);
            return;
        }
        VQT_INFO_FROM(label, "{} [LOCAL] status=started slots={} identify_steps={} interval_ms={}", label,
                      p->slot_count, p->identify.size(), p->status_interval.count());
        const auto arming = NEXT_ARMING.fetch_add(1);
        // On the same port the new engine inherits the slots seen and the light timings, so
        // `shutdown_estimate` keeps its figures across a profile change. A different port starts
        // from nothing.
        auto shutdown_slots = (it != engines->end() && it->second.port == port) ? it->second.shutdown_slots
                                                                                 : shutdown::make_shutdown_slots();
        // Spawned while ENGINES is held: even if the task ends at once, its clean-up in
        // `engine_task` must wait for the lock and so finds the entry already stored.
        auto task = rt::spawn_task("local_engine", engine_task(rack_id, p, port, shutdown_slots, arming));
        if (it != engines->end()) replaced = it->second.task;
        (*engines)[rack_id] = Engine{payload, p, port, shutdown_slots, task, arming};
    }
    // The old handle was copied out before its entry was overwritten, and is aborted only once the
    // lock is free.
    replaced.abort();
}

// The entry is moved out under the lock and everything else happens after its release, because
// cancelling blinks takes the blink map's lock, which must not be held together with ENGINES. A
// rack without an engine returns early, with no blink cancelled and no slots cleared.
void stop(const std::string& rack_id, std::string_view reason) {
    std::optional<Engine> removed;
    {
        auto engines = ENGINES().lock();
        auto it = engines->find(rack_id);
        if (it == engines->end()) return;
        removed = std::move(it->second);
        engines->erase(it);
    }
    removed->task.abort();
    if (auto cancel = blink_seam().cancel_blinks) cancel(rack_id);
    global_app_handle::rack_clear_slots(rack_id);
    VQT_INFO_FROM(fmt::format("RACK {} |", rack_id), "RACK {} | [LOCAL] status=stopped reason={}", rack_id, reason);
}

void stop_all() {
    EngineMap all;
    {
        auto engines = ENGINES().lock();
        // The swap empties the shared map in one step, so the tasks are aborted without holding
        // the lock.
        all.swap(*engines);
    }
    for (auto& [rack_id, e] : all) {
        e.task.abort();
        VQT_INFO_FROM(fmt::format("RACK {} |", rack_id), "RACK {} | [LOCAL] status=stopped reason=shutdown", rack_id);
    }
}

bool is_active(std::string_view rack_id) {
    auto engines = ENGINES().lock();
    auto it = engines->find(rack_id);
    // An entry alone is not enough: a task that has ended can still be in the map until it is
    // erased or replaced.
    return it != engines->end() && it->second.running();
}

bool confirms_cards(std::string_view rack_id) {
    auto engines = ENGINES().lock();
    auto it = engines->find(rack_id);
    return it != engines->end() && it->second.running() && it->second.profile->card_status;
}

// Returns the number of light-off commands for all running racks together, and a time budget in
// milliseconds set by the slowest rack alone. Example: 10 slots at an average of 15 ms plus 20 ms
// idle take 350 ms, and 350 * 1.15 + 250 = 652.5 is rounded up to 653. With no rack to darken the
// budget is the 500 ms minimum.
std::pair<std::uint64_t, std::uint64_t> shutdown_estimate() {
    std::uint64_t commands = 0;
    double slowest = 0.0;
    {
        auto engines = ENGINES().lock();
        for (const auto& [rack_id, e] : *engines) {
            if (!e.running() || !e.profile->led_off) continue;
            const auto& p = *e.profile;
            std::uint64_t n = 0;
            // Stands in for the average until `write_led` has recorded a first write on this rack.
            double average = 15.0;
            {
                auto seen = e.shutdown_slots->lock();
                for (auto slot : seen->slots_seen) {
                    // Slots inherited from an earlier profile may lie beyond this profile's slot
                    // count, so they are left out.
                    if (slot >= 1 && slot <= p.slot_count) ++n;
                }
                if (seen->light_write_count > 0)
                    average = seen->light_write_ms / static_cast<double>(seen->light_write_count);
            }
            const double idle = p.short_reply_complete(1) ? 0.0 : static_cast<double>(p.slot_idle.count());
            const double rack_time = static_cast<double>(n) * (average + idle);
            commands += n;
            if (!std::isnan(rack_time)) slowest = std::max(slowest, rack_time);
        }
    }
    const double budget = std::max(std::ceil(slowest * 1.15 + 250.0), 500.0);
    std::uint64_t ms = 0;
    if (!(budget > 0.0)) {
        ms = 0;
    } else if (budget >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
        // Converting a double outside the range of the integer type is undefined behaviour, so a
        // huge budget is clamped before the cast.
        ms = std::numeric_limits<std::uint64_t>::max();
    } else {
        ms = static_cast<std::uint64_t>(budget);
    }
    return {commands, ms};
}

}  // namespace vqt::com_port::local

namespace vqt::com_port::local::engine {

namespace {
constexpr std::string_view LOG_TARGET = "app_lib::com_port::local::engine";

template <class T>
void saturating_add(T& n) {
    // Stops at the maximum instead of wrapping to 0, which would make a long-running engine look
    // freshly started or a long failure streak look over.
    if (n < std::numeric_limits<T>::max()) ++n;
}
}  // namespace

std::atomic<std::uint64_t> NEXT_TOKEN{access::LOCAL_TOKEN_BASE};

// Returns true only when the exchange succeeded; a missing template, a slot outside 1 to 255 or a
// template that gives no envelope sends nothing. Blinks write through here too, so the profile and
// port come from the caller and not from ENGINES.
asio::awaitable<bool> write_led(std::string label, std::optional<std::string> tmpl, profile::SharedProfile profile,
                                transport::SharedPort port, std::uint16_t slot) {
    if (!tmpl || !profile || !port || slot == 0 || slot > 255) co_return false;
    auto envelope = profile->slot_envelope(*tmpl, static_cast<std::uint8_t>(slot));
    if (!envelope) co_return false;
    auto timed = co_await transport::operation::execute_envelope_timed(port, std::move(*envelope), label, false);
    if (!timed.exchange.ok()) co_return false;
    // The slot idle time is taken out because `shutdown_estimate` adds it back where it applies. A
    // measured 32 with an idle of 20 counts as 12, and the result is never below 1.
    double ms = static_cast<double>(timed.wire.count() - profile->slot_idle.count());
    if (ms <= 1.0) ms = 1.0;
    {
        // The engine is found by its port, since no rack id is passed. If it has left the map
        // meanwhile, the timing is dropped and the write still counts as done.
        auto engines = ENGINES().lock();
        for (const auto& [rack_id, e] : *engines) {
            if (e.port != port) continue;
            auto seen = e.shutdown_slots->lock();
            seen->light_write_ms += ms;
            seen->light_write_count += 1;
            break;
        }
    }
    co_return true;
}

std::vector<std::pair<std::uint16_t, std::string>> served_slots(const std::string& rack_id) {
    std::vector<std::pair<std::uint16_t, std::string>> served;
    (void)state::served_of(rack_id, served);
    return served;
}

EngineContext make_context(std::string rack_id, profile::SharedProfile profile, transport::SharedPort port,
                           shutdown::SharedShutdownSlots shutdown_slots) {
    EngineContext ctx;
    // Must come before the next line, which moves `rack_id` away.
    ctx.label = fmt::format("RACK {} |", rack_id);
    ctx.rack_id = std::move(rack_id);
    ctx.profile = std::move(profile);
    ctx.port = std::move(port);
    ctx.shutdown_slots = std::move(shutdown_slots);
    // The lambda captures its own copies of the id and the port, so it does not depend on where
    // the context is stored.
    ctx.port_live = [id = ctx.rack_id, port = ctx.port] { return rack_port_is_live(id, port); };
    return ctx;
}

// Doubles the interval for each failed status read in a row, up to 30 s or the interval itself if
// that is longer. With 1000 ms, three failures give 8000 ms and five give 32000, cut to 30000.
Clock::duration pass_wait(std::chrono::milliseconds interval, std::uint32_t failures) {
    using std::chrono::milliseconds;
    const auto cap = std::max(interval, milliseconds(30'000));
    const auto shift = std::min<std::uint32_t>(failures, 10);
    const auto base = interval.count();
    milliseconds wait = cap;
    // Tests against the maximum shifted right, so that the left shift cannot overflow; an interval
    // that is negative or too large gets the cap.
    if (base >= 0 && base <= (std::numeric_limits<milliseconds::rep>::max() >> shift)) {
        wait = std::min(milliseconds(base << shift), cap);
    }
    return wait;
}

// Returns one raw byte per slot, or nothing if the reply is too short, its checksum over the first
// `status_len` bytes is not zero, or its head differs. Bytes after `status_len` are ignored.
std::optional<Bytes> accept_reading(const profile::Profile& p, std::span<const std::uint8_t> reply) {
    if (reply.size() < p.status_len) return std::nullopt;
    if (p.sum8 && profile::sum8(reply.first(p.status_len)) != 0) return std::nullopt;
    if (reply.size() < p.status_head.size() || !std::equal(p.status_head.begin(), p.status_head.end(), reply.begin()))
        return std::nullopt;
    // The slot region must end within the status length: offset 4 with 16 slots fits a length of
    // 20 but not 19.
    if (p.status_offset + p.slot_count > p.status_len) return std::nullopt;
    auto region = reply.subspan(p.status_offset, p.slot_count);
    return Bytes(region.begin(), region.end());
}

// Two views of a slot are kept: `last` follows each reading, while `stable` changes only after
// `p.stable` equal readings in a row. With 3, a single odd reading restarts the count at 1 and
// leaves `stable` as it was.
std::vector<Change> EngineState::apply_reading(const EngineContext& ctx, std::span<const std::uint8_t> reading) {
    const auto& p = *ctx.profile;
    const std::size_t n = std::min(reading.size(), slots.size());
    std::vector<Class> classes(n);
    for (std::size_t i = 0; i < n; ++i) classes[i] = p.classify(reading[i]);
    {
        auto seen = ctx.shutdown_slots->lock();
        for (std::size_t i = 0; i < n; ++i) {
            if (classes[i] != Class::None) seen->slots_seen.insert(static_cast<std::uint16_t>(i + 1));
        }
    }
    std::vector<Change> changes;
    for (std::size_t i = 0; i < n; ++i) {
        auto& s = slots[i];
        if (classes[i] == s.last) {
            saturating_add(s.same_class_count);
        } else {
            changes.push_back({i, s.last, classes[i]});
            s.last = classes[i];
            s.same_class_count = 1;
        }
        if (s.same_class_count >= p.stable) s.stable = classes[i];
    }
    for (const auto& c : changes) {
        auto& s = slots[c.index];
        const bool busy_flip = (c.from == Class::Idle && c.to == Class::Busy) ||
                               (c.from == Class::Busy && c.to == Class::Idle);
        if (!busy_flip) {
            VQT_INFO_FROM(ctx.label, "{} [LOCAL] status=slot_reading slot={} from={} to={} card_id={}", ctx.label,
                          c.index + 1, profile::class_name(c.from), profile::class_name(c.to), s.card_id.value_or("-"));
        }
        // A slot without a card that rises to Idle or above may hold a new card, so an earlier
        // failure and its waiting time no longer apply.
        if (!s.card_id && c.from < Class::Idle && c.to >= Class::Idle) {
            s.clear_failure();
            s.next_identify.reset();
        }
        // A drop only asks for a recheck; the card id stays until `check_removals` has a stable
        // reading and a probe that confirms it.
        if (s.card_id && c.to < Class::Idle) s.recheck = true;
    }
    saturating_add(readings);
    return changes;
}

void EngineState::apply_events(const EngineContext& ctx, const std::vector<Bytes>& frames, Clock::time_point now) {
    for (const auto& frame : frames) {
        auto named = ctx.profile->event_slots(frame);
        VQT_INFO_FROM(ctx.label, "{} [LOCAL] status=rack_event bytes={} slots=[{}]", ctx.label, frame.size(),
                      fmt::join(named, ", "));
        for (auto slot : named) {
            if (slot == 0 || slot > slots.size()) continue;
            auto& s = slots[slot - 1];
            if (s.card_id) {
                s.recheck = true;
            } else if (s.next_identify) {
                // An event can bring a planned attempt forward, never push it back: one due in 30
                // s moves to 2 s, one due in 1 s stays.
                s.next_identify = std::min(*s.next_identify, now + std::chrono::seconds(2));
            }
        }
    }
}

// The scan counts as complete once enough readings exist for a stable class and no identifiable
// slot is still without both a card id and a failure. A profile with no identify steps needs only
// the readings.
bool EngineState::scan_ready(const profile::Profile& p) const {
    if (readings < p.stable) return false;
    if (p.identify.empty()) return true;
    return std::none_of(slots.begin(), slots.end(),
                        [](const slots::SlotState& s) { return !s.card_id && !s.failed && s.identifiable(); });
}

asio::awaitable<ReadResult> read_status(EngineState& state, const EngineContext& ctx) {
    const auto& p = *ctx.profile;
    transport::envelope::SerialEnvelope envelope;
    envelope.command = p.status_cmd;
    envelope.idle = p.status_idle;
    envelope.deadline = p.status_deadline;
    auto out = co_await transport::operation::execute_envelope(ctx.port, std::move(envelope), ctx.label, false);
    if (!out.exchange.ok()) {
        // This count lengthens the next wait in `pass_wait`. A reply that arrives but is rejected
        // resets it, so rejected readings do not slow the polling.
        saturating_add(state.status_failures);
        co_return ReadResult::failed;
    }
    state.status_failures = 0;
    auto reply = smart_card::hex::decode(out.exchange.resp).value_or(Bytes{});
    auto reading = accept_reading(p, reply);
    if (!reading) {
        VQT_DEBUG_FROM(ctx.label, "{} [LOCAL] status=reading_rejected rx_bytes={} end={}", ctx.label, reply.size(),
                       transport::end_reason_text(out.end));
        saturating_add(state.rejected_readings);
        // Tested for equality so that the warning appears once per streak, at the third rejection;
        // the next accepted reading starts the count again.
        if (state.rejected_readings == 3) {
            VQT_WARN_FROM(ctx.label, "{} [LOCAL] status=reading_rejected_repeatedly rx_bytes={} end={}", ctx.label,
                          reply.size(), transport::end_reason_text(out.end));
        }
        co_return ReadResult::rejected;
    }
    state.rejected_readings = 0;
    state.last_reading = *reading;
    state.apply_reading(ctx, *reading);
    state.apply_events(ctx, transport::health::take_unsolicited(ctx.port_key), Clock::now());
    co_return ReadResult::accepted;
}

// True only on positive proof: the reply must begin with one of the filled empty-slot patterns. A
// missing probe command, a failed exchange or an undecodable reply gives false, so the card is
// kept.
asio::awaitable<bool> confirmed_empty(const EngineContext& ctx, std::uint16_t slot) {
    const auto& p = *ctx.profile;
    if (!p.probe_cmd || slot == 0 || slot > 255) co_return false;
    const auto s = static_cast<std::uint8_t>(slot);
    auto envelope = p.slot_envelope(*p.probe_cmd, s);
    if (!envelope) co_return false;
    auto out = co_await transport::operation::execute_envelope(ctx.port, std::move(*envelope), ctx.label, false);
    if (!out.exchange.ok()) co_return false;
    auto reply = smart_card::hex::decode(out.exchange.resp);
    if (!reply) co_return false;
    for (const auto& tmpl : p.probe_empty) {
        auto empty = profile::fill(tmpl, s, p.sum8);
        if (empty && reply->size() >= empty->size() && std::equal(empty->begin(), empty->end(), reply->begin()))
            co_return true;
    }
    co_return false;
}

asio::awaitable<bool> check_removals(EngineState& state, const EngineContext& ctx) {
    const auto& p = *ctx.profile;
    bool changed = false;
    for (std::size_t i = 0; i < state.slots.size(); ++i) {
        auto& s = state.slots[i];
        // Uses the debounced class, so one bad reading neither clears a failure nor starts a
        // probe.
        if (s.stable >= Class::Idle) continue;
        s.clear_failure();
        s.next_identify.reset();
        const auto slot = static_cast<std::uint16_t>(i + 1);
        // During an authentication the slot is not probed; the card stays and is looked at again
        // on the next pass.
        if (!s.card_id || access::auth_active(ctx.port, slot)) continue;
        if (!co_await confirmed_empty(ctx, slot)) continue;
        VQT_INFO_FROM(ctx.label, "{} [LOCAL] status=card_removed slot={} card_id={}", ctx.label, slot, *s.card_id);
        s.card_id.reset();
        // Unset first, because the light state is known to be off only if the write below
        // succeeds.
        s.light = slots::Light::unset;
        s.recheck = false;
        changed = true;
        if (co_await write_led(ctx.label, p.led_off, ctx.profile, ctx.port, slot)) s.light = slots::Light::off;
    }
    co_return changed;
}

cards::card_set::CardSet apply_cards(const slots::Slots& slots, const std::string& label) {
    cards::card_set::CardSet set;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const auto& id = slots[i].card_id;
        if (!id || id->empty()) continue;
        const auto slot = static_cast<std::uint16_t>(i + 1);
        // The lowest slot wins: if slots 3 and 7 carry the same id, 3 is handed over and 7 is
        // skipped with a warning.
        if (std::any_of(set.begin(), set.end(), [&](const auto& e) { return e.iccid == *id; })) {
            VQT_WARN_FROM(label, "{} [LOCAL] status=duplicate_skipped slot={}", label, slot);
            continue;
        }
        set.push_back({slot, *id});
    }
    return set;
}

asio::awaitable<void> hand_over_cards(EngineState& state, const EngineContext& ctx) {
    auto set = apply_cards(state.slots, ctx.label);
    if (auto apply = card_seam().apply_cards_set) {
        (void)co_await apply(std::nullopt, std::move(set), ctx.rack_id, ctx.label, ctx.port);
    }
    // Cleared after the wait and not before, so the flag stays set for as long as the hand-over
    // has not returned.
    state.hand_over_pending = false;
}

asio::awaitable<void> run(std::string rack_id, profile::SharedProfile profile, transport::SharedPort port,
                          shutdown::SharedShutdownSlots shutdown_slots) {
    auto ctx = make_context(rack_id, profile, port, shutdown_slots);
    const auto& p = *ctx.profile;
    EngineState state(p.slot_count);

    // Cards already known to the sessions are put in their slots before the first pass, so a
    // restarted engine begins with their ids. Slots outside the profile's range are ignored.
    if (auto inventory = card_seam().inventory) {
        for (auto& [iccid, slot] : inventory(rack_id)) {
            if (slot < 1 || slot > p.slot_count) continue;
            state.slots[slot - 1].card_id = std::move(iccid);
            ctx.shutdown_slots->lock()->slots_seen.insert(slot);
        }
    }
    auto key = rack_io_key(rack_id, port);
    if (!key) {
        VQT_INFO_FROM(ctx.label, "{} [LOCAL] status=ended reason=link_down", ctx.label);
        co_return;
    }
    // The key must be set before the first use of `take_unsolicited`; the call that follows
    // discards frames from before this run, so they are not applied as its events.
    ctx.port_key = *key;
    (void)transport::health::take_unsolicited(ctx.port_key);

    for (;;) {
        // Waiting at the top means each `continue` below also waits before the next read, and the
        // first read comes one interval after the start.
        co_await rt::sleep_for(pass_wait(p.status_interval, state.status_failures));
        if (!ctx.port_live()) {
            VQT_INFO_FROM(ctx.label, "{} [LOCAL] status=ended reason=link_down", ctx.label);
            co_return;
        }
        if (co_await read_status(state, ctx) != ReadResult::accepted) continue;
        // Taken before the removal probes, which may wait on the port, so `identify` gets the time
        // at which the reading was accepted.
        const auto pass_time = Clock::now();
        bool changed = co_await check_removals(state, ctx);
        // `identify` stands left of the `||` so that it runs even when a removal has already set
        // `changed`.
        if (!p.identify.empty()) changed = (co_await identify(state, ctx, pass_time)) || changed;
        // The steps above can wait a long time, so the link is checked again before cards are
        // handed over for a port that may be gone.
        if (!ctx.port_live()) co_return;
        if (changed) state.hand_over_pending = true;
        if (state.hand_over_pending) co_await hand_over_cards(state, ctx);
        if (!state.scan_complete && state.scan_ready(p)) {
            global_app_handle::rack_mark_scan_complete(rack_id);
            state.scan_complete = true;
        }
        (void)state::served_of(rack_id, state.served);
        co_await repaint_indicators(state, ctx, state.served);
        // Repainting waits on the port as well, hence one more check: a table from a replaced link
        // must not overwrite the rack's slots.
        if (ctx.port_live()) {
            slots::slot_table(state.slots, p.gap, state.table);
            global_app_handle::rack_update_slots(rack_id, state.table);
        }
    }
}

}  // namespace vqt::com_port::local::engine
