#pragma once
// The local slot engine: when the server publishes a profile for a linked
// rack, the rack's engine reads every slot's status byte in one exchange at
// the profile's interval, debounces the slot classes, identifies the cards in
// occupied slots, confirms removals with the probe command, hands the card
// set to the card-set logic (which starts and stops the rack card sessions),
// keeps the slot lights in step and publishes the slot table.
//
//   local::start(rack_id, payload, rack.port, "RACK SC0001 |");   // a "profile" publish
//   local::stop(rack_id, "server_driven");                         // a card set, watch or request
//   if (auto e = local::engine_of(rack_id)) ... e->profile, e->port, e->shutdown_slots
//   bool ok = co_await engine::write_led(label, profile->led_off, profile, port, slot);
//
// State: ENGINES, the map rack id -> Engine behind one rt::PoisonMutex, held
// only for a lookup or change and never across a wait (a task is aborted
// after it is released); lock order ENGINES, then one engine's ShutdownSlots.
// An Engine is a bundle of shared handles, copied freely. `NEXT_ARMING` and
// `NEXT_TOKEN` are atomic. Everything here may be called from any thread;
// the engine task itself runs on the runtime, its serial exchanges on the
// blocking pool through the rack's transport.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "com_port/cards/card_set.hpp"
#include "com_port/local/profile.hpp"
#include "com_port/local/shutdown_slots.hpp"
#include "com_port/transport/port_handle.hpp"
#include "rt/poison_mutex.hpp"
#include "rt/runtime.hpp"

namespace vqt::com_port::local {

struct Engine {
    std::string profile_text;  // the payload as received, to recognise a repeated publish
    profile::SharedProfile profile;
    transport::SharedPort port;  // the rack link
    shutdown::SharedShutdownSlots shutdown_slots;
    rt::TaskHandle task;
    std::uint64_t arming = 0;

    bool running() const { return task && !task.is_finished(); }
};

using EngineMap = std::map<std::string, Engine, std::less<>>;
rt::PoisonMutex<EngineMap>& ENGINES();
extern std::atomic<std::uint64_t> NEXT_ARMING;

// A copy of the rack's registered engine (running or not), none without one.
std::optional<Engine> engine_of(std::string_view rack_id);

// Parses the profile and starts or replaces the rack's engine (see the
// rules in engine.cpp). A profile that does not parse changes nothing.
void start(const std::string& rack_id, const std::string& payload, transport::SharedPort port,
           const std::string& label);
// Removes and ends the rack's engine, cancels its blinks and clears its slot
// table. Without an engine nothing happens.
void stop(const std::string& rack_id, std::string_view reason);
// The exit path: ends every engine ("stopped reason=shutdown").
void stop_all();
// An engine is registered for the rack and its task has not completed.
bool is_active(std::string_view rack_id);
// The running engine's profile makes the rack's card sessions wait for the
// server's answer ("card_status"); false without an engine.
bool confirms_cards(std::string_view rack_id);
// (indicator-off commands, budget in ms) of the engines that can switch
// lights off, from the light writes they measured; (0, 500) without one.
std::pair<std::uint64_t, std::uint64_t> shutdown_estimate();

// ---- seams -------------------------------------------------------------------------
// Blinks, as the engine asks about them. A finished blink is removed by the
// light pass (`take_finished`). Unset functions: no blink.
enum class BlinkState : std::uint8_t { none, running, finished };
struct BlinkSeam {
    std::function<BlinkState(const std::string& rack_id, std::uint16_t slot)> blink_state;
    // The light pass's look-up: a finished blink is removed and reported finished.
    std::function<BlinkState(const std::string& rack_id, std::uint16_t slot)> take_finished;
    std::function<void(const std::string& rack_id)> cancel_blinks;
};
void set_blink_seam(BlinkSeam seam);
BlinkSeam blink_seam();  // a copy

// The hand-over to the rack card sessions: by default the card-set logic and
// the session registry themselves (tests replace them). Unset functions: no
// sessions.
struct CardSeam {
    std::function<asio::awaitable<bool>(std::optional<std::uint64_t> epoch, cards::card_set::CardSet set,
                                        std::string rack_id, std::string label, transport::SharedPort port)>
        apply_cards_set;
    // (ICCID, slot) of the rack's running card sessions.
    std::function<std::vector<std::pair<std::string, std::uint16_t>>(const std::string& rack_id)> inventory;
};
void set_card_seam(CardSeam seam);
CardSeam card_seam();  // a copy

}  // namespace vqt::com_port::local

namespace vqt::com_port::local::engine {

using Clock = std::chrono::steady_clock;

// The owner tokens of the engine's discovery leases (from 2^40 up).
extern std::atomic<std::uint64_t> NEXT_TOKEN;

// Writes one light pattern to one slot. False without a template, when it
// does not fill, or when the exchange failed; a written pattern adds its
// time to the ShutdownSlots of the engine registered on this port.
asio::awaitable<bool> write_led(std::string label, std::optional<std::string> tmpl, profile::SharedProfile profile,
                                transport::SharedPort port, std::uint16_t slot);

// (slot, ICCID) of the rack's card rows that are online and without problem.
std::vector<std::pair<std::uint16_t, std::string>> served_slots(const std::string& rack_id);

// The engine task's body.
asio::awaitable<void> run(std::string rack_id, profile::SharedProfile profile, transport::SharedPort port,
                          shutdown::SharedShutdownSlots shutdown_slots);

}  // namespace vqt::com_port::local::engine
