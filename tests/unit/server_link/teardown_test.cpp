/*
 * Runs the real teardown of pool entries against fake clients and checks the log lines, the window
 * events and the time it took. Each entry built by the fixture pairs a fake client with a spawned
 * session task that ends once the client's `done` is notified, so the client's mode decides
 * whether the session closes, hangs or has to be aborted. Tests start the teardown as a runtime
 * task and block on its handle, then read the results. The wait limits, the application handle and
 * the rack-card hook are process-wide, so the fixture sets them before each test and puts them
 * back afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "ui_state/global_app_handle.hpp"
#include "server_link/teardown.hpp"
#include "rt/rt.hpp"
#include "smart_card/reader_io.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"

namespace vqt::mqtt::teardown {
namespace {

using namespace std::chrono_literals;
using smart_card::ProcessingCard;

// A client whose disconnect request ends its session task (as a session that
// sees its DISCONNECT go out), or stays running, or is refused; or whose
// request queue is full: it takes the request once `room` is notified (and
// the session then ends), or its event loop goes while the teardown waits.
class FakeClient final : public smart_card::ServedClient {
public:
    // `refuses` and the two crowded modes all answer `disconnect()` with an error. The difference
    // is the `true` passed with the queue error: the teardown waits for room on that one, but
    // aborts at once on a plain refusal.
    enum class Mode { closes, lingers, refuses, crowded, crowded_then_gone };
    explicit FakeClient(Mode mode) : mode_(mode) {}
    std::expected<void, std::string> publish(const std::string&, int, bool, const std::string&) override { return {}; }
    // The hook runs before the result is chosen and before `done` is notified, so what it records
    // is the state at the moment of asking, while the session is still running.
    std::expected<void, smart_card::DisconnectRefusal> disconnect() override {
        ++disconnects;
        if (on_disconnect) on_disconnect();
        if (mode_ == Mode::refuses) return std::unexpected("event loop is gone");
        if (mode_ == Mode::crowded || mode_ == Mode::crowded_then_gone)
            return std::unexpected(smart_card::DisconnectRefusal("request queue is full", true));
        if (mode_ == Mode::closes) done.notify_one();
        return {};
    }
    // Ends in one of three ways: the loop is gone and it returns at once, the deadline passes and
    // the queue error comes back again, or room comes and the session is told to end. The deadline
    // is the caller's, so the wait cannot outlast the teardown's own limit.
    asio::awaitable<std::expected<void, smart_card::DisconnectRefusal>> disconnect_until(
        rt::Deadline deadline) override {
        ++waits;
        if (mode_ == Mode::crowded_then_gone) co_return gone();
        const bool room_came = co_await room.wait_until(deadline);
        if (!room_came) co_return still_full();
        done.notify_one();
        co_return std::expected<void, smart_card::DisconnectRefusal>{};
    }
    // Built outside the coroutine (GCC 12 rejects string-literal initialisers there).
    static std::expected<void, smart_card::DisconnectRefusal> gone() { return std::unexpected("event loop is gone"); }
    static std::expected<void, smart_card::DisconnectRefusal> still_full() {
        return std::unexpected(smart_card::DisconnectRefusal("request queue is full", true));
    }
    int disconnects = 0;
    // Atomic because the test thread polls it while the teardown is still running on the runtime.
    // `disconnects` can be a plain int, since it is read after the teardown task has been waited
    // for.
    std::atomic<int> waits{0};
    std::function<void()> on_disconnect;  // runs when the disconnect is asked for
    rt::Notify done;
    rt::Notify room;

private:
    Mode mode_;
};

// Takes the shared pointer by value, so the coroutine frame keeps the client and its `done` alive
// for as long as the session waits on it.
asio::awaitable<void> session_until(std::shared_ptr<FakeClient> client) {
    co_await client->done.wait();
}

// Shortens the waits so that timeouts can be reached quickly, records the events sent to the
// window and counts how often the teardown starts the waiting rack cards.
class Teardown : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before the limits are overwritten, because `timings()` hands out shared state that
        // later tests also read. With 300 ms for each wait, a timeout case costs about a third of
        // a second.
        saved_ = timings();
        timings().clean_close = 300ms;
        timings().reader_wait = 300ms;
        timings().poll_step = 10ms;
        // Reset comes before the new handle is installed, so a test does not start with the online
        // state or reader states of an earlier one.
        global_app_handle::testing::reset();
        handle_ = std::make_shared<test::RecordingAppHandle>();
        global_app_handle::set_app_handle(handle_);
        set_connect_pending_rack_cards([this]() -> asio::awaitable<void> {
            ++rack_steps_;
            co_return;
        });
    }
    // The rack-card hook captures `this`, so it has to be replaced before the fixture is
    // destroyed. Otherwise a later teardown would call into a dead object.
    void TearDown() override {
        timings() = saved_;
        set_connect_pending_rack_cards({});
        global_app_handle::testing::reset();
    }

    // Without a reader the entry stands for the application connection and gets no ATR either. The
    // client is also kept in `clients_`, so a test can reach the one it has just created through
    // `clients_.back()`.
    ProcessingCard entry(std::string id, std::optional<std::string> reader, FakeClient::Mode mode) {
        auto client = std::make_shared<FakeClient>(mode);
        clients_.push_back(client);
        auto task = rt::spawn_task("session", session_until(client));
        return ProcessingCard{std::move(id), reader, reader ? std::optional<std::string>("3b00") : std::nullopt,
                              client, task, 0};
    }

    // Blocks the test thread until the teardown has completed, for at most 10 s, so callers may
    // check logs and counters right after it. A failed assertion here returns from this helper,
    // not from the calling test.
    void run(std::vector<ProcessingCard> entries, std::string reason) {
        auto task = rt::spawn_task("teardown", shutdown_connections(std::move(entries), std::move(reason)));
        auto outcome = task.wait_for(10s);
        ASSERT_TRUE(outcome && outcome->completed());
    }

    Timings saved_;
    std::shared_ptr<test::RecordingAppHandle> handle_;
    std::vector<std::shared_ptr<FakeClient>> clients_;
    // Incremented on the runtime by the hook and read by the test thread, hence atomic.
    std::atomic<int> rack_steps_{0};
};

// Three outcomes in one batch: C1 ends by itself, C2 accepts the request but its session keeps
// running until the 300 ms limit, and C3 refuses outright. The abort reason tells the last two
// apart: C2 logs the timeout, C3 the reason of the teardown plus the error.
TEST_F(Teardown, CleanCloseForceAbortAndReaderList) {
    test::LogCapture log;
    std::vector<ProcessingCard> entries;
    entries.push_back(entry("C1", "R", FakeClient::Mode::closes));
    entries.push_back(entry("C2", "R", FakeClient::Mode::lingers));
    entries.push_back(entry("C3", "S", FakeClient::Mode::refuses));
    // The handles are copied out first because `entries` is moved into the teardown, and the
    // sessions still have to be checked afterwards.
    auto tasks = std::vector<rt::TaskHandle>{entries[0].task, entries[1].task, entries[2].task};
    run(std::move(entries), "card_removed");

    EXPECT_TRUE(log.contains("C1 | [CONN] phase=shutdown status=disconnect_queued reason=card_removed"));
    EXPECT_TRUE(log.contains("C1 | [CONN] phase=shutdown status=closed_cleanly reason=card_removed"));
    EXPECT_TRUE(log.contains("C2 | [CONN] phase=shutdown status=force_abort reason=flush_timeout_300ms"));
    EXPECT_TRUE(log.contains("C3 | [CONN] phase=shutdown status=force_abort reason=card_removed err=event loop is gone"));
    // C2 and C3 never had `done` notified, so their tasks can end here only through the abort.
    for (const auto& t : tasks) EXPECT_TRUE(t.wait_for(5s).has_value());
    // The rack step runs once for the batch, not once for each of the three cards.
    EXPECT_EQ(rack_steps_.load(), 1);
    // No application connection among them: its online state is left alone.
    EXPECT_TRUE(handle_->events_named("app-connection-status").empty());
}

// A connection whose request queue is full is not aborted at once: its
// disconnect is asked again as room comes, within the clean-close wait, while
// the other entries go on; only when no room comes in time, or its event loop
// goes meanwhile, is it aborted.
TEST_F(Teardown, AFullQueueIsWaitedForWithinTheCleanCloseWait) {
    // One row describes how the crowded entry C2 fares beside a C1 that closes normally. `has_not`
    // matters as much as `has`: it shows that a connection was not both queued and aborted, or
    // aborted for the wrong reason.
    struct Case {
        const char* name;
        FakeClient::Mode mode;
        bool room;                     // room comes (notified once the wait began)
        std::vector<const char*> has;  // lines of the crowded entry "C2"
        std::vector<const char*> has_not;
        bool whole_wait;  // the teardown took the whole clean-close wait
    };
    const Case cases[] = {
        {"room comes",
         FakeClient::Mode::crowded,
         true,
         {"C2 | [CONN] phase=shutdown status=disconnect_waiting reason=card_removed err=request queue is full",
          "C2 | [CONN] phase=shutdown status=disconnect_queued reason=card_removed",
          "C2 | [CONN] phase=shutdown status=closed_cleanly reason=card_removed"},
         {"C2 | [CONN] phase=shutdown status=force_abort"},
         false},
        {"no room in time",
         FakeClient::Mode::crowded,
         false,
         {"C2 | [CONN] phase=shutdown status=disconnect_waiting reason=card_removed err=request queue is full",
          "C2 | [CONN] phase=shutdown status=force_abort reason=card_removed err=request queue is full"},
         {"C2 | [CONN] phase=shutdown status=disconnect_queued", "C2 | [CONN] phase=shutdown status=closed_cleanly",
          "flush_timeout"},
         true},
        {"event loop gone while waiting",
         FakeClient::Mode::crowded_then_gone,
         false,
         {"C2 | [CONN] phase=shutdown status=disconnect_waiting reason=card_removed err=request queue is full",
          "C2 | [CONN] phase=shutdown status=force_abort reason=card_removed err=event loop is gone"},
         {"C2 | [CONN] phase=shutdown status=disconnect_queued",
          "C2 | [CONN] phase=shutdown status=force_abort reason=card_removed err=request queue is full"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        std::vector<ProcessingCard> entries;
        entries.push_back(entry("C1", "R", FakeClient::Mode::closes));
        entries.push_back(entry("C2", "S", c.mode));
        // Taken straight after C2 was created, while the last element of `clients_` is still its
        // client.
        auto crowded = clients_.back();
        auto session = entries[1].task;
        // Measured from before the spawn, so the lower bound of a whole wait holds even if the
        // task starts late.
        const auto begun = std::chrono::steady_clock::now();
        auto task = rt::spawn_task("teardown", shutdown_connections(std::move(entries), "card_removed"));
        if (c.room) {
            // Waiting for the count to reach 1 shows that the teardown has moved on to
            // `disconnect_until`. C1 must then close while C2 is still held back, which would fail
            // if the entries were handled one after another.
            ASSERT_TRUE(test::eventually([&] { return crowded->waits.load() == 1; }));
            // The other entry is not held up by the crowded one.
            ASSERT_TRUE(test::eventually(
                [&] { return log.contains("C1 | [CONN] phase=shutdown status=closed_cleanly reason=card_removed"); }));
            crowded->room.notify_one();
        }
        auto outcome = task.wait_for(10s);
        ASSERT_TRUE(outcome && outcome->completed());
        const auto took = std::chrono::steady_clock::now() - begun;
        for (const auto* line : c.has) EXPECT_TRUE(log.contains(line)) << line;
        for (const auto* line : c.has_not) EXPECT_FALSE(log.contains(line)) << line;
        EXPECT_TRUE(log.contains("C1 | [CONN] phase=shutdown status=closed_cleanly reason=card_removed"));
        // The plain `disconnect()` is asked once, and the repeated asking goes through
        // `disconnect_until` instead. A count of 2 would mean that the teardown polls the full
        // queue itself.
        EXPECT_EQ(crowded->disconnects, 1);
        // With no room the full 300 ms must pass. When room comes, or when the event loop goes,
        // the teardown has to finish earlier than that.
        if (c.whole_wait) {
            EXPECT_GE(took, timings().clean_close);
        } else {
            EXPECT_LT(took, timings().clean_close);
        }
        EXPECT_TRUE(session.wait_for(5s).has_value());
        // The next case starts with an empty list, and the fixture no longer keeps the finished
        // clients alive.
        clients_.clear();
    }
}

// Both sessions close at once, so the 300 ms measured below come from the wait for the reader and
// not from the clean close.
TEST_F(Teardown, BusyReaderIsWaitedForThenReportedWithEveryEntry) {
    test::LogCapture log;
    auto reader = std::make_shared<const std::string>("Stuck Reader");
    // Marks the reader as having a call in progress for as long as the guard exists. The optional
    // lets the test drop the guard by hand at the end.
    std::optional<smart_card::reader_io::ReaderIoGuard> in_flight{std::in_place, reader};
    std::vector<ProcessingCard> entries;
    entries.push_back(entry("C1", *reader, FakeClient::Mode::closes));
    entries.push_back(entry("C2", *reader, FakeClient::Mode::closes));
    const auto begun = std::chrono::steady_clock::now();
    run(std::move(entries), "stale_entry_replaced");
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms);
    // The list has one name per entry and is not reduced to distinct readers, so two cards in the
    // same reader give the same name twice.
    EXPECT_TRUE(log.contains(
        R"([CONN] phase=shutdown status=handle_close_timeout reason=stale_entry_replaced readers=["Stuck Reader", "Stuck Reader"])"));
    // A replaced stale entry does not start waiting rack cards.
    EXPECT_EQ(rack_steps_.load(), 0);
    in_flight.reset();
}

// The same entry is torn down under two reasons. A replacement sends no status event, while
// `remove_all` sends a single `false`, and neither run starts the rack cards.
TEST_F(Teardown, ApplicationConnectionGoesOfflineUnlessReplaced) {
    {
        std::vector<ProcessingCard> entries;
        entries.push_back(entry("VQT1", std::nullopt, FakeClient::Mode::closes));
        run(std::move(entries), "app_connection_replaced");
        EXPECT_TRUE(handle_->events_named("app-connection-status").empty());
        EXPECT_EQ(rack_steps_.load(), 0);
    }
    {
        std::vector<ProcessingCard> entries;
        entries.push_back(entry("VQT1", std::nullopt, FakeClient::Mode::closes));
        run(std::move(entries), "remove_all");
        auto sent = handle_->events_named("app-connection-status");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].payload, false);
        EXPECT_EQ(rack_steps_.load(), 0);
    }
    // An empty list: nothing at all.
    test::LogCapture log;
    // An empty list must pass through without a log line, so a caller need not check for entries
    // first.
    run({}, "remove_all");
    EXPECT_TRUE(log.matching("[CONN]").empty());
}

// What the window shows about an entry is settled before its connection is
// asked to close: the application goes offline first (unless it is being
// replaced), and a card's problem text is cleared first.
TEST_F(Teardown, WindowStateChangesBeforeTheDisconnectIsAsked) {
    struct Case {
        const char* id;
        std::optional<std::string> reader;
        const char* reason;
        std::vector<bool> online_events_at_disconnect;  // app-connection-status payloads seen by then
        bool online_at_disconnect;
    };
    const Case cases[] = {
        {"VQT1", std::nullopt, "remove_all", {false}, false},
        {"VQT1", std::nullopt, "removed_by_request", {false}, false},
        {"VQT1", std::nullopt, "app_connection_replaced", {}, true},
        {"C1", "Reader A", "card_removed", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + c.reason);
        // Each case starts from an online application and a present card C1 with a problem text.
        // The recorded events are cleared after this preparation, so its own online event is not
        // counted.
        global_app_handle::app_emit_event(true);
        global_app_handle::card_emit_event("global-cards-sync", "0102030405060708", "Reader A", "PRESENT", "C1",
                                           true, std::nullopt);
        global_app_handle::set_card_problem("C1", "not_served");
        ASSERT_EQ(global_app_handle::reader_states_snapshot().at("Reader A").problem, "not_served");
        handle_->clear();

        auto e = entry(c.id, c.reader, FakeClient::Mode::closes);
        std::optional<std::vector<bool>> seen_events;
        std::optional<bool> seen_online;
        // The outer optional says whether the hook ran and the inner one is the problem text
        // itself. A cleared text is therefore distinct from a hook that was never called.
        std::optional<std::optional<std::string>> seen_problem;
        // Captures locals by reference, which works because `run` waits for the teardown, and with
        // it for this hook, before those locals are read or go away.
        clients_.back()->on_disconnect = [&] {
            std::vector<bool> payloads;
            for (const auto& ev : handle_->events_named("app-connection-status")) payloads.push_back(ev.payload.get<bool>());
            seen_events = payloads;
            seen_online = global_app_handle::APP_ONLINE.load();
            seen_problem = global_app_handle::reader_states_snapshot().at("Reader A").problem;
        };
        std::vector<ProcessingCard> entries;
        entries.push_back(std::move(e));
        run(std::move(entries), c.reason);

        ASSERT_TRUE(seen_events) << "the disconnect was never asked for";
        EXPECT_EQ(*seen_events, c.online_events_at_disconnect);
        EXPECT_EQ(*seen_online, c.online_at_disconnect);
        // Only the card's own entry clears its problem, and before the disconnect.
        const bool card = c.reader.has_value();
        EXPECT_EQ(*seen_problem, card ? std::nullopt : std::optional<std::string>("not_served"));
        // Nothing more is sent about the application after the disconnect.
        EXPECT_EQ(handle_->events_named("app-connection-status").size(), c.online_events_at_disconnect.size());
        // The application cases leave the problem text in place, so it is removed here before the
        // next case sets it again.
        global_app_handle::set_card_problem("C1", std::nullopt);
    }
}

TEST_F(Teardown, RemoveConnectionsTakesTheNamedEntriesOnly) {
    test::LogCapture log;
    auto& pool = smart_card::TASK_POOL();
    {
        // The test body is not a coroutine and cannot await the lock, so it takes it with
        // `try_lock`, which must succeed as nothing else uses the pool yet. The scope ends before
        // the removal task is spawned.
        auto g = pool.mutex.try_lock();
        ASSERT_TRUE(g);
        pool.entries.push_back(entry("VQT1", std::nullopt, FakeClient::Mode::closes));
        pool.entries.push_back(entry("C1", "R", FakeClient::Mode::closes));
        pool.entries.push_back(entry("C2", "S", FakeClient::Mode::closes));
    }
    // C1 is named twice on purpose. The first mention takes the entry out of the pool, so the
    // second finds nothing and is logged like the unknown C9.
    auto task = rt::spawn_task("remove", remove_connections({"C1", "C9", "C1"}));
    ASSERT_TRUE(task.wait_for(10s).has_value());
    EXPECT_TRUE(log.contains("TASK_POOL: Connection scheduled for shutdown for client_id: C1, reader: R, atr: 3b00"));
    EXPECT_TRUE(log.contains("TASK_POOL: No active connection found for requested client_id: C9"));
    EXPECT_TRUE(log.contains("TASK_POOL: No active connection found for requested client_id: C1"));
    EXPECT_TRUE(log.contains("C1 | [CONN] phase=shutdown status=closed_cleanly reason=removed_by_request"));
    {
        auto g = pool.mutex.try_lock();
        ASSERT_TRUE(g);
        ASSERT_EQ(pool.entries.size(), 2u);
        EXPECT_EQ(pool.entries[0].client_id, "VQT1");
        EXPECT_EQ(pool.entries[1].client_id, "C2");
    }
    // Unlike the removal by name, this takes all that is left, the application entry VQT1
    // included.
    auto all = rt::spawn_task("remove_all", remove_connections_all());
    ASSERT_TRUE(all.wait_for(10s).has_value());
    EXPECT_TRUE(pool.entries.empty());
    EXPECT_TRUE(log.contains("All card connections have been terminated and the task pool has been cleared."));
}

}  // namespace
}  // namespace vqt::mqtt::teardown
