#pragma once
// One run of the slot engine: its context (what it works on) and its state
// (what it knows), with the steps of a pass. The pure steps are functions of
// the state, the profile and their arguments; the steps with serial I/O are
// coroutines that the engine task awaits one after the other.
//
// Thread safety: an EngineState belongs to the one engine task that runs it;
// nothing here is shared but the ShutdownSlots (its own mutex) and the
// process-wide tables that the I/O steps read (each behind its lock).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "com_port/cards/card_set.hpp"
#include "com_port/local/profile.hpp"
#include "com_port/local/shutdown_slots.hpp"
#include "com_port/local/slots.hpp"
#include "com_port/transport/port_handle.hpp"
#include "com_port/transport/wire.hpp"

namespace vqt::com_port::local::engine {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using profile::Class;

struct EngineContext {
    std::string rack_id;
    std::string label;  // "RACK {} |"
    profile::SharedProfile profile;
    transport::SharedPort port;
    shutdown::SharedShutdownSlots shutdown_slots;
    std::uint64_t port_key = 0;  // where the transport records the rack's unsolicited frames
    // Whether the rack id is still linked to this port (tests replace it).
    std::function<bool()> port_live;
};

// The context of a rack linked to `port`: port_live asks the rack links.
EngineContext make_context(std::string rack_id, profile::SharedProfile profile, transport::SharedPort port,
                           shutdown::SharedShutdownSlots shutdown_slots);

// A class change of one slot in a reading.
struct Change {
    std::size_t index = 0;
    Class from = Class::None;
    Class to = Class::None;
    friend bool operator==(const Change&, const Change&) = default;
};

struct EngineState {
    explicit EngineState(std::size_t slot_count) : slots(slot_count) {}

    slots::Slots slots;
    std::uint32_t status_failures = 0;
    std::uint32_t readings = 0;
    std::uint32_t rejected_readings = 0;
    bool hand_over_pending = true;
    bool scan_complete = false;
    Bytes last_reading;
    // Buffers kept from pass to pass so that a pass in which nothing changed
    // allocates nothing: the served pairs, their position by slot for the
    // light pass (SERVED_NONE, SERVED_MANY or the pair's index), the slot table.
    std::vector<std::pair<std::uint16_t, std::string>> served;
    std::vector<std::int32_t> served_by_slot;
    global_app_handle::RackSlots table;

    // One accepted reading (slot-count bytes): slots seen, debounce, the
    // consequences of each change (logged). Returns the changes.
    std::vector<Change> apply_reading(const EngineContext& ctx, std::span<const std::uint8_t> reading);
    // The rack's unsolicited frames: recheck the named slots with a card,
    // bring the retry of the others forward to now + 2 s.
    void apply_events(const EngineContext& ctx, const std::vector<Bytes>& frames, Clock::time_point now);
    // Whether the first scan is done: enough readings, and no slot still
    // waiting for its first identify.
    bool scan_ready(const profile::Profile& profile) const;
};

// The wait before a pass: interval x 2^min(failures, 10), at most the larger
// of the interval and 30 s.
Clock::duration pass_wait(std::chrono::milliseconds interval, std::uint32_t failures);

// The slot bytes of a status reply, or none when the reply is rejected
// (too short, a bad sum under sum8, a wrong head, a region beyond "len").
std::optional<Bytes> accept_reading(const profile::Profile& profile, std::span<const std::uint8_t> reply);

// The status read of a pass, with its effect on the state.
enum class ReadResult : std::uint8_t { failed, rejected, accepted };
asio::awaitable<ReadResult> read_status(EngineState& state, const EngineContext& ctx);

// The removal check of a pass; true when a removal was confirmed.
asio::awaitable<bool> check_removals(EngineState& state, const EngineContext& ctx);
// The probe of a slot answers "empty".
asio::awaitable<bool> confirmed_empty(const EngineContext& ctx, std::uint16_t slot);

// ---- identification ----------------------------------------------------------------
// The retry delay after `failed_count` failures in a row: 2, 4, 8 ... 512 s, then 600 s.
std::chrono::seconds retry_delay(std::uint32_t failed_count);
inline constexpr std::size_t MAX_IDENTIFIES_PER_PASS = 8;

// The card id of one slot, or the reason the identify failed.
asio::awaitable<std::expected<std::string, std::string>> identify_slot(const EngineContext& ctx, std::uint16_t slot);
// The outcome of one identify on the slot at `index`; true when the card set changed.
bool apply_identify_outcome(EngineState& state, const EngineContext& ctx, std::size_t index,
                            const std::expected<std::string, std::string>& outcome, bool recheck,
                            Clock::time_point now);
// Step 5 of a pass: at most 8 qualifying slots; true when a card id changed.
asio::awaitable<bool> identify(EngineState& state, const EngineContext& ctx, Clock::time_point pass_time);

// ---- hand-over -----------------------------------------------------------------------
// The local card set: (slot, card id) ascending, a card id already listed for
// a lower slot skipped ("duplicate_skipped").
cards::card_set::CardSet apply_cards(const slots::Slots& slots, const std::string& label);
asio::awaitable<void> hand_over_cards(EngineState& state, const EngineContext& ctx);

// ---- lights ----------------------------------------------------------------------------
inline constexpr std::size_t MAX_OFF_WRITES_PER_PASS = 16;
inline constexpr std::int32_t SERVED_NONE = -1;
inline constexpr std::int32_t SERVED_MANY = -2;
// One light pass over all slots, given the served (slot, ICCID) pairs.
asio::awaitable<void> repaint_indicators(EngineState& state, const EngineContext& ctx,
                                         const std::vector<std::pair<std::uint16_t, std::string>>& served);

}  // namespace vqt::com_port::local::engine
