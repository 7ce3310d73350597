/*
 * Turns reader states into sessions: for each reader it compares the reported ATR with the pool,
 * ends the sessions of removed or swapped cards, probes a new card and reports the result to the
 * UI. The monitor enters through the hooks set by install, and one sweep lock keeps sweeps and
 * evictions from overlapping. Between sweeps, small maps keyed by reader name remember which cards
 * were probed in vain, how often a probe failed, which readers the UI was told of and which have
 * an idle wait running. Each has its own mutex, held only briefly and not across a suspension.
 */
#include "smart_card/sweep.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>

#include "config/cache.hpp"
#include "config/cards.hpp"
#include "ui_state/global_app_handle.hpp"
#include "logger/logger.hpp"
#include "smart_card/card_io.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "smart_card/card.hpp"
#include "base/hex.hpp"
#include "smart_card/monitor.hpp"
#include "smart_card/protocol.hpp"
#include "base/quote.hpp"
#include "smart_card/reader_io.hpp"

namespace vqt::smart_card::sweep {

namespace {
constexpr std::string_view LOG_TARGET = "app_lib::smart_card::sweep";

namespace pcsc = platform::pcsc;
using card::ManagedCard;

// With one of these flags set, atr_text ignores the ATR bytes and the reader counts as having no
// card.
constexpr std::uint32_t NO_CARD_MASK = pcsc::state::IGNORE | pcsc::state::UNKNOWN | pcsc::state::EMPTY;

// Names one insertion of a card: pulling the card and putting it back keeps the ATR but changes
// the event counter, so the memo no longer matches.
struct ProbeMemo {
    std::string atr;
    std::uint32_t counter = 0;
};
// Failures add up only while ATR and counter stay the same; another card or a new insertion starts
// again at 1.
struct FailedMemo {
    std::string atr;
    std::uint32_t counter = 0;
    std::uint32_t failures = 0;
};

// Held for a whole sweep or eviction, probes included, so the pool check, the probe and the memo
// for a reader are not interleaved with those of another run.
rt::AsyncMutex& READER_SWEEP() {
    static rt::AsyncMutex m;
    return m;
}

std::mutex g_unserved_mutex;
std::map<std::string, ProbeMemo> g_unserved;  // UNSERVED_PROBES, guarded by g_unserved_mutex
std::mutex g_failed_mutex;
std::map<std::string, FailedMemo> g_failed;  // FAILED_PROBES, guarded by g_failed_mutex
std::mutex g_reported_mutex;
// Lets evict_vanished_readers announce the loss of a reader that had no pool entry, such as an
// empty one.
std::set<std::string> g_reported;  // REPORTED_READERS, guarded by g_reported_mutex
std::mutex g_idle_mutex;
std::set<std::string> g_idle_pending;  // IDLE_RESCAN_PENDING, guarded by g_idle_mutex

// Runs when a reader has no card, so that the next card is probed and its retries count from the
// start. The two locks are taken one after the other, not nested.
void forget_probe_memos(const std::string& reader) {
    {
        std::lock_guard lock(g_unserved_mutex);
        g_unserved.erase(reader);
    }
    std::lock_guard lock(g_failed_mutex);
    g_failed.erase(reader);
}

void note_reported_reader(const std::string& reader, const std::string& state_text) {
    std::lock_guard lock(g_reported_mutex);
    // The decision rests on the flag names that card_state_text writes, so a change of spelling
    // there must be made here too.
    if (state_text.find("UNKNOWN") != std::string::npos || state_text.find("IGNORE") != std::string::npos)
        g_reported.erase(reader);
    else
        g_reported.insert(reader);
}

void start_teardown(ProcessingCard entry, std::string reason) {
    std::vector<ProcessingCard> one;
    one.push_back(std::move(entry));
    spawn_shutdown_connections(std::move(one), std::move(reason));
}

asio::awaitable<void> delayed_rescan(std::chrono::milliseconds delay) {
    co_await rt::sleep_for(delay);
    monitor::request_rescan();
}

asio::awaitable<void> idle_wait(std::string reader) {
    for (;;) {
        if (!reader_io::reader_io_in_flight(reader)) {
            {
                // The mark goes before the rescan is requested: if the next sweep finds the reader
                // stuck again, rescan_when_reader_idle can then start a new wait.
                std::lock_guard lock(g_idle_mutex);
                g_idle_pending.erase(reader);
            }
            VQT_INFO("Reader {}: the stuck card operation returned, rescanning", quote::c_string(reader));
            monitor::request_rescan();
            co_return;
        }
        co_await rt::sleep_for(timings().idle_poll);
    }
}

// Opens, identifies and switches a new card, then runs the session start.
asio::awaitable<std::optional<RegisteredCard>> register_card(const std::string& reader, const std::string& atr,
                                                              protocol::AtrChoice choice) {
    const std::uint32_t atr_protocol = choice.protocol;
    // The job captures copies because it runs on another thread.
    auto open_job = [reader, atr_protocol] { return ManagedCard::create(reader, atr_protocol); };
    auto opened = co_await rt::spawn_blocking(std::move(open_job));
    // There are two layers of failure: here the blocking job itself gave no result, below it ran
    // but the card could not be opened.
    if (!opened) {
        VQT_ERROR("Failed to create ManagedCard for reader {}: {}", quote::c_string(reader), opened.error().message);
        co_return std::nullopt;
    }
    if (!*opened) {
        VQT_ERROR("Failed to create ManagedCard for reader {}: {}", quote::c_string(reader),
                  opened->error().message());
        co_return std::nullopt;
    }
    ManagedCard card = std::move(**opened);
    const std::string label = fmt::format("Reader {} |", quote::c_string(reader));

    auto iccid = co_await mqtt::card_session::card_io(label, "get_iccid", card.get_iccid());
    // No outer result means that card_io did not deliver the call's outcome; an inner error is the
    // one get_iccid reported. Both release the card and count as a failed probe.
    if (!iccid) {
        std::move(card).release();
        co_return std::nullopt;
    }
    if (!*iccid) {
        VQT_ERROR("Failed to get ICCID for reader {}: {}", quote::c_string(reader), iccid->error().message());
        std::move(card).release();
        co_return std::nullopt;
    }
    const std::string iccid_text = **iccid;
    VQT_INFO("ICCID: {}", iccid_text);

    // A card that is not in the configuration gets an empty number and still goes on to the
    // session start.
    const std::string card_number = config::cache::find_card_number_by_iccid(iccid_text).value_or("");
    auto resolve_job = [card_number, choice] { return protocol::resolve_t_protocol(card_number, choice); };
    auto resolved = co_await rt::spawn_blocking(std::move(resolve_job));
    // If the lookup job fails, the protocol chosen from the ATR is used.
    const std::uint32_t proto = resolved ? *resolved : choice.protocol;

    const bool switched = co_await mqtt::card_session::card_io(label, "switch_protocol", card.switch_protocol(proto));
    if (!switched) co_return std::nullopt;  // dropped without release: the cell closes the handle when the call returns

    co_await smart_card::ensure_connection(reader, card_number, atr, std::move(card));
    // This result says that the card was identified and switched, not that a session is live;
    // note_probe_outcome checks the pool for that.
    co_return RegisteredCard{iccid_text, card_number, proto};
}

// Records how a probe ended, judged by the pool and not by the return value alone. A live session
// clears the unserved memo. A call still stuck in the reader clears it too and starts the idle
// wait. In the remaining case the memo is stored, and later sweeps skip this insertion until the
// memo is forgotten or the ATR or counter changes.
asio::awaitable<void> note_probe_outcome(const std::string& reader, const std::string& atr, std::uint32_t counter,
                                         bool registered) {
    bool served = false;
    {
        auto& pool = TASK_POOL();
        auto guard = co_await pool.mutex.lock();
        served = std::any_of(pool.entries.begin(), pool.entries.end(), [&](const ProcessingCard& e) {
            return e.reader && *e.reader == reader && e.atr && *e.atr == atr && !e.task.is_finished();
        });
    }
    // A probe can give up while its PC/SC call is still blocked. That says nothing final about the
    // card, so it must not be remembered as unserved.
    const bool stuck = !served && reader_io::reader_io_in_flight(reader);
    {
        std::lock_guard lock(g_unserved_mutex);
        if (served || stuck)
            g_unserved.erase(reader);
        else
            g_unserved[reader] = ProbeMemo{atr, counter};
    }
    if (stuck) {
        rescan_when_reader_idle(reader);
        co_return;
    }
    if (!registered) {
        if (auto d = next_failed_probe_retry(reader, atr, counter)) {
            VQT_INFO("Reader {}: card probe failed, rescanning in {}s", quote::c_string(reader), *d);
            // The delay runs in a task of its own, since waiting here would keep the sweep lock
            // and hold up the other readers.
            rt::spawn_task("probe_retry", delayed_rescan(timings().retry_unit * static_cast<long>(*d)));
        }
    } else {
        // An identified card ends the run of failures even when no session came out of it.
        std::lock_guard lock(g_failed_mutex);
        g_failed.erase(reader);
    }
}

asio::awaitable<void> sweep_one(const pcsc::ReaderState& record) {
    const std::string& reader = record.name;
    // This entry is the PC/SC plug-and-play notification, not a reader that can hold a card.
    if (reader == pcsc::PNP_NOTIFICATION) co_return;
    if (is_virtual_reader(reader)) {
        VQT_WARN("Virtual reader {} detected. Skipping...", quote::c_string(reader));
        co_return;
    }
    if (!utf8::is_valid(reader)) {
        VQT_WARN("Reader name is not valid UTF-8: {}. Skipping...", quote::c_string(reader));
        co_return;
    }
    const std::string atr = atr_text(record);
    const auto choice = protocol::parse_atr_and_get_protocol(atr);
    const std::string state_text = card_state_text(record.event_state);
    const std::uint32_t counter = event_counter(record.event_state);
    VQT_DEBUG("card_state_string {}", state_text);

    Reconciled decided;
    {
        // The pool lock covers only the decision. The entries taken out are ended in background
        // tasks after it is released, so the sweep does not wait for their teardown.
        auto& pool = TASK_POOL();
        auto guard = co_await pool.mutex.lock();
        decided = reconcile(pool.entries, reader, atr);
    }
    for (auto& [entry, reason] : decided.taken) start_teardown(std::move(entry), reason);

    std::string iccid;
    std::string card_number;
    std::uint32_t shown_protocol = choice.protocol;
    switch (decided.outcome) {
        // Nothing is sent to the UI for a card that is already served, so repeated sweeps of it
        // stay silent.
        case Outcome::Served: co_return;
        case Outcome::NoCard:
            VQT_DEBUG("CARD DELETED {}", state_text);
            forget_probe_memos(reader);
            break;
        case Outcome::NeedsProbe: {
            bool skip = false;
            {
                std::lock_guard lock(g_unserved_mutex);
                auto it = g_unserved.find(reader);
                // Both parts must match. With a memo at counter 5, the same card put in again
                // arrives with a higher counter, for example 7, and is probed.
                skip = it != g_unserved.end() && it->second.atr == atr && it->second.counter == counter;
            }
            if (skip) {
                VQT_TRACE("Reader {}: card already probed and unserved, skipping", quote::c_string(reader));
                co_return;
            }
            // A new probe would send another blocking call into a reader that has not answered the
            // last one. Leaving the switch instead of returning still reports the reader, with
            // empty ICCID and card number.
            if (reader_io::reader_io_in_flight(reader)) {
                VQT_WARN("Reader {}: an earlier card operation is still stuck in PC/SC, not probing the card",
                         quote::c_string(reader));
                rescan_when_reader_idle(reader);
                break;
            }
            auto registered = co_await register_card(reader, atr, choice);
            // The order matters: the outcome is read from the pool, so the session start inside
            // register_card must have returned first.
            co_await note_probe_outcome(reader, atr, counter, registered.has_value());
            if (registered) {
                iccid = registered->iccid;
                card_number = registered->card_number;
                shown_protocol = registered->protocol;
            }
            break;
        }
    }
    // Reached without a card, after a probe that failed or succeeded, and for a stuck reader; only
    // a successful probe fills in ICCID and card number.
    note_reported_reader(reader, state_text);
    global_app_handle::card_emit_event("global-cards-sync", iccid, reader, state_text, card_number, std::nullopt,
                                       std::nullopt);
    VQT_INFO("{} {} {}, {}, Protocol: {}", quote::c_string(reader), state_text, quote::c_string(atr),
             quote::c_string(card_number), protocol::protocols_debug(shown_protocol));
}

// Runs a sweep coroutine to its end from a thread outside the runtime.
void run_from_thread(std::string name, asio::awaitable<void> op) {
    // The caller must not be a runtime thread, because the wait below blocks it and could hold up
    // the very task it waits for.
    auto task = rt::Runtime::process().spawn_task(std::move(name), std::move(op));
    if (!task.wait_for(timings().hook_wait)) VQT_ERROR("{} still running after {} min", task.name(), timings().hook_wait.count());
}

}  // namespace

Timings& timings() {
    static Timings t;
    return t;
}

std::string card_state_text(std::uint32_t event_state) {
    static constexpr std::pair<std::uint32_t, std::string_view> FLAGS[] = {
        {0x1, "IGNORE"},     {0x2, "CHANGED"}, {0x4, "UNKNOWN"},    {0x8, "UNAVAILABLE"},
        {0x10, "EMPTY"},     {0x20, "PRESENT"}, {0x40, "ATRMATCH"}, {0x80, "EXCLUSIVE"},
        {0x100, "INUSE"},    {0x200, "MUTE"},  {0x400, "UNPOWERED"},
    };
    // Keeps the flag bits and drops the event counter in the upper half. For example, 0x00050022
    // leaves 0x22 and gives "State(CHANGED | PRESENT)", while 0x00050000 leaves nothing and gives
    // "State(0x0)".
    const std::uint32_t s = event_state & 0x7ff;
    if (s == 0) return "State(0x0)";
    std::string out = "State(";
    bool first = true;
    for (const auto& [bit, name] : FLAGS) {
        if (!(s & bit)) continue;
        if (!first) out += " | ";
        out += name;
        first = false;
    }
    out += ")";
    return out;
}

// An empty text is the sign for "no card" on which reconcile decides, so a card reported without
// ATR bytes is handled like an empty reader.
std::string atr_text(const pcsc::ReaderState& state) {
    if (state.event_state & NO_CARD_MASK) return {};
    return hex::encode_lower(state.atr);
}

// PC/SC keeps the count of card events in the upper 16 bits: 0x00050022 gives 5.
std::uint32_t event_counter(std::uint32_t event_state) noexcept { return event_state >> 16; }

bool is_virtual_reader(std::string_view name) {
    std::string lower(name);
    // The characters go through unsigned char because std::tolower is undefined for negative
    // values, which bytes outside ASCII can have as plain char.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("microsoft") != std::string::npos || lower.find("virtual") != std::string::npos ||
           lower.find("remote") != std::string::npos;
}

// Compares one reader's ATR with the pool and decides what the sweep does next. The caller must
// hold the pool lock; entries are only moved out into the result, and ending them is left to the
// caller. An entry with the same ATR whose task has finished does not count as served: it stays in
// the pool and the card is probed again.
Reconciled reconcile(std::vector<ProcessingCard>& entries, const std::string& reader, const std::string& atr) {
    VQT_DEBUG("reconcile_reader_event: reader='{}' atr_len={} pool_size={}", reader, atr.size(), entries.size());
    Reconciled out;
    if (!atr.empty()) {
        const bool served = std::any_of(entries.begin(), entries.end(), [&](const ProcessingCard& e) {
            return e.reader && *e.reader == reader && e.atr && *e.atr == atr && !e.task.is_finished();
        });
        if (served) {
            out.outcome = Outcome::Served;
            return out;
        }
        // Walking backwards lets an entry be erased without disturbing the indexes still to be
        // visited.
        for (std::size_t i = entries.size(); i-- > 0;) {
            auto& e = entries[i];
            if (e.reader && *e.reader == reader && e.atr && !e.atr->empty() && *e.atr != atr) {
                VQT_WARN("Evicting ProcessingCard for reader {} — card swapped (old ATR {}, new ATR {})", *e.reader,
                         *e.atr, atr);
                out.taken.emplace_back(std::move(e), "card_swapped");
                entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        out.outcome = Outcome::NeedsProbe;
        return out;
    }
    auto it = std::find_if(entries.begin(), entries.end(), [&](const ProcessingCard& e) {
        return e.reader && *e.reader == reader && e.atr && !e.atr->empty();
    });
    if (it != entries.end()) {
        // The log line reads the ATR through the iterator, so it must come before the move.
        VQT_WARN("Removed stale ProcessingCard for reader {} with old ATR {}", reader, *it->atr);
        out.taken.emplace_back(std::move(*it), "card_removed");
        entries.erase(it);
    }
    out.outcome = Outcome::NoCard;
    return out;
}

// The states are taken by value, so the sweep keeps its own copy if the hook that started it stops
// waiting. Readers are handled one after another, and a slow probe delays those behind it.
asio::awaitable<void> process_reader_states(std::vector<pcsc::ReaderState> states) {
    auto sweep_guard = co_await READER_SWEEP().lock();
    for (const auto& record : states) co_await sweep_one(record);
}

// Ends the sessions of readers missing from the given list and tells the UI that they are gone. It
// waits for a running sweep first, so a session that the sweep is just starting is in the pool
// before the check.
asio::awaitable<void> evict_vanished_readers(std::vector<std::string> present) {
    auto sweep_guard = co_await READER_SWEEP().lock();
    const auto is_present = [&](const std::string& name) {
        return std::find(present.begin(), present.end(), name) != present.end();
    };
    std::vector<ProcessingCard> gone;
    {
        auto& pool = TASK_POOL();
        auto guard = co_await pool.mutex.lock();
        std::vector<ProcessingCard> stay;
        // An entry without a reader, the application connection, stays whatever the list holds.
        for (auto& e : pool.entries) (e.reader && !is_present(*e.reader) ? gone : stay).push_back(std::move(e));
        pool.entries = std::move(stay);
    }
    // As a set, this merges reported readers with those of evicted sessions, so a reader found in
    // both gets one event.
    std::set<std::string> vanished;
    {
        std::lock_guard lock(g_reported_mutex);
        for (auto it = g_reported.begin(); it != g_reported.end();) {
            if (!is_present(*it)) {
                vanished.insert(*it);
                it = g_reported.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& e : gone) {
        VQT_WARN("Reader {} is gone: ending the session of card {}", *e.reader, e.client_id);
        vanished.insert(*e.reader);
    }
    for (const auto& name : vanished) {
        VQT_INFO("Reader {} is gone: removing it from the reader list", name);
        {
            std::lock_guard lock(g_unserved_mutex);
            // If the reader comes back under the same name, its card is probed even when ATR and
            // counter happen to be the same.
            g_unserved.erase(name);
        }
        global_app_handle::card_emit_event("global-cards-sync", "", name, card_state_text(pcsc::state::UNKNOWN), "",
                                           std::nullopt, std::nullopt);
    }
    // The entries are moved away last because the loop above still reads their reader names.
    if (!gone.empty()) spawn_shutdown_connections(std::move(gone), "reader_gone");
}

// Failure counts are kept, so forgetting the probes does not restart the retry series.
void forget_unserved_probes() {
    std::lock_guard lock(g_unserved_mutex);
    g_unserved.clear();
}

// Not a plain query: each call records one more failure. Repeated failures of the same insertion
// give 2, 6 and 18, then no value, which ends the retries.
std::optional<std::uint32_t> next_failed_probe_retry(const std::string& reader, const std::string& atr,
                                                     std::uint32_t counter) {
    std::lock_guard lock(g_failed_mutex);
    auto it = g_failed.find(reader);
    std::uint32_t n = 1;
    if (it != g_failed.end() && it->second.atr == atr && it->second.counter == counter)
        n = it->second.failures == UINT32_MAX ? UINT32_MAX : it->second.failures + 1;
    g_failed[reader] = FailedMemo{atr, counter, n};
    switch (n) {
        case 1: return 2;
        case 2: return 6;
        case 3: return 18;
        default: return std::nullopt;
    }
}

void rescan_when_reader_idle(const std::string& reader) {
    {
        std::lock_guard lock(g_idle_mutex);
        // A failed insert means that a wait for this reader is already running, so repeated sweeps
        // do not pile up tasks. The mark is taken off by idle_wait.
        if (!g_idle_pending.insert(reader).second) return;
    }
    rt::spawn_task("reader_idle_wait", idle_wait(reader));
}

// The card registry behind the T-protocol choice of the probe.
void install() {
    monitor::SweepHooks hooks;
    // The hooks get references, but the coroutines take their arguments by value, so the task does
    // not depend on the caller's data after the wait ends.
    hooks.process_reader_states = [](const monitor::ReaderStates& states) {
        run_from_thread("reader_sweep", process_reader_states(states));
    };
    hooks.evict_vanished_readers = [](const std::vector<std::string>& present) {
        run_from_thread("reader_eviction", evict_vanished_readers(present));
    };
    hooks.forget_unserved_probes = [] { forget_unserved_probes(); };
    monitor::set_sweep_hooks(std::move(hooks));
}

#ifdef VQT_TEST_HOOKS
namespace testing {
// Marks in g_idle_pending are left alone; a running idle_wait removes its own.
void reset() {
    {
        std::lock_guard lock(g_unserved_mutex);
        g_unserved.clear();
    }
    {
        std::lock_guard lock(g_failed_mutex);
        g_failed.clear();
    }
    {
        std::lock_guard lock(g_reported_mutex);
        g_reported.clear();
    }
}
bool unserved_probe_known(const std::string& reader) {
    std::lock_guard lock(g_unserved_mutex);
    return g_unserved.contains(reader);
}
bool reported(const std::string& reader) {
    std::lock_guard lock(g_reported_mutex);
    return g_reported.contains(reader);
}
}  // namespace testing
#endif

}  // namespace vqt::smart_card::sweep
