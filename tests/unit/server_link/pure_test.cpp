// The pure parts of the application connection's commands: argument checks,
// period and time-stamp parsing, digests, the settings report's form.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/utsname.h>

#include <limits>

#include "config/cache.hpp"
#include "logger/logger.hpp"
#include "server_link/commands/commands_settings.hpp"
#include "server_link/commands/credentials.hpp"
#include "server_link/commands/debug_log.hpp"
#include "server_link/commands/logs_upload.hpp"
#include "mqtt/credentials.hpp"
#include "server_link/commands/server_address.hpp"

namespace vqt {
namespace {

using nlohmann::json;

TEST(FetchLogsPeriod, OnlyOneTo365DaysWithALowerCaseD) {
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"1d", 1},     {"7d", 7},     {"365d", 365}, {"+7d", 7},      {"007d", 7},     {"0d", std::nullopt},
        {"366d", std::nullopt}, {"-1d", std::nullopt}, {"7", std::nullopt}, {"7D", std::nullopt},
        {"d", std::nullopt},    {"", std::nullopt},    {" 7d", std::nullopt}, {"7 d", std::nullopt},
        {"+d", std::nullopt},   {"99999999999d", std::nullopt}, {"1.5d", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(logs_upload::parse_period(text), want) << text;
}

TEST(FetchLogsTimestamp, TwentyThreeCharactersOfTheLogForm) {
    EXPECT_EQ(logs_upload::line_timestamp("2026-01-15 09:30:00.123 INFO  [app_lib] x"),
              std::optional<std::string_view>("2026-01-15 09:30:00.123"));
    EXPECT_TRUE(logs_upload::line_timestamp("2026-01-15 09:30:00.123"));
    for (const char* bad : {"2026-01-15 09:30:00.12", "2026-13-15 09:30:00.123", "2026-01-15T09:30:00.123",
                            "  continuation line of a message", "", "2026-01-15 24:30:00.123",
                            "2026-01-00 09:30:00.123", "2026-01-15 09:30:00,123"}) {
        EXPECT_FALSE(logs_upload::line_timestamp(bad)) << bad;
    }
}

TEST(FetchLogsFilter, SelectsFromTheFirstRecentLineAndStopsAtTheLimit) {
    const std::string text =
        "2026-01-01 00:00:00.000 old\n"
        "\n"
        "2026-01-10 00:00:00.000 at the cut-off\r\n"
        "  no stamp, kept\n"
        "\n"
        "2026-01-02 00:00:00.000 older, but after the first selected line\n";
    std::FILE* f = ::fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
    ASSERT_NE(f, nullptr);
    logs_upload::ZipWriter zip;
    ASSERT_TRUE(zip.start("log.txt"));
    auto n = logs_upload::filter_log_lines(zip, f, "2026-01-10 00:00:00.000", 0);
    ASSERT_TRUE(n) << n.error();
    const std::string selected =
        "2026-01-10 00:00:00.000 at the cut-off\n  no stamp, kept\n\n"
        "2026-01-02 00:00:00.000 older, but after the first selected line\n";
    EXPECT_EQ(*n, selected.size());
    std::fclose(f);

    // The bytes of earlier files count against the 128 MiB limit.
    f = ::fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
    auto over = logs_upload::filter_log_lines(zip, f, "2026-01-10 00:00:00.000", logs_upload::MAX_SLICE_BYTES - 10);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "log slice is too big");
    std::fclose(f);
}

TEST(DebugLogCommand, ArgumentChecks) {
    struct Case {
        json command;
        std::optional<std::pair<bool, std::uint64_t>> accepted;
        std::string error;
    };
    const std::string duration_error = "duration must be 0..=604800 seconds";
    const std::vector<Case> cases = {
        {json{{"name", "debug_log"}}, std::pair{true, 0ull}, ""},
        {json{{"enable", false}}, std::pair{false, 0ull}, ""},
        {json{{"duration", 604800}}, std::pair{true, 604800ull}, ""},
        {json{{"duration", 604801}}, std::nullopt, duration_error},
        {json{{"duration", -1}}, std::nullopt, duration_error},
        {json{{"duration", 1.5}}, std::nullopt, duration_error},
        {json{{"duration", "60"}}, std::nullopt, duration_error},
        {json{{"duration", nullptr}}, std::nullopt, duration_error},
        {json{{"enable", "true"}}, std::nullopt, "enable must be a boolean"},
        {json{{"enable", 1}}, std::nullopt, "enable must be a boolean"},
        {json{{"enable", nullptr}, {"duration", -1}}, std::nullopt, "enable must be a boolean"},
    };
    for (const auto& c : cases) {
        auto r = debug_log::parse_command(c.command);
        if (c.accepted) {
            ASSERT_TRUE(r) << c.command.dump();
            EXPECT_EQ(*r, *c.accepted) << c.command.dump();
        } else {
            ASSERT_FALSE(r) << c.command.dump();
            EXPECT_EQ(r.error(), c.error) << c.command.dump();
        }
    }
}

TEST(DebugLogExpiry, WaitIsTheTimeLeftCappedAndNeverWrapsForFarEnds) {
    // debug_log_until can be edited by hand: any u64 must give a long, positive wait.
    using std::chrono::milliseconds;
    constexpr std::uint64_t NOW = 1'750'000'000;
    constexpr auto CAP = milliseconds(60'000);
    struct Case {
        std::uint64_t end, now;
        milliseconds wait;
    };
    const std::vector<Case> cases = {
        {NOW + 1, NOW, milliseconds(1'000)},
        {NOW + 59, NOW, milliseconds(59'000)},
        {NOW + 60, NOW, CAP},
        {NOW + 3'600, NOW, CAP},
        {std::uint64_t{1} << 63, NOW, CAP},
        {17'000'000'000'000'000, NOW, CAP},
        {std::numeric_limits<std::uint64_t>::max(), NOW, CAP},
        {std::numeric_limits<std::uint64_t>::max(), 0, CAP},  // clock before 1970
        {std::numeric_limits<std::uint64_t>::max() / 1000 + 1, 0, CAP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        EXPECT_EQ(debug_log::expiry_wait(c.end, c.now, CAP), c.wait);
    }
    // A larger cap still holds for the far ends: the time left itself does not wrap.
    const auto year = milliseconds(365LL * 24 * 3'600 * 1'000);
    EXPECT_EQ(debug_log::expiry_wait(std::numeric_limits<std::uint64_t>::max(), NOW, year), year);
    EXPECT_EQ(debug_log::expiry_wait(17'000'000'000'000'000, NOW, year), year);
}

TEST(DebugLogDigest, FirstFourBytesOfTheSha256OfTheDecodedFrame) {
    EXPECT_EQ(debug_log::frame_digest("0A"), "01ba4719");  // SHA-256 of the byte 0x0A
    EXPECT_EQ(debug_log::frame_digest("0a"), "01ba4719");
    EXPECT_EQ(debug_log::frame_digest("616263"), "ba7816bf");  // "abc"
    for (const char* bad : {"", "abc", "zz", "0g", " 0a"}) EXPECT_EQ(debug_log::frame_digest(bad), "-") << bad;
}

TEST(DebugLogTimestamp, FirstUserPropertyNamedExactlyTimestamp) {
    mqtt::client::Publish p;
    EXPECT_EQ(debug_log::server_timestamp(p), "-");
    p.user_properties = {{"Timestamp", "x"}, {"other", "y"}};
    EXPECT_EQ(debug_log::server_timestamp(p), "-");
    p.user_properties.push_back({"timestamp", "first"});
    p.user_properties.push_back({"timestamp", "second"});
    EXPECT_EQ(debug_log::server_timestamp(p), "first");
}

TEST(SetServerArguments, HostChecks) {
    EXPECT_EQ(server_address::parse_host(json::object()).error(), "host is required");
    EXPECT_EQ(server_address::parse_host(json{{"host", 5}}).error(), "host must be a string");
    EXPECT_EQ(server_address::parse_host(json{{"host", "example.org"}}).error(),
              "Host doesn't correspond to the format 'host:port'");
    EXPECT_EQ(server_address::parse_host(json{{"host", "example.org:0"}}).error(), "Invalid port number");
    EXPECT_EQ(*server_address::parse_host(json{{"host", "[::1]:8883"}}), "[::1]:8883");
}

class CredentialArguments : public ::testing::Test {
protected:
    void SetUp() override { use_saved(std::nullopt); }
    void TearDown() override {
        mqtt::credentials::set_config_reads({});
        mqtt::credentials::set_session_credentials(std::nullopt);
    }
    void use_saved(std::optional<mqtt::credentials::Credentials> saved) {
        mqtt::credentials::set_config_reads({[] { return false; }, [saved] { return saved; }});
    }
};

TEST_F(CredentialArguments, MembersAreCheckedInOrderAndTheFirstWrongOneDecides) {
    const std::vector<std::pair<json, std::string>> refused = {
        {json{{"enable", "yes"}}, "enable must be a boolean"},
        {json{{"save", 1}, {"username", 5}}, "save must be a boolean"},
        {json{{"username", 5}, {"password", 5}}, "username must be a string"},
        {json{{"username", "a"}, {"password", false}}, "password must be a string"},
        {json{{"enable", true}}, "username is required to enable authentication"},
        {json{{"enable", true}, {"username", ""}}, "username is required to enable authentication"},
        {json::object(), "username is required to enable authentication"},
    };
    for (const auto& [request, error] : refused) {
        auto r = credentials::parse_args(request);
        ASSERT_FALSE(r) << request.dump();
        EXPECT_EQ(r.error(), error) << request.dump();
    }
    auto off = credentials::parse_args(json{{"enable", false}});
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->enable);
    EXPECT_TRUE(off->save);
}

TEST_F(CredentialArguments, KnownCredentialsLetEnableGoWithoutAUserName) {
    use_saved(mqtt::credentials::Credentials{"alice", "pw"});
    auto r = credentials::parse_args(json::object());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->enable);
    EXPECT_TRUE(r->save);
    EXPECT_FALSE(r->username);
    use_saved(std::nullopt);
    mqtt::credentials::set_session_credentials(mqtt::credentials::Credentials{"once", ""});
    EXPECT_TRUE(credentials::parse_args(json{{"enable", true}, {"save", false}}));
}

// The whole report text, written out by hand: the kernel's own names for
// "os" and "os_release", the host from a cache loaded here, no debug window.
TEST(SettingsReport, TheWholeTextCompactSortedAndWithoutThePassword) {
    struct utsname uts {};
    ASSERT_EQ(::uname(&uts), 0);
    mqtt::credentials::set_config_reads({});
    mqtt::credentials::set_session_credentials(std::nullopt);
    config::types::ConfigurationFile file;
    file.server = config::types::ServerConfig{"broker.example:1883", true, "alice", "pw-x"};
    config::cache::load_config_to_cache(file);
    debug_log::testing::reset();
    const auto old = logger::max_level();
    logger::set_max_level(logger::Level::Info);
    const auto text = commands_settings::settings_report_payload();
    logger::set_max_level(old);
    config::cache::testing::reset();
    EXPECT_EQ(text, fmt::format(R"({{"app_info":{{"arch":"x86_64","os":"{}","os_release":"{}","version":"0.8.2"}},)"
                                R"("authentication":{{"enabled":true,"saved":true,"username":"alice"}},)"
                                R"("debug_log":{{"enabled":false,"until":0}},)"
                                R"("server":{{"host":"broker.example:1883"}}}})",
                                uts.sysname, uts.release));
    EXPECT_EQ(text.find("pw-x"), std::string::npos);
}

TEST(DebugLogStatus, VerboseBaselineCountsAsEnabled) {
    debug_log::testing::reset();
    const auto old = logger::max_level();
    logger::set_max_level(logger::Level::Info);
    EXPECT_EQ(debug_log::status_json(), (json{{"enabled", false}, {"until", 0}}));
    logger::set_max_level(logger::Level::Trace);
    EXPECT_EQ(debug_log::status_json(), (json{{"enabled", true}, {"until", 0}}));
    logger::set_max_level(old);
}

}  // namespace
}  // namespace vqt
