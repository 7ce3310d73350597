#pragma once
// Card sets: which card sits in which slot of one rack, as the server sends
// it on rack/<rack id>/cards or as the rack's local slot engine forms it; and
// the card-set epochs, one counter per rack id that rises whenever a newer
// set or a stop replaces what the rack's card sessions were built from. Work
// that started under an older epoch stops or is refused.
//
//   auto set = card_set::parse_cards_set(payload);          // or the error text
//   auto epoch = bump_card_epoch(rack_id);                  // a server set, on arrival
//   auto start = card_set::admit(card_epochs(), epoch, rack_id, port_live);
//   ... for each entry: if (!card_set::still_current(card_epochs(), rack_id, epoch)) stop ("superseded")
//
// The parsing and set helpers are pure and thread-safe. `CardEpochs` owns its
// map behind its own mutex, held only for one lookup or change (a leaf lock:
// it is taken after `RACK_CARD_TASKS` or the rack card rows, never before);
// nothing here blocks on I/O, logs or throws.
//
// Applying a set (`apply_cards_set`, `handle_cards_set`) and starting the
// rack cards that were waiting for their card number
// (`connect_pending_rack_cards`) run as tasks: they take the session table,
// the rack card rows and the epochs one at a time, each for its own step,
// and hold no lock across a wait.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "com_port/transport/port_handle.hpp"

namespace vqt::com_port::cards {

// The card-set epochs of every rack. A rack without entry has epoch 0; an
// epoch only grows, by one at a time, and is never reset (a rack unlinked and
// linked again keeps counting).
class CardEpochs {
public:
    using Snapshot = std::map<std::string, std::uint64_t, std::less<>>;

    std::uint64_t current(std::string_view rack_id) const;
    // The new epoch: the old one plus 1 (1 for a rack without entry).
    std::uint64_t bump(std::string_view rack_id);
    // Raises the epoch of every rack that has one (every rack's sessions stop).
    void bump_all();
    // A copy of the whole map, for work that compares later.
    Snapshot snapshot() const;

private:
    mutable std::mutex mutex_;
    Snapshot epochs_;  // guarded by mutex_
};

// The epoch of a rack in a snapshot (0 when absent).
std::uint64_t epoch_in(const CardEpochs::Snapshot& snapshot, std::string_view rack_id);

// The process-wide epochs (created on first use).
CardEpochs& card_epochs();
std::uint64_t card_epoch(std::string_view rack_id);
std::uint64_t bump_card_epoch(std::string_view rack_id);

}  // namespace vqt::com_port::cards

namespace vqt::com_port::cards::card_set {

inline constexpr std::uint16_t MIN_SLOT = 1;
inline constexpr std::uint16_t MAX_SLOT = 240;

struct Entry {
    std::uint16_t slot = 0;  // 1..240
    std::string iccid;       // as sent: non-empty, no case change or format check

    friend bool operator==(const Entry&, const Entry&) = default;
};

// In the payload's order (server sets) or ascending slot order (local sets);
// at most one entry per slot and per ICCID.
using CardSet = std::vector<Entry>;

// The set of a server payload: a JSON array of {"slot": integer 1..240,
// "iccid": non-empty text}, other keys ignored. Errors (the first ends the
// parse):
//   "bad_json: <the JSON reader's message>"   not JSON (also a number out of range, such as 1e400)
//   "not_an_array"
//   "invalid_iccid_or_slot slot=<n>"          no non-empty string "iccid", or a slot outside 1..240;
//                                             n is the slot as read, whatever its size, 0 when "slot"
//                                             is missing or not a non-negative integer (3.0 is not one)
//   "duplicate_slot slot=<n>"
//   "duplicate_iccid slot=<n>"                n is the later element's slot
std::expected<CardSet, std::string> parse_cards_set(std::string_view payload);

// Whether the set holds exactly this (slot, ICCID) pair: a session or row
// that fails it has left the set or sits in another slot now.
bool contains(const CardSet& set, std::uint16_t slot, std::string_view iccid);

// The entries written as slot:ICCID joined by commas ("3:ABC,7:DEF").
std::string entries_text(const CardSet& set);

// The checks at the start of applying a set, in order: the rack still linked
// to the set's port, the epoch (raised here when the set brings none, as a
// local set does), the port again, then the epoch still the rack's current
// one.
enum class Gate {
    apply,          // go on under `epoch`
    port_replaced,  // the rack is no longer linked to this port: drop the set
    superseded,     // a newer set (or a stop) raised the epoch: drop the set
};
struct Admission {
    Gate gate = Gate::apply;
    std::uint64_t epoch = 0;  // the epoch the set works under (0 when dropped before it was known)

    friend bool operator==(const Admission&, const Admission&) = default;
};
Admission admit(CardEpochs& epochs, std::optional<std::uint64_t> epoch, std::string_view rack_id,
                const std::function<bool()>& port_is_live);

// Checked before each entry: false means "superseded", stop where it is.
bool still_current(const CardEpochs& epochs, std::string_view rack_id, std::uint64_t epoch);

// Makes the rack's card sessions match the set: sessions of cards no longer
// in the set (or in another slot) end, every listed card gets a window row,
// and every listed card the configuration knows gets a session (awaited one
// after another). True when the whole set was applied; false when it was
// dropped (the rack's port changed, or a newer set raised the epoch). A
// server set passes the epoch raised when it arrived; a local set passes
// none and the epoch is raised here.
asio::awaitable<bool> apply_cards_set(std::optional<std::uint64_t> epoch, CardSet set, std::string rack_id,
                                      std::string label, transport::SharedPort port);
// The task of a server set: applies it and, when applied in full, marks the
// rack's scan complete.
asio::awaitable<void> handle_cards_set(CardSet set, std::string rack_id, transport::SharedPort port,
                                       std::string label, std::uint64_t epoch);
// Starts the sessions of rack card rows that have an ICCID and a card number
// the configuration now knows ("pending_card_resolved"), and no live session
// under that number: a row without a live session, or one whose card still
// runs under the number its ICCID was linked to before (that session ends).
asio::awaitable<void> connect_pending_rack_cards();

}  // namespace vqt::com_port::cards::card_set
