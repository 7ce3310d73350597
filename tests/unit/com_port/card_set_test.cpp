// Card sets read from the server's payload (every error text, numbers taken
// by their JSON type and at full width) and the card-set epochs that decide
// whether a set still applies or was superseded.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "com_port/cards/card_set.hpp"

namespace vqt::com_port::cards::card_set {
namespace {

// One payload and its outcome. Only one of the last two fields is compared per row, so a failing
// row leaves expected at its default and a successful one leaves the error text blank.
struct ParseCase {
    const char* name;
    std::string payload;
    std::string error;          // empty: the parse succeeds
    CardSet expected{};         // compared when error is empty
};

// The slot in an error text is the number as sent when the JSON holds an unsigned integer, even
// out of range, and 0 for a negative, fractional, textual or missing one. The range check has to
// come before any narrowing: 65537 cut to 16 bits would be 1 and pass as a valid slot.
// 18446744073709551616 is 2^64, one past the largest 64-bit value, so it no longer counts as an
// integer and reports 0. The bad_json rows hold the JSON library's full message, so a change of
// its wording fails them.
TEST(CardSetParse, PayloadsAndErrorTexts) {
    const std::vector<ParseCase> cases = {
        {"empty array is an empty set", "[]", "", {}},
        {"order kept, other keys ignored, ICCID taken as sent",
         R"([{"slot":7,"iccid":"abc","x":1},{"iccid":"ABC","slot":3},{"slot":240,"iccid":" 1 "},{"slot":1,"iccid":"z"}])",
         "",
         {{7, "abc"}, {3, "ABC"}, {240, " 1 "}, {1, "z"}}},
        {"not JSON", "[{\"slot\":1,", "bad_json: [json.exception.parse_error.101] parse error at line 1, column 12: "
                                      "syntax error while parsing object key - unexpected end of input; expected string literal"},
        {"empty payload", "", "bad_json: [json.exception.parse_error.101] parse error at line 1, column 1: "
                              "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        {"number out of range", R"([{"slot":1e400,"iccid":"A"}])",
         "bad_json: [json.exception.out_of_range.406] number overflow parsing '1e400'"},
        {"object", R"({"slot":3,"iccid":"A"})", "not_an_array"},
        {"string", R"("[]")", "not_an_array"},
        {"null", "null", "not_an_array"},
        {"slot 241", R"([{"slot":241,"iccid":"A"}])", "invalid_iccid_or_slot slot=241"},
        {"slot 0", R"([{"slot":0,"iccid":"A"}])", "invalid_iccid_or_slot slot=0"},
        {"slot above 16 bits keeps its value", R"([{"slot":65537,"iccid":"A"}])", "invalid_iccid_or_slot slot=65537"},
        {"largest 64-bit slot", R"([{"slot":18446744073709551615,"iccid":"A"}])",
         "invalid_iccid_or_slot slot=18446744073709551615"},
        {"slot beyond 64 bits is not an integer", R"([{"slot":18446744073709551616,"iccid":"A"}])",
         "invalid_iccid_or_slot slot=0"},
        {"negative slot", R"([{"slot":-3,"iccid":"A"}])", "invalid_iccid_or_slot slot=0"},
        {"fractional form of a valid slot", R"([{"slot":3.0,"iccid":"A"}])", "invalid_iccid_or_slot slot=0"},
        {"exponent form of a valid slot", R"([{"slot":3e0,"iccid":"A"}])", "invalid_iccid_or_slot slot=0"},
        {"slot as text", R"([{"slot":"3","iccid":"A"}])", "invalid_iccid_or_slot slot=0"},
        {"slot missing", R"([{"iccid":"A"}])", "invalid_iccid_or_slot slot=0"},
        {"iccid missing", R"([{"slot":3}])", "invalid_iccid_or_slot slot=3"},
        {"iccid empty", R"([{"slot":3,"iccid":""}])", "invalid_iccid_or_slot slot=3"},
        {"iccid not a string", R"([{"slot":3,"iccid":12}])", "invalid_iccid_or_slot slot=3"},
        {"element not an object", R"([{"slot":1,"iccid":"A"},5])", "invalid_iccid_or_slot slot=0"},
        {"duplicate slot", R"([{"slot":3,"iccid":"A"},{"slot":3,"iccid":"B"}])", "duplicate_slot slot=3"},
        {"duplicate iccid names the later slot", R"([{"slot":3,"iccid":"A"},{"slot":4,"iccid":"A"}])",
         "duplicate_iccid slot=4"},
        {"same slot and iccid is a duplicate slot first", R"([{"slot":3,"iccid":"A"},{"slot":3,"iccid":"A"}])",
         "duplicate_slot slot=3"},
        {"first error ends the parse", R"([{"slot":3,"iccid":"A"},{"slot":3,"iccid":"B"},{"slot":999,"iccid":"C"}])",
         "duplicate_slot slot=3"},
        {"iccids differ by case only", R"([{"slot":3,"iccid":"ab"},{"slot":4,"iccid":"AB"}])", "", {{3, "ab"}, {4, "AB"}}},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message. The checks below are non-fatal, so one bad row does
        // not hide the rows after it.
        SCOPED_TRACE(c.name);
        auto result = parse_cards_set(c.payload);
        if (c.error.empty()) {
            // The value is read only once has_value() confirms it, so an unexpected error is
            // reported with its text instead of dereferencing a result that holds no value.
            if (result.has_value()) EXPECT_EQ(*result, c.expected);
            else ADD_FAILURE() << "unexpected error: " << result.error();
        } else {
            if (!result.has_value()) EXPECT_EQ(result.error(), c.error);
            else ADD_FAILURE() << "parsed, expected the error " << c.error;
        }
    }
}

TEST(CardSetParse, InvalidUtf8IsBadJson) {
    // The byte 0xFF occurs in no valid UTF-8 text. The backslash after it also ends the hex
    // escape; a hex digit in that place would be read as part of it.
    auto result = parse_cards_set("[{\"slot\":3,\"iccid\":\"\xff\"}]");
    ASSERT_FALSE(result.has_value());
    // Only the start is compared, which leaves the position and the wording after the error number
    // free.
    EXPECT_TRUE(result.error().starts_with("bad_json: [json.exception.parse_error.101]")) << result.error();
}

TEST(CardSetHelpers, ContainsMatchesTheExactPair) {
    const CardSet set = {{3, "ABC"}, {7, "DEF"}};
    EXPECT_TRUE(contains(set, 3, "ABC"));
    EXPECT_FALSE(contains(set, 5, "ABC"));  // the card moved
    EXPECT_FALSE(contains(set, 3, "DEF"));  // another card in the slot
    // Case counts here just as in the parser, which accepts "ab" and "AB" as two different cards.
    EXPECT_FALSE(contains(set, 3, "abc"));
    EXPECT_FALSE(contains({}, 3, "ABC"));
}

// Entries are slot:iccid pairs with a comma between them and none at the end; an empty set gives
// empty text, not a placeholder.
TEST(CardSetHelpers, EntriesText) {
    EXPECT_EQ(entries_text({{3, "ABC"}, {7, "DEF"}}), "3:ABC,7:DEF");
    EXPECT_EQ(entries_text({{240, "X"}}), "240:X");
    EXPECT_EQ(entries_text({}), "");
}

// A rack never bumped reads as 0 and its first bump gives 1. bump returns the raised value, so a
// caller learns its own epoch without a second read that could already see a later bump.
TEST(CardEpochs, CountPerRackOneAtATime) {
    CardEpochs epochs;
    EXPECT_EQ(epochs.current("R1"), 0u);
    EXPECT_EQ(epochs.bump("R1"), 1u);
    EXPECT_EQ(epochs.bump("R1"), 2u);
    EXPECT_EQ(epochs.current("R1"), 2u);
    EXPECT_EQ(epochs.current("R2"), 0u);
    EXPECT_EQ(epochs.bump("R2"), 1u);
    EXPECT_EQ(epochs.current("R1"), 2u);
}

TEST(CardEpochs, BumpAllRaisesOnlyRacksThatHaveAnEpoch) {
    CardEpochs epochs;
    epochs.bump("R1");
    epochs.bump("R2");
    epochs.bump("R2");
    auto before = epochs.snapshot();
    epochs.bump_all();
    EXPECT_EQ(epochs.current("R1"), 2u);
    EXPECT_EQ(epochs.current("R2"), 3u);
    EXPECT_EQ(epochs.current("R3"), 0u);
    // R3 was read just above, so a size of 2 shows that neither that read nor bump_all created an
    // entry for it.
    EXPECT_EQ(epochs.snapshot().size(), 2u);
    // A snapshot is a copy: later changes do not reach it.
    EXPECT_EQ(epoch_in(before, "R1"), 1u);
    EXPECT_EQ(epoch_in(before, "R2"), 2u);
    // A rack absent from the snapshot reads as 0, the same answer current gives for an unknown
    // rack.
    EXPECT_EQ(epoch_in(before, "R3"), 0u);
}

TEST(CardEpochs, ProcessWideEpochsStartAtZeroAndCount) {
    // These counters outlive the test, so the expected starting 0 depends on a rack name that
    // nothing else in the process bumps.
    const std::string rack = "card-set-test-rack-never-used-elsewhere";
    EXPECT_EQ(card_epoch(rack), 0u);
    EXPECT_EQ(bump_card_epoch(rack), 1u);
    EXPECT_EQ(card_epoch(rack), 1u);
    // The free functions and card_epochs() work on the same counters.
    EXPECT_EQ(card_epochs().current(rack), 1u);
}

struct AdmitCase {
    const char* name;
    std::uint64_t bumps_before = 0;            // epoch of the rack before the set is applied
    std::optional<std::uint64_t> epoch;        // the set's epoch (none: a local set)
    std::deque<bool> port_live;                // answers of the two port checks, in order
    bool bump_between_checks = false;          // a newer set arrives during the checks
    // The gate, and the epoch the set runs under: the given one for a server set, the freshly
    // raised one for a local set, or 0 if a local set was turned away before raising it.
    Admission expected;
    std::uint64_t epoch_after;                 // the rack's epoch afterwards
};

// The rows pin the order inside admit: first port check, raise for a local set, second port check,
// then the epoch comparison. For the local set overtaken during the checks, the epoch goes from 1
// to 2 by admit's own raise and to 3 by the bump inside the second check; 2 is no longer current,
// so the result is superseded with epoch 2.
TEST(CardSetAdmit, PortAndEpochChecks) {
    const std::vector<AdmitCase> cases = {
        {"server set under the current epoch", 1, 1, {true, true}, false, {Gate::apply, 1}, 1},
        {"server set overtaken by a newer one", 2, 1, {true, true}, false, {Gate::superseded, 1}, 2},
        {"server set overtaken during the checks", 1, 1, {true, true}, true, {Gate::superseded, 1}, 2},
        {"local set raises the epoch itself", 4, std::nullopt, {true, true}, false, {Gate::apply, 5}, 5},
        {"local set on a rack never seen", 0, std::nullopt, {true, true}, false, {Gate::apply, 1}, 1},
        {"local set overtaken during the checks", 1, std::nullopt, {true, true}, true, {Gate::superseded, 2}, 3},
        {"port replaced before anything: no epoch raised", 3, std::nullopt, {false}, false,
         {Gate::port_replaced, 0}, 3},
        {"server set on a replaced port", 3, 3, {false}, false, {Gate::port_replaced, 3}, 3},
        {"port replaced after the epoch was raised", 3, std::nullopt, {true, false}, false,
         {Gate::port_replaced, 4}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CardEpochs epochs;
        for (std::uint64_t i = 0; i < c.bumps_before; ++i) epochs.bump("R");
        // A copy, because the table is const and each port check consumes one answer.
        auto answers = c.port_live;
        int checks = 0;
        auto port_live = [&] {
            ++checks;
            // Bumping from inside the second check places the newer set at an exact point without
            // threads. It is noticed only if admit reads the current epoch after this check, not
            // before.
            if (checks == 2 && c.bump_between_checks) epochs.bump("R");
            EXPECT_FALSE(answers.empty()) << "port checked more often than expected";
            // Ends the surplus call here, since front() on an empty deque is undefined.
            if (answers.empty()) return false;
            bool live = answers.front();
            answers.pop_front();
            return live;
        };
        EXPECT_EQ(admit(epochs, c.epoch, "R", port_live), c.expected);
        // Leftover answers mean admit skipped a check. The rows with a single false also require
        // that a failed first check is not followed by a second.
        EXPECT_TRUE(answers.empty()) << "port checked fewer times than expected";
        // Separates a set turned away before the raise from one turned away after it: starting at
        // 3, the epoch stays 3 or becomes 4.
        EXPECT_EQ(epochs.current("R"), c.epoch_after);
    }
}

// Follows one rack through epochs 1, 2 and 3. A set is current only while its own epoch equals the
// rack's, so whoever applies it has to ask again before each entry.
TEST(CardSetAdmit, SecondSetSupersedesTheFirstWhileItIsApplied) {
    CardEpochs epochs;
    auto live = [] { return true; };
    const std::uint64_t first = epochs.bump("R");  // the first set arrives
    ASSERT_EQ(admit(epochs, first, "R", live).gate, Gate::apply);
    EXPECT_TRUE(still_current(epochs, "R", first));  // its first entry goes ahead
    const std::uint64_t second = epochs.bump("R");   // a second set arrives meanwhile
    EXPECT_FALSE(still_current(epochs, "R", first));  // the first stops at its next entry
    // Admitting a server set does not raise the epoch, so second is still current on the next
    // line.
    ASSERT_EQ(admit(epochs, second, "R", live).gate, Gate::apply);
    EXPECT_TRUE(still_current(epochs, "R", second));
    epochs.bump_all();  // every rack's sessions stop
    EXPECT_FALSE(still_current(epochs, "R", second));
    // bump_all gave this rack no entry, so its epoch is still 0 and matches the 0 passed in.
    EXPECT_TRUE(still_current(epochs, "other", 0));  // a rack never seen stays at 0
}

}  // namespace
}  // namespace vqt::com_port::cards::card_set
