#include "mqtt/credentials.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "config/cache.hpp"
#include "mqtt/client.hpp"
#include "support/log_capture.hpp"

namespace vqt::mqtt::credentials {
namespace {

class CredentialsTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_config_reads({[this] { return enabled; }, [this] { return saved; }});
        set_session_credentials(std::nullopt);
    }
    void TearDown() override {
        set_config_reads({});
        set_session_credentials(std::nullopt);
    }
    bool enabled = false;
    std::optional<Credentials> saved;
};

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
        set_session_credentials(c.session);
        EXPECT_EQ(auth_state(), c.want) << c.want.username << " enabled=" << c.enabled;
    }
}

TEST_F(CredentialsTest, ApplyingLogsWhatWasChosenWithoutTheSecret) {
    test::LogCapture logs;
    enabled = true;
    EXPECT_EQ(client::apply_mqtt_credentials(), std::nullopt);
    EXPECT_TRUE(logs.contains("WARN  [mqtt::client] [CONN] authentication is enabled but no credentials are set: "
                              "connecting anonymously"));
    saved = Credentials{"u", "s3cret"};
    EXPECT_EQ(client::apply_mqtt_credentials(), saved);
    EXPECT_TRUE(logs.contains("DEBUG [mqtt::client] [CONN] mqtt credentials applied (username set)"));
    enabled = false;
    logs.clear();
    EXPECT_EQ(client::apply_mqtt_credentials(), std::nullopt);
    EXPECT_TRUE(logs.lines().empty());
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos);
}

TEST(CredentialsFromTheCache, ReadTheServerSectionOfTheConfigurationCache) {
    set_config_reads({});
    set_session_credentials(std::nullopt);
    config::types::ConfigurationFile file;
    file.server = config::types::ServerConfig{"broker.example:8883", true, "fleet", "pw"};
    config::cache::load_config_to_cache(file);
    EXPECT_EQ(resolved_credentials(), (Credentials{"fleet", "pw"}));
    EXPECT_EQ(auth_state(), (AuthState{"fleet", "pw", true, true, true}));
    file.server->auth_enabled = false;
    config::cache::load_config_to_cache(file);
    EXPECT_EQ(resolved_credentials(), std::nullopt);
    file.server = std::nullopt;  // no server section: nothing enabled, nothing saved
    config::cache::load_config_to_cache(file);
    EXPECT_EQ(auth_state(), AuthState{});
    config::cache::testing::reset();
}

}  // namespace
}  // namespace vqt::mqtt::credentials
