// The served-card pool: session ids, and the task that ends a swapped card's session.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "smart_card/monitor.hpp"
#include "smart_card/smart_card.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace vqt::smart_card {
namespace {

ProcessingCard entry(std::string client, std::optional<std::string> reader, std::uint64_t session) {
    ProcessingCard e;
    e.client_id = std::move(client);
    e.reader = std::move(reader);
    if (e.reader) e.atr = "3b8001";
    e.session_id = session;
    return e;
}

std::vector<std::string> ids(const std::vector<ProcessingCard>& entries) {
    std::vector<std::string> out;
    for (auto& e : entries) out.push_back(e.client_id + "@" + std::to_string(e.session_id));
    return out;
}

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No monitor runs here to take a rescan request: each test starts without one.
        monitor::testing::forget_rescan_request();
        TASK_POOL().entries = {entry("APP", std::nullopt, 1), entry("C1", "R1", 2), entry("C2", "R2", 3),
                               entry("C1", "R2", 4)};
        set_connection_teardown(ConnectionTeardown{
            [this](std::vector<ProcessingCard> taken, std::string reason) -> asio::awaitable<void> {
                ended_.push_back({ids(taken), reason});
                co_return;
            },
            {}});
    }
    void TearDown() override {
        set_connection_teardown({});
        TASK_POOL().entries.clear();
    }
    std::vector<std::pair<std::vector<std::string>, std::string>> ended_;
};

TEST_F(PoolTest, SwappedCardIsFoundBySessionIdAndEndedAsCardSwapped) {
    test::LogCapture log;
    test::run_async(end_swapped_card_session(card::CardChanged{4, "C1", "R2"}));
    EXPECT_EQ(ids(TASK_POOL().entries), (std::vector<std::string>{"APP@1", "C1@2", "C2@3"}));
    ASSERT_EQ(ended_.size(), 1u);
    EXPECT_EQ(ended_[0].first, std::vector<std::string>{"C1@4"});
    EXPECT_EQ(ended_[0].second, "card_swapped");
    // The rescan is requested (no monitor runs here: it says so).
    EXPECT_TRUE(log.contains("Rescan requested, but the monitor context is not available yet"));
}

TEST_F(PoolTest, WithoutSessionIdTheClientIdAndReaderMustBothMatch) {
    test::run_async(end_swapped_card_session(card::CardChanged{std::nullopt, "C1", "R1"}));
    EXPECT_EQ(ids(TASK_POOL().entries), (std::vector<std::string>{"APP@1", "C2@3", "C1@4"}));
    ASSERT_EQ(ended_.size(), 1u);
    EXPECT_EQ(ended_[0].first, std::vector<std::string>{"C1@2"});
    // Nothing matches: nothing is ended, the rescan is still requested (the
    // first one was not taken: no monitor runs here, and it would cover this one).
    monitor::testing::forget_rescan_request();
    test::LogCapture log;
    test::run_async(end_swapped_card_session(card::CardChanged{99, "C9", "R9"}));
    EXPECT_EQ(ended_.size(), 1u);
    EXPECT_EQ(TASK_POOL().entries.size(), 3u);
    EXPECT_TRUE(log.contains("Rescan requested"));
}

TEST(SessionIds, UniqueAndIncreasingAcrossThreads) {
    std::vector<std::vector<std::uint64_t>> got(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) got[t].push_back(next_session_id());
        });
    for (auto& t : threads) t.join();
    std::set<std::uint64_t> all;
    for (auto& v : got) {
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(all.size(), 4000u);
    EXPECT_GE(*all.begin(), 1u);
}

TEST(ManualSync, RestartEndsEveryConnectionAndRequestsARescanWithoutSweeping) {
    // A rescan an earlier test requested is still pending (no monitor runs
    // here to take it), and a pending request covers this one without a line.
    monitor::testing::forget_rescan_request();
    int removed_all = 0;
    set_connection_teardown(ConnectionTeardown{{}, [&]() -> asio::awaitable<void> {
                                                   ++removed_all;
                                                   co_return;
                                               }});
    test::LogCapture log;
    auto r = test::run_async(manual_sync_cards("any reader", true));
    set_connection_teardown({});
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(removed_all, 1);
    EXPECT_TRUE(log.contains("Manual sync cards function is called. Restart: true"));
    EXPECT_TRUE(log.contains("Rescan requested"));
}

}  // namespace
}  // namespace vqt::smart_card
