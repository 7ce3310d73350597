// The light pass of the slot engine: each slot's light brought in line with
// what the engine knows (served, unserved, off), around blinks and
// authentications, with at most 16 light-off writes a pass.
#include <algorithm>

#include "com_port/access.hpp"
#include "com_port/local/engine.hpp"
#include "com_port/local/engine_state.hpp"

namespace vqt::com_port::local::engine {

asio::awaitable<void> repaint_indicators(EngineState& state, const EngineContext& ctx,
                                         const std::vector<std::pair<std::uint16_t, std::string>>& served) {
    using slots::Light;
    const auto& p = *ctx.profile;
    const auto blinks = blink_seam();
    // Where each slot's served pair is, so that a slot costs one compare
    // instead of a walk over the whole list (a slot named by several pairs,
    // which the rows never hold, falls back to the walk).
    auto& by_slot = state.served_by_slot;
    by_slot.assign(state.slots.size(), SERVED_NONE);
    for (std::size_t k = 0; k < served.size(); ++k) {
        const auto slot = served[k].first;
        if (slot == 0 || slot > by_slot.size()) continue;
        auto& at = by_slot[slot - 1];
        at = at == SERVED_NONE ? static_cast<std::int32_t>(k) : SERVED_MANY;
    }
    auto is_served = [&](std::uint16_t slot, const std::string& card_id) {
        const auto at = by_slot[slot - 1];
        if (at >= 0) return served[static_cast<std::size_t>(at)].second == card_id;
        if (at == SERVED_NONE) return false;
        return std::any_of(served.begin(), served.end(),
                           [&](const auto& pair) { return pair.first == slot && pair.second == card_id; });
    };
    const auto leases = access::slots(ctx.port);
    std::size_t off_writes = 0;
    for (std::size_t i = 0; i < state.slots.size(); ++i) {
        auto& s = state.slots[i];
        const auto slot = static_cast<std::uint16_t>(i + 1);
        if (blinks.take_finished) {
            const auto blink = blinks.take_finished(ctx.rack_id, slot);
            if (blink == BlinkState::running) continue;
            if (blink == BlinkState::finished) s.light = Light::unset;
        }
        Light wanted;
        if (s.card_id) {
            wanted = is_served(slot, *s.card_id) ? Light::served : Light::unserved;
        } else if (s.stable >= profile::Class::Idle && s.failed) {
            wanted = Light::unserved;
        } else if (s.stable == profile::Class::Free) {
            wanted = Light::off;
        } else {
            continue;
        }
        if (access::auth_active(leases, slot)) {
            s.auth_seen = true;
            continue;
        }
        if (s.auth_seen) {
            s.auth_seen = false;
            s.light = Light::unset;
        }
        if (wanted == s.light) continue;
        if (wanted == Light::off) {
            if (!p.led_off) {
                s.light = Light::off;
                continue;
            }
            if (off_writes >= MAX_OFF_WRITES_PER_PASS) continue;
            ++off_writes;
            (void)co_await write_led(ctx.label, p.led_off, ctx.profile, ctx.port, slot);
            s.light = Light::off;
            continue;
        }
        const auto& tmpl = wanted == Light::served ? p.led_served : p.led_unserved;
        if (!tmpl) {
            s.light = wanted;
            continue;
        }
        if (co_await write_led(ctx.label, tmpl, ctx.profile, ctx.port, slot)) s.light = wanted;
    }
}

}  // namespace vqt::com_port::local::engine
