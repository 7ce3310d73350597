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
#include <archive.h>
#include <archive_entry.h>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include "mqtt/credentials.hpp"
#include "server_link/commands/server_address.hpp"

namespace vqt {
namespace {

using nlohmann::json;

// Runs the command helpers that need no connection and compares their results and exact error
// texts with tables of cases. The log tests pass text through filter_log_lines into a ZIP and
// unpack it again, so they compare what the archive really holds. Several tests change
// process-wide state, such as TZ, the log level, the credentials and the limit on pending changes,
// and put it back afterwards, because other tests in the same process read it too.
TEST(FetchLogsPeriod, OnlyOneTo365DaysWithALowerCaseD) {
    // The range is checked on the parsed number, so 007d is 7 while 0d and 366d are refused. A
    // plus sign needs digits after it, and 99999999999, too large for 32 bits, is refused like any
    // other number out of range.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"1d", 1},     {"7d", 7},     {"365d", 365}, {"+7d", 7},      {"007d", 7},     {"0d", std::nullopt},
        {"366d", std::nullopt}, {"-1d", std::nullopt}, {"7", std::nullopt}, {"7D", std::nullopt},
        {"d", std::nullopt},    {"", std::nullopt},    {" 7d", std::nullopt}, {"7 d", std::nullopt},
        {"+d", std::nullopt},   {"99999999999d", std::nullopt}, {"1.5d", std::nullopt},
        // Read as a signed decimal integer: any number of leading zeros.
        {"0000000007d", 7},     {"+0000000000365d", 365}, {"000000000000000000000000001d", 1},
        {"0000000000d", std::nullopt}, {"00000000000366d", std::nullopt}, {"-0000000001d", std::nullopt},
        {"-0d", std::nullopt},  {"00000000099999999999d", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(logs_upload::parse_period(text), want) << text;
}

TEST(FetchLogsTimestamp, TwentyThreeCharactersOfTheLogForm) {
    // The stamp is the first 23 characters: 10 for the date, a space, and 12 for the time with its
    // milliseconds.
    EXPECT_EQ(logs_upload::line_timestamp("2026-01-15 09:30:00.123 INFO  [app_lib] x"),
              std::optional<std::string_view>("2026-01-15 09:30:00.123"));
    EXPECT_TRUE(logs_upload::line_timestamp("2026-01-15 09:30:00.123"));
    // Each text breaks one rule: 22 characters, month 13, a T for the space, no stamp at all,
    // empty, hour 24, day 0, a comma before the milliseconds. So field ranges count as well as the
    // shape.
    for (const char* bad : {"2026-01-15 09:30:00.12", "2026-13-15 09:30:00.123", "2026-01-15T09:30:00.123",
                            "  continuation line of a message", "", "2026-01-15 24:30:00.123",
                            "2026-01-00 09:30:00.123", "2026-01-15 09:30:00,123"}) {
        EXPECT_FALSE(logs_upload::line_timestamp(bad)) << bad;
    }
}

// The cut-off keeps the milliseconds of the moment it is taken.
TEST(FetchLogsCutoff, LocalTimeMinusWholeDaysWithItsMilliseconds) {
    const char* old_tz = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv. old_tz is afterwards only
    // tested for null, so that a TZ that was unset becomes unset again and not an empty string.
    const std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    using namespace std::chrono;
    const auto at = [](std::int64_t unix_ms) { return system_clock::time_point(milliseconds(unix_ms)); };
    // 2026-01-15 09:30:00.789 UTC and 2026-03-01 00:00:00.001 UTC.
    EXPECT_EQ(logs_upload::cutoff_text(7, at(1'768'469'400'789)), "2026-01-08 09:30:00.789");
    // One day back from 1 March crosses the month end, and 2026 is not a leap year, so the result
    // is 28 February with the .001 kept.
    EXPECT_EQ(logs_upload::cutoff_text(1, at(1'772'323'200'001)), "2026-02-28 00:00:00.001");
    // No 29 February lies between the two dates, so 365 days lead to the same day of the year
    // before.
    EXPECT_EQ(logs_upload::cutoff_text(365, at(1'768'469'400'000)), "2025-01-15 09:30:00.000");
    if (old_tz) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

// The one entry of a ZIP archive.
std::string unzip_single(const std::string& bytes) {
    // Only the first header is read; further entries would go unnoticed here.
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    // libarchive reads straight from this memory, so bytes must stay alive until
    // archive_read_free. EXPECT is used since ASSERT works only in functions that return void.
    EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
    // The entry belongs to the archive handle and is released with it, so it is not freed
    // separately.
    archive_entry* entry = nullptr;
    std::string out;
    if (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        char buf[8192];
        // Signed, because archive_read_data returns 0 at the end of the data and a negative code
        // on failure; both end the loop.
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    } else {
        ADD_FAILURE() << "no entry: " << archive_error_string(a);
    }
    archive_read_free(a);
    return out;
}

// Bytes as readable text: a run of NULs as <NUL x n>, other control bytes as \xNN.
std::string visible(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        if (bytes[i] == '\0') {
            // j runs to the end of the NULs, so 9000 of them print as one <NUL x 9000> and i
            // continues after the run.
            std::size_t j = i;
            while (j < bytes.size() && bytes[j] == '\0') ++j;
            out += fmt::format("<NUL x {}>", j - i);
            i = j;
            continue;
        }
        // Unsigned, because where char is signed a byte such as 0xEF would be negative, fall below
        // 0x20 and be escaped like a control byte.
        const auto c = static_cast<unsigned char>(bytes[i++]);
        out += c < 0x20 ? fmt::format("\\x{:02X}", c) : std::string(1, static_cast<char>(c));
    }
    return out;
}

// What an unclean shutdown leaves behind: a run of NUL bytes where the last
// block of the file was never written, then the next run's lines. Lines are
// split at line feeds only; the bytes of a selected line, NULs included,
// reach the archive unchanged, and an invalid byte becomes U+FFFD.
TEST(FetchLogsFilter, NulBytesAreKeptAndNeverSplitOrMergeLines) {
    using namespace std::string_literals;
    struct Case {
        std::string name, text, selected;
    };
    const std::string nuls(9000, '\0');  // longer than one read buffer
    // The s suffix keeps the full length of a literal; built from a plain char pointer, a string
    // would end at its first NUL. The third case also fixes the boundary: 23:59:59.999 is dropped,
    // and a stamp equal to the cut-off is kept. In the last one the CR goes and 0xFF turns into
    // the three bytes EF BF BD.
    const std::vector<Case> cases = {
        {"a NUL run before the next start",
         "2026-01-10 00:00:01.000 INFO  before the crash\n"s + nuls + "2026-01-10 00:05:00.000 INFO  after\n",
         "2026-01-10 00:00:01.000 INFO  before the crash\n"s + nuls + "2026-01-10 00:05:00.000 INFO  after\n"},
        {"an embedded NUL, then a line that must stay apart",
         "2026-01-10 00:00:01.000 INFO  a\0b\n2026-01-10 00:00:02.000 INFO  next\n"s,
         "2026-01-10 00:00:01.000 INFO  a\0b\n2026-01-10 00:00:02.000 INFO  next\n"s},
        {"NULs before the first selected line are skipped with their line",
         "\0\0\0\n2026-01-09 23:59:59.999 INFO  old\0\n2026-01-10 00:00:00.000 INFO  kept\0\n"s,
         "2026-01-10 00:00:00.000 INFO  kept\0\n"s},
        {"an invalid byte and a CR LF ending",
         "2026-01-10 00:00:03.000 INFO  \xff\0x\r\n"s, "2026-01-10 00:00:03.000 INFO  \xEF\xBF\xBD\0x\n"s},
    };
    for (const auto& c : cases) {
        // The stream reads c.text in place and takes its length from the size, so NULs do not end
        // it. Mode rb never writes, which is why the const_cast is harmless.
        std::FILE* f = ::fmemopen(const_cast<char*>(c.text.data()), c.text.size(), "rb");
        ASSERT_NE(f, nullptr) << c.name;
        logs_upload::ZipWriter zip;
        // The entry must be open before the filter writes into it, and finish must come after the
        // last write to get the archive's bytes.
        ASSERT_TRUE(zip.start("log.txt"));
        auto n = logs_upload::filter_log_lines(zip, f, "2026-01-10 00:00:00.000", 0);
        std::fclose(f);
        ASSERT_TRUE(n) << c.name << ": " << n.error();
        // The count is of bytes after conversion, not of bytes read: in the last case it includes
        // three for the replaced byte and none for the CR.
        EXPECT_EQ(*n, c.selected.size()) << c.name;
        auto bytes = zip.finish();
        ASSERT_TRUE(bytes) << c.name;
        // Both sides go through visible so that a mismatch prints short text instead of thousands
        // of raw NULs.
        EXPECT_EQ(visible(unzip_single(*bytes)), visible(c.selected)) << c.name;
    }
}

TEST(FetchLogsFilter, SelectsFromTheFirstRecentLineAndStopsAtTheLimit) {
    // Selection starts at the first stamp not older than the cut-off and never stops again. The
    // first line and the blank one after it are dropped, but later a line without a stamp, a blank
    // one and even one dated 2026-01-02 are kept.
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
    // The last argument is the number of bytes already used. With MAX_SLICE_BYTES - 10 only ten
    // are left, fewer than the first selected line needs, so the call fails.
    auto over = logs_upload::filter_log_lines(zip, f, "2026-01-10 00:00:00.000", logs_upload::MAX_SLICE_BYTES - 10);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "log slice is too big");
    std::fclose(f);
}

TEST(DebugLogCommand, ArgumentChecks) {
    struct Case {
        json command;
        // The enable flag and the duration in seconds; nullopt means the command is refused, and
        // error is compared instead.
        std::optional<std::pair<bool, std::uint64_t>> accepted;
        std::string error;
    };
    const std::string duration_error = "duration must be 0..=604800 seconds";
    // Absent members take defaults: enable is true and duration is 0. A null member is not absent
    // and is refused. 604800 is 7 x 24 x 3600, the last value accepted, and when both members are
    // wrong the message is about enable.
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
    // Up to 59 s the whole time left comes back; from 60 s on the cap holds. The far ends probe
    // the step from seconds to milliseconds: 17'000'000'000'000'000 times 1000 fits an unsigned
    // 64-bit number but not a signed one, and the last row is the first end whose product exceeds
    // the unsigned range too.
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
    // This cap is 31,536,000,000 ms, more than 32 bits hold, so the result must not be narrowed on
    // the way either.
    EXPECT_EQ(debug_log::expiry_wait(std::numeric_limits<std::uint64_t>::max(), NOW, year), year);
    EXPECT_EQ(debug_log::expiry_wait(17'000'000'000'000'000, NOW, year), year);
}

TEST(DebugLogDigest, FirstFourBytesOfTheSha256OfTheDecodedFrame) {
    EXPECT_EQ(debug_log::frame_digest("0A"), "01ba4719");  // SHA-256 of the byte 0x0A
    // The hex text is decoded before hashing, so the case of its digits makes no difference.
    EXPECT_EQ(debug_log::frame_digest("0a"), "01ba4719");
    EXPECT_EQ(debug_log::frame_digest("616263"), "ba7816bf");  // "abc"
    // Empty text, an odd number of digits, letters beyond f and a leading space all give the
    // placeholder instead of a digest of a part.
    for (const char* bad : {"", "abc", "zz", "0g", " 0a"}) EXPECT_EQ(debug_log::frame_digest(bad), "-") << bad;
}

TEST(DebugLogTimestamp, FirstUserPropertyNamedExactlyTimestamp) {
    mqtt::client::Publish p;
    EXPECT_EQ(debug_log::server_timestamp(p), "-");
    // The capital T makes this a different name, so the result is still the placeholder.
    p.user_properties = {{"Timestamp", "x"}, {"other", "y"}};
    EXPECT_EQ(debug_log::server_timestamp(p), "-");
    // Both entries match from here on, and the one added first wins.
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
    // The brackets separate the colons of the IPv6 address from the one before the port, and the
    // text comes back with them.
    EXPECT_EQ(*server_address::parse_host(json{{"host", "[::1]:8883"}}), "[::1]:8883");
    // The explicit length carries the string past the embedded NUL, where a plain literal would be
    // cut to 127.0.0.1.
    EXPECT_EQ(server_address::parse_host(json{{"host", std::string("127.0.0.1\0evil:1883", 20)}}).error(),
              "Host contains a NUL character");
}

// parse_args looks at known credentials when a request names no user. They come from two places,
// the saved ones behind set_config_reads and the session ones, and the fixture starts each test
// with neither.
class CredentialArguments : public ::testing::Test {
protected:
    void SetUp() override { use_saved(std::nullopt); }
    void TearDown() override {
        mqtt::credentials::set_config_reads({});
        mqtt::credentials::set_session_credentials(std::nullopt);
    }
    void use_saved(std::optional<mqtt::credentials::Credentials> saved) {
        // saved is captured by value because the reader is called after use_saved has returned.
        mqtt::credentials::set_config_reads({[] { return false; }, [saved] { return saved; }});
    }
};

TEST_F(CredentialArguments, MembersAreCheckedInOrderAndTheFirstWrongOneDecides) {
    // Rows with two wrong members fix the order: save before username, username before password,
    // with a NUL in the username reported ahead of a password of the wrong type. A NUL is refused
    // even when enable is false. The missing user name comes last, and an empty request reaches it
    // because enable defaults to true.
    const std::vector<std::pair<json, std::string>> refused = {
        {json{{"enable", "yes"}}, "enable must be a boolean"},
        {json{{"save", 1}, {"username", 5}}, "save must be a boolean"},
        {json{{"username", 5}, {"password", 5}}, "username must be a string"},
        {json{{"username", "a"}, {"password", false}}, "password must be a string"},
        {json{{"username", std::string("al\0ice", 6)}, {"password", false}}, "username must not contain a NUL character"},
        {json{{"username", "alice"}, {"password", std::string("pw\0", 3)}}, "password must not contain a NUL character"},
        {json{{"enable", false}, {"save", true}, {"password", std::string("\0", 1)}},
         "password must not contain a NUL character"},
        {json{{"enable", true}}, "username is required to enable authentication"},
        {json{{"enable", true}, {"username", ""}}, "username is required to enable authentication"},
        {json::object(), "username is required to enable authentication"},
    };
    for (const auto& [request, error] : refused) {
        auto r = credentials::parse_args(request);
        ASSERT_FALSE(r) << request.dump();
        EXPECT_EQ(r.error(), error) << request.dump();
    }
    // Turning authentication off needs no user name, and save defaults to true.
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
    // The known name only lets the request pass; it is not copied into the result, so callers must
    // expect an empty username with enable set.
    EXPECT_FALSE(r->username);
    // With the saved ones gone, the session credentials alone must be enough, even with an empty
    // password.
    use_saved(std::nullopt);
    mqtt::credentials::set_session_credentials(mqtt::credentials::Credentials{"once", ""});
    EXPECT_TRUE(credentials::parse_args(json{{"enable", true}, {"save", false}}));
}

// The server's settings changes in progress are bounded; a place comes back
// when its change ends.
TEST(SettingsChanges, AdmissionIsBoundedAndPlacesComeBack) {
    // auto drops the reference, so this is a copy that the change below does not touch.
    const auto saved = commands_settings::limits();
    commands_settings::limits().pending_changes = 2;
    {
        // Each result holds its place until it is destroyed, so the inner scope decides when the
        // places come back.
        auto first = commands_settings::admit_change();
        auto second = commands_settings::admit_change();
        ASSERT_TRUE(first);
        ASSERT_TRUE(second);
        auto third = commands_settings::admit_change();
        ASSERT_FALSE(third);
        EXPECT_EQ(third.error(), "too many settings changes in progress (2); try again later");
        { auto moved = std::move(*first); }  // a moved-from slot gives back nothing twice
        // moved took over the place of first and returned it at its closing brace. That leaves
        // only second holding one, so again fits and the next request is refused.
        auto again = commands_settings::admit_change();
        EXPECT_TRUE(again);
        EXPECT_FALSE(commands_settings::admit_change());
    }
    auto after = commands_settings::admit_change();
    EXPECT_TRUE(after);
    auto also = commands_settings::admit_change();
    EXPECT_TRUE(also);
    // Exactly two places are free after the scope: a third success would mean that one had been
    // returned twice.
    EXPECT_FALSE(commands_settings::admit_change());
    commands_settings::limits() = saved;
}

// The whole report text, written out by hand: the kernel's own names for
// "os" and "os_release", the host from a cache loaded here, no debug window.
TEST(SettingsReport, TheWholeTextCompactSortedAndWithoutThePassword) {
    struct utsname uts {};
    ASSERT_EQ(::uname(&uts), 0);
    // Without replaced reads or a session user, the name and the saved flag in the report come
    // from the configuration loaded below.
    mqtt::credentials::set_config_reads({});
    mqtt::credentials::set_session_credentials(std::nullopt);
    config::types::ConfigurationFile file;
    file.server = config::types::ServerConfig{"broker.example:1883", true, "alice", "pw-x"};
    config::cache::load_config_to_cache(file);
    debug_log::testing::reset();
    const auto old = logger::max_level();
    // A more verbose level would report debug_log as enabled even without a window, as
    // DebugLogStatus shows.
    logger::set_max_level(logger::Level::Info);
    const auto text = commands_settings::settings_report_payload();
    logger::set_max_level(old);
    config::cache::testing::reset();
    // fmt prints a doubled brace as one, so the only placeholders are the two values from uname.
    // Keys are sorted at every level because nlohmann::json keeps objects in an ordered map. The
    // arch and version are constants in this text, so a change of either in the report needs a
    // change here.
    EXPECT_EQ(text, fmt::format(R"({{"app_info":{{"arch":"x86_64","os":"{}","os_release":"{}","version":"0.8.2"}},)"
                                R"("authentication":{{"enabled":true,"saved":true,"username":"alice"}},)"
                                R"("debug_log":{{"enabled":false,"until":0}},)"
                                R"("server":{{"host":"broker.example:1883"}}}})",
                                uts.sysname, uts.release));
    // Stated apart from the full comparison, so that the rule survives an edit of the expected
    // text.
    EXPECT_EQ(text.find("pw-x"), std::string::npos);
}

TEST(DebugLogStatus, VerboseBaselineCountsAsEnabled) {
    debug_log::testing::reset();
    const auto old = logger::max_level();
    logger::set_max_level(logger::Level::Info);
    // The outer parentheses are needed: the preprocessor does not group by braces and would split
    // the macro argument at the commas.
    EXPECT_EQ(debug_log::status_json(), (json{{"enabled", false}, {"until", 0}}));
    logger::set_max_level(logger::Level::Trace);
    // No window was opened, so until stays 0 and the level alone turns enabled on.
    EXPECT_EQ(debug_log::status_json(), (json{{"enabled", true}, {"until", 0}}));
    logger::set_max_level(old);
}

}  // namespace
}  // namespace vqt
