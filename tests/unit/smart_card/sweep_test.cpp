#include <gtest/gtest.h>

#include <chrono>

#include "rt/rt.hpp"
#include "smart_card/sweep.hpp"
#include "support/log_capture.hpp"

namespace vqt::smart_card::sweep {
namespace {

using namespace std::chrono_literals;
namespace pcsc = platform::pcsc;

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
    EXPECT_EQ(event_counter(0x00030122), 3u);
}

TEST(SweepAtrText, EmptyForNoCardStatesAndMissingBytes) {
    pcsc::ReaderState s{"R", 0, 0x22, {0x3B, 0xFF, 0x0a}};
    EXPECT_EQ(atr_text(s), "3bff0a");
    for (std::uint32_t flag : {pcsc::state::IGNORE, pcsc::state::UNKNOWN, pcsc::state::EMPTY}) {
        s.event_state = 0x20 | flag;
        EXPECT_EQ(atr_text(s), "") << flag;
    }
    s.event_state = 0x22;
    s.atr.clear();
    EXPECT_EQ(atr_text(s), "");
}

TEST(SweepReaderNames, VirtualWordsAndUtf8) {
    EXPECT_TRUE(is_virtual_reader("Microsoft UICC ISO Reader 0"));
    EXPECT_TRUE(is_virtual_reader("My VIRTUAL pcd"));
    EXPECT_TRUE(is_virtual_reader("Remote reader"));
    EXPECT_FALSE(is_virtual_reader("Test PCD 00 00"));
    EXPECT_TRUE(is_valid_utf8("Leser \xC3\xA4"));
    EXPECT_FALSE(is_valid_utf8("bad \xC3"));
    EXPECT_FALSE(is_valid_utf8("bad \xFF"));
    EXPECT_FALSE(is_valid_utf8("overlong \xC0\xAF"));
}

TEST(SweepFailedProbes, RetriesAfter2_6_18SecondsPerInsertion) {
    testing::reset();
    EXPECT_EQ(next_failed_probe_retry("R", "3b00", 1), 2u);
    EXPECT_EQ(next_failed_probe_retry("R", "3b00", 1), 6u);
    EXPECT_EQ(next_failed_probe_retry("R", "3b00", 1), 18u);
    EXPECT_EQ(next_failed_probe_retry("R", "3b00", 1), std::nullopt);
    EXPECT_EQ(next_failed_probe_retry("R", "3b00", 1), std::nullopt);
    // A new insertion (counter changed) or another card starts over.
    EXPECT_EQ(next_failed_probe_retry("R", "3b00", 2), 2u);
    EXPECT_EQ(next_failed_probe_retry("R", "3b01", 2), 2u);
    EXPECT_EQ(next_failed_probe_retry("Other", "3b01", 2), 2u);
    testing::reset();
}

class Reconcile : public ::testing::Test {
protected:
    void TearDown() override { live.abort(); }

    ProcessingCard entry(std::string id, std::optional<std::string> reader, std::optional<std::string> atr,
                         bool running) {
        return ProcessingCard{std::move(id), std::move(reader), std::move(atr), nullptr,
                              running ? live : rt::TaskHandle{}, 0};
    }
    static std::vector<std::string> ids(const std::vector<ProcessingCard>& v) {
        std::vector<std::string> out;
        for (const auto& e : v) out.push_back(e.client_id);
        return out;
    }
    static std::vector<std::string> taken(const Reconciled& r) {
        std::vector<std::string> out;
        for (const auto& [e, reason] : r.taken) out.push_back(e.client_id + ":" + reason);
        return out;
    }

    rt::TaskHandle live = rt::spawn_task("live", [] () -> asio::awaitable<void> { co_await rt::sleep_for(60s); }());
};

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

}  // namespace
}  // namespace vqt::smart_card::sweep
