// Settings changes on a real configuration file in a temporary HOME, and
// the debug-logging window's restore after a restart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/cache.hpp"
#include "config/settings.hpp"
#include "config/store.hpp"
#include "server_link/commands/debug_log.hpp"
#include "ui_state/global_app_handle.hpp"
#include "logger/logger.hpp"
#include "mqtt/credentials.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"
#include "server_link/commands/config_server_event.hpp"

namespace vqt {
namespace {

namespace fs = std::filesystem;

// Runs the settings writers and the restore of the debug window against a real config.yaml, then
// reads the file back to see what was saved. write puts a body after a fixed header and loads the
// result into the configuration cache; text returns the raw file and loaded parses it afresh,
// neither touching the cache. The session credentials, app handle and debug window belong to the
// whole process, so they are reset before and after each test.
class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs apart, and the counter keeps apart the tests of one
        // run.
        home = fs::temp_directory_path() / fmt::format("settings-{}-{}", ::getpid(), counter++);
        // An ofstream does not create directories, so this must exist before write is called.
        fs::create_directories(home / "Documents" / "vqt");
        ::setenv("HOME", home.c_str(), 1);
        global_app_handle::testing::reset();
        mqtt::credentials::set_config_reads({});
        mqtt::credentials::set_session_credentials(std::nullopt);
        debug_log::testing::reset();
    }
    void TearDown() override {
        debug_log::testing::reset();
        // A restored window raises the level to Debug, which would otherwise stay on for the next
        // test.
        logger::set_max_level(logger::Level::Info);
        mqtt::credentials::set_session_credentials(std::nullopt);
        global_app_handle::testing::reset();
        // With an error code remove_all reports a failure without throwing, so a failed cleanup
        // does not fail the test.
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    fs::path path() const { return home / "Documents" / "vqt" / "config.yaml"; }
    void write(const std::string& body) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the next one loads it.
        std::ofstream(path()) << "name: Kestrum\nversion: \"0.8.2\"\ndescription: \"\"\nident: VQT1734000000001\n" << body;
        config::cache::load_config_to_cache(*config::store::load_config(path()));
    }
    std::string text() const {
        std::ifstream in(path());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    config::types::ConfigurationFile loaded() const { return *config::store::load_config(path()); }

    // Static because GoogleTest builds a new fixture object for each test; a plain member would
    // start at 0 every time.
    static inline int counter = 0;
    fs::path home;
};

TEST_F(Settings, WithoutAServerSectionNothingIsSaved) {
    write("");
    const auto before = text();
    // The address is well formed, so the refusal is due to the missing server section alone.
    EXPECT_EQ(config::settings::set_server_host("a:1").error(), "server address is not configured");
    EXPECT_EQ(config::settings::set_server_credentials(true, "u", "p", true).error(),
              "server address is not configured");
    EXPECT_EQ(text(), before);
}

TEST_F(Settings, CredentialCombinations) {
    write("server:\n  host: \"h:1\"\n  auth_enabled: true\n  username: alice\n  password: pw\n");
    // nullopt means leave as it is: authentication goes off while the name and password stay in
    // the file.
    ASSERT_TRUE(config::settings::set_server_credentials(false, std::nullopt, std::nullopt, true));
    auto c = loaded();
    EXPECT_EQ(c.server->auth_enabled, false);
    EXPECT_EQ(c.server->username, "alice");
    EXPECT_EQ(c.server->password, "pw");

    // Only the name is given, so bob is stored next to the old password.
    ASSERT_TRUE(config::settings::set_server_credentials(true, "bob", std::nullopt, true));
    c = loaded();
    EXPECT_EQ(c.server->username, "bob");
    EXPECT_EQ(c.server->password, "pw");

    // With the last argument false the credentials are not saved, and the ones already in the file
    // are removed too, while auth_enabled is still written as true.
    ASSERT_TRUE(config::settings::set_server_credentials(true, "carol", "x", false));
    c = loaded();
    EXPECT_EQ(c.server->auth_enabled, true);
    EXPECT_FALSE(c.server->username);
    EXPECT_FALSE(c.server->password);
    EXPECT_EQ(c.server->host, "h:1");
    // write had put alice into the cache and loaded reads only the disk, so an empty result shows
    // that the setter updated the cache itself.
    EXPECT_FALSE(config::cache::saved_credentials());
}

TEST_F(Settings, UpdateServerChecksThenKeepsCredentials) {
    write("server:\n  host: \"h:1\"\n  auth_enabled: true\n  username: alice\n  password: pw\n");
    const auto before = text();
    // Each of these three calls has one wrong argument, and the comparison after them shows that
    // checking comes before any write.
    EXPECT_EQ(config::settings::update_server_config(path(), "h:0", "VQT1734000000001", "Dark", true, false).error(),
              "Invalid port number");
    EXPECT_EQ(config::settings::update_server_config(path(), "h", "VQT1734000000001", "Dark", true, false).error(),
              "Host doesn't correspond to the format 'host:port'");
    EXPECT_EQ(config::settings::update_server_config(path(), "h:2", "bad", "Dark", true, false).error(),
              "invalid app ident 'bad'");
    EXPECT_EQ(text(), before);
    // The space before the host is accepted and stored unchanged.
    ASSERT_TRUE(config::settings::update_server_config(path(), " h:2", "VQT1734000000002", "light", true, false));
    const auto c = loaded();
    EXPECT_EQ(c.server->host, " h:2");
    EXPECT_EQ(c.server->username, "alice");
    EXPECT_EQ(c.server->auth_enabled, true);
    EXPECT_EQ(c.ident, "VQT1734000000002");
    EXPECT_EQ(c.appearance->dark_theme, config::types::DarkTheme::Auto);  // "light" is not "Light"
    EXPECT_EQ(c.beta_updates, true);
    EXPECT_EQ(c.auto_install_updates, false);
    EXPECT_EQ(config::settings::theme_from_text("Light"), config::types::DarkTheme::Light);
    // Names are matched with their exact case, and any other spelling here falls back to Auto.
    EXPECT_EQ(config::settings::theme_from_text("DARK"), config::types::DarkTheme::Auto);
}

TEST_F(Settings, GlobalConfigServerShowsSessionUserAndNoPassword) {
    write("server:\n  host: \"h:1\"\n  auth_enabled: true\n  username: alice\n  password: pw-secret\n");
    // The session user differs from the saved one so that the event shows which of them wins.
    mqtt::credentials::set_session_credentials(mqtt::credentials::Credentials{"once", "pw-once"});
    auto handle = std::make_shared<test::RecordingAppHandle>();
    ASSERT_TRUE(config::settings::emit_global_config_server(handle));
    const auto events = handle->events_named("global-config-server");
    ASSERT_EQ(events.size(), 1u);
    const auto& p = events[0].payload;
    EXPECT_EQ(p["host"], "h:1");
    EXPECT_EQ(p["auth_username"], "once");
    // Still true under the session user, because alice remains in the file. The flags and numbers
    // checked here are sent as strings.
    EXPECT_EQ(p["auth_saved"], "true");
    EXPECT_EQ(p["auth_active"], "true");
    EXPECT_EQ(p["dark_theme"], "");
    EXPECT_EQ(p["debug_log_until"], "0");
    // Both passwords begin with pw-, so one search through the whole payload covers the saved and
    // the session one.
    EXPECT_EQ(p.dump().find("pw-"), std::string::npos);
}

TEST_F(Settings, DebugWindowRestoreReopensOrClears) {
    test::LogCapture logs;
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    write(fmt::format("server:\n  host: \"h:1\"\ndebug_log_until: {}\n", now + 3600));
    debug_log::restore_from_config();
    EXPECT_EQ(debug_log::testing::window().first, now + 3600);
    EXPECT_EQ(logger::max_level(), logger::Level::Debug);
    EXPECT_TRUE(logs.contains(fmt::format("[DEBUG] status=enabled until={} source=restart", now + 3600)));

    // Clears the window and level left by the first restore, so that the second starts as after a
    // restart.
    debug_log::testing::reset();
    logger::set_max_level(logger::Level::Info);
    write(fmt::format("server:\n  host: \"h:1\"\ndebug_log_until: {}\n", now - 10));
    debug_log::restore_from_config();
    EXPECT_FALSE(debug_log::testing::window().first);
    EXPECT_TRUE(logs.contains(fmt::format("[DEBUG] status=expired_while_down until={} action=cleared", now - 10)));
    // Read from the disk: the expired end is removed from the file as well, so the next start does
    // not meet it again.
    EXPECT_FALSE(loaded().debug_log_until);

    // Zero is not treated as an end in the past, although it is smaller than now: the restore
    // keeps it and the window reports 0, unlike the expired end above, which leaves no value.
    ASSERT_TRUE(config::settings::set_debug_log_until(0));
    EXPECT_EQ(loaded().debug_log_until, 0u);
    config::cache::load_config_to_cache(loaded());
    debug_log::restore_from_config();
    EXPECT_EQ(debug_log::testing::window().first, 0u);
}

TEST_F(Settings, DebugWindowWithAFarEndSleepsInsteadOfSpinning) {
    // Hand-edited ends far in the future: the window opens and its expiry task
    // sleeps; it must not wake over and over.
    test::LogCapture logs;
    const auto saved = debug_log::timings();
    debug_log::timings().max_expiry_sleep = std::chrono::seconds(2);  // the task then ends soon after the test
    // These are 2^63, a value whose milliseconds exceed a signed 64-bit number, and 2^64 - 1.
    for (const char* end : {"9223372036854775808", "17000000000000000", "18446744073709551615"}) {
        SCOPED_TRACE(end);
        write(fmt::format("server:\n  host: \"h:1\"\ndebug_log_until: {}\n", end));
        // The counter is not assumed to be 0, so each pass compares with its own starting value.
        const auto before = debug_log::testing::expiry_sleeps();
        debug_log::restore_from_config();
        EXPECT_EQ(debug_log::testing::window().first, std::stoull(end));
        EXPECT_TRUE(logs.contains(fmt::format("[DEBUG] status=enabled until={} source=restart", end)));
        // Only an upper bound for a slow machine; the loop ends as soon as the task begins its
        // first sleep.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (debug_log::testing::expiry_sleeps() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GT(debug_log::testing::expiry_sleeps(), before) << "the expiry task never started";
        // Asleep now: a spinning task would have begun thousands of sleeps meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The 300 ms pause is far shorter than the 2 s sleep, so a second sleep cannot be due yet.
        // Lowering max_expiry_sleep below the pause would break this count.
        EXPECT_EQ(debug_log::testing::expiry_sleeps(), before + 1);
        EXPECT_EQ(debug_log::testing::window().first, std::stoull(end));  // still on
        debug_log::testing::reset();
        logger::set_max_level(logger::Level::Info);
    }
    // The timings are shared by the process, so the shortened sleep must not reach other tests.
    debug_log::timings() = saved;
}

}  // namespace
}  // namespace vqt
