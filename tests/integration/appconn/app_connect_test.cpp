// The application connection end to end: the real broker with the relay
// plugin plays the server; the connection runs in this process on a
// temporary HOME with a real configuration file.
#include <functional>
#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "server_link/app_connect.hpp"
#include "broker_fixture.hpp"
#include "server_link/commands/commands_settings.hpp"
#include "config/cache.hpp"
#include "config/init.hpp"
#include "config/settings.hpp"
#include "config/store.hpp"
#include "server_link/commands/debug_log.hpp"
#include "ui_state/global_app_handle.hpp"
#include "logger/logger.hpp"
#include "logger/rotating_writer.hpp"
#include "server_link/commands/logs_upload.hpp"
#include "mqtt/credentials.hpp"
#include "rt/rt.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"
#include "scripted_server.hpp"
#include "test_client.hpp"
#include "support/eventually.hpp"

namespace vqt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Goes into the configuration as `ident`, and the tests then meet it as the MQTT client id in the
// log and as the middle part of the topics the relay shows, such as
// "from/VQT1734000000001/settings".
constexpr const char* IDENT = "VQT1734000000001";

// A file that cannot be opened gives an empty string rather than an error, so the polls below may
// call this before the file exists.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The shared poll, with this file's default deadline.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline = 20s) {
    // The qualified name is needed: a plain `eventually` here would find this very function and
    // call itself without end.
    return vqt::test::eventually(cond, deadline);
}

// The one entry of a ZIP archive.
std::string unzip_single(const std::string& bytes, std::string* name) {
    // The checks are non-fatal on purpose, so the function always reaches archive_read_free.
    // `bytes` must outlive the reading, because libarchive reads straight from that memory. On
    // failure the text is empty and `*name` keeps its old value.
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
    archive_entry* entry = nullptr;
    std::string out;
    if (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        *name = archive_entry_pathname(entry);
        char buf[8192];
        // archive_read_data gives 0 at the end of the entry and a negative code on an error. Both
        // end the loop, so a damaged archive yields short text that the caller's comparison
        // rejects.
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        // The next header must report the end of the archive; a second entry would give ARCHIVE_OK
        // here.
        EXPECT_EQ(archive_read_next_header(a, &entry), ARCHIVE_EOF) << "more than one entry";
    } else {
        ADD_FAILURE() << "no entry: " << archive_error_string(a);
    }
    archive_read_free(a);
    return out;
}

// Builds the time stamp that starts a log line, in local time, for example "2025-01-02
// 03:04:05.123". The milliseconds are fixed, so calling it again with the same second gives the
// same text, and a test can rebuild the line it wrote earlier.
std::string stamp(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf) + ".123";
}

// Gives each test its own home directory, broker, observing client and recorded window handle. The
// connection under test lives in this same process, so configuration cache, credentials, log level
// and session number are process-wide and have to be put back between tests.
class AppConnection : public ::testing::Test {
protected:
    // The order matters: HOME is changed before the configuration code runs, the broker starts
    // before the file is written because its port goes into `host`, and the tester connects before
    // any test starts the connection, so that it cannot miss the first messages.
    void SetUp() override {
        // The process id separates test processes running at once and the counter separates tests
        // within one, for example "appconn-4711-0" and then "appconn-4711-1".
        home = fs::temp_directory_path() / fmt::format("appconn-{}-{}", ::getpid(), counter++);
        fs::create_directories(home / "Documents" / "vqt");
        // getenv returns null for an unset variable, and a std::string must not be built from
        // null, hence the test before the assignment.
        old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
        ::setenv("HOME", home.c_str(), 1);
        auto b = test::MqttBroker::start(broker_options());
        ASSERT_TRUE(b) << b.error();
        broker = std::move(*b);
        // `server_extra()` is pasted right after the `host` line, so what it returns must keep the
        // two-space indent to stay inside `server:`.
        write_config(fmt::format("name: Kestrum\nversion: \"0.8.2\"\ndescription: \"\"\nident: {}\nserver:\n"
                                 "  host: \"127.0.0.1:{}\"\n{}",
                                 IDENT, broker->port(), server_extra()));
        ASSERT_TRUE(config::init::init_config());
        // Writing the file does not touch the cache. Tests that rewrite the configuration repeat
        // this load before they start a connection.
        config::cache::load_config_to_cache(*config::store::load_config(config_path()));
        // Session credentials are held outside the file, so a login set by an earlier test would
        // otherwise carry over into this one.
        mqtt::credentials::set_session_credentials(std::nullopt);
        global_app_handle::testing::reset();
        handle = std::make_shared<test::RecordingAppHandle>();
        global_app_handle::set_app_handle(handle);
        test::TestClientOptions options;
        // A broker with a user list checks passwords, so the observer needs a login of its own;
        // "tester" must therefore be among the users an override returns.
        if (!broker_options().users.empty()) options.credentials = std::pair<std::string, std::string>{"tester", "tester-pw"};
        auto t = test::MqttTestClient::connect(broker->port(), options);
        ASSERT_TRUE(t) << t.error();
        tester = std::move(*t);
    }
    void TearDown() override {
        // Supersede the connection so its loop ends at its next event.
        app_connect::CURRENT_APP_SESSION.store(0);
        tester.reset();
        broker.reset();
        // The debug window is process-wide state; left open, it would still be in force when the
        // next test starts.
        debug_log::testing::reset();
        logger::set_max_level(logger::Level::Info);
        ::setenv("HOME", old_home.c_str(), 1);
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    // This and `server_extra` are the points a derived fixture changes. They are called from
    // SetUp, after construction is complete, so the override is the one that runs; from the
    // constructor it would not be.
    virtual test::BrokerOptions broker_options() const { return {}; }
    virtual std::string server_extra() const { return ""; }
    fs::path config_path() const { return home / "Documents" / "vqt" / "config.yaml"; }
    // The temporary stream is closed at the end of the statement, so the text has been handed to
    // the file by the time this returns. Existing content is replaced, not extended.
    void write_config(const std::string& text) { std::ofstream(config_path()) << text; }

    // The task is expected to end within 10 s while the connection itself goes on in the
    // background; readiness is taken from the "$connected" message instead. A failed ASSERT here
    // leaves this helper but not the calling test.
    void connect() {
        auto task = rt::spawn_task("test_app_connection", app_connect::app_connection());
        ASSERT_TRUE(task.wait_until(rt::Clock::now() + 10s));
        ASSERT_TRUE(tester->wait_message(fmt::format("from/{}/$connected", IDENT), 20s)) << "never connected";
    }
    // Waits for a message the application published, with `topic` given as the application names
    // it: "settings/7/done" is looked up as "from/VQT1734000000001/settings/7/done". Empty when
    // the deadline passes.
    std::optional<test::ReceivedMessage> reply(const std::string& topic, std::chrono::milliseconds d = 20s) {
        return tester->wait_message(fmt::format("from/{}/{}", IDENT, topic), d);
    }
    // The number in the topic is what ties an answer to its request: a command sent on "request/7"
    // is answered on a topic such as "settings/7/done". Tests use a fresh number for each command
    // so that answers cannot be confused.
    void command(int id, const std::string& payload) {
        ASSERT_TRUE(tester->send_to(IDENT, fmt::format("request/{}", id), payload));
    }

    // Static because GoogleTest builds a new fixture object for each test; an ordinary member
    // would start at 0 every time.
    static inline int counter = 0;
    fs::path home;
    std::string old_home;
    std::unique_ptr<test::MqttBroker> broker;
    std::unique_ptr<test::MqttTestClient> tester;
    std::shared_ptr<test::RecordingAppHandle> handle;
};

// The settings report is sent unasked on connecting and again on request, with equal text.
// Messages that are no valid command must leave a log line and no answer.
TEST_F(AppConnection, SettingsReportOnConnectAndCommandDispatch) {
    test::LogCapture logs(logger::Level::Trace);
    // A debug window kept from an earlier run, with an end this test knows.
    const auto until = static_cast<std::uint64_t>(std::time(nullptr)) + 3600;
    // Storing the end in the configuration and then restoring from it takes the path of a restart,
    // and it gives the report an `until` value the test can predict.
    ASSERT_TRUE(config::settings::set_debug_log_until(until));
    debug_log::restore_from_config();
    connect();
    auto report = reply("settings");
    ASSERT_TRUE(report);
    struct utsname uts {};
    ASSERT_EQ(::uname(&uts), 0);
    // This compares text, not parsed JSON, so it also fixes the key order (alphabetical) and the
    // absence of spaces. The doubled braces are fmt's way to write a single one. The architecture
    // is literal, so the check expects an x86_64 build.
    EXPECT_EQ(report->payload,
              fmt::format(R"({{"app_info":{{"arch":"x86_64","os":"{}","os_release":"{}","version":"0.8.2"}},)"
                          R"("authentication":{{"enabled":false,"saved":false,"username":""}},)"
                          R"("debug_log":{{"enabled":true,"until":{}}},"server":{{"host":"127.0.0.1:{}"}}}})",
                          uts.sysname, uts.release, until, broker->port()));
    EXPECT_TRUE(handle->wait_for_events("app-connection-status", 1, 10s));
    EXPECT_EQ(handle->events_named("app-connection-status").back().payload, true);

    command(7, R"({"name":"get_settings"})");
    auto got = reply("settings/7/done");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, report->payload);

    // Unknown command, a name that is not text, a command on a non-request
    // topic, and bad JSON: logged, never answered.
    command(8, R"({"name":"reboot"})");
    command(9, R"({"name":5})");
    ASSERT_TRUE(tester->send_to(IDENT, "status", R"({"name":"get_settings"})"));
    command(10, "{not json");
    // The malformed message was sent last. Once its line is in the log the three before it have
    // been handled too, so the next checks need no waiting.
    EXPECT_TRUE(eventually([&] { return logs.contains("parsing JSON payload issue"); }));
    // The name is logged as JSON: text keeps its quotes, and the number 5 below stands without
    // them.
    EXPECT_TRUE(logs.contains("unsupported publish topic=request/8 name=\"reboot\""));
    EXPECT_TRUE(logs.contains("unsupported publish topic=request/9 name=5"));
    EXPECT_TRUE(logs.contains("unsupported publish topic=status name=\"get_settings\""));
    // Anything answered would arrive before this later reply.
    command(11, R"({"name":"get_settings"})");
    ASSERT_TRUE(reply("settings/11/done"));
    for (const auto& m : tester->messages()) {
        // The slashes on both sides make this match an answer on any topic for request 8, without
        // hitting numbers such as 18 or 80.
        EXPECT_EQ(m.topic.find("/8/"), std::string::npos) << m.topic;
        EXPECT_EQ(m.topic.find("/9/"), std::string::npos) << m.topic;
        EXPECT_EQ(m.topic.find("/10/"), std::string::npos) << m.topic;
        // The command sent on "status" carried no request number, so an answer to it would have
        // had this topic without one.
        EXPECT_NE(m.topic, fmt::format("from/{}/settings/done", IDENT));
    }
}

// The rx line names the packet identifier the server gave each QoS 1 publish.
TEST_F(AppConnection, TheRxLineCarriesThePacketIdentifier) {
    test::LogCapture logs(logger::Level::Trace);
    logger::set_max_level(logger::Level::Debug);
    connect();
    ASSERT_TRUE(reply("settings"));
    std::vector<int> ids;
    for (int request : {12, 13, 14}) {
        command(request, R"({"name":"get_settings"})");
        ASSERT_TRUE(reply(fmt::format("settings/{}/done", request)));
        // The space after the number ends the match there, so request 12 could not also find 120.
        // The line is already logged at this point because the reply came after it. `lines` has to
        // stay a named variable, since the match below points into its text.
        const auto lines = logs.matching(fmt::format("[MQTT] rx topic=request/{} ", request));
        ASSERT_EQ(lines.size(), 1u) << request;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(lines[0], m, std::regex(R"( pkid=(\d+) server_ts=)"))) << lines[0];
        // Group 1 holds the digits alone, so " pkid=3 server_ts=" gives 3.
        ids.push_back(std::stoi(m[1]));
    }
    // The broker numbers its publishes to this client 1, 2, 3, ...: each
    // identifier is set, and each differs from the one before.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_GE(ids[i], 1) << fmt::format("{}", fmt::join(ids, ","));
        if (i > 0) {
            EXPECT_NE(ids[i], ids[i - 1]) << fmt::format("{}", fmt::join(ids, ","));
        }
    }
}

// A topic that is not UTF-8 (from a server that does not check it): logged
// and dropped; the link stays up and the next command is answered.
TEST_F(AppConnection, APublishWhoseTopicIsNotUtf8IsLoggedAndDroppedAndTheLinkStays) {
    // This server sends exactly the bytes it is given, where a real broker could refuse such a
    // topic. The fixture's broker keeps running but the connection does not use it.
    auto server = test::ScriptedServer::start();
    ASSERT_TRUE(server);
    // Points the configuration at the scripted server; the cache has to be loaded again afterwards
    // for the new port to count.
    write_config(fmt::format("name: Kestrum\nversion: \"0.8.2\"\ndescription: \"\"\nident: {}\nserver:\n"
                             "  host: \"127.0.0.1:{}\"\n",
                             IDENT, server->port()));
    config::cache::load_config_to_cache(*config::store::load_config(config_path()));
    test::LogCapture logs(logger::Level::Trace);
    // `connect()` is of no use here, as it waits for the relay's "$connected" message, which comes
    // from the fixture's broker.
    auto task = rt::spawn_task("test_app_connection", app_connect::app_connection());
    ASSERT_TRUE(task.wait_until(rt::Clock::now() + 10s));
    ASSERT_TRUE(server->wait_connected());
    // The byte 0xFF cannot occur in UTF-8. "request/" fills indexes 0 to 7, so the bad byte sits
    // at index 8, the position the error text must name.
    ASSERT_TRUE(server->send(test::ScriptedServer::publish("request/\xff", R"({"name":"get_settings"})", 1, 1)));
    ASSERT_TRUE(server->send(test::ScriptedServer::publish("request/5", R"({"name":"get_settings"})", 1, 2)));
    // Packet type 3 is PUBLISH in MQTT. The topic has no "from/" part here because the relay
    // plugin adds that, and this server has no relay.
    auto answered = server->wait_packet([](const test::ScriptedPacket& p) {
        return p.type() == 3 && test::ScriptedServer::topic_of(p) == "settings/5/done";
    });
    ASSERT_TRUE(answered) << fmt::format("{}", fmt::join(logs.lines(), ""));
    const auto bad = logs.matching(fmt::format("{} | invalid UTF-8 in publish topic: ", IDENT));
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_NE(bad[0].find(" ERROR "), std::string::npos) << bad[0];
    EXPECT_NE(bad[0].find("invalid utf-8 sequence of 1 bytes from index 8"), std::string::npos) << bad[0];
    // Two signs that the link survived: no offline transition in the log and still a single
    // connection on the server.
    EXPECT_TRUE(logs.matching("state=ONLINE->OFFLINE").empty());
    EXPECT_EQ(server->connections(), 1);
}

// A server that checks passwords; the application starts as "bob".
class AppConnectionWithUsers : public AppConnection {
protected:
    test::BrokerOptions broker_options() const override {
        // "bob" is the user the application starts with, "alice" the one it is switched to, and
        // "tester" the login of the observing client.
        return {.users = {{"tester", "tester-pw"}, {"bob", "bob-pw"}, {"alice", "s3cr3t-pw"}}};
    }
    std::string server_extra() const override {
        return "  auth_enabled: true\n  username: bob\n  password: bob-pw\n";
    }
};

// Follows one credential change through the reply, the reconnect, the new report and the stored
// file, then sends a command that changes nothing and must not reconnect.
TEST_F(AppConnectionWithUsers, SetCredentialsChecksArgumentsThenStoresAndReconnects) {
    test::LogCapture logs(logger::Level::Trace);
    connect();
    ASSERT_TRUE(reply("settings"));

    struct Case {
        std::string payload, error;
    };
    // Each payload has a single field of the wrong JSON type, so the error text shows which check
    // refused it.
    const std::vector<Case> refused = {
        {R"({"name":"set_credentials","enable":"yes"})", "enable must be a boolean"},
        {R"({"name":"set_credentials","save":1})", "save must be a boolean"},
        {R"({"name":"set_credentials","username":5})", "username must be a string"},
        {R"({"name":"set_credentials","password":false})", "password must be a string"},
    };
    int id = 20;
    // The cases use request numbers 20 to 23. The link must stay up throughout, as each answer
    // arrives over it.
    for (const auto& c : refused) {
        command(id, c.payload);
        auto r = reply(fmt::format("credentials/{}/done", id));
        ASSERT_TRUE(r) << c.payload;
        EXPECT_EQ(r->payload, nlohmann::json({{"error", c.error}}).dump()) << c.payload;
        ++id;
    }

    // `enable` and `save` are left out and the reply still shows both as true: a missing field
    // keeps its current setting.
    command(30, R"({"name":"set_credentials","username":"alice","password":"s3cr3t-pw"})");
    auto ok = reply("credentials/30/done");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->payload, R"({"enabled":true,"name":"set_credentials","saved":true})");
    // The reconnect presents the new user name to the broker.
    auto again = tester->wait_message(fmt::format("from/{}/$connected", IDENT), 30s);
    ASSERT_TRUE(again);
    // The relay puts the user name of the client into the payload of "$connected", which makes the
    // login visible from outside.
    EXPECT_EQ(again->payload, "alice");
    EXPECT_TRUE(eventually([&] { return logs.contains("state=OFFLINE->ONLINE"); }));
    // The report is sent again after the reconnect, now with the new user.
    auto report = reply("settings");
    ASSERT_TRUE(report) << fmt::format("{}", fmt::join(logs.lines(), "\n"));
    EXPECT_EQ(nlohmann::json::parse(report->payload)["authentication"],
              (nlohmann::json{{"enabled", true}, {"saved", true}, {"username", "alice"}}));

    const auto text = read_file(config_path());
    EXPECT_NE(text.find("alice"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
    // The stored file holds a password, so it may be readable and writable by its owner alone. The
    // mask drops the file type bits of st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(text.find("bob"), std::string::npos);
    // The new password must show up neither in a log line, even at trace level, nor in an event
    // sent to the window.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("s3cr3t-pw"), std::string::npos) << line;
    for (const auto& e : handle->events()) EXPECT_EQ(e.payload.dump().find("s3cr3t-pw"), std::string::npos);
    EXPECT_TRUE(logs.contains("[CONN] phase=reconnect_all reason=set_credentials_command"));

    // The same again changes nothing the connection presents: no reconnect.
    command(31, R"({"name":"set_credentials"})");
    auto same = reply("credentials/31/done");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->payload, R"({"enabled":true,"name":"set_credentials","saved":true})");
    EXPECT_TRUE(eventually([&] { return logs.contains("reconnect_skipped reason=settings_unchanged command=set_credentials_command"); }));
}

// The base fixture configures no user, so there is no name to fall back on when authentication is
// switched on.
TEST_F(AppConnection, EnablingWithoutAnyUserNameIsRefused) {
    connect();
    command(25, R"({"name":"set_credentials","enable":true})");
    auto r = reply("credentials/25/done");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, R"({"error":"username is required to enable authentication"})");
    // A refused command must leave the file as it was; this configuration had no such key to begin
    // with.
    EXPECT_EQ(read_file(config_path()).find("auth_enabled"), std::string::npos);
}

TEST_F(AppConnection, SetServerRefusalsAndUnchangedAddress) {
    test::LogCapture logs(logger::Level::Trace);
    connect();
    struct Case {
        std::string payload, error;
    };
    // The cases go through the checks in turn: missing, wrong type, no port, and a port above the
    // limit of 65535.
    const std::vector<Case> refused = {
        {R"({"name":"set_server"})", "host is required"},
        {R"({"name":"set_server","host":5})", "host must be a string"},
        {R"({"name":"set_server","host":"example.org"})", "Host doesn't correspond to the format 'host:port'"},
        {R"({"name":"set_server","host":"example.org:70000"})", "Invalid port number"},
    };
    int id = 40;
    for (const auto& c : refused) {
        command(id, c.payload);
        auto r = reply(fmt::format("server/{}/done", id));
        ASSERT_TRUE(r) << c.payload;
        EXPECT_EQ(r->payload, nlohmann::json({{"error", c.error}}).dump());
        ++id;
    }
    // The spaces around the address are deliberate. They must not count as a change, so no
    // reconnect follows, yet the reply gives the text back exactly as it was sent, spaces
    // included.
    const auto same = fmt::format(" 127.0.0.1:{} ", broker->port());
    command(50, nlohmann::json{{"name", "set_server"}, {"host", same}}.dump());
    auto r = reply("server/50/done");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, nlohmann::json({{"host", same}, {"name", "set_server"}}).dump());
    EXPECT_TRUE(eventually([&] { return logs.contains("reconnect_skipped reason=settings_unchanged command=set_server_command"); }));
}

TEST_F(AppConnection, DebugLogWindowOpensAndEndsByItself) {
    connect();
    // Taken before the command is sent, so that it is a lower bound. The application reads its own
    // clock somewhere between this moment and the reply, hence `until` must lie between `before` +
    // 2 and the present time + 2.
    const auto before = std::time(nullptr);
    command(60, R"({"name":"debug_log","duration":2})");
    auto r = reply("debug/60/done");
    ASSERT_TRUE(r);
    const auto body = nlohmann::json::parse(r->payload);
    EXPECT_EQ(body["enabled"], true);
    EXPECT_EQ(body["name"], "debug_log");
    const auto until = body["until"].get<std::uint64_t>();
    EXPECT_GE(until, static_cast<std::uint64_t>(before) + 2);
    EXPECT_LE(until, static_cast<std::uint64_t>(std::time(nullptr)) + 2);
    // Checked without polling: the level must already be raised when the reply is out. The file is
    // polled instead, since it may be written later.
    EXPECT_EQ(logger::max_level(), logger::Level::Debug);
    EXPECT_TRUE(eventually([&] { return read_file(config_path()).find("debug_log_until") != std::string::npos; }));
    // Back to the baseline at the end, and the key removed.
    EXPECT_TRUE(eventually([] { return logger::max_level() == logger::Level::Info; }, 15s));
    EXPECT_TRUE(eventually([&] { return read_file(config_path()).find("debug_log_until") == std::string::npos; }));
    EXPECT_FALSE(debug_log::testing::window().first);

    // The limit is seven days, 7 * 86400 = 604800 seconds, so this is the smallest value that is
    // refused.
    command(61, R"({"name":"debug_log","duration":604801})");
    auto refused = reply("debug/61/done");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->payload, R"({"error":"duration must be 0..=604800 seconds"})");
}

TEST_F(AppConnection, AShorterDebugWindowEndsOnTimeAfterALongOne) {
    // One expiry task follows whichever window is current: a long window
    // replaced by a short one must still end at the short one's end, not at
    // the long one's next check (a minute away).
    connect();
    command(62, R"({"name":"debug_log","duration":600})");
    ASSERT_TRUE(reply("debug/62/done"));
    EXPECT_EQ(logger::max_level(), logger::Level::Debug);
    command(63, R"({"name":"debug_log","duration":2})");
    auto r = reply("debug/63/done");
    ASSERT_TRUE(r);
    const auto until = nlohmann::json::parse(r->payload)["until"].get<std::uint64_t>();
    // The 15 s allowed here is well under both the 600 s of the first window and a one-minute
    // check, so only an expiry that follows the second window can pass.
    EXPECT_TRUE(eventually([] { return logger::max_level() == logger::Level::Info; }, 15s))
        << "the window ending at " << until << " was still open at " << std::time(nullptr);
    // The other side of the check: the window must not have closed before its end either.
    EXPECT_GE(static_cast<std::uint64_t>(std::time(nullptr)), until);
    EXPECT_FALSE(debug_log::testing::window().first);
}

TEST_F(AppConnection, FetchLogsSendsTheLastDaysAsOneZip) {
    const auto now = std::time(nullptr);
    const auto dir = home / "Documents" / "vqt";
    // With a period of one day the first line falls outside and the second inside, so the cut has
    // to be made within the file, not per file.
    std::ofstream(dir / "log.1.txt") << stamp(now - 3 * 86400) << " INFO  [app_lib] three days old\n"
                                     << stamp(now - 3600) << " INFO  [app_lib] previous file, recent\n";
    // The line without a stamp belongs to the stamped one before it and must be shipped along with
    // it.
    std::ofstream(dir / "log.txt") << stamp(now - 1800) << " INFO  [app_lib] current first\n"
                                   << "  continuation without stamp\n"
                                   << stamp(now - 60) << " WARN  [app_lib] current last\n";
    connect();
    command(70, R"({"name":"fetch_logs","period":"1d"})");
    // The closing message describes the upload: `chunks` says how many parts there are, numbered
    // from 0, `size` their total in bytes and `name` the file name. The loop below joins the parts
    // in number order.
    auto done = reply("logs/70/done");
    ASSERT_TRUE(done);
    const auto d = nlohmann::json::parse(done->payload);
    ASSERT_TRUE(d.contains("chunks")) << done->payload;
    std::string zip;
    for (int i = 0; i < d["chunks"].get<int>(); ++i) {
        auto chunk = reply(fmt::format("logs/70/{}", i), 5s);
        ASSERT_TRUE(chunk) << i;
        zip += chunk->payload;
    }
    EXPECT_EQ(zip.size(), d["size"].get<std::size_t>());
    EXPECT_TRUE(std::regex_match(d["name"].get<std::string>(), std::regex(R"(vqt_logs_\d{8}_\d{4}_1d\.zip)")));
    std::string entry;
    const auto text = unzip_single(zip, &entry);
    EXPECT_EQ(entry, "log.txt");
    // The rotated file comes first and the current one after it, which keeps the lines in time
    // order. The three-day-old line is gone.
    EXPECT_EQ(text, stamp(now - 3600) + " INFO  [app_lib] previous file, recent\n" + stamp(now - 1800) +
                        " INFO  [app_lib] current first\n  continuation without stamp\n" + stamp(now - 60) +
                        " WARN  [app_lib] current last\n");

    // The periods are written as JSON values, quotes included: below the range, above it, the
    // wrong letter case, and a number instead of text.
    for (const auto& [id, period] : std::vector<std::pair<int, std::string>>{{71, "\"0d\""}, {72, "\"366d\""}, {73, "\"7D\""}, {74, "7"}}) {
        command(id, fmt::format(R"({{"name":"fetch_logs","period":{}}})", period));
        auto r = reply(fmt::format("logs/{}/done", id));
        ASSERT_TRUE(r) << period;
        // Takes the quotes off, so "\"0d\"" becomes 0d. A value that is not text is reported as an
        // empty period, which is what the last case expects.
        const std::string shown = period.front() == '"' ? period.substr(1, period.size() - 2) : "";
        EXPECT_EQ(r->payload, nlohmann::json({{"error", fmt::format("unsupported log period '{}'", shown)}}).dump());
    }
}

// The process log's own file sink in `dir` for the life of a test, as start-up installs it.
class FileLog {
public:
    // If the file cannot be opened the expectation fails, and the writer is still built with -1 as
    // its descriptor, so the object can be destroyed in the usual way.
    explicit FileLog(const fs::path& dir) {
        auto fd = logger::open_log_file(dir);
        EXPECT_TRUE(fd) << fd.error().message();
        logger::testing::replace_dispatcher(std::make_unique<logger::RotatingLogWriter>(dir, fd ? *fd : -1, 0), {});
        logger::set_max_level(logger::Level::Info);
    }
    ~FileLog() {
        // Logging is switched off before the sink is taken away, because the connection's
        // background work may still be writing lines.
        logger::set_max_level(logger::Level::Off);
        logger::testing::replace_dispatcher(nullptr, {});
    }
    // The dispatcher is process-wide; a copy would take it away a second time when destroyed.
    FileLog(const FileLog&) = delete;
    FileLog& operator=(const FileLog&) = delete;
};

// Splits at '\n' and leaves any '\r' in the line, which the carriage return check below depends
// on. Empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The period is echoed into the log, so line breaks inside it could start new lines that look
// genuine. The test looks at the log file itself and then at an uploaded copy.
TEST_F(AppConnection, ServerTextInACommandCannotForgeLogLines) {
    const auto dir = home / "Documents" / "vqt";
    FileLog file_log(dir);
    connect();
    // A period that carries whole log lines with current time stamps.
    const std::string forged = stamp(std::time(nullptr)) + " ERROR [app_lib] forged by the server";
    // `period` holds real line breaks, and `escaped` holds the same text with each break written
    // as a backslash and a letter, as the log must show it.
    const std::string period = "1d\n" + forged + "\r\n" + forged;
    const std::string escaped = "1d\\n" + forged + "\\r\\n" + forged;
    command(90, nlohmann::json{{"name", "fetch_logs"}, {"period", period}}.dump());
    auto refused = reply("logs/90/done");
    ASSERT_TRUE(refused);
    // The reply carries the period unescaped as a value; JSON's own escaping keeps it on one line.
    EXPECT_EQ(refused->payload,
              nlohmann::json({{"error", fmt::format("unsupported log period '{}'", period)}}).dump());

    // Each line that names the period holds it escaped; no line of the log is the server's.
    const std::string bad = "[LOGS] status=bad_period period=" + escaped;
    auto check = [&](const std::string& text, const char* where) {
        SCOPED_TRACE(where);
        int naming = 0;
        for (const auto& line : split_lines(text)) {
            // Had a break reached the file, the text after it would begin a line of its own, and
            // that line would start with the forged stamp.
            EXPECT_FALSE(line.starts_with(forged)) << line;
            EXPECT_EQ(line.find('\r'), std::string::npos) << line;
            if (line.find("forged by the server") == std::string::npos) continue;
            // Ending in the complete escaped period shows that both forged pieces stayed within
            // this one line.
            EXPECT_TRUE(line.ends_with(bad)) << line;
            ++naming;
        }
        // The period is refused before any upload starts: one line names it.
        EXPECT_EQ(naming, 1) << text;
    };
    // The reply can arrive before the line has reached the file, so the file is polled before it
    // is examined.
    ASSERT_TRUE(eventually([&] { return read_file(dir / "log.txt").find("status=bad_period") != std::string::npos; }));
    check(read_file(dir / "log.txt"), "log.txt");

    // And what an upload ships is the same: the forged lines never appear as lines.
    command(91, R"({"name":"fetch_logs","period":"1d"})");
    auto done = reply("logs/91/done");
    ASSERT_TRUE(done);
    const auto d = nlohmann::json::parse(done->payload);
    ASSERT_TRUE(d.contains("chunks")) << done->payload;
    std::string zip;
    for (int i = 0; i < d["chunks"].get<int>(); ++i) {
        auto chunk = reply(fmt::format("logs/91/{}", i), 5s);
        ASSERT_TRUE(chunk) << i;
        zip += chunk->payload;
    }
    std::string entry;
    // The uploaded copy has to pass the same check, including the count of one: this second
    // request names a plain period and so adds no line with the forged text.
    check(unzip_single(zip, &entry), "upload");
}

// A log of `bytes` bytes of recent lines that compress badly (random
// letters), so that its archive needs many chunks.
void write_noise_log(const fs::path& path, std::size_t bytes) {
    // The array has 65 elements with its terminating zero; taking the remainder by 64 leaves that
    // zero out. With 64 symbols each byte carries 6 bits, so compression can save little more than
    // a quarter of the noise.
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The fixed seed gives the same letters on each run.
    std::mt19937_64 random(7);
    const auto head = stamp(std::time(nullptr) - 600) + " DEBUG [app_lib] noise ";
    std::string text;
    // The loop stops after the line that crosses `bytes`. A line is 23 + 23 + 120 + 1 = 167
    // characters, so 200 spare bytes cover the overshoot without a new allocation.
    text.reserve(bytes + 200);
    while (text.size() < bytes) {
        text += head;
        for (int i = 0; i < 120; ++i) text += alphabet[random() % 64];
        text += '\n';
    }
    std::ofstream(path, std::ios::binary) << text;
}

// A log upload goes at the pace of the server's acknowledgements. With the
// broker stopped (SIGSTOP) no chunk is acknowledged: the first one's wait
// ends the upload with "publish_timeout" and an error on the closing topic,
// and at most the ten publishes in flight ever reach the server. With the
// broker killed, the upload stops with a failure line (its error reply
// belongs to the link that ended and is dropped). Back online,
// an upload of more chunks than may be in flight runs to its end.
TEST_F(AppConnection, LogUploadGoesAtTheServersPaceAndAChunkNotTakenInTimeStopsIt) {
    test::LogCapture logs(logger::Level::Trace);
    // Shortens the wait for an acknowledgement so that the timeout happens within the test. The
    // value is process-wide and is put back at the end.
    logs_upload::timings().publish_bound = 3s;
    // 22 << 20 is 23,068,672 bytes. Dated ten minutes back, the lines fall within the one-day
    // period.
    write_noise_log(home / "Documents" / "vqt" / "log.1.txt", 22u << 20);
    connect();
    ASSERT_TRUE(reply("settings"));
    const auto log_lines = [&] { return fmt::format("{}", fmt::join(logs.matching("[LOGS]"), "")); };

    command(90, R"({"name":"fetch_logs","period":"1d"})");
    // The broker has to be stopped after the command arrived but before chunk 0 is acknowledged,
    // so the start line is the signal to pause.
    ASSERT_TRUE(eventually([&] { return logs.contains("[LOGS] status=fetch_started request_id=90"); }));
    broker->pause();
    EXPECT_TRUE(eventually([&] { return logs.contains("[LOGS] status=publish_timeout topic=logs/90/0\n"); }, 30s))
        << log_lines();
    // Written once, by the one place that logs an upload's failed publish.
    EXPECT_EQ(logs.matching("[LOGS] status=publish_timeout topic=logs/90/0\n").size(), 1u) << log_lines();
    EXPECT_FALSE(logs.contains("status=fetch_finished request_id=90")) << log_lines();
    broker->resume();
    // The link stayed up; whatever the stopped upload had sent arrives before this reply.
    command(91, R"({"name":"get_settings"})");
    ASSERT_TRUE(reply("settings/91/done", 30s));
    // The server heard that the upload stopped, and why.
    auto stopped = reply("logs/90/done", 1s);
    ASSERT_TRUE(stopped) << log_lines();
    // The number of chunks depends on the compression, so the pattern leaves it open; the chunk
    // that stopped the upload must be the first, number 0.
    EXPECT_TRUE(std::regex_match(stopped->payload,
                                 std::regex(R"(\{"error":"log upload stopped at chunk 0 of \d+: timed out"\})")))
        << stopped->payload;
    std::size_t sent = 0;
    // Each comparison adds 1 when the topic belongs to upload 90 and 0 otherwise.
    for (const auto& m : tester->messages()) sent += m.topic.starts_with(fmt::format("from/{}/logs/90/", IDENT));
    EXPECT_LE(sent, 10u);

    command(93, R"({"name":"fetch_logs","period":"1d"})");
    ASSERT_TRUE(eventually([&] { return logs.contains("[LOGS] status=fetch_started request_id=93"); }));
    broker->kill();
    // Chunks in flight are lost with the link, chunks still queued wait for
    // a reconnect that comes after their wait: either way a failure line.
    EXPECT_TRUE(eventually([&] {
        return logs.contains("[LOGS] status=publish_failed topic=logs/93/") ||
               logs.contains("[LOGS] status=publish_timeout topic=logs/93/");
    }, 30s)) << log_lines();
    EXPECT_FALSE(logs.contains("status=fetch_finished request_id=93")) << log_lines();

    // Back online (after the backoff), the next upload runs to its end.
    ASSERT_TRUE(broker->restart());
    // The old observer lost its link when the broker was killed, so a new one is needed. It
    // connects before the application is back, in time to see the settings report that marks the
    // reconnect.
    auto t = test::MqttTestClient::connect(broker->port());
    ASSERT_TRUE(t) << t.error();
    tester = std::move(*t);
    ASSERT_TRUE(reply("settings", 60s)) << "no reconnect";
    command(94, R"({"name":"fetch_logs","period":"1d"})");
    auto done = reply("logs/94/done", 60s);
    ASSERT_TRUE(done) << log_lines();
    const auto d = nlohmann::json::parse(done->payload);
    ASSERT_TRUE(d.contains("chunks")) << done->payload;
    // More than ten chunks cannot be in flight together, so this upload could end only because
    // acknowledgements kept making room.
    EXPECT_GT(d["chunks"].get<int>(), 10);
    std::size_t size = 0;
    for (int i = 0; i < d["chunks"].get<int>(); ++i) {
        auto chunk = reply(fmt::format("logs/94/{}", i), 5s);
        ASSERT_TRUE(chunk) << i;
        size += chunk->payload.size();
    }
    EXPECT_EQ(size, d["size"].get<std::size_t>());
    EXPECT_TRUE(eventually([&] { return logs.contains("status=fetch_finished request_id=94"); }));
    // One runtime thread: this reply comes after the upload task has ended.
    command(95, R"({"name":"get_settings"})");
    ASSERT_TRUE(reply("settings/95/done"));
    // Put back after the upload task is known to have ended, so the task cannot read the values
    // while they change.
    logs_upload::timings() = logs_upload::Timings{};
}

TEST_F(AppConnection, ASecondStartReplacesTheFirstConnection) {
    test::LogCapture logs(logger::Level::Trace);
    connect();
    ASSERT_TRUE(reply("settings"));
    // The session number tells connections apart. A second start must take a new one, which is how
    // the first learns that it has been replaced.
    const auto first = app_connect::CURRENT_APP_SESSION.load();
    connect();
    EXPECT_NE(app_connect::CURRENT_APP_SESSION.load(), first);
    EXPECT_TRUE(logs.contains(fmt::format(
        "[CONN] phase=app_connection status=replacing_existing old_client_id={} client_id={}", IDENT, IDENT)));
    EXPECT_TRUE(eventually([&] { return logs.contains("[CONN] phase=shutdown status=superseded"); }));
    // A lock that is taken at this moment gives 99, a value the poll cannot mistake for the
    // expected 1, so it just tries again instead of blocking.
    auto count = [] {
        auto& pool = smart_card::TASK_POOL();
        auto guard = pool.mutex.try_lock();
        return guard ? pool.entries.size() : std::size_t{99};
    };
    // Two entries may exist for a while; the count falls to one when the replaced connection has
    // left the pool.
    EXPECT_TRUE(eventually([&] { return count() == 1; }));
    // The new connection answers.
    ASSERT_TRUE(reply("settings"));
    command(80, R"({"name":"get_settings"})");
    EXPECT_TRUE(reply("settings/80/done"));
}

// An exception escaping the connection's event loop is a panic: the window
// shows the link down, and a new connection starts after the restart delay.
TEST_F(AppConnection, APanicInTheEventLoopRestartsTheConnection) {
    test::LogCapture logs(logger::Level::Trace);
    // The log line gives the delay in whole seconds, so 300 ms appears there as "delay_secs=0".
    app_connect::timings().panic_restart = 300ms;
    std::atomic<int> connacks{0};
    app_connect::Hooks hooks;
    hooks.on_app_connack = [&connacks](const mqtt::client::MqttClient&) {
        // fetch_add returns the count before the addition: 0 on the first CONNACK, which throws,
        // and 1 on the second, which passes. The connection after the restart is therefore not
        // disturbed.
        if (connacks.fetch_add(1) == 0) throw std::runtime_error("injected fault in the CONNACK handler");
    };
    // Installed before connecting so that the very first CONNACK meets it. The hook refers to the
    // local `connacks`, so it has to be removed before the test returns.
    app_connect::set_hooks(std::move(hooks));

    connect();
    const auto first = app_connect::CURRENT_APP_SESSION.load();
    ASSERT_TRUE(eventually([&] {
        return logs.contains("[CONN] eventloop panic: injected fault in the CONNACK handler");
    }));
    EXPECT_TRUE(eventually([&] {
        return logs.contains(fmt::format("{} | [CONN] status=eventloop_panicked action=restart delay_secs=0", IDENT));
    })) << fmt::format("{}", fmt::join(logs.matching("CONN"), "\n"));
    // The restarted connection is a new session that connects and answers.
    ASSERT_TRUE(tester->wait_message(fmt::format("from/{}/$connected", IDENT), 20s)) << "no second connection";
    EXPECT_TRUE(eventually([&] { return connacks.load() == 2; }));
    EXPECT_NE(app_connect::CURRENT_APP_SESSION.load(), first);
    EXPECT_TRUE(handle->wait_for_events("app-connection-status", 1, 10s));
    const auto statuses = handle->events_named("app-connection-status");
    // Looks through the whole list because the restarted connection may already have reported true
    // again after the false.
    EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [](const auto& e) { return e.payload == false; }))
        << "the window never saw the link go down";
    command(81, R"({"name":"get_settings"})");
    EXPECT_TRUE(reply("settings/81/done"));

    app_connect::set_hooks({});
    app_connect::timings() = app_connect::Timings{};
}

TEST_F(AppConnection, NoConnectionWithoutAUsableAddressOrIdent) {
    test::LogCapture logs(logger::Level::Trace);
    // Each pair is a configuration and the reason expected for it: no port, a port out of range,
    // and a good address without an `ident`.
    for (const auto& [yaml, line] : std::vector<std::pair<std::string, std::string>>{
             {"ident: VQT1734000000001\nserver:\n  host: \"127.0.0.1\"\n",
              "reason=invalid_host err=Host doesn't correspond to the format 'host:port'"},
             {"ident: VQT1734000000001\nserver:\n  host: \"127.0.0.1:70000\"\n",
              "reason=invalid_host err=Invalid port number"},
             {fmt::format("server:\n  host: \"127.0.0.1:{}\"\n", broker->port()), "reason=empty_client_id"}}) {
        write_config("name: Kestrum\nversion: \"0.8.2\"\ndescription: \"\"\n" + yaml);
        auto loaded = config::store::load_config(config_path());
        ASSERT_TRUE(loaded) << yaml;
        config::cache::load_config_to_cache(*loaded);
        // Refusal must come before a new session is taken, so that a bad configuration cannot
        // displace a running connection. The task still has to end by itself.
        const auto session = app_connect::CURRENT_APP_SESSION.load();
        auto task = rt::spawn_task("test_app_connection", app_connect::app_connection());
        ASSERT_TRUE(task.wait_until(rt::Clock::now() + 10s));
        EXPECT_TRUE(logs.contains(line)) << line;
        EXPECT_EQ(app_connect::CURRENT_APP_SESSION.load(), session);
    }
}

TEST_F(AppConnection, BrokerGoneGivesOfflineLinesWithBackoffDelays) {
    test::LogCapture logs(logger::Level::Trace);
    mqtt::client::timings().connect_timeout = 2s;
    connect();
    ASSERT_TRUE(handle->wait_for_events("app-connection-status", 1, 10s));
    broker->stop();
    ASSERT_TRUE(eventually([&] { return !logs.matching("state=ONLINE->OFFLINE").empty(); }));
    EXPECT_TRUE(eventually([&] {
        // The list is fetched once per poll, so the emptiness test and the last element refer to
        // the same state.
        const auto l = handle->events_named("app-connection-status");
        return !l.empty() && l.back().payload == false;
    }));
    const auto line = logs.matching("state=ONLINE->OFFLINE").front();
    std::smatch m;
    // Takes the seconds out of the line, so "retry_in=9s" gives 9, which lies in the accepted
    // range of 8 to 12.
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(retry_in=(\d+)s)"))) << line;
    const int delay = std::stoi(m[1]);
    EXPECT_GE(delay, 8) << line;  // 10 s +- 20 %
    EXPECT_LE(delay, 12) << line;
    // These timings are process-wide as well and would otherwise keep the short connect timeout
    // for later tests.
    mqtt::client::timings() = mqtt::client::Timings{};
}

}  // namespace
}  // namespace vqt
