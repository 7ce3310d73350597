/*
 * Checks how request topics, card status messages and payloads are read, how replies are written,
 * and how a refused card leads to a delayed reconnect. The first tests are tables over single
 * functions. The StatusAnswers tests use a real client whose loop is not polled, so a requested
 * DISCONNECT stays queued and can be counted. There refused() arms a reconnect and served()
 * cancels it; when it falls due, the connection counter and the caller's check decide whether it
 * still acts. The length of a second is a process-wide setting, cut to 1 ms, so a 60 s delay takes
 * 60 ms.
 */
#include "mqtt/topics.hpp"

#include <gtest/gtest.h>


#include <thread>

#include "support/log_capture.hpp"

namespace vqt::mqtt::topics {
namespace {

using namespace std::chrono_literals;

// The id is the part between the prefix and the next slash or the end. One leading plus and
// leading zeros are accepted, so "+7" and "007" are both 7. The largest 64-bit value,
// 18446744073709551615, is read; one more gives no id and does not wrap to 0.
TEST(RequestIdFromTopic, ReadsOnlyDecimalIdsAfterTheRequestPrefix) {
    struct Case {
        std::string_view topic;
        std::optional<std::uint64_t> id;
    };
    const Case cases[] = {
        {"request/42", 42},
        {"request/42/x", 42},
        {"request/0", 0},
        {"request/007", 7},
        {"request/+7", 7},
        {"request/18446744073709551615", 18446744073709551615ull},
        {"request/18446744073709551616", std::nullopt},
        {"request/99999999999999999999", std::nullopt},
        {"request/-7", std::nullopt},
        {"request/7a", std::nullopt},
        {"request/ 7", std::nullopt},
        {"request/+", std::nullopt},
        {"request/++7", std::nullopt},
        {"request/", std::nullopt},
        {"request//5", std::nullopt},
        {"request/abc", std::nullopt},
        {"request", std::nullopt},
        {"requests/1", std::nullopt},
        {"Request/1", std::nullopt},
        {"foo/request/5", std::nullopt},
        {"response/5", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request_id_from_topic(c.topic), c.id) << c.topic;
    }
}

// Only the prefix at the start is replaced and the rest is not checked: "request/abc" has no
// readable id and still gets a response topic. Without the slash the topic stays as it is.
TEST(RequestToResponseTopic, RewritesOnlyRequestTopics) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"request/5", "response/5"},
        {"request/42/x", "response/42/x"},
        {"request/", "response/"},
        {"request/abc", "response/abc"},
        {"status", "status"},
        {"foo/request/5", "foo/request/5"},
        {"request", "request"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(request_to_response_topic(in), out) << in;
}

// No value means that the card is served; otherwise the value is the reason. A reason that is
// missing, empty or not a string becomes not_served, and so does a payload that cannot be parsed:
// with 1e400 the number overflows, so even "served":true does not count.
TEST(CardStatus, OnlyABooleanTrueServes) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {R"({"served":true})", std::nullopt},
        {R"({"served":true,"reason":"x"})", std::nullopt},
        {R"({"served":false})", "not_served"},
        {R"({"served":false,"reason":"card_blocked"})", "card_blocked"},
        {R"({"served":false,"reason":""})", "not_served"},
        {R"({"served":false,"reason":5})", "not_served"},
        {R"({"served":"true"})", "not_served"},
        {R"({"served":1})", "not_served"},
        {R"({})", "not_served"},
        {R"("served")", "not_served"},
        {"", "not_served"},
        {"{not json", "not_served"},
        {R"({"reason":"expired"})", "expired"},
        {R"({"served":true,"x":1e400})", "not_served"},
    };
    for (const auto& [payload, want] : cases) EXPECT_EQ(card_status(payload), want) << payload;
}

// Whatever the server sends, reading it gives a value or an error text; the
// parser's error is what the log line shows.
TEST(ParsePayload, GivesTheValueOrTheParsersErrorNeverAnException) {
    // A whole number of 401 digits. It fits no 64-bit integer, so the parser reads it as a double,
    // and there it overflows just as 1e400 does.
    const std::string huge = "1" + std::string(400, '0');
    const std::pair<std::string, std::string> refused[] = {
        {"{not json", "syntax error"},
        {"", "syntax error"},
        {R"({"name":"get_settings","x":1e400})", "number overflow parsing '1e400'"},
        {R"({"x":-1e400})", "number overflow parsing '-1e400'"},
        {R"([1,{"y":[1e999]}])", "number overflow parsing '1e999'"},
        {R"({"x":)" + huge + "}", "number overflow parsing '" + huge + "'"},
        {"{\"a\":\"\xff\"}", "ill-formed UTF-8 byte"},
        {R"({"a":"\ud800"})", "surrogate"},
        {R"({"a":1} trailing)", "syntax error"},
    };
    // The expected text is only a part of the parser's message, so its position and other details
    // may differ.
    for (const auto& [payload, error] : refused) {
        auto r = parse_payload(payload);
        ASSERT_FALSE(r) << payload;
        EXPECT_NE(r.error().find(error), std::string::npos) << payload << " -> " << r.error();
    }
    // The values at the edge that must still pass: 1e308 is just inside the range of a double, n
    // is the largest unsigned and m the smallest signed 64-bit integer.
    auto ok = parse_payload(R"({"name":"get_settings","x":1e308,"n":18446744073709551615,"m":-9223372036854775808})");
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["name"], "get_settings");
    EXPECT_EQ((*ok)["n"].get<std::uint64_t>(), 18446744073709551615u);
    // Parsing does not demand an object; an array at the top level is a value as well.
    EXPECT_EQ(parse_payload("[]").value(), nlohmann::json::array());
}

// The texts are compared exactly, so a space or another key order would fail. An empty response
// keeps its payload key with an empty string.
TEST(ReplyTexts, AreCompactWithSortedKeys) {
    EXPECT_EQ(process_rapdu_mqtt_hex("9000"), R"({"payload":"9000"})");
    EXPECT_EQ(process_rapdu_mqtt_hex("6F00"), R"({"payload":"6F00"})");
    EXPECT_EQ(process_rapdu_mqtt_hex(""), R"({"payload":""})");
    EXPECT_EQ(process_session_start_mqtt_hex("3B9F", "T1"), R"({"payload":"3B9F","protocol":"T1"})");
}

// The delay is 60 s doubled for each earlier refusal and capped at 300: two give 60 * 4 = 240,
// three would give 480 and so stay at 300. The count of 4000000000 shows that a huge number
// neither overflows nor brings a short delay back.
TEST(RefusalRetryDelay, ClimbsAndStaysAtFiveMinutes) {
    const std::pair<std::uint32_t, std::uint64_t> cases[] = {
        {0, 60}, {1, 120}, {2, 240}, {3, 300}, {4, 300}, {8, 300}, {9, 300}, {4000000000u, 300},
    };
    for (const auto& [p, d] : cases) EXPECT_EQ(refusal_retry_delay_secs(p), d) << p;
}

// StatusAnswers against a real client handle whose event loop is never
// polled: a queued DISCONNECT shows in the handle's queue.
class StatusAnswersTest : public ::testing::Test {
protected:
    void SetUp() override {
        status_timings().second = 1ms;
        runtime.start();
        auto built = client::build_mqtt_client(runtime.executor(), "CARD000000000001", "127.0.0.1", 1);
        client = built.first;
        // Held by pointer so that TearDown can destroy the loop at a chosen moment.
        loop = std::make_unique<client::EventLoop>(std::move(built.second));
    }
    void TearDown() override {
        // The loop was built on the runtime's executor, so it goes while the runtime is still
        // running.
        loop.reset();
        runtime.stop();
        // Puts the default timings back for the tests that follow.
        status_timings() = {};
    }

    // Waits until `pred` holds, at most `deadline`.
    bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds deadline = 5s) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        // The condition is tested before the clock, so one that already holds costs no wait and it
        // is tested at least once.
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // DISCONNECTs the answers asked for: the client never connects, so each
    // is done at once and its OutgoingDisconnect waits for a poll.
    std::size_t disconnects() const { return loop->pending_events(); }

    // Every object made here shares the fixture's counter, so raising it looks like a connection
    // change to all of them. The flag and the check may both be null.
    std::unique_ptr<StatusAnswers> answers(std::shared_ptr<std::atomic<bool>> f, std::function<bool()> current) {
        return std::make_unique<StatusAnswers>(client, counter, "C |",
                                               StatusAnswers::Checks{std::move(f), std::move(current)}, &runtime);
    }

    // Declared first and so destroyed last, after the client and the loop that use its executor.
    rt::Runtime runtime{rt::RuntimeOptions{2, "test-rt"}};
    client::MqttClient client;
    std::unique_ptr<client::EventLoop> loop;
    std::shared_ptr<std::atomic<std::uint64_t>> counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Becomes true when a reconnect is asked for, and stays false or is cleared when none takes
    // place.
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
};

// refused() returns the delay in real seconds, whatever length the test gives a second. served()
// sets the count to 0, so the climb begins again at 60.
TEST_F(StatusAnswersTest, DelaysClimbAndAServedAnswerResetsThem) {
    status_timings().second = 1h;  // nothing may act during this test
    auto a = answers(flag, [] { return true; });
    EXPECT_EQ(a->refused(), 60u);
    EXPECT_EQ(a->refused(), 120u);
    EXPECT_EQ(a->refused(), 240u);
    EXPECT_EQ(a->refused(), 300u);
    EXPECT_EQ(a->refused(), 300u);
    a->served();
    EXPECT_EQ(a->refusals(), 0u);
    EXPECT_EQ(a->refused(), 60u);
}

// Had the first reconnect survived the second refusal, it would have come due about 60 ms earlier,
// and two DISCONNECTs would be counted after the extra wait.
TEST_F(StatusAnswersTest, OnlyTheLatestAnswerDisconnects) {
    test::LogCapture logs;
    auto a = answers(flag, [] { return true; });
    a->refused();  // due after 60 ms, replaced before
    a->refused();  // due 120 ms after this answer, and acts
    ASSERT_TRUE(eventually([&] { return disconnects() == 1; }));
    EXPECT_TRUE(flag->load());
    std::this_thread::sleep_for(100ms);  // nothing further may happen
    EXPECT_EQ(disconnects(), 1u);
    EXPECT_EQ(logs.matching("C | [CONN] status=reconnecting reason=not_served").size(), 1u);
}

// Three objects, each stopped in a different way: by a served answer, by a change of the counter,
// and by a check that says the session is no longer current. All share one flag and one queue, so
// a single reconnect from any of them fails the test.
TEST_F(StatusAnswersTest, ServedAnswerConnectionChangeOrRetiredSessionCancelsTheReconnect) {
    test::LogCapture logs;
    // Atomic because the check runs on a runtime thread while the test reads the number.
    std::atomic<int> current_checks{0};
    auto served = answers(flag, [] { return true; });
    served->refused();
    served->served();
    auto moved = answers(flag, [] { return true; });
    moved->refused();
    counter->fetch_add(1);  // a CONNACK or a connection error since the answer
    // Made after the counter was raised, so for this object the connection has not changed and the
    // reconnect gets as far as asking the check.
    auto retired = answers(flag, [&] {
        current_checks++;
        return false;
    });
    retired->refused();
    // Waiting for the check proves that the delay really ran out; without it the test could pass
    // because nothing had happened yet.
    ASSERT_TRUE(eventually([&] { return current_checks.load() == 1; }));
    std::this_thread::sleep_for(150ms);  // every delay above has passed
    EXPECT_EQ(disconnects(), 0u);
    EXPECT_FALSE(flag->load());
    EXPECT_FALSE(logs.contains("status=reconnecting"));
}

TEST_F(StatusAnswersTest, AFullRequestQueueClearsTheFlagAndLogsTheFailure) {
    test::LogCapture logs;
    // Nobody polls the loop, so the publishes stay and fill the queue; the DISCONNECT then finds
    // no room.
    for (std::size_t i = 0; i < client::REQUEST_QUEUE_CAPACITY; ++i) ASSERT_TRUE(client.try_publish("t", "p"));
    ASSERT_FALSE(client.try_publish("t", "p"));
    // A null check does not hold the reconnect back: it goes on to ask for the DISCONNECT.
    auto a = answers(flag, nullptr);
    a->refused();
    ASSERT_TRUE(eventually([&] { return logs.contains("C | [CONN] status=reconnect_failed err=request queue is full"); }));
    // The flag is read as soon as the log line is seen, so it has to be cleared before that line
    // is written.
    EXPECT_FALSE(flag->load());
}

TEST_F(StatusAnswersTest, WithoutAFlagTheDisconnectIsStillAskedFor) {
    auto a = answers(nullptr, [] { return true; });
    a->refused();
    EXPECT_TRUE(eventually([&] { return disconnects() == 1; }));
}

// A server that repeats its refusal holds nothing per answer: one pending
// reconnect, re-armed by every refusal (one timer task, not one per answer),
// and that task ends with its owner.
TEST_F(StatusAnswersTest, RefusalsInARowHoldOnePendingReconnect) {
    // With an hour for a second the shortest delay is 60 hours, so no reconnect can come due while
    // the tasks are counted.
    status_timings().second = 1h;
    const auto reconnect_tasks = [&] { return runtime.unfinished_tasks("not_served_reconnect"); };
    auto a = answers(flag, [] { return true; });
    EXPECT_EQ(reconnect_tasks(), 0u);
    for (int i = 0; i < 10'000; ++i) a->refused();
    // The count goes on rising after the delay has reached its cap.
    EXPECT_EQ(a->refusals(), 10'000u);
    EXPECT_EQ(reconnect_tasks(), 1u);
    // The pending delay is 300 hours by now, so the task can end in time only if destroying its
    // owner cancels the wait.
    a.reset();
    EXPECT_TRUE(eventually([&] { return reconnect_tasks() == 0; })) << reconnect_tasks() << " still running";
    EXPECT_EQ(disconnects(), 0u);
}

}  // namespace
}  // namespace vqt::mqtt::topics
