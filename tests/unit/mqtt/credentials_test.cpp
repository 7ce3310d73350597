/*
 * Checks which user name and password the MQTT client connects with, and that the password stays
 * out of the log while they are used. A pair is either set for the session or saved in the
 * configuration; the session's wins, and neither is used while authentication is disabled. The
 * fixture replaces the configuration reads with lambdas over its own members, so a test changes
 * the source by assigning to them. The last test goes back to the default reads and feeds them
 * through the configuration cache. The reads and the session pair are process-wide, so the fixture
 * clears the pair and replaces the reads around each test.
 */
#include "mqtt/credentials.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>

#include "config/cache.hpp"
#include "mqtt/client.hpp"
#include "rt/runtime.hpp"
#include "support/log_capture.hpp"

namespace vqt::mqtt::credentials {
namespace {

class CredentialsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both lambdas read the members at the time of the call, so assigning to enabled or saved
        // is enough; nothing has to be installed again.
        set_config_reads({[this] { return enabled; }, [this] { return saved; }});
        set_session_credentials(std::nullopt);
    }
    void TearDown() override {
        // Drops the lambdas that point to this fixture before it is destroyed.
        set_config_reads({});
        set_session_credentials(std::nullopt);
    }
    bool enabled = false;
    std::optional<Credentials> saved;
};

// The flag decides only whether a pair is used: known_credentials gives the session pair while
// resolved_credentials still gives none. Clearing the session falls back to the saved pair.
TEST_F(CredentialsTest, ResolvedFollowsTheEnabledFlagAndPrefersTheSession) {
    saved = Credentials{"saved-user", "saved-pw"};
    EXPECT_EQ(resolved_credentials(), std::nullopt);  // disabled: nothing even though saved exist
    set_session_credentials(Credentials{"sess", "pw"});
    EXPECT_EQ(resolved_credentials(), std::nullopt);
    EXPECT_EQ(known_credentials(), (Credentials{"sess", "pw"}));
    enabled = true;
    EXPECT_EQ(resolved_credentials(), (Credentials{"sess", "pw"}));
    set_session_credentials(std::nullopt);
    EXPECT_EQ(resolved_credentials(), (Credentials{"saved-user", "saved-pw"}));
    saved = Credentials{"", "pw"};  // an empty saved user name counts as none
    EXPECT_EQ(resolved_credentials(), std::nullopt);
}

// The five expected values are user name, password, enabled, whether a saved pair exists, and
// whether a pair would be used. The fourth looks at the saved pair alone, so a session pair
// without one leaves it false. The fifth needs the flag and a user name; an empty password is
// accepted. With an empty saved user name the password is left out too.
TEST_F(CredentialsTest, AuthStateTable) {
    struct Case {
        bool enabled;
        std::optional<Credentials> saved;
        std::optional<Credentials> session;
        AuthState want;
    };
    const Case cases[] = {
        {false, std::nullopt, std::nullopt, {"", "", false, false, false}},
        {true, std::nullopt, std::nullopt, {"", "", true, false, false}},
        {true, Credentials{"u", "p"}, std::nullopt, {"u", "p", true, true, true}},
        {false, Credentials{"u", "p"}, std::nullopt, {"u", "p", false, true, false}},
        {true, Credentials{"u", "p"}, Credentials{"s", "q"}, {"s", "q", true, true, true}},
        {true, std::nullopt, Credentials{"s", ""}, {"s", "", true, false, true}},
        {true, Credentials{"", "p"}, std::nullopt, {"", "", true, false, false}},
    };
    for (const auto& c : cases) {
        enabled = c.enabled;
        saved = c.saved;
        // Rows without a session pair pass nullopt here, which removes the pair of the row before.
        set_session_credentials(c.session);
        EXPECT_EQ(auth_state(), c.want) << c.want.username << " enabled=" << c.enabled;
    }
}

TEST_F(CredentialsTest, ApplyingLogsWhatWasChosen) {
    test::LogCapture logs;
    enabled = true;
    // Enabled without a pair is not a failure: the result is empty, the client connects
    // anonymously, and a warning says so.
    EXPECT_EQ(client::apply_mqtt_credentials(), std::nullopt);
    EXPECT_TRUE(logs.contains("WARN  [mqtt::client] [CONN] authentication is enabled but no credentials are set: "
                              "connecting anonymously"));
    saved = Credentials{"u", "s3cret"};
    EXPECT_EQ(client::apply_mqtt_credentials(), saved);
    EXPECT_TRUE(logs.contains("DEBUG [mqtt::client] [CONN] mqtt credentials applied (username set)"));
    enabled = false;
    // Empties the capture, so the last check sees only what the disabled call writes, which must
    // be nothing.
    logs.clear();
    EXPECT_EQ(client::apply_mqtt_credentials(), std::nullopt);
    EXPECT_TRUE(logs.lines().empty());
}

// Every step that handles a password, with the log captured at TRACE while
// it runs: the lines written then are where a leak would show.
TEST_F(CredentialsTest, NoLineWrittenWhileCredentialsAreUsedHoldsThePassword) {
    // The whole string appears in no other value of the test, so finding it in a line can only
    // mean that the password was written.
    constexpr const char* PASSWORD = "pw-7Qx!s3cret";
    rt::Runtime runtime{rt::RuntimeOptions{1, "cred-rt"}};
    runtime.start();
    struct Case {
        const char* name;
        bool session;  // the pair comes from the session, else from the configuration
        std::function<void()> use;
    };
    // Returns a function instead of running at once, so the client is built inside the loop below,
    // after the credentials are set and the capture has begun.
    auto build_and_poll = [&runtime](std::uint16_t port) {
        return [&runtime, port] {
            auto [handle, loop] = client::build_mqtt_client(runtime.executor(), "CARD000000000001", "127.0.0.1", port);
            // One connection attempt to a closed port: the CONNECT is built with the pair.
            auto done = asio::co_spawn(runtime.executor(), loop.poll(), asio::use_future);
            // The wait is bounded so that a stuck poll fails the test instead of hanging it. It
            // also keeps the loop, a local that the coroutine works on, alive until the poll is
            // over.
            ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            EXPECT_FALSE(done.get().has_value());
        };
    };
    const std::uint16_t closed_port = 1;  // nothing listens on it
    // The TLS case is built but not polled. It must still log that credentials were applied, which
    // shows that the pair is taken when the client is built.
    const Case cases[] = {
        {"applied from the configuration", false, [] { ASSERT_TRUE(client::apply_mqtt_credentials()); }},
        {"applied from the session", true, [] { ASSERT_TRUE(client::apply_mqtt_credentials()); }},
        {"client built and polled, plain port", false, build_and_poll(closed_port)},
        {"client built and polled, session pair", true, build_and_poll(closed_port)},
        {"client built for the TLS port", false,
         [&runtime] { client::build_mqtt_client(runtime.executor(), "CARD000000000001", "127.0.0.1", 8883); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        enabled = true;
        // For a session case the saved pair gets another password, so the one searched for is in
        // the source that is really used.
        saved = Credentials{"fleet-user", c.session ? "saved-pw" : PASSWORD};
        set_session_credentials(c.session ? std::optional(Credentials{"sess-user", PASSWORD}) : std::nullopt);
        test::LogCapture logs;
        c.use();
        const auto lines = logs.lines();
        // The step did log (the credentials line at least): the check below looks at real output.
        EXPECT_FALSE(logs.matching("[CONN] mqtt credentials applied (username set)").empty());
        for (const auto& line : lines) EXPECT_EQ(line.find(PASSWORD), std::string::npos) << line;
    }
    runtime.stop();
}

// Runs without the fixture, so it clears the reads and the session pair itself. With empty reads
// the values come from the configuration cache.
TEST(CredentialsFromTheCache, ReadTheServerSectionOfTheConfigurationCache) {
    set_config_reads({});
    set_session_credentials(std::nullopt);
    config::types::ConfigurationFile file;
    file.server = config::types::ServerConfig{"broker.example:8883", true, "fleet", "pw"};
    config::cache::load_config_to_cache(file);
    EXPECT_EQ(resolved_credentials(), (Credentials{"fleet", "pw"}));
    EXPECT_EQ(auth_state(), (AuthState{"fleet", "pw", true, true, true}));
    // Changing the local file object has no effect until it is loaded into the cache again.
    file.server->auth_enabled = false;
    config::cache::load_config_to_cache(file);
    EXPECT_EQ(resolved_credentials(), std::nullopt);
    file.server = std::nullopt;  // no server section: nothing enabled, nothing saved
    config::cache::load_config_to_cache(file);
    EXPECT_EQ(auth_state(), AuthState{});
    // The cache is process-wide; the reset keeps this server section from later tests.
    config::cache::testing::reset();
}

}  // namespace
}  // namespace vqt::mqtt::credentials
