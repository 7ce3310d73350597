// The log upload's one slot against a scripted server that never
// acknowledges: an upload is over for the server once it has the closing
// reply, so the next fetch_logs it sends at once is served; while an upload
// waits for its chunk to be acknowledged, a request with a bad period is
// answered with the period's error, one with a good period as refused.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <unistd.h>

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

namespace fs = std::filesystem;

// A client of a scripted server that never acknowledges, with HOME (where
// the log files are looked for) in a new folder. The client lives on the
// process runtime, as the uploads that hold it do: an upload still waiting
// when the test ends keeps it until the process exits.
class LogUploadSlot : public ::testing::Test {
protected:
    void SetUp() override {
        home = fs::temp_directory_path() / fmt::format("upload-slot-{}", ::getpid());
        fs::create_directories(home / "Documents" / "vqt");
        old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
        ::setenv("HOME", home.c_str(), 1);
        mqtt::credentials::set_config_reads(
            {[] { return false; }, [] { return std::optional<mqtt::credentials::Credentials>(); }});
        mqtt::credentials::set_session_credentials(std::nullopt);
        server = test::ScriptedServer::start();
        ASSERT_TRUE(server);
        auto built = mqtt::client::build_mqtt_client(IDENT, "127.0.0.1", server->port());
        client = built.first;
        poller = rt::spawn_task("poll", poll_forever(std::move(built.second)));
        ASSERT_TRUE(server->wait_connected());
    }
    void TearDown() override {
        poller.abort();
        poller.wait_for(5s);
        mqtt::credentials::set_config_reads({});
        logs_upload::timings() = logs_upload::Timings{};
        ::setenv("HOME", old_home.c_str(), 1);
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    std::optional<test::ScriptedPacket> published(const std::string& topic) {
        return server->wait_packet([&](const test::ScriptedPacket& p) {
            return p.type() == 3 && test::ScriptedServer::topic_of(p) == topic;
        });
    }

    fs::path home;
    std::string old_home;
    std::unique_ptr<test::ScriptedServer> server;
    mqtt::client::MqttClient client;
    rt::TaskHandle poller;
};

TEST_F(LogUploadSlot, AClosingReplyFreesTheSlotBeforeItsAcknowledgement) {

    // The scripted server never acknowledges: the closing reply to 90 (an
    // upload that found no log lines) stays unconfirmed.
    logs_upload::handle(client, "VQT1734000000001 |", 90, nlohmann::json{{"period", "1d"}});
    auto first = published("logs/90/done");
    ASSERT_TRUE(first);
    EXPECT_EQ(payload_of(*first), R"j({"error":"no log entries for the last 1 day(s)"})j");
    logs_upload::handle(client, "VQT1734000000001 |", 91, nlohmann::json{{"period", "1d"}});
    auto second = published("logs/91/done");
    ASSERT_TRUE(second);
    EXPECT_EQ(payload_of(*second), R"j({"error":"no log entries for the last 1 day(s)"})j");
}

TEST_F(LogUploadSlot, WhileAnUploadWaitsABadPeriodGetsItsOwnErrorAndAGoodOneIsRefused) {
    // Text that does not compress: the archive needs a second chunk, and the
    // first one is never acknowledged.
    std::mt19937 random(7);
    std::ofstream log(home / "Documents" / "vqt" / "log.txt");
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    for (int line = 0; line < 16'000; ++line) {
        log << stamp << ".000 INFO  [app_lib] ";
        for (int i = 0; i < 100; ++i) log << static_cast<char>('!' + random() % 90);
        log << '\n';
    }
    log.close();
    logs_upload::timings().publish_bound = 3s;
    logs_upload::handle(client, "VQT1734000000001 |", 90, nlohmann::json{{"period", "1d"}});
    ASSERT_TRUE(published("logs/90/0"));

    const std::pair<nlohmann::json, std::string> cases[] = {
        {nlohmann::json{{"period", "0d"}}, R"({"error":"unsupported log period '0d'"})"},
        {nlohmann::json{{"period", 7}}, R"({"error":"unsupported log period ''"})"},
        {nlohmann::json::object(), R"({"error":"unsupported log period ''"})"},
        {nlohmann::json{{"period", "7d"}}, R"({"error":"another log upload is already in progress"})"},
    };
    std::uint64_t id = 91;
    for (const auto& [request, reply] : cases) {
        logs_upload::handle(client, "VQT1734000000001 |", id, request);
        auto answer = published(fmt::format("logs/{}/done", id));
        ASSERT_TRUE(answer) << request.dump();
        EXPECT_EQ(payload_of(*answer), reply) << request.dump();
        ++id;
    }
    // The chunk not acknowledged in time stops the upload, and the server hears it.
    auto stopped = published("logs/90/done");
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(payload_of(*stopped).starts_with(R"({"error":"log upload stopped at chunk 0 of )"))
        << payload_of(*stopped);
    EXPECT_TRUE(payload_of(*stopped).ends_with(R"(: timed out"})")) << payload_of(*stopped);
    for (const auto& p : server->packets())
        EXPECT_NE(p.type() == 3 ? test::ScriptedServer::topic_of(p) : "", "logs/90/1") << "a chunk after the stop";
}

}  // namespace
}  // namespace vqt
