/*
 * Sorts a rack's slot states into the display table and moves a card id between slots. Both table
 * functions share one fill path, which first finds the highest slot in use and then puts each slot
 * up to it into exactly one group, from which the totals are computed. The card move keeps an id
 * in at most one slot and resets what was remembered about the slots it changes.
 */
#include "com_port/local/slots.hpp"

namespace vqt::com_port::local::slots {

std::string_view light_name(Light light) noexcept {
    switch (light) {
        case Light::unset: return "unset";
        case Light::served: return "served";
        case Light::unserved: return "unserved";
        case Light::off: return "off";
    }
    return "unset";
}

namespace {

// A slot that reads none but still holds a card id does not count as empty.
bool empty_none(const SlotState& s) { return s.stable == Class::None && !s.card_id; }

// The slot (index) lies in a whole group of `gap` slots, inside the rack,
// that reads "none" without any card.
bool absent(const Slots& slots, std::size_t index, std::size_t gap) {
    if (gap == 0) return false;
    // With gap 8, index 13 gives first 8 and end 16, which is slots 9 to 16.
    const std::size_t first = (index / gap) * gap;
    const std::size_t end = first + gap;
    // An incomplete last group never counts as absent: with 20 slots and gap 8, the group from
    // index 16 would end at 24.
    if (end > slots.size()) return false;
    for (std::size_t i = first; i < end; ++i) {
        if (!empty_none(slots[i])) return false;
    }
    return true;
}

}  // namespace

global_app_handle::RackSlots slot_table(const Slots& slots, std::size_t gap) {
    global_app_handle::RackSlots table;
    slot_table(slots, gap, table);
    return table;
}

void slot_table(const Slots& slots, std::size_t gap, global_app_handle::RackSlots& table) {
    for (auto* list : {&table.states.free, &table.states.faulty, &table.states.card, &table.states.discovered,
                       &table.states.error, &table.states.absent})
        list->clear();
    table.errors.clear();
    std::size_t hi = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        // Ends as the number of the last non-empty slot, so empty slots after it appear in no
        // group.
        if (!empty_none(slots[i])) hi = i + 1;
    }
    table.hi = static_cast<std::uint16_t>(hi);
    auto& st = table.states;
    for (std::size_t i = 0; i < hi; ++i) {
        const auto& s = slots[i];
        const auto slot = static_cast<std::uint16_t>(i + 1);
        // The first matching branch wins: a failed slot at Idle or above is listed as an error
        // even when it holds a card id.
        if (absent(slots, i, gap)) {
            st.absent.push_back(slot);
        } else if (s.stable == Class::Error || (s.stable >= Class::Idle && s.failed)) {
            st.error.push_back(slot);
            std::string reason = s.failure_reason ? *s.failure_reason
                                 : s.failed       ? std::string("identify_failed")
                                                  : std::string("rack_error");
            table.errors.push_back({slot, std::move(reason)});
        } else if (s.card_id) {
            st.discovered.push_back(slot);
        } else if (s.stable == Class::Idle || s.stable == Class::Busy) {
            st.card.push_back(slot);
        } else if (s.stable == Class::Free) {
            st.free.push_back(slot);
        } else {
            // Left here are slots reading none without a card, below a used slot and outside an
            // absent group.
            st.faulty.push_back(slot);
        }
    }
    auto n = [](const std::vector<std::uint16_t>& v) { return v.size(); };
    // Absent slots are not counted: with hi 10 and only slots 1 to 4 absent, total is 6.
    table.total = static_cast<std::uint16_t>(n(st.free) + n(st.faulty) + n(st.card) + n(st.discovered) + n(st.error));
    table.occupied = static_cast<std::uint16_t>(n(st.card) + n(st.discovered) + n(st.error));
    table.free = static_cast<std::uint16_t>(n(st.free) + n(st.faulty));
}

std::vector<std::size_t> assign_card(Slots& slots, std::size_t index, const std::string& card_id) {
    std::vector<std::size_t> lost;
    auto touch = [](SlotState& s) {
        s.light = Light::unset;
        s.clear_failure();
        s.recheck = false;
        s.next_identify.reset();
    };
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (i == index || slots[i].card_id != card_id) continue;
        slots[i].card_id.reset();
        touch(slots[i]);
        lost.push_back(i);
    }
    // An index past the end still takes the card from its holders but gives it to no slot.
    if (index < slots.size()) {
        slots[index].card_id = card_id;
        touch(slots[index]);
    }
    return lost;
}

}  // namespace vqt::com_port::local::slots
