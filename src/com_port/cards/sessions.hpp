#pragma once
// The one table of rack card sessions (`RACK_CARD_TASKS`, ICCID -> session)
// and the only place that starts, keeps or ends them. Every request for a
// session goes through one decision procedure with fixed reasons, so that a
// card is never served twice (not from two slots, not from a slot and a
// PC/SC reader at once) and a card set that arrives late starts nothing for
// an arrangement that is no longer current.
//
//   co_await spawn_rack_card_checked(card, iccid, rack_id, SpawnOrigin::card_set(rebind), epoch, port, label, slot);
//   stop_rack_cards(rack_id);                 // the rack was unlinked
//   auto cards = inventory(rack_id);          // (ICCID, slot) of the live sessions, by slot
//
// Locks, in this order only: `TASK_POOL` (async, held by
// spawn_rack_card_checked around the decision, and by the reader session
// start around abort_rack_card_session), then `RACK_CARD_TASKS` (a plain
// mutex held for the map work of one call, never across a wait), then the
// card-set epoch lock. The rack card rows (`RACK_CARDS_UI`) are taken only
// after the map lock is released, and published after their own lock is
// released. Aborting a task is a request to the runtime and never waits;
// removed entries are dropped after the map lock is released. Safe from any
// thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "com_port/cards/card_set.hpp"
#include "com_port/cards/session.hpp"
#include "com_port/transport/port_handle.hpp"
#include "rt/runtime.hpp"

namespace vqt::com_port::cards::sessions {

// Who asks for a session, with the rack's rebind mark for a card set.
struct SpawnOrigin {
    enum class Kind : std::uint8_t { CardSet, Pending };
    Kind kind = Kind::CardSet;
    bool rebind = false;  // CardSet only: the rack was announced up since its last set

    static SpawnOrigin card_set(bool rebind) { return {Kind::CardSet, rebind}; }
    static SpawnOrigin pending() { return {Kind::Pending, false}; }
};

// One live or finished session. A finished entry counts for nothing and
// stays until it is replaced or removed.
struct RackCardTask {
    std::string card_number;
    std::string rack_id;
    rt::TaskHandle task;
    std::shared_ptr<session::ClientCell> client;
    std::shared_ptr<std::atomic<bool>> online;
    std::uint16_t slot = 0;

    bool live() const { return !task.is_finished(); }
};

// How a request for a session ended (each outcome is also logged).
enum class Decision : std::uint8_t {
    started,
    served_by_reader,
    rack_gone,
    stale_card_set,
    already_running,
    live_session_elsewhere,
    served_by_another_slot,
};
std::string_view decision_text(Decision d) noexcept;

// Takes TASK_POOL for the whole call: a card served from a PC/SC reader is
// not started ("served_by_reader"); otherwise runs spawn_rack_card.
asio::awaitable<Decision> spawn_rack_card_checked(std::string card_number, std::string iccid, std::string rack_id,
                                                  SpawnOrigin origin, std::uint64_t epoch,
                                                  transport::SharedPort port, std::string label, std::uint16_t slot);
// The decision procedure (the caller holds TASK_POOL).
Decision spawn_rack_card(const std::string& card_number, const std::string& iccid, std::uint16_t slot,
                         const std::string& rack_id, const transport::SharedPort& port, SpawnOrigin origin,
                         std::uint64_t epoch);

void stop_rack_cards(const std::string& rack_id);
void stop_all_rack_cards();
void disconnect_rack_card(const std::string& card_number);
// Ends the rack session of a card now served by a PC/SC reader (called with TASK_POOL held).
void abort_rack_card_session(const std::string& card_number);
// (ICCID, slot) of the rack's live sessions, by slot ascending.
std::vector<std::pair<std::string, std::uint16_t>> inventory(const std::string& rack_id);
// The "[DEBUG] snapshot=card_sessions" and "snapshot=ui_rows" lines, logged for `peer`.
void log_sessions_snapshot(std::string_view peer = {});
// Removes and aborts every entry the predicate picks, each logged with the
// reason ("RACK | [SPAWN] card=.. rack=.. slot=.. status=aborted reason=..").
void abort_rack_sessions_where(const std::function<bool(const RackCardTask&)>& predicate, std::string_view reason);

// For the card-set code: ends this rack's sessions whose (slot, ICCID) pair
// is not in the set ("not_in_set", logged with the set's label).
void abort_sessions_not_in_set(const std::string& rack_id, const card_set::CardSet& set, const std::string& label);
// ICCID -> card number of the sessions whose task has not finished.
std::map<std::string, std::string> live_cards();

// What starting a session runs: the session task of one card.
struct SessionStart {
    std::string card_number;
    std::string iccid;
    std::string rack_id;
    std::uint16_t slot = 0;
    transport::SharedPort port;
    std::shared_ptr<session::ClientCell> client;
    std::shared_ptr<std::atomic<bool>> online;
};
using SessionStarter = std::function<rt::TaskHandle(SessionStart)>;

namespace testing {
// Replaces the session task (none: the real one).
void set_session_starter(SessionStarter starter);
// Aborts and forgets every entry without logs or row changes.
void clear();
// A copy of the table's keys with their entries' rack, slot and liveness.
struct Row {
    std::string iccid;
    std::string card_number;
    std::string rack_id;
    std::uint16_t slot = 0;
    bool live = false;
};
std::vector<Row> rows();
}  // namespace testing

}  // namespace vqt::com_port::cards::sessions
