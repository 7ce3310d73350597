#include <gtest/gtest.h>

#include <algorithm>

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
        {"cut bidi \xE2\x80", "cut bidi \xE2\x80"},
        // Ordinary text and UTF-8 stay as they are, quotes and backslashes included.
        {"Leser \xC3\xA4 \xE2\x82\xAC \xF0\x9F\x94\x91 \xC2\xA0nbsp", "Leser \xC3\xA4 \xE2\x82\xAC \xF0\x9F\x94\x91 \xC2\xA0nbsp"},
        {R"(path "C:\dir" {x})", R"(path "C:\dir" {x})"},
        {"bad utf-8 \xFF\xC3 kept", "bad utf-8 \xFF\xC3 kept"},
        {"cut at the end \xC2", "cut at the end \xC2"},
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

}  // namespace
}  // namespace vqt::logger
