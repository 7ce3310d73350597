// The log upload's one slot against a scripted server that holds back its
// acknowledgements: an upload is over for the server once it has the
// closing reply, so the next fetch_logs it sends at once is served.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mqtt/client.hpp"
#include "mqtt/credentials.hpp"
#include "rt/runtime.hpp"
#include "scripted_server.hpp"
#include "server_link/commands/logs_upload.hpp"

namespace vqt {
namespace {

using namespace std::chrono_literals;

constexpr const char* IDENT = "VQT1734000000001";

asio::awaitable<void> poll_forever(mqtt::client::EventLoop loop) {
    for (;;) (void)co_await loop.poll();
}

// The payload of a QoS 1 PUBLISH sent by the client (no properties are set).
std::string payload_of(const test::ScriptedPacket& p) {
    const std::size_t topic_len = (static_cast<unsigned char>(p.body[0]) << 8) | static_cast<unsigned char>(p.body[1]);
    return p.body.substr(2 + topic_len + 2 + 1);
}

TEST(LogUploadSlot, AClosingReplyFreesTheSlotBeforeItsAcknowledgement) {
    rt::Runtime runtime(rt::RuntimeOptions{1, "upload-rt"});
    runtime.start();
    mqtt::credentials::set_config_reads({[] { return false; }, [] { return std::optional<mqtt::credentials::Credentials>(); }});
    mqtt::credentials::set_session_credentials(std::nullopt);
    struct Restore {
        ~Restore() { mqtt::credentials::set_config_reads({}); }
    } restore;

    auto server = test::ScriptedServer::start();
    ASSERT_TRUE(server);
    auto [client, loop] = mqtt::client::build_mqtt_client(runtime.executor(), IDENT, "127.0.0.1", server->port());
    auto poller = runtime.spawn_task("poll", poll_forever(std::move(loop)));
    ASSERT_TRUE(server->wait_connected());
    const auto published = [&](const std::string& topic) {
        return server->wait_packet([&](const test::ScriptedPacket& p) {
            return p.type() == 3 && test::ScriptedServer::topic_of(p) == topic;
        });
    };

    // The scripted server never acknowledges: the reply to 90 stays unconfirmed.
    logs_upload::handle(client, "VQT1734000000001 |", 90, nlohmann::json{{"period", "0d"}});
    ASSERT_TRUE(published("logs/90/done"));
    logs_upload::handle(client, "VQT1734000000001 |", 91, nlohmann::json{{"period", "0d"}});
    auto second = published("logs/91/done");
    ASSERT_TRUE(second);
    EXPECT_EQ(payload_of(*second), R"({"error":"unsupported log period '0d'"})");

    poller.abort();
    poller.wait_for(5s);
    runtime.stop();
}

}  // namespace
}  // namespace vqt
