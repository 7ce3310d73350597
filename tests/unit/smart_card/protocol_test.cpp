// ATR parsing and the stored T-protocol resolution.
#include <gtest/gtest.h>

#include "smart_card/protocol.hpp"
#include "support/log_capture.hpp"

namespace vqt::smart_card::protocol {
namespace {

using platform::pcsc::PROTOCOL_T0;
using platform::pcsc::PROTOCOL_T1;

// One row of the table. In the expected AtrChoice the first value is true when the ATR did not
// settle the protocol, and each such row then falls back to T0.
struct AtrCase {
    std::string atr;
    AtrChoice expected;
    std::string log;  // a line that must appear ("" = no line at all)
};

// Worked row 3B808001: 80 announces only TD1, TD1 = 80 offers T=0 and announces TD2, and TD2 = 01
// offers T=1, so the answer is T1. TD2 outranks TD1: 3B808110 offers T=1 first but ends as T0.
// With T=15 in TD2 (3B80811F) the T=1 of TD1 stands. Historical bytes are not required:
// 3BF196112271AABBCC announces one, lacks it and is still conclusive.
TEST(ParseAtr, Table) {
    const std::vector<AtrCase> cases = {
        {"3B00", {false, PROTOCOL_T0}, ""},
        {"3b8001", {false, PROTOCOL_T1}, ""},
        {"3B808001", {false, PROTOCOL_T1}, ""},
        {"3B80811F", {false, PROTOCOL_T1}, ""},
        {"3B808110", {false, PROTOCOL_T0}, ""},
        {"3B808012", {false, PROTOCOL_T0}, ""},  // TD2 offers T=2: not T=1
        {"3B8080", {true, PROTOCOL_T0}, "WARN  [smart_card::protocol] ATR claims TD2 but ends before it: 3B8080"},
        {"3B10", {true, PROTOCOL_T0}, "ATR truncated inside its first interface bytes: 3B10"},
        {"3B7011", {true, PROTOCOL_T0}, "ATR truncated inside its first interface bytes: 3B7011"},
        {"3B80", {true, PROTOCOL_T0}, "ATR claims TD1 but ends before it: 3B80"},
        {"3B8181", {true, PROTOCOL_T0}, "ATR claims TD2 but ends before it: 3B8181"},
        {"3B81F1", {true, PROTOCOL_T0}, "ATR truncated inside its second interface bytes: 3B81F1"},
        {"3BF196112271AABBCC", {false, PROTOCOL_T1}, ""},  // TA1 TB1 TC1, TD1 (T=1) with TA2 TB2 TC2
        {"3B9F958131FE9F006A01", {false, PROTOCOL_T1}, ""},
        {"", {true, PROTOCOL_T0}, ""},
        {"3B", {true, PROTOCOL_T0}, "ATR is too short: [59]"},
        {"3B8", {true, PROTOCOL_T0}, "ERROR [smart_card::protocol] Invalid ATR format: 3B8"},
        {"3B8G01", {true, PROTOCOL_T0}, "Invalid ATR format: 3B8G01"},
        {"3B 80", {true, PROTOCOL_T0}, "Invalid ATR format: 3B 80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.atr);
        // A fresh capture for each row, so a line logged by an earlier ATR cannot satisfy or spoil
        // this one.
        test::LogCapture log;
        EXPECT_EQ(parse_atr_and_get_protocol(c.atr), c.expected);
        // The text after << is evaluated only when the check fails, so front() is reached only if
        // there is a line to show. An empty log column is the stricter case: it forbids any line,
        // while a filled one only asks that its text appears.
        if (c.log.empty()) EXPECT_TRUE(log.lines().empty()) << log.lines().front();
        else EXPECT_TRUE(log.contains(c.log)) << (log.lines().empty() ? "no line" : log.lines().front());
    }
}

// Each set bit of the mask moves the position on by one byte: 0x7 from 3 ends at 6. Ending exactly
// at the length is still a success, so 6 passes and 5 does not. The position is set again before
// each call because the function changes it in place.
TEST(ParseAtr, SkipInterfaceBytes) {
    std::size_t p = 3;
    EXPECT_TRUE(skip_interface_bytes(p, 0x7, 6));
    EXPECT_EQ(p, 6u);
    p = 3;
    EXPECT_FALSE(skip_interface_bytes(p, 0x7, 5));
    p = 3;
    EXPECT_TRUE(skip_interface_bytes(p, 0x0, 3));
    EXPECT_EQ(p, 3u);
}

struct FakeRegistry {
    std::map<std::string, std::optional<std::string>> records;
    std::vector<std::pair<std::string, std::string>> stored;
    MutateOutcome outcome = MutateOutcome::Updated;

    // Both callbacks capture this, so the registry must outlive the view made from it.
    TProtocolRegistry view() {
        return TProtocolRegistry{
            [this](const std::string& n) -> std::optional<std::optional<std::string>> {
                auto it = records.find(n);
                // Two levels of optional keep two cases apart: an empty outer one means the card
                // is unknown, an empty inner one that the card has a record without a protocol.
                if (it == records.end()) return std::nullopt;
                return it->second;
            },
            [this](const std::string& n, const std::string& v) {
                // The attempt is recorded before the outcome is returned, so a save that reports
                // failure is counted too.
                stored.emplace_back(n, v);
                return outcome;
            }};
    }
};

// Spaces around the value and its case do not matter (" t1 " is T1), but a space inside does ("T
// 1" is invalid). A valid value wins even over a conclusive ATR, and a line is logged only when
// the two differ.
TEST(ResolveTProtocol, StoredValueWinsWhenValid) {
    struct Case {
        std::optional<std::string> stored;
        AtrChoice atr;
        std::uint32_t expected;
        std::string log;  // "" = no line
    };
    const std::vector<Case> cases = {
        {" t1 ", {false, PROTOCOL_T0}, PROTOCOL_T1, "Card C1: using stored T protocol T1 (ATR suggests T0)"},
        {"T0", {false, PROTOCOL_T0}, PROTOCOL_T0, ""},
        {"T1", {true, PROTOCOL_T0}, PROTOCOL_T1, "Card C1: using stored T protocol T1 (ATR suggests T0)"},
        {"T2", {false, PROTOCOL_T1}, PROTOCOL_T1,
         "Card C1: invalid t_protocol value \"T2\" in config (expected \"T0\" or \"T1\"), using ATR-derived T1"},
        {"T", {false, PROTOCOL_T0}, PROTOCOL_T0, "invalid t_protocol value \"T\""},
        {"", {false, PROTOCOL_T1}, PROTOCOL_T1, "invalid t_protocol value \"\""},
        {"T 1", {false, PROTOCOL_T0}, PROTOCOL_T0, "invalid t_protocol value \"T 1\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<none>"));
        FakeRegistry reg;
        reg.records["C1"] = c.stored;
        test::LogCapture log;
        EXPECT_EQ(resolve_t_protocol("C1", c.atr, reg.view()), c.expected);
        // Neither a valid nor an invalid stored value leads to a write, so a bad config entry is
        // reported but not overwritten.
        EXPECT_TRUE(reg.stored.empty());
        if (c.log.empty()) EXPECT_TRUE(log.lines().empty());
        else EXPECT_TRUE(log.contains(c.log)) << (log.lines().empty() ? "no line" : log.lines().front());
    }
}

TEST(ResolveTProtocol, ConclusiveAtrIsStoredInconclusiveIsNot) {
    FakeRegistry reg;
    reg.records["C1"] = std::nullopt;  // record without t_protocol
    {
        test::LogCapture log;
        EXPECT_EQ(resolve_t_protocol("C1", {false, PROTOCOL_T1}, reg.view()), PROTOCOL_T1);
        EXPECT_TRUE(log.contains("INFO  [smart_card::protocol] Card C1: stored ATR-derived T protocol T1 in config"));
        ASSERT_EQ(reg.stored.size(), 1u);
        EXPECT_EQ(reg.stored[0], (std::pair<std::string, std::string>{"C1", "T1"}));
    }
    {
        test::LogCapture log;
        EXPECT_EQ(resolve_t_protocol("C1", {true, PROTOCOL_T0}, reg.view()), PROTOCOL_T0);
        EXPECT_TRUE(log.contains("Card C1: ATR did not conclusively identify the T protocol; using T0 for this "
                                 "connection without storing it"));
        // Still the one save from the block above, so the inconclusive ATR added none.
        EXPECT_EQ(reg.stored.size(), 1u);
    }
    // Unknown card or failed save: the ATR protocol, and no "stored" line.
    for (auto outcome : {MutateOutcome::UnknownCard, MutateOutcome::Failed}) {
        reg.outcome = outcome;
        test::LogCapture log;
        // C9 has no record in the fake, so both rounds start from a failed look-up. The caller
        // still gets a usable protocol.
        EXPECT_EQ(resolve_t_protocol("C9", {false, PROTOCOL_T0}, reg.view()), PROTOCOL_T0);
        EXPECT_FALSE(log.contains("stored ATR-derived"));
    }
    // Empty card number: no look-up at all.
    reg.stored.clear();
    EXPECT_EQ(resolve_t_protocol("", {false, PROTOCOL_T1}, reg.view()), PROTOCOL_T1);
    // The list was emptied just before the call, so an entry here could only come from the empty
    // card number.
    EXPECT_TRUE(reg.stored.empty());
}

}  // namespace
}  // namespace vqt::smart_card::protocol
