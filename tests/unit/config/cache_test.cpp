// The configuration cache: the settings table, credentials, lookups by ICCID
// and card number, and poisoning.

#include <gtest/gtest.h>

#include "config/cache.hpp"
#include "support/log_capture.hpp"

namespace vqt::config::cache {
namespace {

using types::CardConfig;
using types::ConfigurationFile;

// The tests share one process-wide cache reached through free functions, so it is reset on both
// sides of each test: before, so that settings left by another suite cannot alter the expected
// defaults, and after, so that nothing loaded here leaks into the next one.
class Cache : public ::testing::Test {
protected:
    void SetUp() override { testing::reset(); }
    void TearDown() override { testing::reset(); }
};

// Sets the ICCID alone; the other fields keep their defaults, which is enough for the lookup
// tests.
CardConfig card(std::string iccid) {
    CardConfig c;
    c.iccid = std::move(iccid);
    return c;
}

TEST_F(Cache, AnEmptyCacheAnswersTheDefaults) {
    test::LogCapture logs;
    EXPECT_EQ(get_from_cache(CacheSection::Server, "host"), types::default_server_host());
    // The line above compares the default with itself, so the port is pinned here as a literal.
    EXPECT_TRUE(get_from_cache(CacheSection::Server, "host").ends_with(":22201"));
    EXPECT_EQ(get_from_cache(CacheSection::Server, "username"), "");
    EXPECT_EQ(get_from_cache(CacheSection::Server, "port"), "");
    EXPECT_EQ(get_from_cache(CacheSection::Ident, "ident"), "");
    EXPECT_EQ(get_from_cache(CacheSection::Appearance, "dark_theme"), "");
    // With nothing loaded the two update flags answer "false", while the theme above answers an
    // empty string, so a caller cannot tell an unset flag from one that is off.
    EXPECT_EQ(get_from_cache(CacheSection::Updates, "beta_updates"), "false");
    EXPECT_EQ(get_from_cache(CacheSection::Updates, "auto_install_updates"), "false");
    EXPECT_FALSE(saved_credentials().has_value());
    // No section stored: no DEBUG line for unknown keys of that section.
    EXPECT_FALSE(logs.contains("cache: unknown key"));
}

TEST_F(Cache, TheSettingsTable) {
    ConfigurationFile f;
    // The spaces and the tab around the host must be gone when it is read back, and the missing
    // password must read as an empty string.
    f.server = types::ServerConfig{"  broker.example:8883\t", true, "fleet", std::nullopt};
    f.ident = "VQT0000000000001";
    f.appearance = types::AppearanceConfig{types::DarkTheme::Light};
    f.beta_updates = true;
    f.auto_install_updates = false;
    load_config_to_cache(f);

    test::LogCapture logs;
    struct Row {
        CacheSection section;
        std::string_view key;
        std::string_view expected;
    };
    // Keys are case-sensitive: "Host" is unknown although "host" exists. The ident section holds a
    // single value and ignores the key, so "anything" answers the same as "ident".
    const Row rows[] = {
        {CacheSection::Server, "host", "broker.example:8883"},
        {CacheSection::Server, "auth_enabled", "true"},
        {CacheSection::Server, "username", "fleet"},
        {CacheSection::Server, "password", ""},
        {CacheSection::Server, "Host", ""},
        {CacheSection::Ident, "ident", "VQT0000000000001"},
        {CacheSection::Ident, "anything", "VQT0000000000001"},
        {CacheSection::Appearance, "dark_theme", "Light"},
        {CacheSection::Appearance, "theme", ""},
        {CacheSection::Updates, "beta_updates", "true"},
        {CacheSection::Updates, "auto_install_updates", "false"},
        {CacheSection::Updates, "beta", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(get_from_cache(r.section, r.key), r.expected) << r.key;
    // Each unknown key is looked up once in the table, so exactly one line per key is expected,
    // naming both section and key.
    EXPECT_EQ(logs.matching("DEBUG [config::cache] cache: unknown key for server section: Host").size(), 1u);
    EXPECT_EQ(logs.matching("cache: unknown key for appearance section: theme").size(), 1u);
    EXPECT_EQ(logs.matching("cache: unknown key for updates section: beta").size(), 1u);
    // A stored username is enough to yield credentials; the absent password comes back as an empty
    // string rather than withholding the pair.
    EXPECT_EQ(saved_credentials(), (std::pair<std::string, std::string>{"fleet", ""}));

    // A host of nothing but spaces trims to empty and must fall back to the default instead of
    // being used as an address.
    f.server->host = "   ";
    f.server->auth_enabled = false;
    f.server->username = "";
    load_config_to_cache(f);
    EXPECT_EQ(get_from_cache(CacheSection::Server, "host"), types::default_server_host());
    EXPECT_EQ(get_from_cache(CacheSection::Server, "auth_enabled"), "false");
    EXPECT_FALSE(saved_credentials().has_value());
}

TEST_F(Cache, ReloadReplacesEverything) {
    ConfigurationFile f;
    f.cards["ABCDEFGH12345678"] = card("89AB");
    f.ident = "VQT0000000000001";
    f.debug_log_until = 5;
    load_config_to_cache(f);
    ASSERT_TRUE(get_card_config_from_cache("ABCDEFGH12345678").has_value());
    // The guard is a temporary that ends with this statement, so the lock is free again when the
    // next load needs it.
    EXPECT_EQ(cache_guard()->debug_log_until, 5u);

    // A load replaces the cache and does not merge into it: fields absent from the new file must
    // vanish, including the ICCID link of the dropped card.
    load_config_to_cache(ConfigurationFile{});
    EXPECT_FALSE(get_card_config_from_cache("ABCDEFGH12345678").has_value());
    EXPECT_FALSE(find_card_number_by_iccid("89AB").has_value());
    EXPECT_EQ(get_from_cache(CacheSection::Ident, "ident"), "");
    EXPECT_FALSE(cache_guard()->debug_log_until.has_value());
}

TEST_F(Cache, IccidLookupIsExactAndResolvesDuplicatesToTheSmallestNumber) {
    ConfigurationFile f;
    // Two cards share 89AB, entered with the larger number first, so the answer cannot simply be
    // the first one inserted. The card with an empty ICCID is there to show that a lookup for ""
    // does not match it.
    f.cards["B000000000000001"] = card("89AB");
    f.cards["A000000000000002"] = card("89AB");
    f.cards["C000000000000003"] = card("CAFE");
    f.cards["D000000000000004"] = card("");
    load_config_to_cache(f);

    test::LogCapture logs;
    EXPECT_EQ(find_card_number_by_iccid("CAFE"), "C000000000000003");
    EXPECT_FALSE(find_card_number_by_iccid("cafe").has_value());
    EXPECT_FALSE(find_card_number_by_iccid("").has_value());
    EXPECT_FALSE(logs.contains("Config error"));

    EXPECT_EQ(find_card_number_by_iccid("89AB"), "A000000000000002");
    EXPECT_EQ(find_card_number_by_iccid("89AB"), "A000000000000002");
    // The warning lists the linked numbers in ascending order and comes with each of the two
    // lookups; it is not limited to the first.
    auto warnings = logs.matching(
        "WARN  [config::cache] Config error: ICCID 89AB is linked to 2 card entries (A000000000000002, "
        "B000000000000001). Using A000000000000002 — remove the duplicate links.");
    EXPECT_EQ(warnings.size(), 2u);

    auto copy = get_card_config_from_cache("C000000000000003");
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->iccid, "CAFE");
    EXPECT_FALSE(get_card_config_from_cache("c000000000000003").has_value());
}

TEST_F(Cache, APoisonedCacheKeepsItsDataAndWarnsOnEveryLaterTaking) {
    ConfigurationFile f;
    f.ident = "VQT0000000000009";
    load_config_to_cache(f);
    test::LogCapture logs;
    // The exception leaves the scope while the guard is held, so the guard is destroyed during
    // unwinding. That marks the cache as poisoned, yet also releases the lock, or the lookups
    // below would block.
    try {
        auto g = cache_guard();
        throw std::runtime_error("holder panicked");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(get_from_cache(CacheSection::Ident, "ident"), "VQT0000000000009");
    EXPECT_EQ(get_from_cache(CacheSection::Ident, "ident"), "VQT0000000000009");
    // Recovering does not clear the poisoned state, hence one warning for each of the two lookups.
    EXPECT_EQ(logs.matching("WARN  [config::cache] CACHE mutex was poisoned — recovering").size(), 2u);
}

}  // namespace
}  // namespace vqt::config::cache
