/*
 * Tests the reader sweep, from its text helpers through the pool decisions to whole passes over
 * reader states. The Reconcile tests hand in a pool of their own, while the SweepWindow tests fill
 * the shared TASK_POOL with sessions whose tasks finish once disconnect() wakes them. Results are
 * read from the events a recording app handle collects, from the captured log and from what is
 * left in the pool. Retry counts, reported readers, the app handle and the timings outlive a
 * single test, so tests that touch them must reset or restore them. Log lines written by
 * background tasks are polled for, not checked at once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ui_state/global_app_handle.hpp"
#include "server_link/teardown.hpp"
#include "rt/rt.hpp"
#include "smart_card/reader_io.hpp"
#include "support/recording_app_handle.hpp"
#include "smart_card/sweep.hpp"
#include "base/utf8.hpp"
#include "support/log_capture.hpp"

namespace vqt::smart_card::sweep {
namespace {

using namespace std::chrono_literals;
namespace pcsc = platform::pcsc;

// Counts matching lines since the capture began, so waiting for a second occurrence means passing
// 2, not 1. It gives up after 10 seconds, so a line that never comes fails the test instead of
// hanging it.
bool eventually_contains(const test::LogCapture& log, std::string_view needle, std::size_t times = 1) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (log.matching(needle).size() < times) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Flags are joined from the lowest bit up: 0x22 is 0x2 (CHANGED) plus 0x20 (PRESENT). A state with
// no known flag prints as State(0x0), even when other bits are set, as in 0x0800.
TEST(SweepStateText, FlagsInBitOrder) {
    struct Case {
        std::uint32_t state;
        std::string text;
    };
    const Case cases[] = {
        {0x0, "State(0x0)"},
        {0x22, "State(CHANGED | PRESENT)"},
        {0x4, "State(UNKNOWN)"},
        {0x12, "State(CHANGED | EMPTY)"},
        {0x7ff,
         "State(IGNORE | CHANGED | UNKNOWN | UNAVAILABLE | EMPTY | PRESENT | ATRMATCH | EXCLUSIVE | INUSE | MUTE | "
         "UNPOWERED)"},
        // The event counter and bits above 0x400 are not flags.
        {0x00030122, "State(CHANGED | PRESENT | INUSE)"},
        {0x0800, "State(0x0)"},
    };
    for (const auto& c : cases) EXPECT_EQ(card_state_text(c.state), c.text) << std::hex << c.state;
    // The counter is the upper 16 bits: 0x00030122 >> 16 is 3.
    EXPECT_EQ(event_counter(0x00030122), 3u);
}

TEST(SweepAtrText, EmptyForNoCardStatesAndMissingBytes) {
    pcsc::ReaderState s{"R", 0, 0x22, {0x3B, 0xFF, 0x0a}};
    EXPECT_EQ(atr_text(s), "3bff0a");
    for (std::uint32_t flag : {pcsc::state::IGNORE, pcsc::state::UNKNOWN, pcsc::state::EMPTY}) {
        // PRESENT (0x20) stays set and the ATR bytes stay in place, so the added flag alone must
        // make the text empty.
        s.event_state = 0x20 | flag;
        EXPECT_EQ(atr_text(s), "") << flag;
    }
    s.event_state = 0x22;
    // Now the state says a card is present but there are no bytes, the other way to get an empty
    // text.
    s.atr.clear();
    EXPECT_EQ(atr_text(s), "");
}

// The virtual words match in any case. The invalid UTF-8 samples differ in kind: a lead byte
// without its continuation, a byte that never occurs in UTF-8, and a two-byte form of a character
// that fits in one.
TEST(SweepReaderNames, VirtualWordsAndUtf8) {
    EXPECT_TRUE(is_virtual_reader("Microsoft UICC ISO Reader 0"));
    EXPECT_TRUE(is_virtual_reader("My VIRTUAL pcd"));
    EXPECT_TRUE(is_virtual_reader("Remote reader"));
    EXPECT_FALSE(is_virtual_reader("Test PCD 00 00"));
    EXPECT_TRUE(utf8::is_valid("Leser \xC3\xA4"));
    EXPECT_FALSE(utf8::is_valid("bad \xC3"));
    EXPECT_FALSE(utf8::is_valid("bad \xFF"));
    EXPECT_FALSE(utf8::is_valid("overlong \xC0\xAF"));
}

// Each delay is three times the last (2, 6, 18), and then there are no more. The count belongs to
// reader, ATR and event counter together, so changing one of them starts again at 2.
TEST(SweepFailedProbes, RetriesAfter2_6_18SecondsPerInsertion) {
    testing::reset();
    EXPECT_EQ(next_failed_probe_retry("R", "3b00", 1), 2u);
    EXPECT_EQ(next_failed_probe_retry("R", "3b00", 1), 6u);
    EXPECT_EQ(next_failed_probe_retry("R", "3b00", 1), 18u);
    EXPECT_EQ(next_failed_probe_retry("R", "3b00", 1), std::nullopt);
    // Asked again, the answer stays empty: a spent insertion does not wrap round to 2.
    EXPECT_EQ(next_failed_probe_retry("R", "3b00", 1), std::nullopt);
    // A new insertion (counter changed) or another card starts over.
    EXPECT_EQ(next_failed_probe_retry("R", "3b00", 2), 2u);
    EXPECT_EQ(next_failed_probe_retry("R", "3b01", 2), 2u);
    EXPECT_EQ(next_failed_probe_retry("Other", "3b01", 2), 2u);
    testing::reset();
}

// Plain testing here finds the project's own namespace, the one with reset(), so gtest's base
// class needs the leading ::.
class Reconcile : public ::testing::Test {
protected:
    // Without this the sleeping task would live on after the test for up to 60 seconds.
    void TearDown() override { live.abort(); }

    ProcessingCard entry(std::string id, std::optional<std::string> reader, std::optional<std::string> atr,
                         bool running) {
        // An entry that is not running gets an empty task handle, which stands for a finished
        // session. The client is null because these tests check only the decision and never
        // disconnect anything.
        return ProcessingCard{std::move(id), std::move(reader), std::move(atr), nullptr,
                              running ? live : rt::TaskHandle{}, 0};
    }
    static std::vector<std::string> ids(const std::vector<ProcessingCard>& v) {
        std::vector<std::string> out;
        for (const auto& e : v) out.push_back(e.client_id);
        return out;
    }
    // Keeps the order of the taken entries, since the tests check that order too.
    static std::vector<std::string> taken(const Reconciled& r) {
        std::vector<std::string> out;
        for (const auto& [e, reason] : r.taken) out.push_back(e.client_id + ":" + reason);
        return out;
    }

    // One long sleep plays the running session for all entries of a test. 60 seconds is far more
    // than the decisions take, so it cannot finish midway and turn Served into NeedsProbe.
    rt::TaskHandle live = rt::spawn_task("live", [] () -> asio::awaitable<void> { co_await rt::sleep_for(60s); }());
};

// reconcile() changes the pool in place and hands back what it took out with a reason for each, so
// every block checks both sides: what was taken and what stayed.
TEST_F(Reconcile, Decisions) {
    test::LogCapture log;
    {
        // Same reader, same ATR, live task: served, nothing taken.
        std::vector<ProcessingCard> pool{entry("APP", std::nullopt, std::nullopt, true),
                                         entry("C1", "R", "3b01", true)};
        auto r = reconcile(pool, "R", "3b01");
        EXPECT_EQ(r.outcome, Outcome::Served);
        EXPECT_TRUE(r.taken.empty());
        EXPECT_EQ(ids(pool), (std::vector<std::string>{"APP", "C1"}));
    }
    {
        // Same ATR but the task finished: probe again, the entry stays for the session start to replace.
        std::vector<ProcessingCard> pool{entry("C1", "R", "3b01", false)};
        auto r = reconcile(pool, "R", "3b01");
        EXPECT_EQ(r.outcome, Outcome::NeedsProbe);
        EXPECT_TRUE(r.taken.empty());
        EXPECT_EQ(ids(pool), (std::vector<std::string>{"C1"}));
    }
    {
        // Another ATR in the reader: every older card of this reader is swapped out, last first.
        std::vector<ProcessingCard> pool{entry("C1", "R", "3b01", true), entry("APP", std::nullopt, std::nullopt, true),
                                         entry("C2", "R", "3b02", true), entry("C3", "Other", "3b03", true)};
        // Reader R holds C1 and C2, and neither has ATR 3b09, so both go, C2 first because it
        // stands later in the pool. APP has no reader and C3 sits in another one, so they stay in
        // their old order.
        auto r = reconcile(pool, "R", "3b09");
        EXPECT_EQ(r.outcome, Outcome::NeedsProbe);
        EXPECT_EQ(taken(r), (std::vector<std::string>{"C2:card_swapped", "C1:card_swapped"}));
        EXPECT_EQ(ids(pool), (std::vector<std::string>{"APP", "C3"}));
        EXPECT_TRUE(log.contains("Evicting ProcessingCard for reader R — card swapped (old ATR 3b02, new ATR 3b09)"));
    }
    {
        // No card: the first entry of this reader is removed.
        std::vector<ProcessingCard> pool{entry("APP", std::nullopt, std::nullopt, true), entry("C1", "R", "3b01", true),
                                         entry("C2", "R", "3b02", true)};
        // The empty ATR is how a reader without a card is passed in, the same text atr_text()
        // gives for an EMPTY state.
        auto r = reconcile(pool, "R", "");
        EXPECT_EQ(r.outcome, Outcome::NoCard);
        EXPECT_EQ(taken(r), (std::vector<std::string>{"C1:card_removed"}));
        EXPECT_EQ(ids(pool), (std::vector<std::string>{"APP", "C2"}));
        EXPECT_TRUE(log.contains("Removed stale ProcessingCard for reader R with old ATR 3b01"));
    }
    {
        // A new card in an empty pool.
        std::vector<ProcessingCard> pool;
        auto r = reconcile(pool, "R", "3b01");
        EXPECT_EQ(r.outcome, Outcome::NeedsProbe);
        EXPECT_TRUE(r.taken.empty());
    }
}

// A served connection that ends its task when asked to disconnect.
class ClosingClient final : public ServedClient {
public:
    std::expected<void, std::string> publish(const std::string&, int, bool, const std::string&) override { return {}; }
    // Waking done lets until_closed() return, which finishes the session task. A refusal here, or
    // no wake-up, would leave the task waiting.
    std::expected<void, smart_card::DisconnectRefusal> disconnect() override {
        done.notify_one();
        return {};
    }
    rt::Notify done;
};

// The pointer is taken by value so that the coroutine owns a share of the client while it is
// suspended. A reference could outlive its object.
asio::awaitable<void> until_closed(std::shared_ptr<ClosingClient> c) { co_await c->done.wait(); }

// Blocks the test thread until the coroutine is done, for 10 seconds at most. A failed ASSERT in a
// helper only leaves the helper, so the calling test goes on after it.
void run_task(asio::awaitable<void> op) {
    auto t = rt::spawn_task("test", std::move(op));
    ASSERT_TRUE(t.wait_for(10s).has_value());
}

// Runs whole sweep steps against the shared pool, with a recording handle in place of the
// application window.
class SweepWindow : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset();
        global_app_handle::testing::reset();
        handle_ = std::make_shared<test::RecordingAppHandle>();
        global_app_handle::set_app_handle(handle_);
        // The sweep ends sessions through the server link's teardown, as wired at start-up.
        mqtt::teardown::install_card_services();
    }
    // Sessions are ended first, while the recording handle is still installed for events they may
    // cause. The application connection that survives an eviction is removed here too, so the next
    // test finds an empty pool.
    void TearDown() override {
        run_task(mqtt::teardown::remove_connections_all());
        global_app_handle::testing::reset();
        testing::reset();
    }
    // Without a reader the entry is an application connection and has no ATR. With one it is a
    // card session with ATR 3b01.
    ProcessingCard served(std::string id, std::optional<std::string> reader) {
        auto c = std::make_shared<ClosingClient>();
        auto task = rt::spawn_task("session", until_closed(c));
        return ProcessingCard{std::move(id), reader, reader ? std::optional<std::string>("3b01") : std::nullopt, c,
                              task, next_session_id()};
    }
    std::shared_ptr<test::RecordingAppHandle> handle_;
};

// Four states go in and one event comes out: the PnP entry, the virtual reader and the invalid
// name are skipped, and R is reported as 0x12, CHANGED | EMPTY.
TEST_F(SweepWindow, EmptyReadersAreReportedSkippedOnesNotAndVanishedOnesDropped) {
    test::LogCapture log;
    std::vector<pcsc::ReaderState> states{
        {std::string(pcsc::PNP_NOTIFICATION), 0, 0x0, {}},
        {"Virtual Reader 1", 0, 0x12, {}},
        {"Bad \xFF name", 0, 0x12, {}},
        {"R", 0, 0x12, {}},
    };
    {
        auto& pool = TASK_POOL();
        // No one else should hold the pool yet, so a single try must succeed. The block frees the
        // lock before the sweep runs.
        auto g = pool.mutex.try_lock();
        ASSERT_TRUE(g);
        pool.entries.push_back(served("VQT1", std::nullopt));
        pool.entries.push_back(served("C1", "Old"));
    }
    run_task(process_reader_states(states));
    auto rows = handle_->events_named("global-cards-sync");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].payload["reader_name"], "R");
    EXPECT_EQ(rows[0].payload["card_state"], "State(CHANGED | EMPTY)");
    EXPECT_EQ(rows[0].payload["iccid"], "");
    EXPECT_TRUE(log.contains("Virtual reader \"Virtual Reader 1\" detected. Skipping..."));
    EXPECT_TRUE(log.contains("Reader name is not valid UTF-8: \"Bad \\xff name\". Skipping..."));
    EXPECT_TRUE(testing::reported("R"));

    // Every reader gone: the reader cards end with "reader_gone", the application connection stays.
    run_task(evict_vanished_readers({}));
    // The empty list means that no reader is present. Old is known only from its pool entry and R
    // only from the earlier report, so the eviction has to look at both sources.
    EXPECT_TRUE(log.contains("Reader Old is gone: ending the session of card C1"));
    EXPECT_TRUE(log.contains("Reader R is gone: removing it from the reader list"));
    rows = handle_->events_named("global-cards-sync");
    // At least two, because the event of the first pass is still in the list. The last one shows R
    // going away as UNKNOWN.
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows.back().payload["card_state"], "State(UNKNOWN)");
    EXPECT_FALSE(testing::reported("R"));
    {
        auto& pool = TASK_POOL();
        auto g = pool.mutex.try_lock();
        ASSERT_TRUE(g);
        // Only the session without a reader is left. The size is asserted before the first entry
        // is read.
        ASSERT_EQ(pool.entries.size(), 1u);
        EXPECT_EQ(pool.entries[0].client_id, "VQT1");
    }
    // The session may finish closing after the eviction has returned, so this line is waited for.
    EXPECT_TRUE(eventually_contains(log, "C1 | [CONN] phase=shutdown status=closed_cleanly reason=reader_gone"));
}

TEST_F(SweepWindow, OneIdleWaitPerStuckReader) {
    test::LogCapture log;
    const auto saved = timings();
    // At 10 ms per poll, each 50 ms pause below leaves room for several polls. With a longer
    // interval the check that nothing was logged would prove little.
    timings().idle_poll = 10ms;
    std::optional<reader_io::ReaderIoGuard> stuck{std::in_place, std::make_shared<const std::string>("Stuck")};
    rescan_when_reader_idle("Stuck");
    // The second request for the same reader joins the wait already running. If it started its
    // own, the line would appear twice after the guard is gone.
    rescan_when_reader_idle("Stuck");
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(log.matching("the stuck card operation returned").empty());
    stuck.reset();
    EXPECT_TRUE(eventually_contains(log, "Reader \"Stuck\": the stuck card operation returned, rescanning"));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.matching("the stuck card operation returned").size(), 1u);
    // Once it ended, a new stuck call gets a new wait.
    rescan_when_reader_idle("Stuck");
    // The count covers the whole capture: one line from the first wait and one from this. No guard
    // is held now, so the new wait finds the reader idle.
    EXPECT_TRUE(eventually_contains(log, "the stuck card operation returned", 2u));
    timings() = saved;
}

}  // namespace
}  // namespace vqt::smart_card::sweep
