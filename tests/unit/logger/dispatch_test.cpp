#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "logger/budget.hpp"

#include "logger/logger.hpp"
#include "support/log_capture.hpp"

namespace vqt::logger {
namespace {

TEST(LogDispatch, DisplayTargetStripsProgramPrefix) {
    EXPECT_EQ(display_target("app_lib::com_port::transport::wire"), "com_port::transport::wire");
    EXPECT_EQ(display_target("app_lib"), "app_lib");
    EXPECT_EQ(display_target("app_lib::"), "");
    EXPECT_EQ(display_target("netlink::session"), "netlink::session");  // a platform component
}

// Texts from outside (a server's command, a file name, a device name) end up
// inside messages: a message must stay one line, so nobody can forge a line
// with a time stamp of its own.
TEST(LogDispatch, ControlCharactersInAMessageAreEscapedSoItStaysOneLine) {
    const std::string forged = "2025-03-01 14:05:10.000 ERROR [app_lib] forged";
    struct Case {
        std::string message, written;
    };
    const std::vector<Case> cases = {
        {"period=1d", "period=1d"},
        {"period=1d\n" + forged, "period=1d\\n" + forged},
        {"period=1d\r\n" + forged + "\n", "period=1d\\r\\n" + forged + "\\n"},
        {"a\rb", "a\\rb"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"esc\x1b[2Jclear", "esc\\x1b[2Jclear"},
        {"bell\x07 vt\x0b ff\x0c us\x1f", "bell\\x07 vt\\x0b ff\\x0c us\\x1f"},
        {"del\x7f", "del\\x7f"},
        {"next line \xC2\x85 csi \xC2\x9B", "next line \\x85 csi \\x9b"},  // C1 controls, UTF-8 encoded
        // Bidirectional controls reorder how the rest of the line shows: a
        // card-set ICCID with U+202E showed its digits (and what followed) reversed.
        {"iccid=0102\xE2\x80\xAE" "0304 card=X", "iccid=0102\\u{202e}0304 card=X"},
        {"embeddings \xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE",
         "embeddings \\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}"},
        {"isolates \xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "isolates \\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
        {"marks \xE2\x80\x8E \xE2\x80\x8F \xD8\x9C", "marks \\u{200e} \\u{200f} \\u{61c}"},
        // The Unicode line and paragraph separators end a line in some viewers.
        {"ls \xE2\x80\xA8 ps \xE2\x80\xA9", "ls \\u{2028} ps \\u{2029}"},
        // Their neighbours are ordinary text: zero-width joiner, U+202F, U+206A, Arabic U+061B.
        {"\xE2\x80\x8D \xE2\x80\xAF \xE2\x81\xAA \xD8\x9B", "\xE2\x80\x8D \xE2\x80\xAF \xE2\x81\xAA \xD8\x9B"},
        // A sequence cut short is no character: its bytes are shown by value.
        {"cut bidi \xE2\x80", "cut bidi \\xe2\\x80"},
        // Ordinary text and UTF-8 stay as they are, quotes and backslashes included.
        {"Leser \xC3\xA4 \xE2\x82\xAC \xF0\x9F\x94\x91 \xC2\xA0nbsp", "Leser \xC3\xA4 \xE2\x82\xAC \xF0\x9F\x94\x91 \xC2\xA0nbsp"},
        {R"(path "C:\dir" {x})", R"(path "C:\dir" {x})"},
        // Bytes that are not UTF-8 (a peer's JSON error quotes them) never reach the file raw.
        {"bad utf-8 \xFF\xC3 shown", "bad utf-8 \\xff\\xc3 shown"},
        {"cut at the end \xC2", "cut at the end \\xc2"},
        {"overlong \xC0\xAF surrogate \xED\xA0\x80 above \xF4\x90\x80\x80",
         "overlong \\xc0\\xaf surrogate \\xed\\xa0\\x80 above \\xf4\\x90\\x80\\x80"},
        {"\"name\":\"x\xff\xfe\"", "\"name\":\"x\\xff\\xfe\""},
        {"", ""},
    };
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1740837909));
    const std::string head = format_line(when, Level::Info, "app_lib::logs_upload", "");
    ASSERT_TRUE(head.ends_with("] \n"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        const std::string line = format_line(when, Level::Info, "app_lib::logs_upload", c.message);
        EXPECT_EQ(line, head.substr(0, head.size() - 1) + c.written + "\n");
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
        EXPECT_EQ(line.find('\r'), std::string::npos);
    }

    // The same through the dispatcher: one line per message.
    test::LogCapture log;
    write(Level::Warn, "app_lib::logs_upload", "status=bad_period period=1d\n" + forged);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" WARN  [logs_upload] status=bad_period period=1d\\n" + forged + "\n")) << lines[0];
    EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), '\n'), 1);
}

TEST(LogDispatch, ARecordOfSeveralLinesKeepsItsLineBreaksButEscapesEachLine) {
    test::LogCapture log;
    write_lines(Level::Error, "app_lib::logger", "PANIC #1 in thread 'main' at x.cpp:1: bad\nstate",
                {"   0: frame_a", "   1: frame\r\nb", ""});
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" ERROR [logger] PANIC #1 in thread 'main' at x.cpp:1: bad\\nstate\n"
                                   "   0: frame_a\n"
                                   "   1: frame\\r\\nb\n"
                                   "\n"))
        << lines[0];
}


// What every line written satisfies, whatever the message held: one line,
// valid UTF-8, no raw control character, within the level's bound.
void expect_well_formed(const std::string& line, Level level) {
    EXPECT_LE(line.size(), max_line_bytes(level));
    ASSERT_TRUE(line.ends_with("\n"));
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_TRUE(utf8::is_valid(line));
    EXPECT_TRUE(std::none_of(line.begin(), line.end() - 1, [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    }));
}

// A peer's text inside a message can be of any size: the writer cuts the
// line at a character or escape boundary and says how long the message was.
TEST(LogDispatch, EveryLineIsCutToItsLevelsBoundAtACharacterBoundary) {
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1740837909));
    const std::string head = format_line(when, Level::Warn, "app_lib::mqtt", "");
    const std::size_t room = MAX_LINE_BYTES - head.size();  // message bytes that fit, "\n" already counted
    std::string e_acute;
    for (int i = 0; i < 5000; ++i) e_acute += "\xC3\xA9";
    struct Case {
        const char* name;
        Level level;
        std::string message;
        bool cut;
        std::string kept_ends_with;  // the end of what is kept of a cut message
    };
    const std::vector<Case> cases = {
        {"fits exactly", Level::Warn, std::string(room, 'a'), false, ""},
        {"one byte over", Level::Warn, std::string(room + 1, 'a'), true, "a"},
        {"ten thousand ASCII", Level::Error, std::string(10000, 'b'), true, "b"},
        {"two-byte characters", Level::Info, e_acute, true, "\xC3\xA9"},
        {"controls escaped four times their size", Level::Warn, std::string(3000, '\x01'), true, "\\x01"},
        {"invalid bytes escaped", Level::Warn, std::string(3000, '\xFF'), true, "\\xff"},
        {"bidi overrides", Level::Warn, [] { std::string t; for (int i = 0; i < 1000; ++i) t += "\xE2\x80\xAE"; return t; }(),
         true, "\\u{202e}"},
        {"a debug line may be longer", Level::Debug, std::string(10000, 'd'), false, ""},
        {"but not without end", Level::Trace, std::string(20000, 't'), true, "t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = format_line(when, c.level, "app_lib::mqtt", c.message);
        expect_well_formed(line, c.level);
        const std::string suffix = fmt::format("... ({} bytes)\n", c.message.size());
        if (!c.cut) {
            EXPECT_EQ(line.substr(line.find("] ") + 2), c.message + "\n");
            continue;
        }
        ASSERT_TRUE(line.ends_with(suffix)) << line.substr(line.size() - std::min<std::size_t>(line.size(), 60));
        const std::string kept = line.substr(line.find("] ") + 2, line.size() - suffix.size() - line.find("] ") - 2);
        EXPECT_TRUE(kept.ends_with(c.kept_ends_with)) << kept.substr(kept.size() - std::min<std::size_t>(kept.size(), 20));
        // What is kept is the escaped form of the start of the message, and
        // about as much as the bound leaves room for.
        EXPECT_TRUE(escape_controls(c.message).starts_with(kept));
        EXPECT_GT(kept.size() + suffix.size() + 16, max_line_bytes(c.level) - line.find("] ") - 2);
    }

    // The lines of a record are cut one by one.
    test::LogCapture log;
    write_lines(Level::Error, "app_lib::logger", std::string(9000, 'p'), {std::string(9000, 'f'), "short"});
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    std::vector<std::string> parts;
    for (std::size_t at = 0, next; at < lines[0].size(); at = next + 1) {
        next = lines[0].find('\n', at);
        parts.push_back(lines[0].substr(at, next - at + 1));
    }
    ASSERT_EQ(parts.size(), 3u);
    for (const auto& part : parts) EXPECT_LE(part.size(), MAX_LINE_BYTES);
    EXPECT_TRUE(parts[0].ends_with("... (9000 bytes)\n"));
    EXPECT_TRUE(parts[1].ends_with("... (9000 bytes)\n"));
    EXPECT_EQ(parts[2], "short\n");
}

// What the log's budget charges for a line is the size of the line written.
TEST(LogDispatch, TheSizeOfALineIsKnownBeforeItIsMade) {
    const std::vector<std::pair<Level, std::string>> rows = {
        {Level::Info, ""},
        {Level::Info, "plain"},
        {Level::Warn, "tab\tnew line\ncontrol \x01 bidi \u202e invalid \xff\xfe"},
        {Level::Error, std::string(4100, 'x')},
        {Level::Error, std::string(5000, '\x01')},
        {Level::Debug, std::string(16000, 'y') + "\xc3\xa9"},
        {Level::Trace, std::string(20000, '\x7f')},
    };
    for (const auto& [level, message] : rows)
        for (std::string_view target : {"app_lib", "app_lib::mqtt::client_link", "mosquitto"}) {
            SCOPED_TRACE(std::string(target) + " " + message.substr(0, 40));
            EXPECT_EQ(line_size(level, target, message),
                      format_line(std::chrono::system_clock::now(), level, target, message).size());
        }
}

constexpr std::string_view LOG_TARGET = "app_lib::logger_test";

void flood_from_one_place(int n) {
    for (int i = 0; i < n; ++i) VQT_WARN("status=publish_dropped topic=flood/{}", i);
}

// The budget's clock in these tests: it stands still unless a test moves it.
LogBudget::Clock::time_point g_budget_now = LogBudget::Clock::time_point{} + std::chrono::hours(1000);
LogBudget::Clock::time_point budget_now() { return g_budget_now; }

// The process-wide budget on the clock above while it lives.
struct StillBudgetClock {
    StillBudgetClock() { testing::set_log_budget_clock(&budget_now); }
    ~StillBudgetClock() { testing::set_log_budget_clock(nullptr); }
};

std::size_t bytes_of(const std::vector<std::string>& lines) {
    std::size_t n = 0;
    for (const auto& line : lines) n += line.size();
    return n;
}

// The writer charges every line to the log's budget, through every macro:
// a flood through one place of the application's own is held to that
// place's burst (the clock stands still), a second place is not held back
// by the first, and what a large installation does at once (a thousand
// card sessions connecting) is written whole.
TEST(LogDispatch, AFloodThroughOnePlaceIsCountedAndALegitimateBurstIsWhole) {
    test::LogCapture log(Level::Info);  // the budget without debug logging
    StillBudgetClock still;
    const auto pace = LogBudget::defaults().normal;
    {
        SCOPED_TRACE("a flooded place");
        constexpr int FLOOD = 6000;
        flood_from_one_place(FLOOD);
        const auto lines = log.matching("status=publish_dropped topic=flood/");
        EXPECT_GE(bytes_of(lines), pace.place.burst);
        EXPECT_LT(bytes_of(lines), pace.place.burst + lines.front().size());
        flush_budget();
        const auto summaries = log.matching("not written: lines logged at ");
        ASSERT_EQ(summaries.size(), 1u);
        std::smatch m;
        const std::regex shape(" WARN  \\[logger_test\\] repeated (\\d+) times in \\ds, not written: lines logged at "
                               "dispatch_test\\.cpp:\\d+; first: status=publish_dropped topic=flood/\\d+; "
                               "last: status=publish_dropped topic=flood/5999\n$");
        ASSERT_TRUE(std::regex_search(summaries[0], m, shape)) << summaries[0];
        EXPECT_EQ(lines.size() + std::stoul(m[1]), static_cast<std::size_t>(FLOOD));
    }
    log.clear();
    {
        SCOPED_TRACE("a second place is not held back by the first");
        flood_from_one_place(2500);
        VQT_WARN("another place");
        EXPECT_TRUE(log.contains("another place"));
    }
    testing::reset_log_budget();
    log.clear();
    {
        SCOPED_TRACE("a legitimate burst of 1,000 peers at one place, and at one kind");
        for (int i = 0; i < 1000; ++i)
            VQT_INFO_FROM(fmt::format("card-{} |", i), "card-{} | [CONN] state=OFFLINE->ONLINE", i);
        for (int i = 0; i < 1000; ++i)
            VQT_INFO_REPEATED("connected", fmt::format("card-{} |", i), "card-{} | identified", i);
        EXPECT_EQ(log.matching("[CONN] state=OFFLINE->ONLINE").size(), 1000u);
        EXPECT_EQ(log.matching("| identified").size(), 1000u);
        flush_budget();
        EXPECT_FALSE(log.contains(" repeated "));
    }
}

// The closing line is the last: what the budget owes comes before it, and
// whatever is reported after it is not written.
TEST(LogDispatch, NothingIsWrittenAfterTheClosingLine) {
    test::LogCapture log;
    StillBudgetClock still;
    flood_from_one_place(20000);  // past the burst
    EXPECT_FALSE(log_closed());
    close_log(Level::Info, "app_lib", "-== closing ==-", {""});
    EXPECT_TRUE(log_closed());
    VQT_ERROR("after the closing line");
    write(Level::Error, "app_lib", "written directly after the closing line");
    write_lines(Level::Error, "app_lib", "a record after the closing line", {"x"});
    flood_from_one_place(10);
    flush_budget();
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines.back().ends_with("] -== closing ==-\n\n")) << lines.back();
    EXPECT_NE(lines[lines.size() - 2].find("not written: lines logged at "), std::string::npos);
    for (const auto& line : lines) EXPECT_EQ(line.find("after the closing line"), std::string::npos) << line;

    // A record that must be written even then (a panic's report) is.
    write_lines(Level::Error, "app_lib", "a panic's report", {"   0: frame"}, true);
    EXPECT_TRUE(log.lines().back().ends_with("] a panic's report\n   0: frame\n"));

    // A log whose closing line does not pass its level is closed all the same.
    test::LogCapture warn_only(Level::Warn);
    close_log(Level::Info, "app_lib", "-== closing ==-", {""});
    VQT_ERROR("after the closing line");
    EXPECT_TRUE(warn_only.lines().empty());
}

}  // namespace
}  // namespace vqt::logger
