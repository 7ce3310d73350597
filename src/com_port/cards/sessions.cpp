/*
 * Keeps a table of card-serving tasks keyed by ICCID and changes it under one map lock. A request
 * to start passes the reader check, the port check and the epoch check, then is compared with the
 * entries already there before start_session creates a task. The functions that end sessions take
 * matching entries out and abort them, and the ones that also edit rack rows do so after the map
 * lock is released. Stopping racks bumps the epoch before sweeping the table, so a request made
 * under the old epoch cannot leave a session behind.
 */
#include "com_port/cards/sessions.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "com_port/cards/session_payloads.hpp"
#include "com_port/links.hpp"
#include "com_port/state.hpp"
#include "config/cache.hpp"
#include "logger/logger.hpp"
#include "rt/poison_mutex.hpp"
#include "smart_card/smart_card.hpp"
#include "ui_state/global_app_handle.hpp"

namespace vqt::com_port::cards::sessions {

namespace {

constexpr std::string_view LOG_TARGET = "app_lib::com_port::cards::sessions";

using Table = std::map<std::string, RackCardTask>;  // ICCID -> session

// The table is a function-local static, built on first use in a thread-safe way, so it does not
// depend on the initialization order of other files.
rt::PoisonMutex<Table>& RACK_CARD_TASKS() {
    static rt::PoisonMutex<Table> table;
    return table;
}

// Taken while RACK_CARD_TASKS is held, because start_session runs inside the decision. Code
// holding this mutex must therefore not go on to take the map lock.
std::mutex g_starter_mutex;
SessionStarter g_starter;  // guarded by g_starter_mutex; empty: the real session task

// Runs with the map lock held by spawn_rack_card, so an installed starter must not call back into
// this table.
rt::TaskHandle start_session(SessionStart start) {
    SessionStarter starter;
    {
        std::lock_guard lock(g_starter_mutex);
        // Copied so that the starter runs after this mutex is released and may itself replace the
        // starter.
        starter = g_starter;
    }
    if (starter) return starter(std::move(start));
    // Built as a separate statement because the call below moves card_number out, and the order in
    // which function arguments are evaluated is not fixed.
    auto name = "rack_card:" + start.card_number;
    return rt::spawn_task(std::move(name),
                          session::rack_card_mqtt_loop(std::move(start.card_number), std::move(start.iccid),
                                                       std::move(start.rack_id), start.slot, std::move(start.port),
                                                       std::move(start.client), std::move(start.online)));
}

// Removed entries: aborted under the map lock, dropped after it.
using Removed = std::vector<RackCardTask>;

// Moves the entry out, erases its node and asks the task to stop. `removed` keeps a copy, so
// destroying the returned one under the map lock does not release the last reference to the task
// or its shared cells. `it` is invalid afterwards, as is any reference into the entry.
RackCardTask take(Table& table, Table::iterator it, Removed& removed) {
    RackCardTask entry = std::move(it->second);
    table.erase(it);
    entry.task.abort();
    removed.push_back(entry);
    return entry;
}

// Keeps an unset flag apart from false: a row cleared by disconnect_rack_card shows "None", not
// "Some(false)".
std::string flag_text(const std::optional<bool>& v) {
    if (!v) return "None";
    return *v ? "Some(true)" : "Some(false)";
}

}  // namespace

// The texts of the refusals equal the reason= values in the log lines of the spawn functions, so
// both should change together.
std::string_view decision_text(Decision d) noexcept {
    switch (d) {
        case Decision::started: return "started";
        case Decision::served_by_reader: return "served_by_reader";
        case Decision::rack_gone: return "rack_gone";
        case Decision::stale_card_set: return "stale_card_set";
        case Decision::already_running: return "already_running";
        case Decision::live_session_elsewhere: return "live_session_elsewhere";
        case Decision::served_by_another_slot: return "served_by_another_slot";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "started";
}

// Takes its strings by value because the coroutine can suspend at the lock, and references to a
// caller's temporaries could dangle by then.
asio::awaitable<Decision> spawn_rack_card_checked(std::string card_number, std::string iccid, std::string rack_id,
                                                  SpawnOrigin origin, std::uint64_t epoch,
                                                  transport::SharedPort port, std::string label, std::uint16_t slot) {
    auto& pool = smart_card::TASK_POOL();
    // Held until co_return, across both the reader check and the start. A reader start holds the
    // same lock around abort_rack_card_session, so whichever comes second sees what the first one
    // did.
    auto guard = co_await pool.mutex.lock();
    const bool in_reader = std::any_of(pool.entries.begin(), pool.entries.end(),
                                       [&](const smart_card::ProcessingCard& e) { return e.client_id == card_number; });
    if (in_reader) {
        VQT_WARN_FROM(label, "{} [SPAWN] card={} slot={} status=skipped reason=served_by_reader", label, card_number,
                      slot);
        co_return Decision::served_by_reader;
    }
    co_return spawn_rack_card(card_number, iccid, slot, rack_id, port, origin, epoch);
}

Decision spawn_rack_card(const std::string& card_number, const std::string& iccid, std::uint16_t slot,
                         const std::string& rack_id, const transport::SharedPort& port, SpawnOrigin origin,
                         std::uint64_t epoch) {
    // Tested before the map lock is taken, so the answer can age. A stop_rack_cards that runs
    // after this point is caught by the epoch comparison below.
    if (!rack_port_is_live(rack_id, port)) {
        VQT_WARN_FROM(fmt::format("RACK {} |", rack_id),
                      "RACK | [SPAWN] card={} rack={} slot={} status=skipped reason=rack_gone", card_number, rack_id,
                      slot);
        return Decision::rack_gone;
    }
    Removed removed;  // dropped after the map lock
    // Locals are destroyed in reverse order, so the lock is released before `removed` drops its
    // entries, on early returns too. Keep this declaration order here and in the functions below.
    auto table = RACK_CARD_TASKS().lock();

    // Compared under the map lock on purpose. stop_rack_cards bumps the epoch first and sweeps
    // second: either the new epoch is seen here and nothing starts, or the entry is inserted
    // before the sweep gets the lock and the sweep removes it.
    if (card_epoch(rack_id) != epoch) {
        VQT_INFO_FROM(fmt::format("RACK {} |", rack_id),
                      "RACK | [SPAWN] card={} rack={} slot={} status=skipped reason=stale_card_set", card_number,
                      rack_id, slot);
        return Decision::stale_card_set;
    }

    // Another card in this slot of this rack, finished or not.
    for (auto it = table->begin(); it != table->end();) {
        // A slot holds one card, so the previous occupant goes first. With ICCID A in slot 3 and a
        // request for B in slot 3, A is aborted even if B is then refused further down.
        if (it->first != iccid && it->second.rack_id == rack_id && it->second.slot == slot) {
            // The post-increment moves `it` on before take erases the node; erasing from a
            // std::map leaves the other iterators valid.
            auto old = take(*table, it++, removed);
            VQT_INFO_FROM(fmt::format("RACK {} |", rack_id),
                          "RACK | [SPAWN] card={} rack={} slot={} status=aborted reason=slot_reassigned",
                          old.card_number, rack_id, slot);
        } else {
            ++it;
        }
    }

    // A finished entry skips this whole block and is replaced at the end, as if the card were new.
    if (auto it = table->find(iccid); it != table->end() && it->second.live()) {
        RackCardTask& running = it->second;
        const bool same_place = running.rack_id == rack_id && running.slot == slot;
        // Must be tested before the plain same-place case, which would otherwise keep serving the
        // card under its old number.
        if (same_place && running.card_number != card_number) {
            // The ICCID is linked to another card number now: the card in this
            // slot is served under that number from here on.
            auto old = take(*table, it, removed);
            VQT_INFO_FROM(fmt::format("RACK {} |", rack_id),
                          "RACK | [SPAWN] card={} rack={} slot={} status=aborted reason=card_relinked to_card={}",
                          old.card_number, rack_id, slot, card_number);
        } else if (same_place) {
            // The running session is kept; after a rebind it only repeats its link report, for
            // which no new connection is needed.
            if (origin.kind == SpawnOrigin::Kind::CardSet && origin.rebind) {
                auto client = running.client ? running.client->get() : std::nullopt;
                // An offline session is skipped because it sends the report itself after its next
                // CONNACK. The cell can also still be empty if the task has not built its client
                // yet.
                if (client && running.online && running.online->load()) {
                    session::try_publish_link_report(*client, iccid, slot, rack_id,
                                                     session::session_label(running.card_number),
                                                     fmt::format("link_report_republished slot={}", slot),
                                                     "link_report_republish_failed");
                } else {
                    VQT_DEBUG("RACKCARD {} | [MQTT] status=link_report_republish_skipped reason=session_offline slot={}",
                              running.card_number, slot);
                }
            }
            VQT_DEBUG("RACK | [SPAWN] card={} status=skipped reason=already_running", card_number);
            return Decision::already_running;
        } else if (origin.kind == SpawnOrigin::Kind::Pending) {
            VQT_WARN_FROM(fmt::format("RACK {} |", rack_id),
                          "RACK | [SPAWN] card={} rack={} slot={} status=skipped reason=live_session_elsewhere",
                          card_number, rack_id, slot);
            return Decision::live_session_elsewhere;
        } else {
            // The card moved. After this the code falls through to the start below, which serves
            // it from the new slot.
            auto old = take(*table, it, removed);
            VQT_INFO_FROM(fmt::format("RACK {} |", rack_id),
                          "RACK | [SPAWN] card={} status=aborted reason=card_moved from_rack={} from_slot={} "
                          "to_rack={} to_slot={}",
                          old.card_number, old.rack_id, old.slot, rack_id, slot);
        }
    }

    // One card number may be live under one ICCID only. If number N runs as ICCID A in slot 4, a
    // request for N as B in slot 3 is refused. Had A been in slot 3, the slot loop above would
    // have removed it and B would start.
    for (const auto& [other_iccid, entry] : *table) {
        if (other_iccid != iccid && entry.card_number == card_number && entry.live()) {
            VQT_WARN_FROM(fmt::format("RACK {} |", rack_id),
                          "RACK | [SPAWN] card={} rack={} slot={} status=skipped reason=served_by_another_slot",
                          card_number, rack_id, slot);
            return Decision::served_by_another_slot;
        }
    }

    VQT_INFO_FROM(fmt::format("RACK {} |", rack_id), "RACK | [SPAWN] card={} rack={} slot={} status=starting_session",
                  card_number, rack_id, slot);
    // Both objects are shared between the new task, which fills them, and the table entry, through
    // which later calls read them.
    auto cell = std::make_shared<session::ClientCell>();
    auto online = std::make_shared<std::atomic<bool>>(false);
    auto task = start_session(SessionStart{card_number, iccid, rack_id, slot, port, cell, online});
    // emplace does nothing when the key exists, so a finished entry has to go first or the new
    // task would be lost from the table. It moves to `removed` to be destroyed outside the lock.
    if (auto it = table->find(iccid); it != table->end()) {
        removed.push_back(std::move(it->second));  // a finished entry of the same card
        table->erase(it);
    }
    table->emplace(iccid, RackCardTask{card_number, rack_id, std::move(task), std::move(cell), std::move(online), slot});
    return Decision::started;
}

// The predicate runs under the map lock, so it must not call functions that lock this table. It
// sees finished entries too.
void abort_rack_sessions_where(const std::function<bool(const RackCardTask&)>& predicate, std::string_view reason) {
    Removed removed;
    auto table = RACK_CARD_TASKS().lock();
    for (auto it = table->begin(); it != table->end();) {
        if (predicate(it->second)) {
            auto old = take(*table, it++, removed);
            VQT_INFO_FROM(fmt::format("RACK {} |", old.rack_id),
                          "RACK | [SPAWN] card={} rack={} slot={} status=aborted reason={}", old.card_number,
                          old.rack_id, old.slot, reason);
        } else {
            ++it;
        }
    }
}

void stop_rack_cards(const std::string& rack_id) {
    // The bump has to come before the sweep; in the other order a spawn could pass its epoch check
    // after the sweep and leave a session on the stopped rack.
    bump_card_epoch(rack_id);
    abort_rack_sessions_where([&](const RackCardTask& t) { return t.rack_id == rack_id; }, "rack_gone");
    // The map lock is already free here. The empty list is published only if remove_rack returns
    // true.
    if (state::remove_rack(rack_id)) global_app_handle::rack_update_cards(rack_id, {});
}

void stop_all_rack_cards() {
    // Same order as in stop_rack_cards, for all racks at once.
    card_epochs().bump_all();
    {
        // The inner block releases the map lock and drops the entries before the row state is
        // touched.
        Removed removed;
        auto table = RACK_CARD_TASKS().lock();
        for (auto it = table->begin(); it != table->end();) {
            auto old = take(*table, it++, removed);
            VQT_INFO_FROM(fmt::format("RACK {} |", old.rack_id),
                          "RACK | [SPAWN] card={} rack={} status=aborted reason=rack_gone", old.card_number,
                          old.rack_id);
        }
    }
    for (const auto& rack : state::clear()) global_app_handle::rack_update_cards(rack, {});
}

// The row itself stays with its slot and ICCID, and only the fields tied to the configured card
// are reset. The epoch is not bumped.
void disconnect_rack_card(const std::string& card_number) {
    abort_rack_sessions_where([&](const RackCardTask& t) { return t.card_number == card_number; },
                              "card_removed_from_config");
    state::mutate_rack_rows([&](const std::string&, state::Rows& rows) {
        bool changed = false;
        for (auto& row : rows) {
            if (row.card_number == card_number) {
                row.card_number.reset();
                row.name.reset();
                row.online.reset();
                row.authentication.reset();
                changed = true;
            }
        }
        // Tells mutate_rack_rows whether this rack's rows were changed.
        return changed;
    });
}

void abort_rack_card_session(const std::string& card_number) {
    {
        Removed removed;
        auto table = RACK_CARD_TASKS().lock();
        for (auto it = table->begin(); it != table->end();) {
            if (it->second.card_number == card_number) {
                auto old = take(*table, it++, removed);
                VQT_WARN_FROM(fmt::format("RACK {} |", old.rack_id),
                              "RACK | [SPAWN] card={} rack={} slot={} status=aborted reason=card_now_in_reader",
                              old.card_number, old.rack_id, old.slot);
            } else {
                ++it;
            }
        }
    }
    // The configured ICCID also finds a row that carries no card number, such as one reset by
    // disconnect_rack_card.
    std::optional<std::string> iccid;
    if (auto cfg = config::cache::get_card_config_from_cache(card_number); cfg && !cfg->iccid.empty())
        iccid = cfg->iccid;
    state::mutate_rack_rows([&](const std::string& rack_id, state::Rows& rows) {
        const auto before = rows.size();
        std::erase_if(rows, [&](const global_app_handle::RackCard& row) {
            // The test on `iccid` is needed because two empty optionals compare equal: without it,
            // a card with no known ICCID would erase every row that lacks one.
            return row.card_number == card_number || (iccid && row.iccid == iccid);
        });
        if (rows.size() == before) return false;
        VQT_INFO("RACK {} | [SPAWN] status=row_dropped reason=card_now_in_reader card={}", rack_id, card_number);
        return true;
    });
}

// The map yields ICCID order and the stable sort keeps it within a slot: A in 7, B in 3 and C in 3
// come out as B, C, A. Sorting happens after the lock is released.
std::vector<std::pair<std::string, std::uint16_t>> inventory(const std::string& rack_id) {
    std::vector<std::pair<std::string, std::uint16_t>> out;
    {
        auto table = RACK_CARD_TASKS().lock();
        for (const auto& [iccid, entry] : *table) {
            if (entry.rack_id == rack_id && entry.live()) out.emplace_back(iccid, entry.slot);
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return out;
}

// Sessions and rows are read one after the other, not under a common lock, so the two lines can
// differ if something changes in between.
void log_sessions_snapshot(std::string_view peer) {
    std::vector<std::string> sessions;
    {
        auto table = RACK_CARD_TASKS().lock();
        for (const auto& [iccid, e] : *table) {
            sessions.push_back(
                fmt::format("{}/{}:{}:{}:{}", e.rack_id, e.slot, e.card_number, iccid, e.live() ? "live" : "finished"));
        }
    }
    // Sorted as text, which gives a repeatable order but not a numeric one: within a rack, slot 10
    // comes before slot 2.
    std::sort(sessions.begin(), sessions.end());
    VQT_INFO_FROM(peer, "[DEBUG] snapshot=card_sessions count={} sessions={}", sessions.size(), fmt::join(sessions, ","));

    std::vector<std::string> rows;
    for (const auto& [rack_id, list] : state::snapshot()) {
        for (const auto& row : list) {
            rows.push_back(fmt::format("{}/{}:{}:online={}:auth={}", rack_id, row.slot, row.iccid.value_or("-"),
                                       flag_text(row.online), flag_text(row.authentication)));
        }
    }
    std::sort(rows.begin(), rows.end());
    VQT_INFO_FROM(peer, "[DEBUG] snapshot=ui_rows count={} rows={}", rows.size(), fmt::join(rows, ","));
}

void abort_sessions_not_in_set(const std::string& rack_id, const card_set::CardSet& set, const std::string& label) {
    Removed removed;
    auto table = RACK_CARD_TASKS().lock();
    for (auto it = table->begin(); it != table->end();) {
        // The pair is checked, not just the ICCID. A card running in slot 2 that the set lists in
        // slot 5 is ended here and needs a new start for slot 5.
        if (it->second.rack_id == rack_id && !card_set::contains(set, it->second.slot, it->first)) {
            // Copied because take destroys the node that holds the key, and the log line still
            // needs it.
            const std::string iccid = it->first;
            auto old = take(*table, it++, removed);
            VQT_INFO_FROM(label, "{} [CARDS] card={} slot={} status=aborted reason=not_in_set iccid={}", label,
                          old.card_number, old.slot, iccid);
        } else {
            ++it;
        }
    }
}

// Returns a copy, so the caller works without the map lock and a listed session may have ended by
// the time it is used.
std::map<std::string, std::string> live_cards() {
    std::map<std::string, std::string> out;
    auto table = RACK_CARD_TASKS().lock();
    for (const auto& [iccid, entry] : *table) {
        if (entry.live()) out.emplace(iccid, entry.card_number);
    }
    return out;
}

namespace testing {

// Affects later starts only; sessions already in the table keep running.
void set_session_starter(SessionStarter starter) {
    std::lock_guard lock(g_starter_mutex);
    g_starter = std::move(starter);
}

void clear() {
    Removed removed;
    auto table = RACK_CARD_TASKS().lock();
    for (auto it = table->begin(); it != table->end();) take(*table, it++, removed);
}

// Lists finished entries as well, told apart by the live flag, unlike inventory and live_cards.
std::vector<Row> rows() {
    std::vector<Row> out;
    auto table = RACK_CARD_TASKS().lock();
    for (const auto& [iccid, e] : *table) out.push_back(Row{iccid, e.card_number, e.rack_id, e.slot, e.live()});
    return out;
}

}  // namespace testing

}  // namespace vqt::com_port::cards::sessions
