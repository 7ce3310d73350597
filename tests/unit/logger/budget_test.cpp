// The log's budget at the writer, on a clock of the tests' own: how much a
// flood adds to the log a minute through one place, one peer and every peer
// at once (with and without debug logging), that what a person and a healthy
// installation write is written whole, and that every line held back is
// counted once in the summaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logger/budget.hpp"
#include "support/log_capture.hpp"

namespace vqt::logger {
namespace {

using namespace std::chrono_literals;
using Clock = LogBudget::Clock;

Clock::time_point g_now{};
Clock::time_point fake_now() { return g_now; }
bool g_debug = false;
bool fake_debug() { return g_debug; }

constexpr std::string_view TARGET = "app_lib::mqtt::app_connect";
constexpr double MB = 1'000'000.0;

// A kind of line offered at a steady pace (`per_second` lines of `bytes`
// each), or all at once at `at` (`burst` lines) for a scenario's start.
struct Flow {
    std::string peer;  // empty: a line of the application's own
    std::string_view site;
    std::size_t bytes = 100;
    double per_second = 0;
    std::size_t burst = 0;                  // lines offered at once at `at`
    Clock::duration at = Clock::duration{};  // after the scenario's start
    Clock::duration repeat = Clock::duration{};  // the burst again after this (0: once)
};

// The lines that the summaries in `capture` say were held back.
std::uint64_t counted_in(const test::LogCapture& capture) {
    static const std::regex count(" repeated (\\d+) times in ");
    std::uint64_t n = 0;
    for (const auto& line : capture.lines()) {
        std::smatch m;
        if (std::regex_search(line, m, count)) n += std::stoull(m[1]);
    }
    return n;
}

struct Outcome {
    std::vector<std::uint64_t> offered, written;  // lines of each flow
    std::vector<std::uint64_t> written_bytes;     // of each flow
    std::vector<double> minutes;                  // bytes added to the log each minute, summaries included
    std::uint64_t counted = 0;                    // lines the summaries say were held back
};

// Runs `flows` for `length` in steps of `step`, with debug logging open or
// not; the budget's summaries go to the capture, which holds nothing else.
Outcome run(LogBudget& budget, test::LogCapture& capture, const std::vector<Flow>& flows, Clock::duration length,
            bool debug, Clock::duration step = 10ms) {
    g_debug = debug;
    budget.clear();
    capture.clear();
    Outcome out;
    out.offered.assign(flows.size(), 0);
    out.written.assign(flows.size(), 0);
    out.written_bytes.assign(flows.size(), 0);
    std::vector<double> owed(flows.size(), 0.0);
    std::vector<Clock::duration> next_burst;
    for (const auto& f : flows) next_burst.push_back(f.burst ? f.at : Clock::duration::max());
    const std::string text = "a line";
    const auto start = g_now;
    std::size_t summaries_seen = 0;
    double minute = 0;
    auto summary_bytes = [&] {
        const auto lines = capture.lines();
        double n = 0;
        for (std::size_t i = summaries_seen; i < lines.size(); ++i) n += static_cast<double>(lines[i].size());
        summaries_seen = lines.size();
        return n;
    };
    auto offer = [&](std::size_t i) {
        const Flow& f = flows[i];
        ++out.offered[i];
        if (budget.admit({Level::Warn, TARGET, f.site, {}, f.peer, text, f.bytes})) {
            ++out.written[i];
            out.written_bytes[i] += f.bytes;
            minute += static_cast<double>(f.bytes);
        }
    };
    for (Clock::duration t{}; t < length; t += step) {
        g_now = start + t;
        for (std::size_t i = 0; i < flows.size(); ++i) {
            if (t >= next_burst[i]) {
                for (std::size_t n = 0; n < flows[i].burst; ++n) offer(i);
                next_burst[i] = flows[i].repeat.count() ? next_burst[i] + flows[i].repeat : Clock::duration::max();
            }
            owed[i] += flows[i].per_second * std::chrono::duration<double>(step).count();
            for (; owed[i] >= 1.0; owed[i] -= 1.0) offer(i);
        }
        if ((t + step) % 1s == Clock::duration{}) budget.flush_due();
        if ((t + step) % 60s == Clock::duration{}) {
            out.minutes.push_back(minute + summary_bytes());
            minute = 0;
        }
    }
    budget.flush_all();
    out.counted = counted_in(capture);
    g_debug = false;
    return out;
}

std::uint64_t sum(const std::vector<std::uint64_t>& v) {
    std::uint64_t n = 0;
    for (auto x : v) n += x;
    return n;
}

struct BudgetTest : ::testing::Test {
    test::LogCapture capture;
    LogBudget budget{LogBudget::defaults(), &fake_now, &fake_debug};
    void SetUp() override { g_now = Clock::time_point{} + 1000h; }
};

// Four racks at 30 exchanges a second, the lines each exchange writes (their
// sizes as the application writes them), and the server's connection that
// carries the racks' requests.
std::vector<Flow> racks_at_30_a_second(bool debug) {
    std::vector<Flow> flows;
    for (int r = 1; r <= 4; ++r) {
        const std::string rack = fmt::format("RACK SC000{} |", r);
        flows.push_back({rack, "com_port/rack.cpp:428", 122, 30});                // event=command
        flows.push_back({rack, "com_port/transport/operation.cpp:90", 185, 30});  // [SERIAL] op done
        if (debug) {
            flows.push_back({rack, "com_port/rack.cpp:355", 203, 30});           // [XCHG]
            flows.push_back({rack, "com_port/transport/wire.cpp:266", 141, 30});  // [SERIAL] rx
            flows.push_back({rack, "com_port/transport/wire.cpp:251", 108, 30});  // [SERIAL] tx
            flows.push_back({"VQT1734000000001 |", "server_link/app_connect.cpp:230", 135, 30});  // rx
        }
    }
    return flows;
}

// Two reader cards authenticating: an APDU exchange every 50 ms each, with
// the lines a session writes per exchange while debug logging is open.
std::vector<Flow> reader_cards_authenticating() {
    std::vector<Flow> flows;
    for (const char* card : {"1000000000000001 |", "1000000000000002 |"}) {
        flows.push_back({card, "server_link/card_session.cpp:400", 180, 20});  // the request
        flows.push_back({card, "smart_card/card.cpp:226", 160, 20});           // the APDU sent
        flows.push_back({card, "smart_card/card.cpp:229", 160, 20});           // its response
        flows.push_back({card, "server_link/card_session.cpp:450", 170, 20});  // the reply
    }
    return flows;
}

// History: whatever floods, what it adds to the log a minute after its first
// burst is bounded; through one peer by 1 MB (so log.txt keeps its first
// line through 45 minutes of it), through every path of a server by 3 MB,
// or 10 MB while debug logging is open (so the twelve generations kept hold
// an hour). Lines of any size; summaries included.
TEST_F(BudgetTest, AFloodAddsABoundedAmountAMinuteWhateverItsPath) {
    const auto one_place = [](std::string peer, std::size_t bytes) {
        return std::vector<Flow>{{std::move(peer), "mqtt/client_link.cpp:160", bytes, 2000}};
    };
    std::vector<Flow> six_places;  // a command that writes at six places, sent as fast as the link takes it
    for (std::string_view site : {"a.cpp:1", "a.cpp:2", "a.cpp:3", "b.cpp:1", "b.cpp:2", "b.cpp:3"})
        six_places.push_back({"VQT1734000000001 |", site, 600, 500});
    // Every path of one server at once: its connection at four places, 200
    // card sessions at three each and four racks at four each.
    std::vector<Flow> server;
    for (std::string_view site : {"c.cpp:1", "c.cpp:2", "c.cpp:3", "c.cpp:4"})
        server.push_back({"VQT1734000000001 |", site, 4096, 200});
    for (int card = 0; card < 200; ++card)
        for (std::string_view site : {"d.cpp:1", "d.cpp:2", "d.cpp:3"})
            server.push_back({fmt::format("{:016} |", card), site, 4096, 5});
    for (int rack = 0; rack < 4; ++rack)
        for (std::string_view site : {"e.cpp:1", "e.cpp:2", "e.cpp:3", "e.cpp:4"})
            server.push_back({fmt::format("RACK SC{:04} |", rack), site, 16384, 50});

    struct Row {
        const char* name;
        std::vector<Flow> flows;
        bool debug;
        int minutes;
        double per_minute;  // the bound after the first minute, in MB
    };
    const std::vector<Row> rows = {
        {"one peer through one place, lines of 4 KiB", one_place("VQT1734000000001 |", 4096), false, 10, 1.0},
        {"one peer through one place, lines of 80 bytes", one_place("VQT1734000000001 |", 80), false, 10, 1.0},
        {"one place of the application's own", one_place("", 4096), false, 10, 1.0},
        {"one peer through six places", six_places, false, 10, 1.0},
        {"every path of a server", server, false, 5, 3.0},  // 2.8 MB and its summaries
        {"every path of a server while it has debug logging open", server, true, 5, 10.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto out = run(budget, capture, row.flows, std::chrono::minutes(row.minutes), row.debug, 100ms);
        ASSERT_EQ(out.minutes.size(), static_cast<std::size_t>(row.minutes));
        EXPECT_GT(sum(out.offered), sum(out.written) * 2) << "not a flood";
        for (std::size_t m = 1; m < out.minutes.size(); ++m)
            EXPECT_LE(out.minutes[m], row.per_minute * MB) << "minute " << m;
        EXPECT_EQ(sum(out.written) + out.counted, sum(out.offered)) << "every line written or counted";
    }

    SCOPED_TRACE("45 minutes of a flood through one peer keep log.txt's first line");
    for (auto& f : six_places) f.per_second = 100;  // still twenty times what the peer may write
    const auto out = run(budget, capture, six_places, 45min, false, 100ms);
    double total = 0;
    for (double m : out.minutes) total += m;
    EXPECT_LT(total, static_cast<double>(MAX_LOG_BYTES) - 2 * MB) << "room left for the application's own lines";
}

// What a person does, and what a healthy installation does, is written
// whole: nothing is counted.
TEST_F(BudgetTest, APersonsPaceAndAHealthyInstallationAreWrittenWhole) {
    std::vector<Flow> person;  // 30 commands a minute, each writing lines at three places
    for (std::string_view site : {"f.cpp:1", "f.cpp:2", "f.cpp:3"}) {
        person.push_back({"VQT1734000000001 |", site, 4096, 0.5});
        person.push_back({"main window", site, 4096, 0.5});
    }
    // 962 sessions connecting at once, nine lines each at five places and
    // one place of the application's own per session, and all of them again
    // after a broker restart a minute later.
    std::vector<Flow> scale;
    for (int s = 0; s < 962; ++s) {
        const std::string peer = fmt::format("{:016} |", s);
        for (std::string_view site : {"g.cpp:1", "g.cpp:2", "g.cpp:3", "g.cpp:4"})
            scale.push_back({peer, site, 160, 0, 2, 1s, 60s});
        scale.push_back({peer, "g.cpp:5", 160, 0, 1, 1s, 60s});
        scale.push_back({{}, "g.cpp:6", 180, 0, 1, 1s, 60s});
    }
    for (int r = 1; r <= 4; ++r)  // each rack's 240 cards identified and listed at once
        scale.push_back({fmt::format("RACK SC000{} |", r), "h.cpp:1", 200, 0, 240, 1s, 60s});

    auto debug_racks = racks_at_30_a_second(true);
    for (auto& f : reader_cards_authenticating()) debug_racks.push_back(f);

    struct Row {
        const char* name;
        std::vector<Flow> flows;
        bool debug;
        int minutes;
        Clock::duration step = 10ms;
    };
    const std::vector<Row> rows = {
        {"30 commands a minute from the server and from the window, for an hour", person, false, 60},
        {"962 sessions connecting, a broker restart, all back", scale, false, 3, 500ms},
        {"four racks at 30 exchanges a second", racks_at_30_a_second(false), false, 10},
        {"with debug logging open, four racks at 30 exchanges a second and two reader cards authenticating",
         debug_racks, true, 10},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto out = run(budget, capture, row.flows, std::chrono::minutes(row.minutes), row.debug, row.step);
        EXPECT_GT(sum(out.offered), 0u);
        EXPECT_EQ(sum(out.written), sum(out.offered));
        EXPECT_EQ(out.counted, 0u);
    }
}

// A quiet peer's lines are written while another peer floods the same
// place; one rack's exchanges are written while another rack floods. Where
// the whole fleet floods, the log's bound wins, and every line is written
// or counted.
TEST_F(BudgetTest, AQuietPeerIsWrittenWhileAnotherFloodsTheSamePlace) {
    // The window's debug-logging switch, a few times a minute, while the
    // server floods the same place with its own.
    const std::vector<Flow> window_and_server = {
        {"main window", "server_link/commands/debug_log.cpp:264", 120, 0.2},
        {"VQT1734000000001 |", "server_link/commands/debug_log.cpp:264", 120, 120},
        {"VQT1734000000001 |", "com_port/links.cpp:490", 4096, 120},
    };
    // Rack 1 at 30 exchanges a second; rack 2 floods every place its
    // exchanges write at, with lines of 16 KiB.
    std::vector<Flow> two_racks;
    for (const auto& f : racks_at_30_a_second(true))
        if (f.peer == "RACK SC0001 |") two_racks.push_back(f);
    for (const auto& f : racks_at_30_a_second(true))
        if (f.peer == "RACK SC0002 |") two_racks.push_back({f.peer, f.site, 16384, 300});

    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug logging open" : "debug logging closed");
        const auto out = run(budget, capture, window_and_server, 10min, debug);
        EXPECT_EQ(out.written[0], out.offered[0]) << "the window's lines";
        const auto offered = out.offered[1] * window_and_server[1].bytes + out.offered[2] * window_and_server[2].bytes;
        EXPECT_LT(out.written_bytes[1] + out.written_bytes[2], offered / 10) << "the server's flood";
    }
    {
        SCOPED_TRACE("a rack floods while another exchanges");
        const auto out = run(budget, capture, two_racks, 10min, true);
        for (std::size_t i = 0; i < two_racks.size(); ++i) {
            if (two_racks[i].peer == "RACK SC0001 |") EXPECT_EQ(out.written[i], out.offered[i]) << two_racks[i].site;
            else EXPECT_LT(out.written[i], out.offered[i] / 2) << two_racks[i].site;
        }
    }
    {
        SCOPED_TRACE("a whole fleet floods: the log's bound wins and the counts say what was held back");
        std::vector<Flow> fleet = {{"main window", "f.cpp:1", 200, 0.5}};
        for (int p = 0; p < 300; ++p) fleet.push_back({fmt::format("{:016} |", p), "d.cpp:1", 4096, 10});
        const auto out = run(budget, capture, fleet, 5min, false);
        for (std::size_t m = 1; m < out.minutes.size(); ++m) EXPECT_LE(out.minutes[m], 3.0 * MB) << "minute " << m;
        EXPECT_EQ(sum(out.written) + out.counted, sum(out.offered));
    }
}

// A summary per period for each place and peer: the count, the most severe
// level held back, the first and last text (cut), named after the call
// site's kind or its place, and the peer as its first line named it; a
// peer's label and its bare name are one peer.
TEST_F(BudgetTest, ASummaryNamesThePeerThePlaceOrKindAndTheFirstAndLastLine) {
    LogBudget::Options tight = LogBudget::defaults();
    tight.normal.place = {1, 1};  // one line per place and peer
    budget.reset(tight);
    auto offer = [&](Level level, std::string_view peer, std::string_view text, std::string_view kind = {},
                     std::string_view site = "mqtt/client_link.cpp:160") {
        return budget.admit({level, TARGET, site, kind, peer, text, text.size() + 40});
    };
    EXPECT_TRUE(offer(Level::Warn, "VQT1 |", "written"));
    EXPECT_FALSE(offer(Level::Info, "VQT1", "first held")) << "the label and the bare name are one peer";
    EXPECT_FALSE(offer(Level::Error, "VQT1 |", "second held"));
    EXPECT_FALSE(offer(Level::Info, "VQT1 |", std::string(5000, 'x') + "\xC3\xA9"));
    EXPECT_TRUE(offer(Level::Warn, "VQT2 |", "another peer")) << "its own budget";
    EXPECT_TRUE(offer(Level::Warn, "VQT1 |", "another place", {}, "mqtt/client_link.cpp:170"));
    EXPECT_TRUE(offer(Level::Warn, "", "written", "unsupported publish topic", "server_link/app_connect.cpp:281"));
    EXPECT_FALSE(offer(Level::Warn, "", "held", "unsupported publish topic", "server_link/app_connect.cpp:281"));
    EXPECT_TRUE(capture.lines().empty()) << "a summary before its period ended";

    g_now += 59s;
    EXPECT_EQ(budget.flush_due(), g_now + 1s) << "the count falls due with its period";
    g_now += 1s;
    EXPECT_EQ(budget.flush_due(), std::nullopt);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" ERROR [mqtt::app_connect] VQT1 repeated 3 times in 60s, not written: lines logged at "
                            "mqtt/client_link.cpp:160; first: first held; last: " +
                            std::string(200, 'x') + "...\n"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(" WARN  [mqtt::app_connect] repeated 1 times in 60s, not written: unsupported publish "
                            "topic; first: held\n"),
              std::string::npos)
        << lines[1];
    EXPECT_LT(lines[0].size(), 700u);

    // A peer's name is cut to a bounded key: a peer cannot make new keys with
    // long texts that differ at their end.
    capture.clear();
    EXPECT_TRUE(offer(Level::Warn, std::string(100000, 'p'), "a"));
    EXPECT_FALSE(offer(Level::Warn, std::string(100000, 'p') + "q", "b"));
    EXPECT_LE(budget.places(), 4u);
}

// `settle` writes what a peer owes at once (an episode the caller knows is
// over) and leaves its budget as it was; the exit's flush writes everything.
TEST_F(BudgetTest, SettleWritesAPeersCountsNowAndFlushAllEverything) {
    LogBudget::Options tight = LogBudget::defaults();
    tight.normal.place = {1, 1};
    budget.reset(tight);
    auto offer = [&](std::string_view peer, std::string_view site) {
        return budget.admit({Level::Error, TARGET, site, "call_refused", peer, "refused", 60});
    };
    for (int i = 0; i < 3; ++i) offer("open:/dev/r1", "com_port/links.cpp:100");
    for (int i = 0; i < 3; ++i) offer("open:/dev/r1", "com_port/links.cpp:110");
    for (int i = 0; i < 4; ++i) offer("scan", "com_port/links.cpp:100");
    budget.settle("no such peer");
    budget.settle("open:/dev/r1");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines)
        EXPECT_NE(line.find("open:/dev/r1 repeated 2 times in 0s, not written: call_refused; first: refused"),
                  std::string::npos)
            << line;
    EXPECT_FALSE(offer("open:/dev/r1", "com_port/links.cpp:100")) << "its budget is unchanged";
    budget.flush_all();
    lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[2].find("scan repeated 3 times"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("open:/dev/r1 repeated 1 times"), std::string::npos) << lines[3];
}

// Memory stays bounded whatever the number of peers: past the tables'
// capacity, a new place's lines go to its peer and the log only, a new
// peer's to one peer bucket shared by the newcomers; every line is still
// charged to the log and counted when held. What went quiet for a period is
// forgotten. Summaries that fall due together are written a few hundred a
// period; the rest wait, still counting.
TEST_F(BudgetTest, TablesStayBoundedAndSummariesComeAFewHundredAPeriod) {
    LogBudget::Options small = LogBudget::defaults();
    small.places = 8;
    small.peers = 4;
    budget.reset(small);
    std::uint64_t written = 0, offered = 0;
    for (int p = 0; p < 10000; ++p) {
        ++offered;
        written += budget.admit({Level::Warn, TARGET, "mqtt/client_link.cpp:160", {}, fmt::format("peer-{} |", p),
                                 "a line", 4096})
                       ? 1
                       : 0;
    }
    EXPECT_LE(budget.places(), 8u + 1u) << "the places and one catch-all";
    EXPECT_LE(budget.peers(), 4u + 1u) << "the peers and the newcomers' bucket";
    // The four peers followed had their burst; the newcomers shared one.
    const auto peer_burst = LogBudget::defaults().normal.peer.burst;
    EXPECT_LE(written, 4 + 1 + (peer_burst + 4095) / 4096);
    budget.flush_all();
    EXPECT_EQ(written + counted_in(capture), offered);
    g_now += 60s;
    budget.flush_due();
    EXPECT_EQ(budget.places(), 0u) << "quiet for a period: forgotten";
    EXPECT_EQ(budget.peers(), 0u);

    // 600 places that each held a line back fall due together: 256 summaries
    // this period, the others in the next ones, each count whole.
    auto tight = LogBudget::defaults();
    tight.normal.place = {1, 1};
    budget.reset(tight);
    capture.clear();
    for (int p = 0; p < 600; ++p)
        for (int i = 0; i < 2; ++i)
            budget.admit({Level::Warn, TARGET, "mqtt/client_link.cpp:160", {}, fmt::format("peer-{}", p), "x", 50});
    g_now += 60s;
    budget.flush_due();
    EXPECT_EQ(capture.lines().size(), 256u);
    g_now += 60s;
    budget.flush_due();
    EXPECT_EQ(capture.lines().size(), 512u);
    g_now += 60s;
    budget.flush_due();
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 600u);
    for (const auto& line : lines) EXPECT_NE(line.find(" repeated 1 times "), std::string::npos) << line;
}

// Many threads at once: every line is either written or counted, once.
TEST_F(BudgetTest, EveryLineIsWrittenOrCountedOnceAcrossThreads) {
    std::atomic<std::uint64_t> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25000; ++i)
                if (budget.admit({Level::Warn, TARGET, "mqtt/client_link.cpp:160", {}, t % 2 ? "a |" : "b |", "x",
                                  200}))
                    ++written;
        });
    for (auto& t : threads) t.join();
    budget.flush_all();
    const auto counted = counted_in(capture);
    EXPECT_GT(counted, 0u);
    EXPECT_EQ(written.load() + counted, 100000u);
}

// Through the macros and the process-wide budget: a line below the level
// gate is neither written nor counted; a kind names the summary.
TEST(ProcessLogBudget, TheMacrosChargeTheirPlaceAndPeer) {
    constexpr std::string_view LOG_TARGET = "app_lib::logger::test";
    test::LogCapture logs(Level::Info);
    testing::set_log_budget_clock(&fake_now);
    auto tight = LogBudget::defaults();
    tight.normal.place = {1, 1};
    testing::reset_log_budget(tight);
    for (int i = 0; i < 30; ++i) VQT_DEBUG_FROM("src |", "debug line {}", i);
    EXPECT_TRUE(logs.matching("debug line").empty());
    for (int i = 0; i < 30; ++i) VQT_WARN_REPEATED("loud kind", "src |", "loud line {}", i);
    for (int i = 0; i < 3; ++i) VQT_WARN_FROM("other |", "other peer {}", i);
    EXPECT_EQ(logs.matching("loud line").size(), 1u);
    EXPECT_EQ(logs.matching("other peer").size(), 1u);
    log_budget().settle("src");
    EXPECT_EQ(logs.matching("src repeated 29 times in 0s, not written: loud kind; first: loud line 1; "
                            "last: loud line 29")
                  .size(),
              1u);
    flush_budget();
    EXPECT_EQ(logs.matching("other repeated 2 times in 0s, not written: lines logged at budget_test.cpp:")
                  .size(),
              1u);
    testing::set_log_budget_clock(nullptr);
}

}  // namespace
}  // namespace vqt::logger
