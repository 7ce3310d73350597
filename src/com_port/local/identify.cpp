// Card identification: which slots a pass identifies, the identify of one
// slot under a discovery lease, and what each outcome does to the slot.
#include <algorithm>
#include <limits>

#include "base/hex.hpp"
#include "com_port/access.hpp"
#include "com_port/local/engine.hpp"
#include "com_port/local/engine_state.hpp"
#include "com_port/transport/operation.hpp"
#include "logger/logger.hpp"

namespace vqt::com_port::local::engine {

namespace {
constexpr std::string_view LOG_TARGET = "app_lib::com_port::local::engine";

// Releases the discovery lease of one identify however it ends (an aborted
// engine included: the release does not wait).
struct LeaseRelease {
    transport::SharedPort port;
    std::uint16_t slot;
    std::uint64_t token;
    ~LeaseRelease() { access::release(port, slot, access::LeaseKind::discovery, token); }
};
}  // namespace

std::chrono::seconds retry_delay(std::uint32_t failed_count) {
    // A count of 0 is treated as 1. It occurs when a slot's first outcome is "card_busy", which is
    // not counted but still needs a delay. Count 3 gives e = 2 and 2 << 2 = 8 s; count 10 gives e
    // = 9 and the fixed 600 s, so the shift stays small however high the count climbs.
    const std::uint32_t e = std::max<std::uint32_t>(failed_count, 1) - 1;
    if (e < 9) return std::chrono::seconds(std::int64_t{2} << e);
    return std::chrono::seconds(600);
}

// Runs the profile's steps in order and ends at the first one that fails; the error text becomes
// the slot's failure reason. `ctx` is a reference used across the waits, so the caller must keep
// it alive until the coroutine has finished.
asio::awaitable<std::expected<std::string, std::string>> identify_slot(const EngineContext& ctx, std::uint16_t slot) {
    using Result = std::expected<std::string, std::string>;
    const auto& p = *ctx.profile;
    // Templates carry the slot as one byte. Without this check the cast below would turn slot 256
    // into 0 and address something else.
    if (slot == 0 || slot > 255) co_return Result(std::unexpect, "bad_template");
    const auto s = static_cast<std::uint8_t>(slot);
    const auto token = NEXT_TOKEN.fetch_add(1);
    LeaseRelease release{ctx.port, slot, token};
    std::optional<std::string> card_id;
    for (std::size_t i = 0; i < p.identify.size(); ++i) {
        const auto& step = p.identify[i];
        // The lease is requested again before each step, under the one token of this identify. A
        // refusal between two steps also ends as "card_busy", the reason that
        // apply_identify_outcome does not count as a failure.
        if (!co_await access::acquire(ctx.port, slot, access::LeaseKind::discovery, token))
            co_return Result(std::unexpect, "card_busy");
        auto envelope = p.step_envelope(step, s);
        if (!envelope) co_return Result(std::unexpect, "bad_template");
        auto out = co_await transport::operation::execute_envelope(ctx.port, std::move(*envelope), ctx.label, false);
        if (!out.exchange.ok()) co_return Result(std::unexpect, out.exchange.err);
        auto reply = smart_card::hex::decode(out.exchange.resp);
        if (!reply) co_return Result(std::unexpect, "bad_reply");
        // Poll and expect frames may stand in front of the answer. They are dropped first because
        // the rule's offsets count from the start of the answer.
        auto applied = p.apply(step.rule, s, p.outcome_part(step, s, *reply));
        if (applied.kind == profile::Applied::Kind::mismatch) {
            VQT_WARN_FROM(ctx.label, "{} [LOCAL] status=identify_reply_rejected slot={} step={} rx_bytes={}", ctx.label,
                          slot, i + 1, reply->size());
            VQT_DEBUG_FROM(ctx.label, "{} [LOCAL] identify_reply_rejected slot={} reply={}", ctx.label, slot,
                           std::string_view(out.exchange.resp).substr(0, 128));
            co_return Result(std::unexpect, "unexpected_reply");
        }
        // A later step that takes bytes overwrites the id of an earlier one, so the last taking
        // step decides.
        if (applied.kind == profile::Applied::Kind::taken) card_id = smart_card::hex::encode_upper(applied.taken);
    }
    // A parsed profile has a take rule on its last step, so with one this is reached only when the
    // step list is empty.
    if (!card_id) co_return Result(std::unexpect, "no_card_id");
    co_return Result(std::move(*card_id));
}

bool apply_identify_outcome(EngineState& state, const EngineContext& ctx, std::size_t index,
                            const std::expected<std::string, std::string>& outcome, bool recheck,
                            Clock::time_point now) {
    auto& s = state.slots[index];
    const auto slot = index + 1;
    bool changed = false;
    if (!outcome) {
        const auto& reason = outcome.error();
        // A busy slot says nothing about its card: the count, the card id and the failure mark
        // stay as they are, and just the retry time moves.
        if (reason != "card_busy") {
            const bool failed_before = s.failed_count > 0;
            if (s.failed_count < std::numeric_limits<std::uint32_t>::max()) ++s.failed_count;
            // A known card survives one failed recheck. The first failure raises the count from 0
            // to 1 and leaves `recheck` set, so the slot is tried again after 2 s; if that fails
            // too, `failed_before` is true and the id is dropped.
            if (failed_before && recheck && s.card_id) {
                VQT_WARN_FROM(ctx.label, "{} [LOCAL] status=card_recheck_failed slot={} card_id={}", ctx.label, slot,
                              *s.card_id);
                s.card_id.reset();
                s.recheck = false;
                changed = true;
            }
            if (!s.card_id) {
                s.failed = true;
                s.failure_reason = reason;
            }
        }
        const auto delay = retry_delay(s.failed_count);
        s.next_identify = now + delay;
        // Unset differs from any wanted light, so the next light pass writes the pattern again.
        if (!s.card_id) s.light = slots::Light::unset;
        VQT_WARN_FROM(ctx.label, "{} [LOCAL] status=identify_failed slot={} reason={} retry_secs={}", ctx.label, slot,
                      reason, delay.count());
        return changed;
    }
    const auto& id = *outcome;
    if (s.card_id != id) {
        VQT_INFO_FROM(ctx.label, "{} [LOCAL] status=card_identified slot={} card_id={}", ctx.label, slot, id);
        // The id may still be recorded for another slot. The returned values are zero-based
        // indexes of the slots that lost it, hence the + 1 in the log.
        for (auto lost : slots::assign_card(state.slots, index, id)) {
            VQT_WARN_FROM(ctx.label, "{} [LOCAL] status=card_moved from_slot={} to_slot={}", ctx.label, lost + 1, slot);
        }
        return true;
    }
    // The same card answered. Leaving `recheck` set would have the slot identified again in the
    // next pass; the card set is unchanged, so the result is false.
    s.recheck = false;
    s.clear_failure();
    s.next_identify.reset();
    VQT_INFO_FROM(ctx.label, "{} [LOCAL] status=card_confirmed slot={} card_id={}", ctx.label, slot, id);
    return false;
}

asio::awaitable<bool> identify(EngineState& state, const EngineContext& ctx, Clock::time_point pass_time) {
    if (ctx.profile->identify.empty()) co_return false;
    const auto blinks = blink_seam();
    bool changed = false;
    std::size_t done = 0;
    // The cap counts attempts, failed ones included, and not slots looked at. Slots beyond it wait
    // for a later pass, which starts at slot 1 again and skips those already identified or waiting
    // for their retry time.
    for (std::size_t i = 0; i < state.slots.size() && done < MAX_IDENTIFIES_PER_PASS; ++i) {
        const auto& s = state.slots[i];
        const auto slot = static_cast<std::uint16_t>(i + 1);
        if (s.card_id && !s.recheck) continue;
        if (!s.identifiable()) continue;
        if (s.next_identify && *s.next_identify > pass_time) continue;
        if (access::auth_active(ctx.port, slot)) continue;
        if (blinks.blink_state && blinks.blink_state(ctx.rack_id, slot) == BlinkState::running) continue;
        // Leaves the loop instead of skipping the slot, since all slots share this port.
        if (!ctx.port_live()) break;
        const bool recheck = s.card_id.has_value();
        if (recheck)
            VQT_INFO_FROM(ctx.label, "{} [LOCAL] status=card_recheck slot={} card_id={}", ctx.label, slot, *s.card_id);
        ++done;
        auto outcome = co_await identify_slot(ctx, slot);
        // The call must stand left of the ||: the other way round, the outcomes after the first
        // change would be skipped. The retry delay counts from the end of the exchange, not from
        // `pass_time`.
        changed = apply_identify_outcome(state, ctx, i, outcome, recheck, Clock::now()) || changed;
    }
    co_return changed;
}

}  // namespace vqt::com_port::local::engine
