/*
 * Takes connections out of service in stages: each is asked to disconnect, gets a bounded time to
 * end by itself, is aborted if it does not, and is then kept until its reader falls idle or a
 * second time limit passes. The removal functions lift entries out of the shared task pool under
 * its lock and hand them to shutdown_connections, which owns them from then on and runs without
 * that lock. The rack steps are callbacks set from outside, and install_card_services hands this
 * file's own functions to other modules in the same manner.
 */
#include "server_link/teardown.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/ranges.h>

#include "apdu_sniffer/apdu_sniffer.hpp"
#include "config/services.hpp"
#include "ui_state/global_app_handle.hpp"
#include "logger/logger.hpp"
#include "server_link/card_session.hpp"
#include "rt/runtime.hpp"
#include "smart_card/reader_io.hpp"

namespace vqt::mqtt::teardown {

namespace {
constexpr std::string_view LOG_TARGET = "app_lib::mqtt::teardown";

using smart_card::ProcessingCard;

// Held only to replace or copy a step, never while one runs: a step that set a new one would
// otherwise deadlock, and a std::mutex must not be held across a co_await that may resume on
// another thread.
std::mutex g_rack_mutex;
std::function<asio::awaitable<void>()> g_connect_pending_rack_cards;  // guarded by g_rack_mutex
std::function<void(const std::string&)> g_disconnect_rack_card;        // guarded by g_rack_mutex

std::string or_unknown(const std::optional<std::string>& v) { return v ? *v : std::string("unknown"); }

class TeardownCardServices final : public config::services::CardServices {
public:
    asio::awaitable<void> remove_connections(std::vector<std::string> client_ids) override {
        // The qualifier matters: the bare name would find this member first and call itself
        // without end.
        co_await teardown::remove_connections(std::move(client_ids));
    }
    void disconnect_rack_card(const std::string& card_number) override {
        std::function<void(const std::string&)> step;
        {
            std::lock_guard lock(g_rack_mutex);
            step = g_disconnect_rack_card;
        }
        if (step) step(card_number);
    }
};

// The entry's disconnect request, asked once (built outside the coroutines:
// GCC 12 rejects string-literal initialisers there).
std::expected<void, smart_card::DisconnectRefusal> ask_once(const ProcessingCard& e) {
    // This refusal must not be marked queue_full: such entries go on to wait_for_room, whose task
    // dereferences the client.
    if (!e.client) return std::unexpected(smart_card::DisconnectRefusal("no client"));
    return e.client->disconnect();
}

// The outcome of one wait for room, written by its waiter task and taken by
// the teardown (each on its own strand).
class RoomOutcome {
public:
    void set(std::expected<void, smart_card::DisconnectRefusal> r) {
        std::lock_guard lock(mutex_);
        result_ = std::move(r);
    }
    // Three answers: nothing while the waiter is still waiting, a value once the DISCONNECT is
    // queued, an error when it gave up. Taking empties the slot, so an outcome is acted on once.
    std::optional<std::expected<void, smart_card::DisconnectRefusal>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(result_, std::nullopt);
    }

private:
    std::mutex mutex_;
    std::optional<std::expected<void, smart_card::DisconnectRefusal>> result_;  // guarded by mutex_
};

struct RoomWait {
    // Shared with the waiter's task, so either side may finish first without leaving the other a
    // dangling outcome.
    std::shared_ptr<RoomOutcome> outcome;
    rt::TaskHandle waiter;
};

// An entry whose request queue was full when it was asked to disconnect.
struct Crowded {
    ProcessingCard entry;
    std::string refusal;  // the client's first answer, for the line should no room come
    RoomWait room;        // started once the clean-close deadline is known
};

asio::awaitable<void> ask_until(std::shared_ptr<smart_card::ServedClient> client, rt::Deadline deadline,
                                std::shared_ptr<RoomOutcome> outcome) {
    auto r = co_await client->disconnect_until(deadline);
    outcome->set(std::move(r));
}

// Asks `client` to disconnect as soon as its queue has room, until `deadline`,
// in a task of its own: several connections wait side by side, each in turn
// with the requests queued ahead of its DISCONNECT.
RoomWait wait_for_room(std::shared_ptr<smart_card::ServedClient> client, rt::Deadline deadline) {
    auto outcome = std::make_shared<RoomOutcome>();
    auto waiter = rt::spawn_task("shutdown_disconnect_wait", ask_until(std::move(client), deadline, outcome));
    return RoomWait{std::move(outcome), std::move(waiter)};
}

}  // namespace

Timings& timings() {
    // One process-wide set, changeable through the reference; a running shutdown works on the copy
    // it took at its start.
    static Timings t;
    return t;
}

void set_connect_pending_rack_cards(std::function<asio::awaitable<void>()> step) {
    std::lock_guard lock(g_rack_mutex);
    g_connect_pending_rack_cards = std::move(step);
}

void set_disconnect_rack_card(std::function<void(const std::string&)> step) {
    std::lock_guard lock(g_rack_mutex);
    g_disconnect_rack_card = std::move(step);
}

asio::awaitable<void> connect_pending_rack_cards() {
    // The copy lives in this coroutine's frame for the whole await. A step that is itself a
    // coroutine lambda reads its captures from the function object, so that object must outlast it
    // even if the step is replaced meanwhile.
    std::function<asio::awaitable<void>()> step;
    {
        std::lock_guard lock(g_rack_mutex);
        step = g_connect_pending_rack_cards;
    }
    if (step) co_await step();
}

// Every entry is moved from list to list and ends in `closed`: by way of `waiting` once its
// DISCONNECT is queued, by way of `crowded` while its queue is full, or directly when it is
// refused for another reason and aborted. An empty `entries` passes through without waiting.
asio::awaitable<void> shutdown_connections(std::vector<ProcessingCard> entries, std::string reason) {
    const auto t = timings();
    // Worked out before the loop below moves the entries away; afterwards their readers could no
    // longer be asked.
    bool any_reader = false;
    for (const auto& e : entries) any_reader = any_reader || e.reader.has_value();
    const bool rack_after = reason != "stale_entry_replaced" && any_reader;

    std::vector<ProcessingCard> waiting;
    std::vector<ProcessingCard> closed;
    std::vector<Crowded> crowded;
    for (auto& e : entries) {
        apdu_sniffer::forget(e.client_id);
        global_app_handle::set_card_problem(e.client_id, std::nullopt);
        if (!e.reader && reason != "app_connection_replaced") global_app_handle::app_emit_event(false);
        auto queued = ask_once(e);
        if (queued) {
            VQT_INFO_FROM(e.client_id, "{} | [CONN] phase=shutdown status=disconnect_queued reason={}", e.client_id,
                          reason);
            waiting.push_back(std::move(e));
        } else if (queued.error().queue_full) {
            // Its queue drains as the server acknowledges: the disconnect is
            // asked for again as room comes, within the clean-close wait, so
            // that a reply queued before it (a settings command's, ahead of
            // its reconnect) still goes out, and before the DISCONNECT.
            VQT_INFO_FROM(e.client_id, "{} | [CONN] phase=shutdown status=disconnect_waiting reason={} err={}",
                          e.client_id, reason, queued.error().text);
            crowded.push_back(Crowded{std::move(e), queued.error().text, {}});
        } else {
            VQT_WARN_FROM(e.client_id, "{} | [CONN] phase=shutdown status=force_abort reason={} err={}", e.client_id,
                          reason, queued.error().text);
            // With no DISCONNECT queued there is no clean end to wait for, so the entry skips the
            // clean-close wait and joins only the reader wait.
            e.task.abort();
            closed.push_back(std::move(e));
        }
    }

    // One deadline for all entries together, set after all have been asked: with a clean_close of
    // 2 s, three slow connections take about 2 s, not 6. The sleep at the top of each round can
    // overrun it by about one poll step.
    const auto deadline = rt::Clock::now() + t.clean_close;
    for (auto& c : crowded) c.room = wait_for_room(c.entry.client, deadline);
    while ((!waiting.empty() || !crowded.empty()) && rt::Clock::now() < deadline) {
        co_await rt::sleep_for(t.poll_step);
        // The index advances only past entries without an answer. After an erase the next one has
        // moved into place i: with A, B, C and A answered, B is now at 0 and is looked at next.
        for (std::size_t i = 0; i < crowded.size();) {
            auto got = crowded[i].room.outcome->take();
            if (!got) {
                ++i;
                continue;
            }
            // Taken out before the erase destroys its slot; `got` is a value of its own and stays
            // valid.
            auto e = std::move(crowded[i].entry);
            crowded.erase(crowded.begin() + static_cast<std::ptrdiff_t>(i));
            if (*got) {
                VQT_INFO_FROM(e.client_id, "{} | [CONN] phase=shutdown status=disconnect_queued reason={}", e.client_id,
                              reason);
                // Joins `waiting` ahead of the pass below, so it is checked in this same round,
                // and has only what is left of the shared deadline to close.
                waiting.push_back(std::move(e));
            } else {
                VQT_WARN_FROM(e.client_id, "{} | [CONN] phase=shutdown status=force_abort reason={} err={}",
                              e.client_id, reason, got->error().text);
                e.task.abort();
                closed.push_back(std::move(e));
            }
        }
        std::vector<ProcessingCard> still;
        for (auto& e : waiting) {
            if (e.task.is_finished()) {
                VQT_INFO_FROM(e.client_id, "{} | [CONN] phase=shutdown status=closed_cleanly reason={}", e.client_id,
                              reason);
                closed.push_back(std::move(e));
            } else {
                still.push_back(std::move(e));
            }
        }
        waiting = std::move(still);
    }
    // No room came within the wait: the disconnect could not be queued at all.
    for (auto& c : crowded) {
        // The waiter is stopped first, so that it does not go on asking for a connection that is
        // being given up. An outcome that arrived after the last round is not looked at.
        c.room.waiter.abort();
        VQT_WARN_FROM(c.entry.client_id, "{} | [CONN] phase=shutdown status=force_abort reason={} err={}",
                      c.entry.client_id, reason, c.refusal);
        c.entry.task.abort();
        closed.push_back(std::move(c.entry));
    }
    crowded.clear();
    for (auto& e : waiting) {
        VQT_WARN_FROM(e.client_id, "{} | [CONN] phase=shutdown status=force_abort reason=flush_timeout_{}ms",
                      e.client_id, t.clean_close.count());
        e.task.abort();
        closed.push_back(std::move(e));
    }
    waiting.clear();

    // Entries without a reader hold nothing up here; if no closed entry has one, this wait is
    // skipped.
    std::vector<std::string> readers;
    for (const auto& e : closed)
        if (e.reader) readers.push_back(*e.reader);
    if (!readers.empty()) {
        const auto reader_deadline = rt::Clock::now() + t.reader_wait;
        // An abort only asks a task to stop, and card I/O may still be under way, so a reader
        // counts as free when its task has finished and no I/O is pending on it. The test comes
        // before the sleep: readers already idle cost no delay.
        for (;;) {
            bool busy = false;
            for (const auto& e : closed)
                if (e.reader && !e.task.is_finished()) busy = true;
            for (const auto& r : readers)
                if (smart_card::reader_io::reader_io_pending(r)) busy = true;
            if (!busy) break;
            // Past the limit the shutdown goes on with readers possibly still busy, rather than
            // hang on a stuck one.
            if (rt::Clock::now() >= reader_deadline) {
                VQT_WARN("[CONN] phase=shutdown status=handle_close_timeout reason={} readers={}", reason,
                         fmt::format("{::?}", readers));
                break;
            }
            co_await rt::sleep_for(t.poll_step);
        }
    }

    // Comes after the reader wait, so that pending rack cards are connected once the old sessions
    // have let go of their readers or the wait has run out. The closed entries are released only
    // after this step.
    if (rack_after) co_await connect_pending_rack_cards();
    closed.clear();
}

void spawn_shutdown_connections(std::vector<ProcessingCard> entries, std::string reason) {
    // The task handle is dropped: the caller goes on at once and is not told when the shutdown
    // ends.
    rt::spawn_task("shutdown_connections", shutdown_connections(std::move(entries), std::move(reason)));
}

asio::awaitable<void> remove_connections(std::vector<std::string> client_ids) {
    VQT_DEBUG("Removing connections for client_ids: {}", fmt::format("{::?}", client_ids));
    std::vector<ProcessingCard> taken;
    {
        auto& pool = smart_card::TASK_POOL();
        // Held just while entries are picked out. The block ends before the shutdown, which may
        // wait for seconds and would otherwise keep everyone else from the pool.
        auto guard = co_await pool.mutex.lock();
        for (const auto& id : client_ids) {
            auto it = std::find_if(pool.entries.begin(), pool.entries.end(),
                                   [&](const ProcessingCard& e) { return e.client_id == id; });
            // Done even when no entry matches, so sniffer data left under that id goes too. An id
            // listed twice usually finds its entry the first time and logs the warning the second.
            apdu_sniffer::forget(id);
            if (it == pool.entries.end()) {
                VQT_WARN("TASK_POOL: No active connection found for requested client_id: {}", id);
                continue;
            }
            // Logged before the move, which may leave the reader and atr empty; the erase then
            // removes the emptied entry.
            VQT_DEBUG("TASK_POOL: Connection scheduled for shutdown for client_id: {}, reader: {}, atr: {}", id,
                      or_unknown(it->reader), or_unknown(it->atr));
            taken.push_back(std::move(*it));
            pool.entries.erase(it);
        }
    }
    co_await shutdown_connections(std::move(taken), "removed_by_request");
}

asio::awaitable<void> remove_connections_all() {
    VQT_INFO("Removing all card connections...");
    std::vector<ProcessingCard> taken;
    {
        auto& pool = smart_card::TASK_POOL();
        auto guard = co_await pool.mutex.lock();
        taken = std::move(pool.entries);
        // Makes the list certain to be empty, whatever state the move left it in.
        pool.entries.clear();
    }
    apdu_sniffer::forget_all();
    co_await shutdown_connections(std::move(taken), "remove_all");
    VQT_INFO("All card connections have been terminated and the task pool has been cleared.");
}

void install_card_services() {
    smart_card::ConnectionTeardown t;
    // Plain lambdas that return the awaitable of a named coroutine, not coroutines themselves: the
    // arguments move into that coroutine's own frame, and nothing refers back to the lambda.
    t.shutdown_connections = [](std::vector<ProcessingCard> entries, std::string reason) {
        return shutdown_connections(std::move(entries), std::move(reason));
    };
    t.remove_connections_all = [] { return remove_connections_all(); };
    smart_card::set_connection_teardown(std::move(t));
    smart_card::set_session_start([](std::string reader, std::string card_number, std::string atr,
                                     smart_card::card::ManagedCard card) {
        return card_session::ensure_connection(std::move(reader), std::move(card_number), std::move(atr),
                                               std::move(card));
    });
    config::services::install(std::make_shared<TeardownCardServices>());
}

}  // namespace vqt::mqtt::teardown
