#pragma once
// The slot engine's memory of each slot of a rack (`SlotState`), the slot
// table the window shows, and the move of a card id that turns up in another
// slot. Pure values and functions: the engine task owns its slots alone.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "com_port/local/profile.hpp"
#include "ui_state/global_app_handle.hpp"

namespace vqt::com_port::local::slots {

using Clock = std::chrono::steady_clock;
using profile::Class;

// What the engine last wrote to a slot's light; unset forces the next write.
enum class Light : std::uint8_t { unset, served, unserved, off };
std::string_view light_name(Light light) noexcept;

struct SlotState {
    std::optional<std::string> card_id;           // the card's ICCID, upper-case hex
    std::optional<Clock::time_point> next_identify;  // none: due now
    std::optional<std::string> failure_reason;
    std::uint32_t same_class_count = 0;
    std::uint32_t failed_count = 0;
    bool failed = false;
    bool recheck = false;
    bool auth_seen = false;
    Light light = Light::unset;
    Class stable = Class::None;
    Class last = Class::None;

    // A class at which a card can be identified (a card, or a card in error).
    bool identifiable() const noexcept { return stable == Class::Idle || stable == Class::Error; }
    // Clears the failed flag, reason and count.
    void clear_failure() noexcept {
        failed = false;
        failure_reason.reset();
        failed_count = 0;
    }
};

// Index = slot number - 1.
using Slots = std::vector<SlotState>;

// Sorts slots 1 .. "hi" into the window's six groups. `gap` > 0 groups the
// slots gap by gap from slot 1: a whole group inside the rack that reads
// "none" without any card is an absent module.
global_app_handle::RackSlots slot_table(const Slots& slots, std::size_t gap);
// The same, written into `table` (its lists cleared first, their storage kept).
void slot_table(const Slots& slots, std::size_t gap, global_app_handle::RackSlots& table);

// Gives `card_id` to the slot at `index`, taking it from every other slot
// that holds it; every slot touched is cleared (light unset, no failure, no
// recheck, due now). Returns the indexes that lost the card, ascending.
std::vector<std::size_t> assign_card(Slots& slots, std::size_t index, const std::string& card_id);

}  // namespace vqt::com_port::local::slots
