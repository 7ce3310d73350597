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
    // The process's pace (a burst of 20, then one a second), a small table.
    RepeatedLines table{RepeatedLines::Options{20, 1s, 60s, 4}, &fake_now};
    void SetUp() override { g_now = Clock::time_point{} + 1000h; }

    // `n` lines of one kind and source; how many were to be written.
    int send(int n, std::string_view source = "APP |", std::string_view kind = KIND, Level level = Level::Warn,
             std::string_view text = "a line") {
        int written = 0;
        for (int i = 0; i < n; ++i) written += table.admit(level, TARGET, kind, source, text) ? 1 : 0;
        return written;
    }
    std::vector<std::string> summaries() const { return logs.matching("not written"); }
};

// The pace a person or a healthy peer keeps is written in full, however long
// it goes on; only what goes beyond it is counted.
TEST_F(RepeatedLinesTest, EveryLineAtAPersonsPaceIsWrittenOnlyAFloodIsCounted) {
    struct Step {
        int lines;
        Clock::duration gap;  // before each line
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        int written;
    };
    const std::vector<Row> rows = {
        {"five a few seconds apart", {{5, 3s}}, 5},
        {"a burst of 20, then one a second for a minute", {{20, 0s}, {60, 1s}}, 80},
        {"four a minute for an hour", {{240, 15s}}, 240},
        {"a burst of 20, then two a second: every other one", {{20, 0s}, {10, 500ms}}, 25},
        {"a flood", {{1000, 0s}}, 20},
        {"a flood, a pause that gives the whole burst back, a flood", {{1000, 0s}, {1, 30s}, {999, 0s}}, 40},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        table.clear();
        logs.clear();
        int written = 0, sent = 0;
        for (const auto& step : row.steps)
            for (int i = 0; i < step.lines; ++i) {
                g_now += step.gap;
                written += send(1);
                ++sent;
            }
        EXPECT_EQ(written, row.written);
        // What was not written is counted, once each, in the summaries.
        table.flush_all();
        std::uint64_t held = 0;
        for (const auto& line : summaries()) {
            const auto at = line.find("APP | repeated ");
            ASSERT_NE(at, std::string::npos) << line;
            held += std::stoull(line.substr(at + 15));
        }
        EXPECT_EQ(held, static_cast<std::uint64_t>(sent - written));
    }
}

// One summary per period: the count, the most severe level held back (not
// the last one's), and the first and last text held back, each cut to a
// bound; a flood that goes on is held back in the next period too.
TEST_F(RepeatedLinesTest, SummaryCarriesTheMostSevereLevelAndTheFirstAndLastText) {
    EXPECT_EQ(send(20), 20);
    EXPECT_EQ(send(1, "APP |", KIND, Level::Info, "first held topic=a"), 0);
    EXPECT_EQ(send(1, "APP |", KIND, Level::Warn, "held topic=b"), 0);
    EXPECT_EQ(send(1, "APP |", KIND, Level::Info, "last held topic=c"), 0);
    g_now += 59s;
    EXPECT_EQ(table.flush_due(), Clock::time_point(g_now + 1s)) << "the count falls due with its period";
    EXPECT_TRUE(summaries().empty()) << "a summary before its period ended";
    g_now += 1s;
    EXPECT_EQ(send(1, "APP |", KIND, Level::Info, "in the next period"), 1) << "the whole burst came back";
    EXPECT_EQ(send(100, "APP |", KIND, Level::Info, std::string(5000, 'x') + "\xC3\xA9"), 19);
    auto lines = summaries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" WARN  [mqtt::app_connect] APP | repeated 3 times in 60s, not written: "
                            "unsupported publish topic; first: first held topic=a; last: last held topic=c\n"),
              std::string::npos)
        << lines[0];

    // The flood stops: what the last period held back is written when its
    // period ends, by the flush (the next line of the kind never comes); a
    // text from outside is cut to a bound.
    g_now += 60s;
    EXPECT_EQ(table.flush_due(), std::nullopt);
    lines = summaries();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(" INFO  [mqtt::app_connect] APP | repeated 81 times in 60s, not written"),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[1].find("; first: " + std::string(200, 'x') + "...; last: " + std::string(200, 'x') + "...\n"),
              std::string::npos)
        << lines[1].substr(0, 200);
    EXPECT_LT(lines[1].size(), 600u);

    // One line held back: its text, no "last".
    table.clear();
    EXPECT_EQ(send(21, "APP |", KIND, Level::Error, "only one"), 20);
    table.flush_all();
    lines = summaries();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find(" ERROR [mqtt::app_connect] APP | repeated 1 times in 0s, not written: "
                            "unsupported publish topic; first: only one\n"),
              std::string::npos)
        << lines[2];
}

// Kinds and sources are counted apart (a new reason is a kind of its own and
// is written however many of another were held back), a level that does not
// pass is not counted at all (the macro asks nothing), and `end` writes what
// is owed at once and gives the source its whole burst back.
TEST_F(RepeatedLinesTest, KindsAndSourcesApartAndEndWritesTheCount) {
    EXPECT_EQ(send(100, "open:/dev/r1", "call_refused pool full"), 20);
    EXPECT_EQ(send(1, "open:/dev/r1", "call_refused pool stopped"), 1);
    EXPECT_EQ(send(30, "card-2 |"), 20);
    EXPECT_EQ(send(30, "open:/dev/r1", "parsing JSON payload issue"), 20);

    table.end(TARGET, "open:/dev/r1", "call_refused pool full");
    auto lines = summaries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("open:/dev/r1 repeated 80 times in 0s, not written: call_refused pool full;"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(send(25, "open:/dev/r1", "call_refused pool full"), 20) << "after its end the kind is written again";

    table.end(TARGET, "open:/dev/r1");  // every kind of the source
    lines = summaries();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find("open:/dev/r1 repeated"), std::string::npos);
    EXPECT_NE(lines[2].find("open:/dev/r1 repeated"), std::string::npos);
    EXPECT_EQ(table.size(), 1u) << "card-2 is still followed";
    table.end(TARGET, "no such source");
    EXPECT_EQ(table.size(), 1u);

    // The process-wide table through the macro: a line below the gate is
    // neither written nor counted.
    constexpr std::string_view LOG_TARGET = "app_lib::logger::test";
    set_max_level(Level::Info);
    for (int i = 0; i < 30; ++i) VQT_DEBUG_REPEATED("quiet kind", "src", "debug line {}", i);
    EXPECT_TRUE(logs.matching("debug line").empty());
    set_max_level(Level::Trace);
    for (int i = 0; i < 30; ++i) VQT_WARN_REPEATED("loud kind", "src", "loud line {}", i);
    EXPECT_EQ(logs.matching("loud line").size(), 20u);
    repeated_lines().end(LOG_TARGET, "src");
    EXPECT_EQ(logs.matching("src repeated 10 times in 0s, not written: loud kind; first: loud line 20; "
                            "last: loud line 29")
                  .size(),
              1u);
}

// A flood of distinct sources cannot grow the table: past its capacity the
// newcomers of a kind share one catch-all. Finding a place takes constant
// time: a newcomer takes the place of the least recent entry when that one
// was quiet for a period, one at a time, and no other entry is looked at.
TEST_F(RepeatedLinesTest, DistinctSourcesShareACatchAllWhenFull) {
    int written = 0;
    for (int i = 0; i < 10000; ++i) written += send(1, "peer-" + std::to_string(i));
    EXPECT_EQ(table.size(), 5u) << "4 sources and the catch-all of their kind";
    EXPECT_EQ(written, 4 + 20);
    table.flush_all();
    auto lines = summaries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("other sources repeated 9976 times in 0s, not written: unsupported publish topic; "
                            "first: a line; last: a line"),
              std::string::npos)
        << lines[0];

    // peer-0 was the least recent; peer-1 keeps busy.
    g_now += 30s;
    EXPECT_EQ(send(1, "peer-1"), 1);
    g_now += 30s;
    EXPECT_EQ(send(1, "new peer"), 1) << "it took the place of peer-0";
    EXPECT_EQ(table.size(), 5u);
    EXPECT_EQ(send(1, "newer peer"), 1) << "it took the place of peer-2";
    EXPECT_EQ(send(1, "newest peer"), 1) << "it took the place of peer-3";
    EXPECT_EQ(send(25, "last peer"), 20) << "peer-1 had a line within the period: no place, so the catch-all";
    EXPECT_EQ(table.size(), 5u);
    table.flush_all();
    lines = summaries();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("other sources repeated 5 times in 0s"), std::string::npos) << lines[1];
    // Once the sources went quiet for a period, the flush forgets them.
    g_now += 60s;
    table.flush_due();
    EXPECT_EQ(table.size(), 0u);

    // Texts from outside used as sources or kinds are cut to a bounded key.
    EXPECT_EQ(send(30, std::string(100000, 'x')), 20);
    EXPECT_EQ(send(10, std::string(100000, 'x') + "y"), 0) << "the same first bytes: the same source";
    EXPECT_EQ(send(30, "peer", std::string(100000, 'k')), 20);
    EXPECT_EQ(send(10, "peer", std::string(100000, 'k') + "y"), 0) << "the same first bytes: the same kind";
}

// Many threads at once: every line is either written or counted once.
TEST_F(RepeatedLinesTest, CountsEveryLineAcrossThreads) {
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] { written += send(25000); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(written.load(), 20);
    table.end(TARGET, "APP |");
    EXPECT_EQ(logs.matching("APP | repeated 99980 times").size(), 1u);
}

// What the process-wide table owes is written when asked (the exit), due or
// not; a test's reset leaves nothing of what an earlier test did.
TEST(ProcessRepeatedLines, FlushWritesWhatIsOwedAndResetForgetsEverything) {
    constexpr std::string_view LOG_TARGET = "app_lib::logger::test";
    {
        test::LogCapture logs;
        for (int i = 0; i < 25; ++i) VQT_ERROR_REPEATED("exit kind", "src", "exit line {}", i);
        EXPECT_FALSE(logs.contains("not written"));
        flush_repeated_lines();
        EXPECT_EQ(logs.matching(" ERROR [logger::test] src repeated 5 times in 0s, not written: exit kind; "
                                "first: exit line 20; last: exit line 24\n")
                      .size(),
                  1u);
        for (int i = 0; i < 25; ++i) VQT_ERROR_REPEATED("exit kind", "src", "again {}", i);
        EXPECT_EQ(logs.matching("again").size(), 0u) << "the bucket is still empty";
        testing::reset_repeated_lines();
        EXPECT_EQ(repeated_lines().size(), 0u);
        VQT_ERROR_REPEATED("exit kind", "src", "after the reset");
        EXPECT_TRUE(logs.contains("after the reset"));
    }
    test::LogCapture next;  // a new capture starts with a table reset too
    VQT_ERROR_REPEATED("exit kind", "src", "in the next capture");
    EXPECT_TRUE(next.contains("in the next capture"));
}

}  // namespace
}  // namespace vqt::logger
