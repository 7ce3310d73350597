// A reader card session's request whose topic is not UTF-8 (the client
// delivers the topic's bytes as the server sent them): logged and dropped,
// the card is not touched and nothing is replied. A request on a valid topic
// beside it goes to the card and is answered.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "server_link/card_session.hpp"
#include "smart_card/card.hpp"
#include "support/fake_pcsc.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace vqt::mqtt::card_session {
namespace {

namespace pcsc = platform::pcsc;
constexpr const char* READER = "Fake Reader 00";
constexpr const char* CARD = "AB12CD34EF56GH78";

TEST(CardRequestTopic, ATopicThatIsNotUtf8IsLoggedAndDroppedWithoutTouchingTheCard) {
    static test::FakePcsc* fake = new test::FakePcsc;  // outlives card handles closed on pool threads
    fake->reset();
    auto card = smart_card::card::ManagedCard::create(READER, pcsc::PROTOCOL_T1, *fake);
    ASSERT_TRUE(card) << card.error().message();
    fake->clear_calls();
    asio::io_context never_run;  // the client is never polled: publishes stay queued and countable
    auto [client, loop] = client::build_mqtt_client(never_run.get_executor(), CARD, "127.0.0.1", 1);
    auto session = std::make_shared<CardSession>(CARD, 1, READER, "3B8F8001", std::move(*card), client);

    struct Case {
        std::string topic;
        bool served;
    };
    const std::vector<Case> cases = {
        {"request/\xff", false},
        {"request/\xe2\x82", false},
        {"request/7", true},
    };
    std::size_t transmits = 0;
    std::size_t replies = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        test::LogCapture logs;
        client::Publish p;
        p.topic = c.topic;
        p.payload = R"({"payload":"00A4020C020002","finish":false})";
        test::run_async(session->on_request(p));
        transmits += c.served ? 1 : 0;
        replies += c.served ? 1 : 0;
        EXPECT_EQ(fake->calls_starting("transmit").size(), transmits);
        EXPECT_EQ(client.queued(), replies);
        EXPECT_EQ(logs.matching(fmt::format("{} | Failed to decode incoming topic as UTF-8: ", CARD)).size(),
                  c.served ? 0u : 1u);
    }
    session.reset();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fake->open_contexts() > 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// What a request payload asks of the card, read before the card is touched:
// a payload that is not JSON or has no boolean "finish" is refused with its
// reason logged; "finish" wins over "payload"; the named T protocol is read
// with spaces and either case, an unknown one is ignored with a warning.
TEST(ReadRequest, ReadsTheRequestKindCommandAndProtocolOrLogsWhyNot) {
    using Kind = ReaderRequest::Kind;
    struct Case {
        std::string payload;
        std::optional<ReaderRequest> expected;
        std::string log;  // a line that must be written
    };
    const std::vector<Case> cases = {
        {"{", std::nullopt, "CARD | parsing JSON payload issue: "},
        {"[true]", std::nullopt, "CARD | Finish parameter not found or is not a boolean"},
        {R"({"payload":"00B0"})", std::nullopt, "CARD | Finish parameter not found or is not a boolean"},
        {R"({"finish":1})", std::nullopt, "CARD | Finish parameter not found or is not a boolean"},
        {R"({"finish":true,"payload":"00B0"})", ReaderRequest{Kind::finish, "", std::nullopt}, ""},
        {R"({"finish":false})", ReaderRequest{Kind::no_payload, "", std::nullopt}, ""},
        {R"({"finish":false,"payload":7})", ReaderRequest{Kind::no_payload, "", std::nullopt}, ""},
        {R"({"finish":false,"payload":"","protocol":" t1 "})", ReaderRequest{Kind::start, "", pcsc::PROTOCOL_T1}, ""},
        {R"({"finish":false,"payload":"00a4020c","protocol":"T0"})",
         ReaderRequest{Kind::apdu, "00a4020c", pcsc::PROTOCOL_T0}, ""},
        {R"({"finish":false,"payload":"00B0","protocol":"T2"})", ReaderRequest{Kind::apdu, "00B0", std::nullopt},
         "CARD | server requested unknown T protocol 'T2': ignoring"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        test::LogCapture logs;
        EXPECT_EQ(read_request(c.payload, "CARD |"), c.expected);
        if (!c.log.empty()) {
            EXPECT_TRUE(logs.contains(c.log));
        }
    }
}

}  // namespace
}  // namespace vqt::mqtt::card_session
