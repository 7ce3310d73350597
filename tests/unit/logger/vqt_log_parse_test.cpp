// VQT_LOG parsing, the level words, per-target filtering and the line format.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "logger/logger.hpp"
#include "support/log_capture.hpp"

namespace vqt::logger {
namespace {

// Space, tab and newline around the word are dropped, but a space inside it is not, so "in fo" is
// rejected. Near misses such as "warning" are not taken for a level.
TEST(ParseLevel, TrimsFoldsAsciiAndRejectsEverythingElse) {
    struct Case {
        std::string_view text;
        std::optional<Level> want;
    };
    const Case cases[] = {
        {"off", Level::Off},     {"ERROR", Level::Error}, {" Warn\t", Level::Warn}, {"info", Level::Info},
        {"dEbUg", Level::Debug}, {"TRACE\n", Level::Trace}, {"", std::nullopt},      {"   ", std::nullopt},
        {"verbose", std::nullopt}, {"warning", std::nullopt}, {"in fo", std::nullopt},
        // Only A-Z fold: the dotless capital I (U+0130) is not "i".
        {"\xC4\xB0nfo", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_level(c.text), c.want) << "text '" << c.text << "'";
}

using Modules = std::vector<std::pair<std::string, Level>>;

TEST(ParseLogSpec, EnvironmentValues) {
    // level is the overall maximum after all items are applied, level_text is the raw value
    // untouched (or "info" when unset), and modules holds the per-module levels under their full
    // "app_lib::" names.
    struct Case {
        std::optional<std::string_view> raw;
        Level level;
        std::string level_text;
        Modules modules;
        std::vector<std::string> warnings;
    };
    // Items apply from left to right. "debug,warn" ends at warn because a bare level replaces the
    // one before. In "smart_card = trace ,, smart_card=error" the first item raises the level to
    // trace; the second replaces the module entry but does not lower the level, so trace stays
    // beside a module level of error.
    const Case cases[] = {
        {std::nullopt, Level::Info, "info", {}, {}},
        {"DEBUG ", Level::Debug, "DEBUG ", {}, {}},
        {"verbose", Level::Info, "verbose", {}, {"VQT_LOG: unknown level 'verbose'\n"}},
        {"", Level::Info, "", {}, {}},
        {"off", Level::Off, "off", {}, {}},
        {"debug,warn", Level::Warn, "debug,warn", {}, {}},
        {"smart_card=debug,info", Level::Info, "smart_card=debug,info", {{"app_lib::smart_card", Level::Debug}}, {}},
        {"warn,smart_card=debug", Level::Debug, "warn,smart_card=debug", {{"app_lib::smart_card", Level::Debug}}, {}},
        {"info,smart_card=warn", Level::Info, "info,smart_card=warn", {{"app_lib::smart_card", Level::Warn}}, {}},
        {"smart_card=loud", Level::Info, "smart_card=loud", {}, {"VQT_LOG: unknown level in 'smart_card=loud'\n"}},
        // Items are trimmed, empty ones skipped; a later item for a module replaces the earlier one.
        {" , smart_card = trace ,, smart_card=error , ", Level::Trace, " , smart_card = trace ,, smart_card=error , ",
         {{"app_lib::smart_card", Level::Error}}, {}},
        // A module item only raises the level; a bare level sets it exactly.
        {"trace,mqtt=warn", Level::Trace, "trace,mqtt=warn", {{"app_lib::mqtt", Level::Warn}}, {}},
        {"mqtt=trace,off", Level::Off, "mqtt=trace,off", {{"app_lib::mqtt", Level::Trace}}, {}},
        {"a=b=c, loud ,x=", Level::Info, "a=b=c, loud ,x=", {},
         {"VQT_LOG: unknown level in 'a=b=c'\n", "VQT_LOG: unknown level 'loud'\n", "VQT_LOG: unknown level in 'x='\n"}},
        {"com_port::transport=debug", Level::Debug, "com_port::transport=debug",
         {{"app_lib::com_port::transport", Level::Debug}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw ? std::string("VQT_LOG='") + std::string(*c.raw) + "'" : std::string("VQT_LOG unset"));
        LogSpec spec = parse_log_spec(c.raw);
        EXPECT_EQ(spec.level, c.level);
        EXPECT_EQ(spec.level_text, c.level_text);
        EXPECT_EQ(spec.levels.modules, c.modules);
        // One warning per rejected item, in input order. A rejected item changes neither the level
        // nor the module list.
        EXPECT_EQ(spec.warnings, c.warnings);
    }
}

// Which of these messages pass once VQT_LOG is applied the way start-up applies it.
TEST(LogFiltering, ProgramAndPlatformTargets) {
    struct Probe {
        Level level;
        std::string_view target;
    };
    // "app_lib::smart_cardx" shares its first letters with the smart_card module but is a
    // different one: a module level covers the exact name and whatever follows it after "::".
    const Probe probes[] = {
        {Level::Trace, "app_lib"},
        {Level::Debug, "app_lib::config::cache"},
        {Level::Debug, "app_lib::smart_card"},
        {Level::Info, "app_lib::smart_card::sweep"},
        {Level::Warn, "app_lib::smart_card::sweep"},
        {Level::Debug, "app_lib::smart_cardx"},
        {Level::Info, "mosquitto"},
        {Level::Debug, "mosquitto"},
    };
    struct Case {
        std::string_view vqt_log;
        std::vector<bool> pass;  // one per probe
    };
    // Each row lines up with probes by position, so a new probe needs a new value in every row.
    // With "info,smart_card=warn" the info message from smart_card::sweep is held back while its
    // warning passes. With "warn,smart_card=debug" the overall level becomes debug, which also
    // lets config::cache through.
    const Case cases[] = {
        {"info", {false, false, false, true, true, false, true, false}},
        {"trace", {true, true, true, true, true, true, true, false}},
        {"smart_card=debug,info", {false, false, false, true, true, false, true, false}},
        {"warn,smart_card=debug", {false, true, true, true, true, true, true, false}},
        {"info,smart_card=warn", {false, false, false, false, true, false, true, false}},
        {"off", {false, false, false, false, false, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("VQT_LOG=") + std::string(c.vqt_log));
        LogSpec spec = parse_log_spec(c.vqt_log);
        // Built anew for each case from the parsed spec, so the count below covers that case's
        // messages alone.
        test::LogCapture capture(spec.level, spec.levels);
        for (std::size_t i = 0; i < std::size(probes); ++i) {
            // The filter is asked directly here and exercised through the macro below, so the two
            // have to agree.
            EXPECT_EQ(enabled(probes[i].level, probes[i].target), c.pass[i])
                << level_name(probes[i].level) << " " << probes[i].target;
            VQT_LOG_AT(probes[i].level, probes[i].target, "probe {}", i);
        }
        // The expected number of lines is the number of true values in the row: 4 for
        // "info,smart_card=warn" would be wrong, since its row holds 3.
        std::size_t written = 0;
        for (bool p : c.pass) written += p ? 1 : 0;
        EXPECT_EQ(capture.lines().size(), written);
    }
}

// Log lines carry local time. Setting the zone to UTC makes the expected text the same on every
// machine.
class LineFormat : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied before setenv runs, because changing the environment may invalidate
        // the pointer from getenv.
        const char* tz = std::getenv("TZ");
        if (tz) saved_tz_ = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // Puts the zone back for later tests in this process. A variable that was unset is removed
    // again instead of being left empty, and tzset makes the C library take up the change.
    void TearDown() override {
        if (saved_tz_) ::setenv("TZ", saved_tz_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    std::optional<std::string> saved_tz_;
};

TEST_F(LineFormat, TimeLevelTargetMessage) {
    using namespace std::chrono;
    // 2025-03-01 14:05:09.042 UTC
    const auto when = system_clock::time_point(seconds(1740837909)) + milliseconds(42) + microseconds(999);
    // The extra 999 microseconds are cut off, not rounded, so .042 does not become .043. The level
    // is padded to five characters, which is why WARN is followed by two spaces.
    EXPECT_EQ(format_line(when, Level::Warn, "app_lib::com_port::transport::wire", "slot 3 busy"),
              "2025-03-01 14:05:09.042 WARN  [com_port::transport::wire] slot 3 busy\n");
    // Without a "::" after it there is no prefix to remove, so the bare name stays.
    EXPECT_EQ(format_line(when, Level::Info, "app_lib", "Config initialized successfully."),
              "2025-03-01 14:05:09.042 INFO  [app_lib] Config initialized successfully.\n");
    EXPECT_EQ(format_line(when, Level::Error, "mosquitto", "x"), "2025-03-01 14:05:09.042 ERROR [mosquitto] x\n");
    // An empty message still leaves the space after the bracket.
    EXPECT_EQ(format_line(when, Level::Debug, "app_lib::x", ""), "2025-03-01 14:05:09.042 DEBUG [x] \n");
    // "app_libx::" only resembles the program's prefix and is kept whole. Zero milliseconds are
    // still written with three digits.
    EXPECT_EQ(format_line(system_clock::time_point(seconds(1740837909)), Level::Trace, "app_libx::y", "t"),
              "2025-03-01 14:05:09.000 TRACE [app_libx::y] t\n");
}

TEST(QuotedPath, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(quoted("/home/a b/Documents/vqt"), "\"/home/a b/Documents/vqt\"");
    EXPECT_EQ(quoted("/tmp/say \"hi\"\\n\x01"), "\"/tmp/say \\\"hi\\\"\\\\n\\u{1}\"");
    // A real newline turns into a backslash and an n, so a path cannot break a message into two
    // lines.
    EXPECT_EQ(quoted("line\nbreak"), "\"line\\nbreak\"");
}

}  // namespace
}  // namespace vqt::logger
