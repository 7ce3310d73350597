#pragma once
// The one place through which the application talks to its window: the
// application handle, the last known user-interface state (reader rows, rack
// rows, card problems, the server-online flag) and the window's events.
//
// Every operation is a plain blocking call, callable from any thread or task;
// none waits on anything but its own locks and the shell's emit. Each static
// has its own lock; events about one map are sent while that map's lock is
// held, so they leave in the order of the changes. Callers must hold none of
// this module's locks when they call in.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui_state/app_handle.hpp"

namespace vqt::global_app_handle {

// One PC/SC reader row, payload of "global-cards-sync".
struct TachoState {
    std::string iccid;
    std::string reader_name;
    std::string card_state;
    std::string card_number;
    std::optional<bool> online;
    std::optional<bool> authentication;
    std::optional<std::string> problem;
    bool operator==(const TachoState&) const = default;
};

struct RackCard {
    std::uint16_t slot = 0;
    std::optional<std::string> iccid;
    std::optional<std::string> card_number;
    std::optional<std::string> name;
    std::optional<bool> online;
    std::optional<bool> authentication;
    std::optional<std::string> problem;
    bool operator==(const RackCard&) const = default;
};

struct RackSlotStates {
    std::vector<std::uint16_t> free, faulty, card, discovered, error, absent;
    bool operator==(const RackSlotStates&) const = default;
};

struct RackSlotError {
    std::uint16_t slot = 0;
    std::string reason;
    bool operator==(const RackSlotError&) const = default;
};

struct RackSlots {
    std::uint16_t hi = 0;
    std::uint16_t total = 0;
    std::uint16_t occupied = 0;
    std::uint16_t free = 0;
    RackSlotStates states;
    std::vector<RackSlotError> errors;
    bool operator==(const RackSlots&) const = default;
};

// One rack row, element of the "rack-state" array.
struct RackState {
    std::string id;
    bool connected = false;
    std::string name;
    std::optional<std::string> serial;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::uint16_t> vid;
    std::optional<std::uint16_t> pid;
    std::vector<RackCard> cards;
    bool scan_complete = false;
    std::optional<RackSlots> slots;
    bool operator==(const RackState&) const = default;
};

// Payload of "global-notification".
struct NotificationPayload {
    std::string notification_type;
    std::string message;
};

// Payload of "global-card-config-updated": `content` is the card's record in
// its JSON form (see config::types), or null when the card was removed.
struct CardConfigPayload {
    std::string card_number;
    std::optional<nlohmann::ordered_json> content;
};

// JSON forms, keys in the window's fixed order.
nlohmann::ordered_json to_json(const TachoState& s);
nlohmann::ordered_json to_json(const RackCard& c);
nlohmann::ordered_json to_json(const RackSlots& s);
nlohmann::ordered_json to_json(const RackState& s);
nlohmann::ordered_json to_json(const NotificationPayload& n);
nlohmann::ordered_json to_json(const CardConfigPayload& c);

// The server-online flag of the application's own connection. Written only
// under the status-order lock (through app_emit_event); read without a lock.
extern std::atomic<bool> APP_ONLINE;

// Stores the application handle (once, by the start-up setup).
void set_app_handle(AppHandlePtr handle);
std::optional<AppHandlePtr> get_app_handle();

void emit_to_frontend(std::string_view event, const nlohmann::ordered_json& payload);
void emit_notification_event(std::string_view event, NotificationPayload payload);
void emit_card_config_event(std::string_view event, CardConfigPayload payload);
void emit_rack_states(const std::vector<RackState>& racks);

void app_emit_event(bool online);
void emit_current_app_connection();

// Stores (or drops, for an UNKNOWN or IGNORE state) the reader's row and sends it.
// The reader name is a PC/SC C string: it is converted to text with each invalid
// UTF-8 sequence replaced by U+FFFD, and the row is kept under that text.
void card_emit_event(std::string_view event, std::string iccid, std::string reader_name, std::string card_state,
                     std::string card_number, std::optional<bool> online, std::optional<bool> authentication);
void set_card_problem(const std::string& card_number, std::optional<std::string> problem);
void emit_current_reader_states();

// Rack changes. "rack-state" carries every rack with every card row, so with
// four full racks one event is some 150 KB of JSON; hundreds of card sessions
// that come online together would otherwise send one such event each (work
// and memory that grow with the square of the card count). The events are
// therefore paced: a change sends at once when no "rack-state" left within
// the last `RackStatePacing::min_interval`; otherwise the change is held and
// one event with the state as it then stands leaves when the interval is
// over. Every event still carries the whole current state and they leave in
// the order of the changes; only states overtaken within the interval are
// never sent. `emit_current_rack_state` (the window's reload) always sends
// at once.
struct RackStatePacing {
    std::chrono::milliseconds min_interval{100};
};
RackStatePacing& rack_state_pacing();

void rack_emit_event(RackState state);
void rack_update_cards(const std::string& rack_id, std::vector<RackCard> cards);
// The table is copied only when it differs from the one the rack has.
void rack_update_slots(const std::string& rack_id, const RackSlots& slots);
void rack_clear_slots(const std::string& rack_id);
void rack_mark_scan_started(const std::string& rack_id);
void rack_mark_scan_complete(const std::string& rack_id);
void emit_current_rack_state();

// Copies of the state for readers outside this module (the updater's
// card-quiet test reads the reader rows).
std::map<std::string, TachoState> reader_states_snapshot();
std::map<std::string, RackState> rack_states_snapshot();

#ifdef VQT_TEST_HOOKS
namespace testing {
// Clears the handle and every map (test builds only). Also sets the rack
// state pacing to zero: unit tests see every change as its own event unless
// they set a pacing themselves.
void reset();
}  // namespace testing
#endif

}  // namespace vqt::global_app_handle
