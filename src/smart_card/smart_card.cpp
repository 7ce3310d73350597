/*
 * Holds the pool of served connections and the installed hooks that start and end their sessions,
 * and drives the two tasks that act on them. A card change takes the matching entries out of the
 * pool under its lock, ends them through the teardown hook with the lock released, then asks the
 * monitor for a rescan. A manual sync either ends all connections through the same hook, or reads
 * the reader states on a blocking thread and passes them to the monitor's sweep hooks.
 */
#include "smart_card/smart_card.hpp"

#include <mutex>

#include "logger/logger.hpp"
#include "smart_card/blocking.hpp"
#include "smart_card/monitor.hpp"

namespace vqt::smart_card {

namespace {
constexpr std::string_view LOG_TARGET = "app_lib::smart_card";

namespace pcsc = platform::pcsc;

// Starting at 1 keeps issued ids apart from the default 0 of an entry whose session id was not
// set.
std::atomic<std::uint64_t> NEXT_SESSION_ID{1};

std::mutex g_teardown_mutex;
ConnectionTeardown g_teardown;  // guarded by g_teardown_mutex

SessionStart g_session_start;  // guarded by g_teardown_mutex

// Hands out a copy, so that the hooks are called and awaited without g_teardown_mutex being held
// across a suspension.
ConnectionTeardown teardown() {
    std::lock_guard lock(g_teardown_mutex);
    return g_teardown;
}

SessionStart session_start() {
    std::lock_guard lock(g_teardown_mutex);
    return g_session_start;
}

// A session id, when given, decides alone, so a late event of an ended session does not hit a
// newer session of the same card in the same reader. Without one, client id and reader must both
// match, which an entry without a reader cannot do.
bool matches(const ProcessingCard& e, const card::CardChanged& c) {
    if (c.session_id) return e.session_id == *c.session_id;
    return e.client_id == c.client_id && e.reader && *e.reader == c.reader;
}

// The blocking sweep of a manual sync, on its own context.
std::expected<void, std::string> manual_sweep() {
    auto ctx = pcsc::Context::establish(pcsc::real_api(), pcsc::SCOPE_USER);
    if (!ctx) return std::unexpected(fmt::format("failed to establish context: {}", ctx.error().description()));
    VQT_DEBUG("Context established successfully.");
    auto names = (*ctx)->list_readers();
    if (!names) return std::unexpected(fmt::format("failed to list readers: {}", names.error().description()));
    if (names->empty()) {
        VQT_WARN("No readers found. Nothing to sync.");
        return {};
    }
    VQT_DEBUG("Available readers found: {}", names->size());
    auto states = monitor::initial_reader_states();
    if (auto r = monitor::setup_reader_states(**ctx, states); !r)
        VQT_ERROR("Failed to list readers while updating manual sync states: {}", r.error().name());
    auto rv = (*ctx)->get_status_change(monitor::timings().manual_sync_wait_ms, states);
    // A time-out only means that no state changed during the wait; the states are still swept.
    if (rv != pcsc::code::SUCCESS && rv != pcsc::code::TIMEOUT)
        return std::unexpected(fmt::format("failed to get status change: {}", pcsc::result_description(rv)));
    auto hooks = monitor::process_monitor().sweep_hooks();
    // This must come before the sweep, which otherwise skips a card whose ATR and event counter
    // match a remembered unserved probe.
    if (hooks.forget_unserved_probes) hooks.forget_unserved_probes();
    if (hooks.process_reader_states) hooks.process_reader_states(states);
    return {};
}

}  // namespace

asio::awaitable<std::expected<void, DisconnectRefusal>> ServedClient::disconnect_until(rt::Deadline /*deadline*/) {
    co_return disconnect();
}

TaskPool& TASK_POOL() {
    static TaskPool pool;
    return pool;
}

std::uint64_t next_session_id() { return NEXT_SESSION_ID.fetch_add(1); }

void set_connection_teardown(ConnectionTeardown t) {
    std::lock_guard lock(g_teardown_mutex);
    g_teardown = std::move(t);
}

void set_session_start(SessionStart start) {
    std::lock_guard lock(g_teardown_mutex);
    g_session_start = std::move(start);
}

void spawn_shutdown_connections(std::vector<ProcessingCard> entries, std::string reason) {
    auto t = teardown();
    if (!t.shutdown_connections) {
        VQT_WARN("No connection teardown installed; {} entries dropped ({})", entries.size(), reason);
        return;
    }
    rt::spawn_task("shutdown_connections", t.shutdown_connections(std::move(entries), std::move(reason)));
}

asio::awaitable<void> ensure_connection(std::string reader, std::string card_number, std::string atr,
                                        card::ManagedCard card) {
    auto start = session_start();
    if (!start) {
        std::move(card).release();
        co_return;
    }
    co_await start(std::move(reader), std::move(card_number), std::move(atr), std::move(card));
}

asio::awaitable<void> end_swapped_card_session(card::CardChanged changed) {
    std::vector<ProcessingCard> taken;
    {
        auto guard = co_await TASK_POOL().mutex.lock();
        auto& entries = TASK_POOL().entries;
        std::vector<ProcessingCard> kept;
        // Each entry is moved exactly once, and the kept ones stay in insertion order.
        for (auto& e : entries) (matches(e, changed) ? taken : kept).push_back(std::move(e));
        entries = std::move(kept);
    }
    if (!taken.empty()) {
        auto t = teardown();
        // The teardown is awaited rather than spawned, so the rescan below is requested only after
        // it has returned.
        if (t.shutdown_connections) co_await t.shutdown_connections(std::move(taken), "card_swapped");
        else VQT_WARN("No connection teardown installed; {} swapped card entries dropped", taken.size());
    }
    monitor::request_rescan();
}

void spawn_card_changed_task(card::CardChanged changed) {
    rt::spawn_task("card_changed", end_swapped_card_session(std::move(changed)));
}

asio::awaitable<std::expected<void, std::string>> manual_sync_cards(std::string reader_name, bool restart) {
    (void)reader_name;  // every reader is swept
    VQT_DEBUG("Manual sync cards function is called. Restart: {}", restart);
    if (restart) {
        auto t = teardown();
        if (t.remove_connections_all) co_await t.remove_connections_all();
        monitor::request_rescan();
        co_return std::expected<void, std::string>{};
    }
    // The job needs a thread outside the runtime: it waits in PC/SC, and the installed sweep hook
    // blocks its caller while the sweep runs as a runtime task.
    auto job = [] { return manual_sweep(); };
    auto r = co_await blocking::run(std::move(job));
    // The outer result tells whether the job ran at all; the inner one, returned below, is the
    // sweep's own.
    if (!r) co_return std::unexpected(fmt::format("manual_sync_cards: blocking task failed: {}", r.error()));
    co_return std::move(*r);
}

}  // namespace vqt::smart_card
