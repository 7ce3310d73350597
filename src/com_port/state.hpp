#pragma once
// The window's rows of the cards in the racks: one process-wide table
// (rack id -> rows sorted by slot, at most one row per slot and per ICCID in
// a rack, and an ICCID in one rack only). Every change hands the changed
// racks to global_app_handle::rack_update_cards after the table is unlocked.
//
// State: RACK_CARDS_UI behind one rt::PoisonMutex, held only for the table
// work (the epoch check included); the configuration lookup comes before it
// and the events after it. Safe from any thread; nothing waits.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui_state/global_app_handle.hpp"

namespace vqt::com_port::state {

using Rows = std::vector<global_app_handle::RackCard>;

// Inserts or refreshes the row of one card; `epoch_check` is evaluated under
// the table lock and, when false, drops the update.
void update_rack_card_ui(const std::string& rack_id, std::uint16_t slot, const std::string& iccid,
                         const std::optional<std::string>& card_number, const std::function<bool()>& epoch_check);
// Applies `change` to every rack's rows; it reports whether it changed them.
void mutate_rack_rows(const std::function<bool(const std::string& rack_id, Rows& rows)>& change);
void set_rack_card_state(const std::string& iccid, bool online, bool authentication);
void set_rack_card_problem(const std::string& iccid, const std::optional<std::string>& problem);
bool any_card_authenticating();
// Removes a rack's rows, or all of them (the session registry's calls);
// nothing is published here. remove_rack tells whether the rack had rows;
// clear returns the racks that had rows.
bool remove_rack(const std::string& rack_id);
std::vector<std::string> clear();

// A copy of one rack's rows (empty when it has none).
Rows rows_of(const std::string& rack_id);

// (slot, ICCID) of the rack's rows that are online and without problem, in
// row order, written into `served` in place: the pairs already there are
// compared and only differing ones rewritten, so a kept buffer costs no
// allocation while the rows stay as they were. True when `served` changed.
bool served_of(const std::string& rack_id, std::vector<std::pair<std::uint16_t, std::string>>& served);

// A copy of the table (diagnostics and tests).
std::map<std::string, Rows> snapshot();

}  // namespace vqt::com_port::state
