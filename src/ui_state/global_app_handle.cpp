/*
 * Keeps the last known reader rows, rack rows, card problems and online flag, and turns changes to
 * them into JSON events for the window. A change takes its map's lock, alters the stored row and
 * emits before letting go, so events leave in the order of the changes. Each emit ends in
 * emit_to_frontend, which copies the handle under that handle's own lock and only logs when there
 * is none or the shell refuses. Rack changes first pass a pacing step that either sends the whole
 * list at once or leaves it to one timer on the process runtime.
 */
#include "ui_state/global_app_handle.hpp"

#include <mutex>
#include <unordered_map>

#include "logger/logger.hpp"
#include "platform/codepage.hpp"
#include "rt/poison_mutex.hpp"
#include "rt/runtime.hpp"

namespace vqt::global_app_handle {
namespace {

constexpr std::string_view LOG_TARGET = "app_lib::global_app_handle";
constexpr std::string_view CARDS_SYNC = "global-cards-sync";
constexpr std::string_view RACK_STATE = "rack-state";
constexpr std::string_view APP_CONNECTION_STATUS = "app-connection-status";

// Each static has its own lock; a poisoned one is taken over with its data
// unchanged. Lock order: READER_STATES, RACK_STATES or APP_STATUS_ORDER, then
// APP_HANDLE (inside the emit steps). CARD_PROBLEMS is never held with another.
rt::PoisonMutex<std::optional<AppHandlePtr>>& app_handle_slot() {
    // Allocated once and never deleted, so a thread or timer still running while statics are
    // destroyed at exit finds a live mutex. The other slots below do the same.
    static auto* m = new rt::PoisonMutex<std::optional<AppHandlePtr>>();
    return *m;
}
rt::PoisonMutex<std::map<std::string, TachoState>>& reader_states() {
    static auto* m = new rt::PoisonMutex<std::map<std::string, TachoState>>();
    return *m;
}
rt::PoisonMutex<std::unordered_map<std::string, std::string>>& card_problems() {
    static auto* m = new rt::PoisonMutex<std::unordered_map<std::string, std::string>>();
    return *m;
}
// The rack states and the pacing of their event, under one lock.
struct RackStates {
    std::map<std::string, RackState> racks;
    // Empty until the first event has left, which lets the first change go out without a wait.
    std::optional<std::chrono::steady_clock::time_point> last_sent;
    bool held = false;         // a change waits for the end of the interval
    bool flush_armed = false;  // the timer that sends it is set
};
rt::PoisonMutex<RackStates>& rack_states() {
    static auto* m = new rt::PoisonMutex<RackStates>();
    return *m;
}
rt::PoisonMutex<>& app_status_order() {
    static auto* m = new rt::PoisonMutex<>();
    return *m;
}

template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
    // An absent value becomes JSON null instead of a missing key, so the window finds the same
    // keys in each row.
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// The map iterates by key, so the list is ordered by rack id and a rack does not jump about
// between events.
std::vector<RackState> all_racks(const std::map<std::string, RackState>& racks) {
    std::vector<RackState> out;
    out.reserve(racks.size());
    for (const auto& [_, rack] : racks) out.push_back(rack);
    return out;
}

}  // namespace

std::atomic<bool> APP_ONLINE{false};

nlohmann::ordered_json to_json(const TachoState& s) {
    nlohmann::ordered_json j;
    j["iccid"] = s.iccid;
    j["reader_name"] = s.reader_name;
    j["card_state"] = s.card_state;
    j["card_number"] = s.card_number;
    j["online"] = opt(s.online);
    j["authentication"] = opt(s.authentication);
    j["problem"] = opt(s.problem);
    return j;
}

nlohmann::ordered_json to_json(const RackCard& c) {
    nlohmann::ordered_json j;
    j["slot"] = c.slot;
    j["iccid"] = opt(c.iccid);
    j["card_number"] = opt(c.card_number);
    j["name"] = opt(c.name);
    j["online"] = opt(c.online);
    j["authentication"] = opt(c.authentication);
    j["problem"] = opt(c.problem);
    return j;
}

nlohmann::ordered_json to_json(const RackSlots& s) {
    nlohmann::ordered_json states;
    states["free"] = s.states.free;
    states["faulty"] = s.states.faulty;
    states["card"] = s.states.card;
    states["discovered"] = s.states.discovered;
    states["error"] = s.states.error;
    states["absent"] = s.states.absent;
    // Made an array from the start: a default-constructed JSON value would be written as null, not
    // [], when there are no errors.
    nlohmann::ordered_json errors = nlohmann::ordered_json::array();
    for (const auto& e : s.errors) {
        nlohmann::ordered_json item;
        item["slot"] = e.slot;
        item["reason"] = e.reason;
        errors.push_back(std::move(item));
    }
    nlohmann::ordered_json j;
    j["hi"] = s.hi;
    j["total"] = s.total;
    j["occupied"] = s.occupied;
    j["free"] = s.free;
    j["states"] = std::move(states);
    j["errors"] = std::move(errors);
    return j;
}

nlohmann::ordered_json to_json(const RackState& s) {
    nlohmann::ordered_json cards = nlohmann::ordered_json::array();
    for (const auto& c : s.cards) cards.push_back(to_json(c));
    nlohmann::ordered_json j;
    j["id"] = s.id;
    j["connected"] = s.connected;
    j["name"] = s.name;
    j["serial"] = opt(s.serial);
    j["manufacturer"] = opt(s.manufacturer);
    j["product"] = opt(s.product);
    j["vid"] = opt(s.vid);
    j["pid"] = opt(s.pid);
    j["cards"] = std::move(cards);
    j["scan_complete"] = s.scan_complete;
    j["slots"] = s.slots ? to_json(*s.slots) : nlohmann::ordered_json(nullptr);
    return j;
}

nlohmann::ordered_json to_json(const NotificationPayload& n) {
    nlohmann::ordered_json j;
    j["notification_type"] = n.notification_type;
    j["message"] = n.message;
    return j;
}

nlohmann::ordered_json to_json(const CardConfigPayload& c) {
    nlohmann::ordered_json j;
    j["card_number"] = c.card_number;
    j["content"] = c.content ? *c.content : nlohmann::ordered_json(nullptr);
    return j;
}

void set_app_handle(AppHandlePtr handle) { *app_handle_slot().lock() = std::move(handle); }

// The lock lasts until the copy is made. The copied shared pointer then keeps the handle alive for
// the caller even when another one is stored meanwhile.
std::optional<AppHandlePtr> get_app_handle() { return *app_handle_slot().lock(); }

void emit_to_frontend(std::string_view event, const nlohmann::ordered_json& payload) {
    auto handle = get_app_handle();
    // Two cases count as not set: nothing stored yet, and a stored null pointer.
    if (!handle || !*handle) {
        VQT_WARN("emit '{}' skipped: app handle not set", event);
        return;
    }
    if (auto sent = (*handle)->emit(event, payload); sent) {
        VQT_DEBUG("'{}' has been sent", event);
    } else {
        VQT_ERROR("emit '{}' failed: {:?}", event, sent.error());
    }
}

void emit_notification_event(std::string_view event, NotificationPayload payload) {
    emit_to_frontend(event, to_json(payload));
}

void emit_card_config_event(std::string_view event, CardConfigPayload payload) {
    emit_to_frontend(event, to_json(payload));
}

void emit_rack_states(const std::vector<RackState>& racks) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& r : racks) list.push_back(to_json(r));
    emit_to_frontend(RACK_STATE, list);
}

void app_emit_event(bool online) {
    // The lock covers the store and the emit together. Otherwise two calls, true then false, could
    // store in one order and send in the other, and the window would show a status that differs
    // from APP_ONLINE.
    auto order = app_status_order().lock();
    APP_ONLINE.store(online);
    emit_to_frontend(APP_CONNECTION_STATUS, nlohmann::ordered_json(online));
}

void emit_current_app_connection() {
    // Taking the same lock keeps this repeat from sending an old value after app_emit_event has
    // sent a newer one.
    auto order = app_status_order().lock();
    emit_to_frontend(APP_CONNECTION_STATUS, nlohmann::ordered_json(APP_ONLINE.load()));
}

void card_emit_event(std::string_view event, std::string iccid, std::string reader_name, std::string card_state,
                     std::string card_number, std::optional<bool> online, std::optional<bool> authentication) {
    std::optional<std::string> problem;
    {
        auto problems = card_problems().lock();
        // A problem stored before the card had a row enters the row here; with none stored, the
        // field goes out as null.
        if (auto it = problems->find(card_number); it != problems->end()) problem = it->second;
    }
    const auto* name_bytes = reinterpret_cast<const std::uint8_t*>(reader_name.data());
    std::string name_text = platform::codepage::decode_utf8_lossy({name_bytes, reader_name.size()});
    TachoState row{std::move(iccid), std::move(name_text), std::move(card_state), std::move(card_number),
                   online,           authentication,         std::move(problem)};
    auto readers = reader_states().lock();
    // A substring test, because the state text can join several flags, as in "State(CHANGED |
    // UNKNOWN)".
    if (row.card_state.find("UNKNOWN") != std::string::npos || row.card_state.find("IGNORE") != std::string::npos) {
        readers->erase(row.reader_name);
    } else {
        (*readers)[row.reader_name] = row;
    }
    // Sent for a dropped row too, so the window still learns the state that ended it, while later
    // repeats of the rows leave it out.
    emit_to_frontend(event, to_json(row));
}

void set_card_problem(const std::string& card_number, std::optional<std::string> problem) {
    {
        auto problems = card_problems().lock();
        auto it = problems->find(card_number);
        if (!problem) {
            // Clearing a problem that is not stored changes nothing and sends no event; storing
            // the same text again ends the same way below.
            if (it == problems->end()) return;
            problems->erase(it);
        } else {
            if (it != problems->end() && it->second == *problem) return;
            (*problems)[card_number] = *problem;
        }
    }
    auto readers = reader_states().lock();
    // The loop does not stop at the first match, since more than one reader row can carry the same
    // card number. With no match nothing is sent, but the problem stays stored for card_emit_event
    // to pick up.
    for (auto& [_, row] : *readers) {
        if (row.card_number != card_number) continue;
        row.problem = problem;
        emit_to_frontend(CARDS_SYNC, to_json(row));
    }
}

void emit_current_reader_states() {
    auto readers = reader_states().lock();
    for (const auto& [_, row] : *readers) emit_to_frontend(CARDS_SYNC, to_json(row));
}

RackStatePacing& rack_state_pacing() {
    static RackStatePacing pacing;
    return pacing;
}

namespace {

// Needs the rack states locked by the caller. Clearing `held` means that a timer still armed finds
// nothing to send unless another change is held before it fires.
void send_rack_states_now(RackStates& states) {
    states.held = false;
    states.last_sent = std::chrono::steady_clock::now();
    emit_rack_states(all_racks(states.racks));
}

// Sends the held change, if any, when its interval is over.
void flush_held_rack_states() {
    auto states = rack_states().lock();
    // Cleared even when nothing is held: if it stayed true, rack_states_changed would hold each
    // later change without setting a timer to send it.
    states->flush_armed = false;
    if (states->held) send_rack_states_now(*states);
}

// Called with the rack states locked after a change: sends now, or holds the
// change for one event at the end of the interval (see the header).
void rack_states_changed(RackStates& states) {
    // With an interval of 100 ms, a change at 0 ms is sent at once, one at 30 ms is held and sets
    // the timer for 100 ms, one at 60 ms only joins it, and at 100 ms one event carries both.
    const auto interval = rack_state_pacing().min_interval;
    const auto now = std::chrono::steady_clock::now();
    // An interval of zero or less turns pacing off. An armed timer rules out the direct send even
    // when the interval is already over but its handler has not yet run; the change then leaves
    // with that handler.
    if (interval <= std::chrono::milliseconds::zero() ||
        (!states.flush_armed && (!states.last_sent || now - *states.last_sent >= interval))) {
        send_rack_states_now(states);
        return;
    }
    states.held = true;
    if (states.flush_armed) return;
    states.flush_armed = true;
    // The handler holds the shared pointer, because the timer must outlive this function:
    // destroying it would cancel the wait.
    auto timer = std::make_shared<asio::steady_timer>(rt::Runtime::process().executor());
    // `last_sent` has a value here: with a positive interval and no timer armed, an empty one took
    // the direct send above.
    timer->expires_at(*states.last_sent + interval);
    timer->async_wait([timer](const asio::error_code&) { flush_held_rack_states(); });
}

}  // namespace

// Replaces the whole row, or adds the rack when its id is new, and counts as a change even when
// the new row equals the stored one.
void rack_emit_event(RackState state) {
    auto states = rack_states().lock();
    // Copied first because the next statement moves from `state`, which also holds the key.
    std::string id = state.id;
    states->racks[id] = std::move(state);
    rack_states_changed(*states);
}

namespace {

// The shared steps of every rack row change: find the rack, let `change`
// apply the new value (it returns false when nothing changed), then send the
// whole list while the map is still held.
template <class Change>
void change_rack(const std::string& rack_id, Change change) {
    auto states = rack_states().lock();
    auto it = states->racks.find(rack_id);
    // An unknown id is ignored: these updates never create a rack, only rack_emit_event does.
    if (it == states->racks.end()) return;
    if (!change(it->second)) return;
    rack_states_changed(*states);
}

}  // namespace

void rack_update_cards(const std::string& rack_id, std::vector<RackCard> cards) {
    change_rack(rack_id, [&](RackState& rack) {
        // Writing the same cards again returns false and so costs no event.
        if (rack.cards == cards) return false;
        rack.cards = std::move(cards);
        return true;
    });
}

void rack_update_slots(const std::string& rack_id, const RackSlots& slots) {
    change_rack(rack_id, [&](RackState& rack) {
        if (rack.slots && *rack.slots == slots) return false;
        rack.slots = slots;
        return true;
    });
}

void rack_clear_slots(const std::string& rack_id) {
    change_rack(rack_id, [](RackState& rack) {
        if (!rack.slots) return false;
        rack.slots.reset();
        return true;
    });
}

void rack_mark_scan_started(const std::string& rack_id) {
    change_rack(rack_id, [](RackState& rack) {
        if (!rack.scan_complete) return false;
        rack.scan_complete = false;
        return true;
    });
}

void rack_mark_scan_complete(const std::string& rack_id) {
    change_rack(rack_id, [&](RackState& rack) {
        if (rack.scan_complete) return false;
        rack.scan_complete = true;
        VQT_INFO("RACK {} | phase=discovery status=scan_complete", rack_id);
        return true;
    });
}

// Skips the pacing but still goes through send_rack_states_now, so it takes a held change along
// and starts a new interval. Without racks it sends nothing, not an empty list.
void emit_current_rack_state() {
    auto states = rack_states().lock();
    if (states->racks.empty()) return;
    send_rack_states_now(*states);
}

std::map<std::string, TachoState> reader_states_snapshot() { return *reader_states().lock(); }

std::map<std::string, RackState> rack_states_snapshot() { return rack_states().lock()->racks; }

#ifdef VQT_TEST_HOOKS
namespace testing {
void reset() {
    // Each lock is a temporary that ends with its statement, so no two of these are held together.
    app_handle_slot().lock()->reset();
    reader_states().lock()->clear();
    card_problems().lock()->clear();
    {
        auto states = rack_states().lock();
        states->racks.clear();
        // Forgetting the last send lets the next test's first change go out at once under whatever
        // pacing it sets.
        states->last_sent.reset();
        states->held = false;  // an armed timer finds nothing held
    }
    rack_state_pacing() = RackStatePacing{std::chrono::milliseconds::zero()};
    auto order = app_status_order().lock();
    APP_ONLINE.store(false);
}
}  // namespace testing
#endif

}  // namespace vqt::global_app_handle
