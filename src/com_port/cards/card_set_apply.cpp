// Applying card sets to the rack card sessions and rows, and the start of
// rack cards whose card number became known later.
#include <algorithm>
#include <tuple>

#include "com_port/cards/card_set.hpp"
#include "com_port/cards/sessions.hpp"
#include "com_port/links.hpp"
#include "com_port/rack.hpp"
#include "com_port/state.hpp"
#include "config/cache.hpp"
#include "logger/logger.hpp"
#include "ui_state/global_app_handle.hpp"

namespace vqt::com_port::cards::card_set {

namespace {
constexpr std::string_view LOG_TARGET = "app_lib::com_port::cards::card_set";
}  // namespace

// Works in three steps: admit settles the epoch, then the sessions and rows that do not fit the
// set go, then each entry gets its row and, if its card is known, its session. Starting a session
// waits, and a newer set can arrive meanwhile, so the epoch is compared again before each entry.
// Stopping there undoes nothing that was already done for earlier entries.
asio::awaitable<bool> apply_cards_set(std::optional<std::uint64_t> epoch, CardSet set, std::string rack_id,
                                      std::string label, transport::SharedPort port) {
    const auto admission = admit(card_epochs(), epoch, rack_id, [&] { return rack_port_is_live(rack_id, port); });
    switch (admission.gate) {
        case Gate::port_replaced:
            VQT_INFO_FROM(label, "{} [CARDS] status=ignored reason=port_replaced", label);
            co_return false;
        case Gate::superseded:
            VQT_INFO_FROM(label, "{} [CARDS] status=superseded reason=newer_card_set", label);
            co_return false;
        case Gate::apply: break;
    }
    const std::uint64_t working = admission.epoch;
    // Reached only by an admitted set and taken once, so every session started below gets the same
    // value.
    const bool rebind = rack::take_rebind(rack_id);
    VQT_INFO_FROM(label, "{} [CARDS] status=set_received count={} rebind={}", label, set.size(), rebind);
    VQT_DEBUG_FROM(label, "{} [CARDS] set={}", label, entries_text(set));

    sessions::abort_sessions_not_in_set(rack_id, set, label);

    state::mutate_rack_rows([&](const std::string& rack, state::Rows& rows) {
        if (rack != rack_id) return false;
        const auto before = rows.size();
        std::erase_if(rows, [&](const global_app_handle::RackCard& row) {
            // The slot and the ICCID must both match: when ABC moved from slot 3 to 7, the row of
            // slot 3 goes here and the loop below writes the one for slot 7. A row without ICCID
            // goes as well.
            return !row.iccid || !contains(set, row.slot, *row.iccid);
        });
        // Erasing can only shrink the list, so a different size is enough to tell that rows were
        // removed.
        return rows.size() != before;
    });

    // Asks for the epoch anew at each call. The reference to rack_id stays valid across the waits,
    // because the parameter lives in the coroutine's frame.
    const auto current = [&rack_id, working] { return card_epoch(rack_id) == working; };
    for (const Entry& entry : set) {
        if (!current()) {
            VQT_INFO_FROM(label, "{} [CARDS] status=superseded reason=newer_card_set", label);
            co_return false;
        }
        // A card the configuration does not know still gets its row below, but no session;
        // connect_pending_rack_cards finds it by that row once the number is known.
        auto card_number = config::cache::find_card_number_by_iccid(entry.iccid);
        if (card_number) {
            VQT_INFO_FROM(label, "{} [CARDS] status=listed slot={} iccid={} card={}", label, entry.slot, entry.iccid,
                          *card_number);
        } else {
            VQT_WARN_FROM(label, "{} [CARDS] status=not_served reason=unknown_card slot={} iccid={}", label, entry.slot,
                          entry.iccid);
        }
        state::update_rack_card_ui(rack_id, entry.slot, entry.iccid, card_number, current);
        if (card_number) {
            co_await sessions::spawn_rack_card_checked(*card_number, entry.iccid, rack_id,
                                                       sessions::SpawnOrigin::card_set(rebind), working, port, label,
                                                       entry.slot);
        }
    }
    co_return true;
}

asio::awaitable<void> handle_cards_set(CardSet set, std::string rack_id, transport::SharedPort port,
                                       std::string label, std::uint64_t epoch) {
    // Copied first, because rack_id is moved into the call below and the name is needed again
    // after it.
    const std::string rack = rack_id;
    // A set dropped or superseded midway returns false and leaves the scan unmarked here.
    if (co_await apply_cards_set(epoch, std::move(set), std::move(rack_id), std::move(label), std::move(port)))
        global_app_handle::rack_mark_scan_complete(rack);
}

asio::awaitable<void> connect_pending_rack_cards() {
    const auto linked = linked_rack_ports();
    if (linked.empty()) co_return;
    // Copied before the rows are read. A set that changes the rows afterwards has raised the epoch
    // first, so the comparison in the loop fails; copied after the rows, the new epoch could be
    // paired with old rows.
    const auto epochs = card_epochs().snapshot();

    struct Pending {
        std::string rack_id;
        std::uint16_t slot;
        std::string iccid;
    };
    // The rows are gathered into a list of their own, since the loop below waits for each session
    // start and the live rows may change during that time.
    std::vector<Pending> pending;
    for (const auto& [rack_id, rows] : state::snapshot()) {
        for (const auto& row : rows) {
            if (row.iccid) pending.push_back({rack_id, row.slot, *row.iccid});
        }
    }
    const auto running = sessions::live_cards();

    for (const auto& row : pending) {
        // Looked up at each row's turn rather than in advance, so a link changed while earlier
        // rows were waiting is taken into account.
        auto card_number = config::cache::find_card_number_by_iccid(row.iccid);
        if (!card_number) continue;
        // A card served under the number the configuration gives it is left
        // alone; one served under another number was linked to this one since
        // (the session start moves it to this number).
        if (auto live = running.find(row.iccid); live != running.end() && live->second == *card_number) continue;
        auto port = std::find_if(linked.begin(), linked.end(), [&](const auto& l) { return l.first == row.rack_id; });
        if (port == linked.end()) continue;
        const std::uint64_t copied = epoch_in(epochs, row.rack_id);
        // With 4 copied and a newer set at 5 by now, the row is skipped: that set starts its cards
        // itself.
        if (copied != card_epoch(row.rack_id)) continue;
        VQT_INFO_FROM(fmt::format("RACK {} |", row.rack_id),
                      "RACK | [SPAWN] status=pending_card_resolved rack={} slot={} iccid={} card={}", row.rack_id,
                      row.slot, row.iccid, *card_number);
        const std::string rack_id = row.rack_id;
        // The callable holds its own copies of the rack id and the epoch, so it depends on neither
        // `row` nor this pass of the loop.
        state::update_rack_card_ui(rack_id, row.slot, row.iccid, card_number,
                                   [rack_id, copied] { return card_epoch(rack_id) == copied; });
        // Started under the copied epoch, not a fresh one, so the session stays tied to the card
        // set its row came from.
        co_await sessions::spawn_rack_card_checked(*card_number, row.iccid, rack_id, sessions::SpawnOrigin::pending(),
                                                   copied, port->second, "RACK |", row.slot);
    }
}

}  // namespace vqt::com_port::cards::card_set
