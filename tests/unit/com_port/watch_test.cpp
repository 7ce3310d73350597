// The server's rack watch: the request with its defaults and clamps, the wait
// that doubles on a silent rack, when a reply is published, the watch loop
// against a scripted world (fake clock, scripted replies, a refusing client,
// a link or connection that goes away), and the table of running watches
// (a bad request leaves a running watch alone, a newer one replaces it, a
// watch of an unlinked rack never stays, a late self-removal spares a newer
// entry).
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "com_port/watch.hpp"
#include "com_port_test_util.hpp"
#include "support/log_capture.hpp"

namespace vqt::com_port::cards::watch {
namespace {

using namespace testutil;
using transport::EndReason;
using transport::SerialExchange;
using transport::envelope::SerialEnvelope;
using transport::operation::PlainExchange;

// ---- the request ----------------------------------------------------------------

TEST(WatchRequestTest, DefaultsClampsAndValuesThatDoNotCount) {
    struct Case {
        const char* name;
        std::string payload;
        WatchRequest want;
    };
    // The arguments follow the order interval, refresh, idle, deadline. A payload with only a
    // command gives 1000, 30000, 800 and 5000 ms.
    auto req = [](std::string cmd, std::int64_t interval, std::int64_t refresh, std::int64_t idle,
                  std::int64_t deadline) {
        return WatchRequest{std::move(cmd), milliseconds(interval), milliseconds(refresh), milliseconds(idle),
                            milliseconds(deadline)};
    };
    // Two different things happen to odd values. A whole number outside the range is clamped:
    // interval 5 becomes 20, refresh 10 becomes 1000, and 18446744073709551615, the largest
    // unsigned 64-bit value, becomes 300000. A value that is not such a number counts as absent
    // and gives the default: 5.0, 2e3, "40", -1, true, null, or a number beyond 64 bits. Minus
    // zero counts as 0 and is clamped to 20, not replaced by 1000.
    const std::vector<Case> cases = {
        {"defaults", R"({"cmd":"a501005a"})", req("A501005A", 1000, 30000, 800, 5000)},
        {"empty command", R"({"cmd":""})", req("", 1000, 30000, 800, 5000)},
        {"given values", R"({"cmd":"00","interval_ms":250,"refresh_ms":5000,"idle_ms":40,"deadline_ms":900})",
         req("00", 250, 5000, 40, 900)},
        {"low clamps", R"({"cmd":"00","interval_ms":5,"refresh_ms":10,"idle_ms":0,"deadline_ms":1})",
         req("00", 20, 1000, 20, 20)},
        {"high clamps",
         R"({"cmd":"00","interval_ms":300001,"refresh_ms":18446744073709551615,"idle_ms":999999,"deadline_ms":400000})",
         req("00", 300000, 300000, 300000, 300000)},
        {"refresh just below its floor", R"({"cmd":"00","refresh_ms":999})", req("00", 1000, 1000, 800, 5000)},
        {"fraction, exponent, text, negative, bool, null, beyond 64 bits",
         R"({"cmd":"00","interval_ms":5.0,"refresh_ms":2e3,"idle_ms":"40","deadline_ms":-1,"x":1})",
         req("00", 1000, 30000, 800, 5000)},
        {"more that do not count",
         R"({"cmd":"00","interval_ms":true,"refresh_ms":null,"idle_ms":[40],"deadline_ms":99999999999999999999999})",
         req("00", 1000, 30000, 800, 5000)},
        {"minus zero is zero", R"({"cmd":"00","interval_ms":-0})", req("00", 20, 30000, 800, 5000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse_watch_request(c.payload);
        // An assertion that ends the test, because the next line dereferences the result.
        ASSERT_TRUE(got.has_value()) << reason_text(got.error().kind);
        EXPECT_EQ(*got, c.want);
    }
}

TEST(WatchRequestTest, Refusals) {
    using K = RequestError::Kind;
    // The checks run from the outside in: valid JSON first, then a text field cmd, then its hex.
    // So "[]" is valid JSON without the field, while a stray 0xFF byte inside cmd is already bad
    // JSON and never reaches the hex check. Odd length, other letters and spaces are bad hex, but
    // the empty command is accepted, as the test above shows. The 100000 open brackets check that
    // deep nesting comes back as an error.
    const std::vector<std::pair<std::string, K>> cases = {
        {"", K::bad_json},          {"{nope", K::bad_json},          {"\xff\xfe", K::bad_json},
        {"{}", K::no_cmd_field},    {"[]", K::no_cmd_field},         {"\"A5\"", K::no_cmd_field},
        {R"({"cmd":5})", K::no_cmd_field}, {R"({"cmd":null})", K::no_cmd_field},
        {R"({"cmd":"A"})", K::bad_cmd_hex}, {R"({"cmd":"ZZ"})", K::bad_cmd_hex},
        {R"({"cmd":"A5 01"})", K::bad_cmd_hex},  {"{\"cmd\":\"\xff\"}", K::bad_json},
        {std::string(100000, '['), K::bad_json},
    };
    for (const auto& [payload, kind] : cases) {
        SCOPED_TRACE(payload);
        auto got = parse_watch_request(payload);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, kind);
        // The parser's own text must come along for this kind, since the log line for an ignored
        // request prints it after err=.
        if (kind == K::bad_json) {
            EXPECT_FALSE(got.error().detail.empty());
        }
    }
    // The byte form reads the same bytes.
    const std::vector<std::uint8_t> raw = {'{', '"', 'c', 'm', 'd', '"', ':', '"', 'a', '5', '"', '}'};
    // Also shows that the command is turned to upper case on this path: a5 becomes A5.
    EXPECT_EQ(parse_watch_request(std::span<const std::uint8_t>(raw))->cmd, "A5");
}

TEST(WatchWaitTest, DoublesUpToTheCapOrTheInterval) {
    const milliseconds cap{30'000};
    struct Case {
        std::int64_t interval;
        std::uint32_t failed;
        std::int64_t want;
    };
    // The wait is the interval times 2 to the number of failures, with the exponent stopping at
    // 10. 1000 with 4 failures gives 16000; with 5 it would be 32000 and is held at the cap of
    // 30000. 20 with 10 failures gives 20480 and stays there for 11 and for UINT32_MAX, so a huge
    // count cannot overflow the doubling. An interval above the cap, such as 60000, is neither
    // doubled nor shortened.
    const std::vector<Case> cases = {
        {1000, 0, 1000},   {1000, 1, 2000},   {1000, 4, 16000},  {1000, 5, 30000}, {1000, 50, 30000},
        {20, 0, 20},       {20, 10, 20480},   {20, 11, 20480},   {20, UINT32_MAX, 20480},
        {60000, 0, 60000}, {60000, 3, 60000}, {300000, 10, 300000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("interval={} failed={}", c.interval, c.failed));
        EXPECT_EQ(wait_before_read(milliseconds(c.interval), c.failed, cap), milliseconds(c.want));
    }
}

TEST(WatchPublishRuleTest, ChangedFirstOrRefreshDue) {
    const milliseconds refresh{1000};
    // The arguments are the last published reply, the new one, the time since that publish, and
    // the refresh time. With nothing published yet the answer is yes, even for an empty reply at 0
    // ms.
    EXPECT_TRUE(should_publish(std::nullopt, "", 0ms, refresh));
    EXPECT_TRUE(should_publish(std::string("01"), "02", 0ms, refresh));
    EXPECT_FALSE(should_publish(std::string("01"), "01", 999ms, refresh));
    // The limit is inclusive: 999 ms is too early for an unchanged reply and 1000 ms is due.
    EXPECT_TRUE(should_publish(std::string("01"), "01", 1000ms, refresh));
    // An empty last reply is a real value, unlike nullopt, and is compared like any other text.
    EXPECT_TRUE(should_publish(std::string(""), "01", 0ms, refresh));
}

// ---- the loop against a scripted world --------------------------------------------

// The world of one watch: a clock that moves only when the watch sleeps,
// replies served in order (the last one repeats), a link and a connection
// that the script can take away after a number of reads.
struct World {
    std::mutex mutex;
    // Starts one hour after the clock's zero point. at_ms takes the same hour off again, so test
    // times count from the start of the watch.
    Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
    std::deque<SerialExchange> replies;  // front first; the last repeats
    std::vector<milliseconds> sleeps;
    std::vector<std::pair<Clock::time_point, std::string>> published;
    std::vector<std::string> commands;
    int reads = 0;
    // How many publishes to turn down before accepting them; each refusal uses one up.
    int refuse_publishes = 0;
    int link_down_after_reads = -1;  // rack_live false once this many reads happened
    // Works like the link limit above: -1 means it stays, 0 means it is gone before the first
    // read, and 1 means it goes as soon as the first read is counted.
    int app_changed_after_reads = -1;

    bool live() {
        std::lock_guard l(mutex);
        if (link_down_after_reads >= 0 && reads >= link_down_after_reads) return false;
        return true;
    }
    bool app() {
        std::lock_guard l(mutex);
        return !(app_changed_after_reads >= 0 && reads >= app_changed_after_reads);
    }
    asio::awaitable<PlainExchange> read(SerialEnvelope e) {
        std::lock_guard l(mutex);
        commands.push_back(e.command);
        // Counted before the reply is handed back, so with a limit of 1 the link or connection is
        // already gone when the watch decides whether to publish that same reply.
        ++reads;
        // The script needs at least one reply whenever a read can happen, since front() on an
        // empty deque is undefined. The last reply stays in the queue and is served again without
        // end.
        SerialExchange x = replies.front();
        if (replies.size() > 1) replies.pop_front();
        co_return PlainExchange{x, EndReason::silence};
    }
    asio::awaitable<std::expected<void, std::string>> publish(std::string topic, std::string payload) {
        std::lock_guard l(mutex);
        EXPECT_EQ(topic, "rack/SC0001/watch");
        // A refused report leaves no trace in published; the test sees it only through the log and
        // the later retry.
        if (refuse_publishes > 0) {
            --refuse_publishes;
            co_return std::unexpected(std::string("queue full"));
        }
        published.emplace_back(now, std::move(payload));
        co_return std::expected<void, std::string>{};
    }
    // Moves the scripted clock by the full wait and returns at once, so a test covering many
    // seconds takes almost no real time. The list of waits is what the backoff test checks.
    asio::awaitable<void> sleep(milliseconds d) {
        {
            std::lock_guard l(mutex);
            sleeps.push_back(d);
            now += d;
        }
        co_return;
    }

    WatchIo io() {
        // The callbacks hold a plain pointer to this World, so it must outlive the watch. The
        // tests keep it on the stack and run the watch to its end before they leave the scope.
        WatchIo io;
        io.rack_live = [this] { return live(); };
        io.app_current = [this] { return app(); };
        io.read = [this](SerialEnvelope e) { return read(std::move(e)); };
        io.publish = [this](std::string t, std::string p) { return publish(std::move(t), std::move(p)); };
        io.sleep = [this](milliseconds d) { return sleep(d); };
        io.now = [this] {
            std::lock_guard l(mutex);
            return now;
        };
        return io;
    }
    std::int64_t at_ms(Clock::time_point t) const {
        return std::chrono::duration_cast<milliseconds>(t - (Clock::time_point{} + std::chrono::hours(1))).count();
    }
};

SerialExchange good(std::string resp) { return SerialExchange{std::move(resp), ""}; }
SerialExchange failed() { return SerialExchange::failed("no_reply"); }

class WatchLoopTest : public TransportTest {
protected:
    test::LogCapture log;
    Timings saved = timings();
    void TearDown() override {
        // The timings are shared by the whole process and one test lowers the backoff cap, so the
        // saved copy goes back before the base fixture is torn down.
        timings() = saved;
        TransportTest::TearDown();
    }
    Ended run_watch_in(World& world, WatchRequest request) {
        // Blocks until the watch ends by itself. Each script must therefore take the link or the
        // connection away at some point, or the loop would spin on the scripted clock forever.
        return run(run_watch(std::move(request), "rack/SC0001/watch", "RACK SC0001 |", world.io()));
    }
};

TEST_F(WatchLoopTest, UnchangedReplyIsPublishedOnceThenPerRefresh) {
    World world;
    world.replies = {good("5A01")};
    world.link_down_after_reads = 10;
    // Interval 300 ms and refresh 1000 ms do not divide evenly, which is the point. After the
    // publish at 300, the read at 1200 is only 900 ms later and stays quiet; the one at 1500 is
    // 1200 ms later and publishes. The next is again 1200 ms on, at 2700.
    WatchRequest request{"A501", 300ms, 1000ms, 50ms, 500ms};
    EXPECT_EQ(run_watch_in(world, request), Ended::link_down);
    // Reads at 300, 600, ... 3000 ms; publishes at the first read and then at
    // the first read at least 1 s after the last publish.
    std::vector<std::int64_t> at;
    for (const auto& [t, payload] : world.published) {
        at.push_back(world.at_ms(t));
        EXPECT_EQ(payload, R"({"serial_err":"","serial_resp":"5A01"})");
    }
    EXPECT_EQ(at, (std::vector<std::int64_t>{300, 1500, 2700}));
    EXPECT_EQ(world.commands.front(), "A501");
    // The wait comes before the first read, so a new watch does not read at once.
    EXPECT_EQ(world.sleeps.front(), 300ms);
    // All three publishes log status=change_detected, although the second and third are refreshes
    // of an unchanged reply. The two bytes are 5A and 01, counted after decoding the hex.
    EXPECT_EQ(log.matching("RACK SC0001 | [WATCH] status=change_detected rx_bytes=2 end=silence").size(), 3u);
    EXPECT_TRUE(log.contains("RACK SC0001 | [WATCH] status=ended reason=link_down"));
}

TEST_F(WatchLoopTest, SilentRackDoublesTheWaitAndTheFirstGoodReadResetsIt) {
    timings().backoff_cap = 1000ms;
    World world;
    world.replies = {failed(), failed(), failed(), failed(), failed(), failed(), good("01"), good("01"), good("02")};
    // Ten reads but eleven waits: the link is found gone only after the wait that follows the
    // tenth read. Four failures would ask for 1600 ms, so from there the cap of 1000 holds until
    // the seventh read succeeds.
    world.link_down_after_reads = 10;
    // The refresh of 60 seconds is far longer than the roughly 5 seconds of scripted time, so only
    // a changed reply can cause the second publish.
    EXPECT_EQ(run_watch_in(world, WatchRequest{"00", 100ms, 60'000ms, 20ms, 20ms}), Ended::link_down);
    std::vector<std::int64_t> waits;
    for (auto d : world.sleeps) waits.push_back(d.count());
    // 100 ms, then doubling per failed read up to the cap; back to the
    // interval after the good read.
    EXPECT_EQ(waits, (std::vector<std::int64_t>{100, 200, 400, 800, 1000, 1000, 1000, 100, 100, 100, 100}));
    // Nothing published while it failed; the first good reply, then the change.
    ASSERT_EQ(world.published.size(), 2u);
    EXPECT_EQ(world.published[0].second, R"({"serial_err":"","serial_resp":"01"})");
    EXPECT_EQ(world.published[1].second, R"({"serial_err":"","serial_resp":"02"})");
}

TEST_F(WatchLoopTest, RefusedPublishIsTriedAgainAtTheNextGoodRead) {
    World world;
    world.replies = {good("01")};
    world.refuse_publishes = 1;
    world.link_down_after_reads = 3;
    run_watch_in(world, WatchRequest{"00", 100ms, 60'000ms, 20ms, 20ms});
    ASSERT_EQ(world.published.size(), 1u);
    // The first read at 100 ms is refused. The reply at 200 ms is the same text and no refresh is
    // due, so it goes out only because a refused report is not remembered as published. The third
    // read at 300 ms then stays quiet.
    EXPECT_EQ(world.at_ms(world.published[0].first), 200);
    EXPECT_TRUE(log.contains("RACK SC0001 | [WATCH] status=publish_failed err=queue full"));
}

TEST_F(WatchLoopTest, EndsWhenTheLinkOrTheConnectionGoes) {
    {
        World world;
        world.replies = {good("01")};
        world.app_changed_after_reads = 0;
        EXPECT_EQ(run_watch_in(world, WatchRequest{"00", 20ms, 1000ms, 20ms, 20ms}), Ended::app_connection_changed);
        // The connection is checked after the wait and before the read, so a watch whose
        // connection is already gone does not touch the rack.
        EXPECT_EQ(world.reads, 0);
        EXPECT_TRUE(log.contains("RACK SC0001 | [WATCH] status=ended reason=app_connection_changed"));
    }
    {
        // The link goes between the read and the publish: the report is
        // dropped and the next pass ends the watch without a read.
        World world;
        world.replies = {good("01")};
        world.link_down_after_reads = 1;
        EXPECT_EQ(run_watch_in(world, WatchRequest{"00", 20ms, 1000ms, 20ms, 20ms}), Ended::link_down);
        EXPECT_EQ(world.reads, 1);
        EXPECT_TRUE(world.published.empty());
        EXPECT_TRUE(log.contains("RACK SC0001 | [WATCH] status=report_dropped reason=link_down"));
    }
    {
        World world;
        world.replies = {good("01")};
        // The same moment as in the block above, between read and publish, but for the connection:
        // the report is dropped and the reason must name the connection, not the link.
        world.app_changed_after_reads = 1;
        EXPECT_EQ(run_watch_in(world, WatchRequest{"00", 20ms, 1000ms, 20ms, 20ms}), Ended::app_connection_changed);
        EXPECT_TRUE(world.published.empty());
        EXPECT_TRUE(log.contains("RACK SC0001 | [WATCH] status=report_dropped reason=app_connection_changed"));
    }
}

// ---- the table --------------------------------------------------------------------

// A world whose watch never reads: it only waits (for real) until aborted.
WatchIo idle_io(std::shared_ptr<std::atomic<bool>> live) {
    WatchIo io;
    // Captured by value, so the flag stays alive as long as the watch holds this callback, which
    // can be longer than the call that started it.
    io.rack_live = [live] { return live->load(); };
    io.app_current = [] { return true; };
    io.read = [](SerialEnvelope) -> asio::awaitable<PlainExchange> { co_return PlainExchange{good("01"), EndReason::silence}; };
    io.publish = [](std::string, std::string) -> asio::awaitable<std::expected<void, std::string>> {
        co_return std::expected<void, std::string>{};
    };
    // Real time, unlike World. With an interval of 60000 ms the watch stays in its first wait for
    // the whole test, which gives the table a running entry to work on.
    io.sleep = [](milliseconds d) { return rt::sleep_for(d); };
    io.now = [] { return Clock::now(); };
    return io;
}

class WatchTableTest : public TransportTest {
protected:
    test::LogCapture log;
    std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(true);
    void TearDown() override {
        // The table outlives the fixture, so a watch left waiting would still be registered when
        // the next test starts.
        stop_all_rack_watches();
        TransportTest::TearDown();
    }
    void start(std::string_view payload, const std::string& rack = "SC0001") {
        // Started from a runtime task, as the application connection does.
        run([](std::string p, std::string r, WatchIo io) -> asio::awaitable<void> {
            // Returns once the watch is armed or refused and does not wait for it to end. The
            // payload, rack and callbacks are passed into the coroutine by value, so it works on
            // its own copies and not on the caller's string_view.
            start_rack_watch_with(p, r, fmt::format("RACK {} |", r), std::move(io));
            co_return;
        }(std::string(payload), rack, idle_io(live)));
    }
};

TEST_F(WatchTableTest, BadRequestsLeaveTheRunningWatchAlone) {
    start(R"({"cmd":"A501","interval_ms":60000})");
    // The arming number identifies one particular watch of a rack, and is empty when none is
    // registered. Comparing it later shows whether the watch was replaced, which a mere check for
    // presence would miss.
    const auto first = watch_arming("SC0001");
    ASSERT_TRUE(first);
    EXPECT_TRUE(log.contains("RACK SC0001 | [WATCH] status=armed interval=60s cmd_bytes=2 idle_ms=800 deadline_ms=5000"));
    // One request for each kind of refusal. The request must be checked before the running watch
    // is stopped, or a typing error from the server would end a working watch.
    start("{nope");
    start(R"({"interval_ms":20})");
    start(R"({"cmd":"XY"})");
    EXPECT_EQ(watch_arming("SC0001"), first);
    EXPECT_TRUE(log.contains("RACK SC0001 | [WATCH] status=ignored reason=bad_json err="));
    EXPECT_TRUE(log.contains("RACK SC0001 | [WATCH] status=ignored reason=no_cmd_field"));
    EXPECT_TRUE(log.contains("RACK SC0001 | [WATCH] status=ignored reason=bad_cmd_hex"));
    EXPECT_EQ(log.matching("[WATCH] status=armed").size(), 1u);
}

TEST_F(WatchTableTest, NewerWatchReplacesAndALateSelfRemovalSparesIt) {
    start(R"({"cmd":"01","interval_ms":60000})");
    const auto first = *watch_arming("SC0001");
    start(R"({"cmd":"02","interval_ms":60000})");
    const auto second = *watch_arming("SC0001");
    // Numbers grow with each arming, so the old and new watch of the same rack can be told apart.
    EXPECT_GT(second, first);
    // The old watch's self-removal, arriving late, removes nothing.
    forget_rack_watch("SC0001", first);
    EXPECT_EQ(watch_arming("SC0001"), second);
    // With the number of the current entry the same call does remove it, so the removal depends on
    // the number and not on the rack alone.
    forget_rack_watch("SC0001", second);
    EXPECT_FALSE(watch_arming("SC0001"));
}

TEST_F(WatchTableTest, RackNotLinkedLeavesNoEntryAndStopsLog) {
    live->store(false);
    start(R"({"cmd":"01"})", "SC0002");
    // A watch of an unlinked rack must not stay in the table, and the log gives the skip its own
    // status instead of reporting it as armed and then ended.
    EXPECT_FALSE(watch_arming("SC0002"));
    EXPECT_TRUE(log.contains("RACK SC0002 | [WATCH] status=skipped reason=rack_not_linked"));

    live->store(true);
    start(R"({"cmd":"01","interval_ms":60000})", "SC0001");
    start(R"({"cmd":"01","interval_ms":60000})", "SC0003");
    stop_rack_watch("SC0001");
    stop_rack_watch("SC0009");  // none: nothing, no line
    EXPECT_FALSE(watch_arming("SC0001"));
    EXPECT_TRUE(watch_arming("SC0003"));
    // One line for SC0001 only: neither the unlinked SC0002 nor the unknown SC0009 counts as
    // stopped.
    EXPECT_EQ(log.matching("[WATCH] status=stopped").size(), 1u);
    stop_all_rack_watches();
    EXPECT_FALSE(watch_arming("SC0003"));
    EXPECT_TRUE(log.contains("RACK SC0003 | [WATCH] status=stopped"));
    EXPECT_FALSE(log.contains("RACK SC0009 | [WATCH]"));
}

TEST_F(WatchTableTest, WatchThatEndsByItselfRemovesItsEntry) {
    // The short interval lets the watch come round to its link check soon after the flag is turned
    // off below.
    start(R"({"cmd":"01","interval_ms":20})");
    ASSERT_TRUE(watch_arming("SC0001"));
    live->store(false);
    // Polled, because the watch notices the lost link on its own next pass, not during the store
    // above.
    EXPECT_TRUE(test::eventually([] { return !watch_arming("SC0001"); }));
    // Checked right after the entry is gone, so the watch must log its end before it removes
    // itself.
    EXPECT_TRUE(log.contains("RACK SC0001 | [WATCH] status=ended reason=link_down"));
}

}  // namespace
}  // namespace vqt::com_port::cards::watch
