// The test broker's relay plugin, where the tests lean on its timing.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "broker_fixture.hpp"
#include "test_client.hpp"

namespace vqt::test {
namespace {

using Seen = std::vector<std::pair<std::string, std::string>>;

Seen seen(const MqttTestClient& tester) {
    Seen out;
    for (const auto& m : tester.messages()) out.emplace_back(m.topic, m.payload);
    return out;
}

// A restarted broker may accept a system client before the test side has
// subscribed again. What that client said in between reaches the tester once
// it is there, in order and without the tester's own connect; what comes
// later goes out at once, behind it.
TEST(RelayPlugin, WhatAClientSaidBeforeTheTesterWasBackReachesIt) {
    auto broker = MqttBroker::start();
    ASSERT_TRUE(broker) << broker.error();
    const auto port = (*broker)->port();
    {
        auto before = MqttTestClient::connect(port);
        ASSERT_TRUE(before) << before.error();
    }
    ASSERT_TRUE((*broker)->restart());

    TestClientOptions plain;
    plain.client_id = "early";
    plain.subscription = "";
    auto early = MqttTestClient::connect(port, plain);
    ASSERT_TRUE(early) << early.error();
    ASSERT_TRUE((*early)->publish("settings", "report"));
    ASSERT_TRUE((*early)->publish("rack/R1/link", "up"));

    auto tester = MqttTestClient::connect(port);
    ASSERT_TRUE(tester) << tester.error();
    ASSERT_TRUE((*early)->publish("later", "after"));
    ASSERT_TRUE((*tester)->wait_until(
        [](const std::vector<ReceivedMessage>& m) { return !m.empty() && m.back().topic == "from/early/later"; }))
        << (*broker)->log();
    const Seen expected{{"from/early/$connected", ""},
                        {"from/early/settings", "report"},
                        {"from/early/rack/R1/link", "up"},
                        {"from/early/later", "after"}};
    EXPECT_EQ(seen(**tester), expected);
}

}  // namespace
}  // namespace vqt::test
