#include "mqtt/topics.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "support/log_capture.hpp"

namespace vqt::mqtt::topics {
namespace {

using namespace std::chrono_literals;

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
    };
    for (const auto& [payload, want] : cases) EXPECT_EQ(card_status(payload), want) << payload;
}

TEST(ReplyTexts, AreCompactWithSortedKeys) {
    EXPECT_EQ(process_rapdu_mqtt_hex("9000"), R"({"payload":"9000"})");
    EXPECT_EQ(process_rapdu_mqtt_hex("6F00"), R"({"payload":"6F00"})");
    EXPECT_EQ(process_rapdu_mqtt_hex(""), R"({"payload":""})");
    EXPECT_EQ(process_session_start_mqtt_hex("3B9F", "T1"), R"({"payload":"3B9F","protocol":"T1"})");
}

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
        auto built = client::build_mqtt_client(io.get_executor(), "CARD000000000001", "127.0.0.1", 1);
        client = built.first;
        loop = std::make_unique<client::EventLoop>(std::move(built.second));
    }
    void TearDown() override { status_timings() = {}; }

    void run_for(std::chrono::milliseconds d) {
        io.restart();
        io.run_for(d);
    }

    asio::io_context io;
    client::MqttClient client;
    std::unique_ptr<client::EventLoop> loop;
    std::shared_ptr<std::atomic<std::uint64_t>> counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(StatusAnswersTest, DelaysClimbAndAServedAnswerResetsThem) {
    StatusAnswers answers;
    auto refuse = [&] { return answers.refused(io.get_executor(), client, counter, flag, [] { return true; }, "C |"); };
    EXPECT_EQ(refuse(), 60u);
    EXPECT_EQ(refuse(), 120u);
    EXPECT_EQ(refuse(), 240u);
    EXPECT_EQ(refuse(), 300u);
    EXPECT_EQ(refuse(), 300u);
    answers.served();
    EXPECT_EQ(answers.refusals, 0u);
    EXPECT_EQ(refuse(), 60u);
}

TEST_F(StatusAnswersTest, OnlyTheLatestAnswerDisconnects) {
    test::LogCapture logs;
    StatusAnswers answers;
    answers.refused(io.get_executor(), client, counter, flag, [] { return true; }, "C |");
    answers.refused(io.get_executor(), client, counter, flag, [] { return true; }, "C |");
    run_for(500ms);
    EXPECT_EQ(client.queued(), 1u);
    EXPECT_TRUE(flag->load());
    EXPECT_EQ(logs.matching("C | [CONN] status=reconnecting reason=not_served").size(), 1u);
}

TEST_F(StatusAnswersTest, ServedAnswerConnectionChangeOrRetiredSessionCancelsTheReconnect) {
    test::LogCapture logs;
    {
        StatusAnswers answers;
        answers.refused(io.get_executor(), client, counter, flag, [] { return true; }, "C |");
        answers.served();
    }
    {
        StatusAnswers answers;
        answers.refused(io.get_executor(), client, counter, flag, [] { return true; }, "C |");
        counter->fetch_add(1);  // a CONNACK or a connection error since the answer
    }
    {
        StatusAnswers answers;
        answers.refused(io.get_executor(), client, counter, flag, [] { return false; }, "C |");  // session retired
    }
    run_for(500ms);
    EXPECT_EQ(client.queued(), 0u);
    EXPECT_FALSE(flag->load());
    EXPECT_FALSE(logs.contains("status=reconnecting"));
}

TEST_F(StatusAnswersTest, AFullRequestQueueClearsTheFlagAndLogsTheFailure) {
    test::LogCapture logs;
    for (std::size_t i = 0; i < client::REQUEST_QUEUE_CAPACITY; ++i) ASSERT_TRUE(client.try_publish("t", "p"));
    ASSERT_FALSE(client.try_publish("t", "p"));
    StatusAnswers answers;
    answers.refused(io.get_executor(), client, counter, flag, nullptr, "C |");
    run_for(500ms);
    EXPECT_FALSE(flag->load());
    EXPECT_TRUE(logs.contains("C | [CONN] status=reconnect_failed err=request queue is full"));
}

TEST_F(StatusAnswersTest, WithoutAFlagTheDisconnectIsStillQueued) {
    StatusAnswers answers;
    answers.refused(io.get_executor(), client, counter, nullptr, [] { return true; }, "RACKCARD C |");
    run_for(500ms);
    EXPECT_EQ(client.queued(), 1u);
}

}  // namespace
}  // namespace vqt::mqtt::topics
