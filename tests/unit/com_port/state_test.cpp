// The window's rack card rows: purges across slots and racks, carry-over of
// the live flags, the epoch check, and events only when something changed.
#include <gtest/gtest.h>

#include <memory>

#include "com_port/state.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"

namespace vqt::com_port::state {
namespace {

class Rows : public ::testing::Test {
protected:
    void SetUp() override {
        clear();
        global_app_handle::testing::reset();
        global_app_handle::set_app_handle(handle);
        // A is registered before B, and the tests rely on that order when they read payload[0] as
        // rack A and payload[1] as rack B.
        for (const char* id : {"A", "B"}) {
            global_app_handle::RackState s;
            s.id = id;
            s.connected = true;
            global_app_handle::rack_emit_event(s);
        }
        // Registering the racks may itself record events. They are dropped here so that a test
        // counts only what its own calls publish.
        handle->clear();
    }
    // The rows and the app handle live outside the fixture, so they would carry over into the next
    // test if they were not cleared here.
    void TearDown() override {
        clear();
        global_app_handle::testing::reset();
    }
    // The rows of a rack as "slot:iccid:online:auth" texts.
    std::vector<std::string> rows(const std::string& rack) {
        std::vector<std::string> out;
        auto table = snapshot();
        for (const auto& r : table[rack]) {
            // An unset flag prints as "-", apart from a false one, which prints as "0". A fresh
            // row in slot 5 reads "5:I1:-:-", and after both flags are set to true it reads
            // "5:I1:1:1".
            auto flag = [](const std::optional<bool>& b) { return b ? (*b ? "1" : "0") : "-"; };
            out.push_back(std::to_string(r.slot) + ":" + r.iccid.value_or("?") + ":" + flag(r.online) + ":" +
                          flag(r.authentication));
        }
        return out;
    }
    std::vector<std::string> published_racks() {
        std::vector<std::string> out;
        for (const auto& e : handle->events_named("rack-state")) out.push_back(e.payload.dump());
        return out;
    }
    std::shared_ptr<test::RecordingAppHandle> handle = std::make_shared<test::RecordingAppHandle>();
    // Stands for an epoch check that passes. The test of the failing check hands in its own
    // function that returns false.
    std::function<bool()> current = [] { return true; };
};

TEST_F(Rows, ACardMovedToAnotherSlotLosesItsFlagsAndLogsOnce) {
    update_rack_card_ui("A", 5, "I1", std::nullopt, current);
    set_rack_card_state("I1", true, true);
    EXPECT_EQ(rows("A"), std::vector<std::string>{"5:I1:1:1"});
    test::LogCapture logs;
    // The same card in the same rack but in slot 7 instead of 5: the old row must go, and the new
    // one starts with unset flags instead of inheriting online and authentication.
    update_rack_card_ui("A", 7, "I1", std::nullopt, current);
    EXPECT_EQ(rows("A"), std::vector<std::string>{"7:I1:-:-"});
    EXPECT_EQ(logs.matching("RACK A | [SPAWN] status=stale_row_purged iccid=I1 now_in_slot=7").size(), 1u);
}

TEST_F(Rows, ACardMovedToAnotherRackLeavesTheFirstWhichIsPublishedFirst) {
    update_rack_card_ui("A", 1, "I1", std::nullopt, current);
    update_rack_card_ui("A", 2, "I2", std::nullopt, current);
    // Forgets the events of the two rows set up above, so that the count of 2 below belongs to the
    // move alone.
    handle->clear();
    test::LogCapture logs;
    update_rack_card_ui("B", 3, "I1", std::nullopt, current);
    EXPECT_EQ(rows("A"), std::vector<std::string>{"2:I2:-:-"});
    EXPECT_EQ(rows("B"), std::vector<std::string>{"3:I1:-:-"});
    EXPECT_TRUE(logs.contains("RACK A | [SPAWN] status=stale_row_purged iccid=I1 now_in_rack=B"));
    auto events = handle->events_named("rack-state");
    ASSERT_EQ(events.size(), 2u);
    // First event: rack A without I1, B still empty; second: B with I1.
    EXPECT_EQ(events[0].payload[0]["cards"].size(), 1u);
    // Together with the line above, this fixes the order: the purge of A is published before B
    // gets its row, so neither event shows I1 in two racks at once.
    EXPECT_EQ(events[0].payload[1]["cards"].size(), 0u);
    EXPECT_EQ(events[1].payload[1]["cards"][0]["iccid"], "I1");
}

TEST_F(Rows, RefreshKeepsFlagsAnOccupiedSlotIsReplacedSilently) {
    update_rack_card_ui("A", 4, "I1", std::nullopt, current);
    set_rack_card_state("I1", true, false);
    set_rack_card_problem("I1", "card expired");
    // Same slot and same card, so the row is refreshed: the card number is filled in while the
    // flags and the problem text stay.
    update_rack_card_ui("A", 4, "I1", "ABCDEFGHIJKLMNOP", current);
    auto table = snapshot();
    ASSERT_EQ(table["A"].size(), 1u);
    EXPECT_EQ(table["A"][0].online, true);
    EXPECT_EQ(table["A"][0].problem, "card expired");
    EXPECT_EQ(table["A"][0].card_number, "ABCDEFGHIJKLMNOP");
    test::LogCapture logs;
    // A different card in the same slot gets a row of its own with unset flags, so nothing learned
    // about I1 sticks to I9.
    update_rack_card_ui("A", 4, "I9", std::nullopt, current);
    EXPECT_EQ(rows("A"), std::vector<std::string>{"4:I9:-:-"});
    // The purge line is about one card found in two places. Here I1 was simply replaced, so the
    // line must not appear.
    EXPECT_FALSE(logs.contains("stale_row_purged"));
}

TEST_F(Rows, AFailedEpochCheckChangesNothingEvenWithStaleRowsElsewhere) {
    update_rack_card_ui("A", 1, "I1", std::nullopt, current);
    handle->clear();
    // I1 already sits in rack A, so an update that went ahead would purge that row. The check must
    // therefore come before the purge as well as before the insert, or A would lose its card to an
    // update that is then refused.
    update_rack_card_ui("B", 2, "I1", std::nullopt, [] { return false; });
    EXPECT_EQ(rows("A"), std::vector<std::string>{"1:I1:-:-"});
    EXPECT_TRUE(rows("B").empty());
    EXPECT_TRUE(handle->events_named("rack-state").empty());
}

TEST_F(Rows, StateAndProblemPublishOnlyOnChange) {
    update_rack_card_ui("A", 1, "I1", std::nullopt, current);
    struct Step {
        const char* name;
        std::function<void()> act;
        std::size_t events;
    };
    // The steps run in order on the same row, and each count depends on the state left by the step
    // before. Setting false and false on the fresh row still publishes, since the flags were unset
    // until then; the same call again changes nothing. Reordering the steps would change the
    // expected counts.
    const Step steps[] = {
        {"fresh row: always published", [] { set_rack_card_state("I1", false, false); }, 1},
        {"same values: nothing", [] { set_rack_card_state("I1", false, false); }, 0},
        {"authenticating", [] { set_rack_card_state("I1", true, true); }, 1},
        {"no problem on a row without one: nothing", [] { set_rack_card_problem("I1", std::nullopt); }, 0},
        {"a problem", [] { set_rack_card_problem("I1", std::string("x")); }, 1},
        {"the same problem", [] { set_rack_card_problem("I1", std::string("x")); }, 0},
        {"an unknown card", [] { set_rack_card_state("I7", true, true); }, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        // Cleared before each step, so the count covers one call only.
        handle->clear();
        s.act();
        EXPECT_EQ(handle->events_named("rack-state").size(), s.events);
    }
}

TEST_F(Rows, AnyCardAuthenticatingOnlyForTrue) {
    EXPECT_FALSE(any_card_authenticating());
    update_rack_card_ui("A", 1, "I1", std::nullopt, current);
    EXPECT_FALSE(any_card_authenticating());
    // An unset flag and an explicit false must both count as not authenticating; being online
    // makes no difference.
    set_rack_card_state("I1", true, false);
    EXPECT_FALSE(any_card_authenticating());
    set_rack_card_state("I1", true, true);
    EXPECT_TRUE(any_card_authenticating());
}

TEST_F(Rows, MutateRowsPublishesTheChangedRacksOnly) {
    update_rack_card_ui("A", 1, "I1", std::nullopt, current);
    update_rack_card_ui("B", 2, "I2", std::nullopt, current);
    handle->clear();
    // The callback reports through its return value whether it changed the list. It returns false
    // for A, so only B is published, and one event is expected although both racks have rows.
    mutate_rack_rows([](const std::string& rack, std::vector<global_app_handle::RackCard>& list) {
        if (rack != "B") return false;
        list.clear();
        return true;
    });
    EXPECT_TRUE(rows("B").empty());
    EXPECT_EQ(rows("A").size(), 1u);
    EXPECT_EQ(handle->events_named("rack-state").size(), 1u);
}

}  // namespace
}  // namespace vqt::com_port::state
