/*
 * Maintains the window's card rows per rack and tells the UI which racks changed. The functions
 * that publish follow one pattern: change the table under its lock, copy the changed racks' rows
 * into `noted`, leave the locked block, then hand the copies to publish(). Removing racks only
 * reports which of them had rows and leaves any event to the caller. The readers return copies or
 * fill the caller's buffer, so no reference into the table leaves the lock.
 */
#include "com_port/state.hpp"

#include <algorithm>
#include <utility>

#include "config/cache.hpp"
#include "logger/logger.hpp"
#include "rt/poison_mutex.hpp"

namespace vqt::com_port::state {

namespace {

constexpr std::string_view LOG_TARGET = "app_lib::com_port::state";

rt::PoisonMutex<std::map<std::string, Rows>>& RACK_CARDS_UI() {
    static rt::PoisonMutex<std::map<std::string, Rows>> table;
    return table;
}

void publish(const std::vector<std::pair<std::string, Rows>>& noted) {
    for (const auto& [rack, rows] : noted) global_app_handle::rack_update_cards(rack, rows);
}

// Searches racks in key order and sets `rack_out` only on a match. The returned pointer goes into
// the locked table, so it must not be used once the caller's lock is gone.
global_app_handle::RackCard* first_row(std::map<std::string, Rows>& table, const std::string& iccid,
                                       std::string& rack_out) {
    for (auto& [rack, rows] : table) {
        for (auto& row : rows) {
            if (row.iccid == iccid) {
                rack_out = rack;
                return &row;
            }
        }
    }
    return nullptr;
}

}  // namespace

void update_rack_card_ui(const std::string& rack_id, std::uint16_t slot, const std::string& iccid,
                         const std::optional<std::string>& card_number, const std::function<bool()>& epoch_check) {
    std::optional<std::string> name;
    if (card_number) {
        if (auto cfg = config::cache::get_card_config_from_cache(*card_number)) name = cfg->name;
    }
    std::vector<std::pair<std::string, Rows>> noted;
    {
        auto table = RACK_CARDS_UI().lock();
        // Checked under the same lock as the change, so no other table change can slip in between.
        // An empty function means no check; a refusal leaves the table untouched and publishes
        // nothing.
        if (epoch_check && !epoch_check()) return;
        for (auto& [other, rows] : *table) {
            if (other == rack_id) continue;
            const auto before = rows.size();
            // A card sits in one rack at a time, so its row in any other rack is left over from
            // before it moved. A rack that loses its last row keeps an empty entry and is
            // published with no rows.
            std::erase_if(rows, [&](const auto& r) { return r.iccid == iccid; });
            if (rows.size() != before) {
                VQT_INFO("RACK {} | [SPAWN] status=stale_row_purged iccid={} now_in_rack={}", other, iccid, rack_id);
                noted.emplace_back(other, rows);
            }
        }
        auto& rows = (*table)[rack_id];
        for (const auto& r : rows) {
            if (r.iccid == iccid && r.slot != slot) {
                VQT_INFO("RACK {} | [SPAWN] status=stale_row_purged iccid={} now_in_slot={}", rack_id, iccid, slot);
                break;
            }
        }
        global_app_handle::RackCard row;
        row.slot = slot;
        row.iccid = iccid;
        row.card_number = card_number;
        row.name = name;
        // The live state carries over only when the same card is still in the same slot. A moved
        // or swapped card starts with these fields at their defaults.
        for (const auto& r : rows) {
            if (r.slot == slot && r.iccid == iccid) {
                row.online = r.online;
                row.authentication = r.authentication;
                row.problem = r.problem;
                break;
            }
        }
        // Clears both the slot's old card and the card's old slot before the insert. With A in
        // slot 1 and B in slot 2, an update putting A in slot 2 drops both rows and leaves just A
        // in slot 2.
        std::erase_if(rows, [&](const auto& r) { return r.slot == slot || r.iccid == iccid; });
        rows.push_back(std::move(row));
        std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.slot < b.slot; });
        noted.emplace_back(rack_id, rows);
    }
    publish(noted);
}

void mutate_rack_rows(const std::function<bool(const std::string& rack_id, Rows& rows)>& change) {
    std::vector<std::pair<std::string, Rows>> noted;
    {
        auto table = RACK_CARDS_UI().lock();
        for (auto& [rack, rows] : *table) {
            // `change` edits the stored rows directly while the table is locked. Its result
            // decides only about publishing: edits made before returning false stay in the table
            // unannounced.
            if (change(rack, rows)) noted.emplace_back(rack, rows);
        }
    }
    publish(noted);
}

void set_rack_card_state(const std::string& iccid, bool online, bool authentication) {
    std::vector<std::pair<std::string, Rows>> noted;
    {
        auto table = RACK_CARDS_UI().lock();
        std::string rack;
        auto* row = first_row(*table, iccid, rack);
        if (!row) return;
        // An unchanged state publishes nothing, so repeated reports cause no UI events.
        if (row->online == online && row->authentication == authentication) return;
        row->online = online;
        row->authentication = authentication;
        noted.emplace_back(rack, (*table)[rack]);
    }
    publish(noted);
}

void set_rack_card_problem(const std::string& iccid, const std::optional<std::string>& problem) {
    std::vector<std::pair<std::string, Rows>> noted;
    {
        auto table = RACK_CARDS_UI().lock();
        std::string rack;
        auto* row = first_row(*table, iccid, rack);
        if (!row || row->problem == problem) return;
        row->problem = problem;
        noted.emplace_back(rack, (*table)[rack]);
    }
    publish(noted);
}

bool any_card_authenticating() {
    auto table = RACK_CARDS_UI().lock();
    for (const auto& [rack, rows] : *table) {
        for (const auto& r : rows) {
            if (r.authentication == true) return true;
        }
    }
    return false;
}

bool remove_rack(const std::string& rack_id) {
    auto table = RACK_CARDS_UI().lock();
    auto it = table->find(rack_id);
    if (it == table->end()) return false;
    // Read before the erase. A rack whose entry is present but empty is erased too, yet reports
    // false.
    const bool had_rows = !it->second.empty();
    table->erase(it);
    return had_rows;
}

std::vector<std::string> clear() {
    std::vector<std::string> had_rows;
    auto table = RACK_CARDS_UI().lock();
    for (const auto& [rack, rows] : *table) {
        if (!rows.empty()) had_rows.push_back(rack);
    }
    table->clear();
    return had_rows;
}

Rows rows_of(const std::string& rack_id) {
    auto table = RACK_CARDS_UI().lock();
    auto it = table->find(rack_id);
    return it == table->end() ? Rows{} : it->second;
}

bool served_of(const std::string& rack_id, std::vector<std::pair<std::uint16_t, std::string>>& served) {
    auto table = RACK_CARDS_UI().lock();
    auto it = table->find(rack_id);
    bool changed = false;
    std::size_t n = 0;
    if (it != table->end()) {
        for (const auto& row : it->second) {
            if (!row.online.value_or(false) || row.problem || !row.iccid) continue;
            // `n` counts the matching rows so far and is also the next position to fill in
            // `served`. If `served` holds (1,A),(2,B) and A goes offline, B's row is compared with
            // position 0 and overwrites it, and the resize below cuts the list to one pair.
            if (n == served.size()) {
                served.emplace_back(row.slot, *row.iccid);
                changed = true;
            } else if (auto& pair = served[n]; pair.first != row.slot || pair.second != *row.iccid) {
                pair.first = row.slot;
                pair.second = *row.iccid;
                changed = true;
            }
            ++n;
        }
    }
    // Drops pairs left from a longer earlier list. For an unknown rack `n` is 0, so the whole
    // buffer is emptied.
    if (n != served.size()) {
        served.resize(n);
        changed = true;
    }
    return changed;
}

// The temporary lock lasts until the end of the full expression, so the copy is complete before
// the table is unlocked.
std::map<std::string, Rows> snapshot() { return *RACK_CARDS_UI().lock(); }

}  // namespace vqt::com_port::state
