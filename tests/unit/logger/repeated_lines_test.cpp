#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "logger/repeated_lines.hpp"
#include "support/log_capture.hpp"

namespace vqt::logger {
namespace {

using namespace std::chrono_literals;
using Clock = RepeatedLines::Clock;

// The injected clock of the tests.
Clock::time_point g_now{};
Clock::time_point fake_now() { return g_now; }

constexpr std::string_view TARGET = "app_lib::mqtt::app_connect";
constexpr std::string_view KIND = "unsupported publish topic";

struct RepeatedLinesTest : ::testing::Test {
    test::LogCapture logs;
    RepeatedLines table{RepeatedLines::Options{3, 60s, 4}, &fake_now};
    void SetUp() override { g_now = Clock::time_point{} + 1000h; }

    // `n` lines of one kind and source; how many were to be written.
    int send(int n, std::string_view source = "APP |", std::string_view kind = KIND) {
        int written = 0;
        for (int i = 0; i < n; ++i) written += table.admit(Level::Warn, TARGET, kind, source) ? 1 : 0;
        return written;
    }
    std::vector<std::string> summaries() const { return logs.matching("not written"); }
};

// The first few of a flood are written, the rest counted; each period that
// held lines back ends in one summary with their count, at the lines' own
// level and target; a flood that goes on stays held back.
TEST_F(RepeatedLinesTest, FirstFewThenOneCountPerPeriod) {
    EXPECT_EQ(send(1000), 3);
    EXPECT_TRUE(summaries().empty());
    g_now += 59s;
    EXPECT_EQ(send(10), 0);
    EXPECT_TRUE(summaries().empty()) << "a summary before its period ended";
    g_now += 1s;
    EXPECT_EQ(send(500), 0) << "the flood goes on: held back in the next period too";
    auto lines = summaries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" WARN  [mqtt::app_connect] APP | repeated 1007 times in 60s, not written: "
                            "unsupported publish topic\n"),
              std::string::npos)
        << lines[0];

    // The flood stops: what the last period held back is written when it
    // ends, by the flush (the next line of the kind never comes).
    g_now += 30s;
    EXPECT_EQ(table.flush_due(), Clock::time_point(g_now + 30s)) << "the next count falls due with its period";
    EXPECT_EQ(summaries().size(), 1u);
    g_now += 30s;
    EXPECT_EQ(table.flush_due(), std::nullopt);
    lines = summaries();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("APP | repeated 500 times in 60s, not written"), std::string::npos) << lines[1];

    // A whole period without the kind: it starts afresh, written in full again.
    g_now += 60s;
    EXPECT_EQ(table.flush_due(), std::nullopt);
    EXPECT_EQ(table.size(), 0u) << "a quiet kind is forgotten";
    EXPECT_EQ(send(5), 3);
    EXPECT_EQ(summaries().size(), 2u);
}

// Kinds and sources are counted apart, a level that does not pass is not
// counted at all (the macro asks nothing), and `end` writes what is owed at
// once and lets the next line of that source through.
TEST_F(RepeatedLinesTest, KindsAndSourcesApartAndEndWritesTheCount) {
    EXPECT_EQ(send(10, "card-1 |"), 3);
    EXPECT_EQ(send(10, "card-2 |"), 3);
    EXPECT_EQ(send(10, "card-1 |", "parsing JSON payload issue"), 3);

    table.end(TARGET, "card-1 |", KIND);
    auto lines = summaries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("card-1 | repeated 7 times in 0s, not written: unsupported publish topic"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(send(5, "card-1 |"), 3) << "after its end the kind is written again";

    table.end(TARGET, "card-1 |");  // every kind of the source
    lines = summaries();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find("card-1 | repeated"), std::string::npos);
    EXPECT_NE(lines[2].find("card-1 | repeated"), std::string::npos);
    EXPECT_EQ(table.size(), 1u) << "card-2 is still followed";

    // The process-wide table through the macro: a line below the gate is
    // neither written nor counted.
    constexpr std::string_view LOG_TARGET = "app_lib::logger::test";
    set_max_level(Level::Info);
    for (int i = 0; i < 10; ++i) VQT_DEBUG_REPEATED("quiet kind", "src", "debug line {}", i);
    EXPECT_TRUE(logs.matching("debug line").empty());
    set_max_level(Level::Trace);
    for (int i = 0; i < 10; ++i) VQT_WARN_REPEATED("loud kind", "src", "loud line {}", i);
    EXPECT_EQ(logs.matching("loud line").size(), 3u);
    repeated_lines().end(LOG_TARGET, "src");
    EXPECT_EQ(logs.matching("src repeated 7 times in 0s, not written: loud kind").size(), 1u);
}

// A flood of distinct sources cannot grow the table: past its capacity the
// newcomers of a kind share one catch-all, whose lines count like any other
// source's (the first few written, then one count per period).
TEST_F(RepeatedLinesTest, DistinctSourcesShareACatchAllWhenFull) {
    int written = 0;
    for (int i = 0; i < 10000; ++i) written += send(1, "peer-" + std::to_string(i));
    EXPECT_EQ(table.size(), 5u) << "4 sources and the catch-all of their kind";
    EXPECT_EQ(written, 4 + 3);
    g_now += 60s;
    table.flush_due();
    const auto lines = summaries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("other sources repeated 9993 times in 60s"), std::string::npos) << lines[0];
    // Once the sources went quiet for a period their places are free again.
    g_now += 60s;
    table.flush_due();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(send(1, "new peer"), 1);

    // Texts from outside used as sources are cut to a bounded key.
    EXPECT_EQ(send(10, std::string(100000, 'x')), 3);
    EXPECT_EQ(send(10, std::string(100000, 'x') + "y"), 0) << "the same first bytes: the same source";
}

// Many threads at once: every line is either written or counted once.
TEST_F(RepeatedLinesTest, CountsEveryLineAcrossThreads) {
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] { written += send(25000); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(written.load(), 3);
    table.end(TARGET, "APP |");
    EXPECT_EQ(logs.matching("APP | repeated 99997 times").size(), 1u);
}

}  // namespace
}  // namespace vqt::logger
