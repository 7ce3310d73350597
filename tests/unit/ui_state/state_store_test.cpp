/*
 * Checks the shared state behind the window: reader rows, card problems, racks and the connection
 * flag, together with the JSON events that announce changes to them. The fixture registers a
 * recording handle, so a test calls the free functions, then compares what the handle received
 * with the stored snapshots. Since that state is global to the process, it is reset around a
 * fixture test, and a handle has to be set before events can be delivered. The tests pin when an
 * event is sent: reader and connection calls send even when nothing changed, while rack and card
 * problem updates send only on a change. The last cases cover pacing of bursts and agreement
 * between the last event and the stored state under concurrent callers.
 */
#include <thread>

#include <gtest/gtest.h>

#include "ui_state/global_app_handle.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"

namespace vqt::global_app_handle {
namespace {

using test::RecordingAppHandle;

// The leading `::` is needed: inside this namespace a plain `testing` finds the module's own
// nested namespace, the one that provides `reset()`, and not GoogleTest's.
class StateStore : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset comes before registration, because a reset also drops the registered handle; the
        // other way round, the tests would run without one.
        testing::reset();
        handle = std::make_shared<RecordingAppHandle>();
        set_app_handle(handle);
    }
    void TearDown() override { testing::reset(); }

    // Payloads come back as text in sending order, so one vector comparison checks values, count
    // and order together.
    std::vector<std::string> dumps(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& e : handle->events_named(name)) out.push_back(e.payload.dump());
        return out;
    }

    std::shared_ptr<RecordingAppHandle> handle;
};

// Only the slot differs between two such cards, which is enough for card lists to compare as
// different.
RackCard slot_card(std::uint16_t slot) {
    RackCard c;
    c.slot = slot;
    return c;
}

// Cards and slots stay unset, so sending this row again for a known id shows whether the old ones
// are dropped.
RackState rack(std::string id) {
    RackState r;
    r.id = std::move(id);
    r.connected = true;
    r.name = "Smart Card Rack";
    return r;
}

TEST(Payloads, GoldenJsonKeepsKeyOrderAndWritesNulls) {
    // Positional initialisation: reordering the struct's fields would shift these values, even
    // where the JSON key order stays the same.
    TachoState t{"0102030405060708", "Test PCD 00 00", "PRESENT", "DRV0000000000001", true, std::nullopt, "not served"};
    EXPECT_EQ(to_json(t).dump(),
              R"({"iccid":"0102030405060708","reader_name":"Test PCD 00 00","card_state":"PRESENT",)"
              R"("card_number":"DRV0000000000001","online":true,"authentication":null,"problem":"not served"})");

    RackState r = rack("R1");
    r.serial = "A1";
    r.vid = 1027;
    r.cards.push_back(RackCard{3, "0A0B", std::nullopt, "Fleet", false, std::nullopt, std::nullopt});
    EXPECT_EQ(to_json(r).dump(),
              R"({"id":"R1","connected":true,"name":"Smart Card Rack","serial":"A1","manufacturer":null,)"
              R"("product":null,"vid":1027,"pid":null,"cards":[{"slot":3,"iccid":"0A0B","card_number":null,)"
              R"("name":"Fleet","online":false,"authentication":null,"problem":null}],"scan_complete":false,)"
              R"("slots":null})");

    // The numbers fit together: of positions 1 to 4, slot 3 is absent, which leaves a total of 3;
    // card slot 2 and error slot 4 make 2 occupied, and slot 1 is free.
    RackSlots s;
    s.hi = 4;
    s.total = 3;
    s.occupied = 2;
    s.free = 1;
    s.states.free = {1};
    s.states.card = {2};
    s.states.error = {4};
    s.states.absent = {3};
    s.errors.push_back(RackSlotError{4, "no_atr"});
    EXPECT_EQ(to_json(s).dump(),
              R"({"hi":4,"total":3,"occupied":2,"free":1,"states":{"free":[1],"faulty":[],"card":[2],)"
              R"("discovered":[],"error":[4],"absent":[3]},"errors":[{"slot":4,"reason":"no_atr"}]})");
    // An empty table writes zeros and empty arrays, whereas a rack without a table writes
    // `"slots":null` as above. The window can tell the two apart.
    EXPECT_EQ(to_json(RackSlots{}).dump(),
              R"({"hi":0,"total":0,"occupied":0,"free":0,"states":{"free":[],"faulty":[],"card":[],)"
              R"("discovered":[],"error":[],"absent":[]},"errors":[]})");

    EXPECT_EQ(to_json(NotificationPayload{"access", ""}).dump(), R"({"notification_type":"access","message":""})");
    EXPECT_EQ(to_json(CardConfigPayload{"DRV0000000000001", std::nullopt}).dump(),
              R"({"card_number":"DRV0000000000001","content":null})");
    // The ordered JSON type keeps keys in insertion order, which the exact text comparisons rely
    // on.
    nlohmann::ordered_json content;
    content["name"] = "A";
    EXPECT_EQ(to_json(CardConfigPayload{"X", content}).dump(), R"({"card_number":"X","content":{"name":"A"}})");
}

TEST_F(StateStore, WithoutHandleEventsAreSkippedButStateChanges) {
    // Undoes the registration from SetUp. The recorder object itself lives on and is registered
    // again further down.
    testing::reset();
    test::LogCapture log;
    card_emit_event("global-cards-sync", "01", "Reader A", "PRESENT", "C1", true, false);
    EXPECT_TRUE(log.contains("WARN  [global_app_handle] emit 'global-cards-sync' skipped: app handle not set"));
    EXPECT_EQ(reader_states_snapshot().size(), 1u);

    // The row stored while no handle was set is not lost: a later resend delivers it.
    set_app_handle(handle);
    emit_current_reader_states();
    EXPECT_EQ(handle->events_named("global-cards-sync").size(), 1u);
}

TEST_F(StateStore, RefusedSendIsLoggedAtError) {
    test::LogCapture log;
    handle->refuse_events({"global-notification"});
    emit_notification_event("global-notification", {"access", "x"});
    EXPECT_TRUE(log.contains("ERROR [global_app_handle] emit 'global-notification' failed: \"event name not allowed\""));
    // Refusal goes by event name, so another name still gets through the same handle.
    emit_notification_event("other", {"access", "x"});
    EXPECT_TRUE(log.contains("DEBUG [global_app_handle] 'other' has been sent"));
}

// Unlike racks, a reader event is sent even when the row is unchanged: three calls give three
// events but only two rows.
TEST_F(StateStore, ReaderRowsFollowCardEventsAndVanishOnUnknownOrIgnore) {
    card_emit_event("global-cards-sync", "01", "Reader B", "PRESENT", "C1", true, false);
    card_emit_event("global-cards-sync", "01", "Reader B", "PRESENT", "C1", true, false);  // sent again, unchanged
    card_emit_event("global-cards-sync", "", "Reader A", "EMPTY", "", std::nullopt, std::nullopt);
    EXPECT_EQ(handle->events_named("global-cards-sync").size(), 3u);
    EXPECT_EQ(reader_states_snapshot().size(), 2u);

    // A reader with no row and an UNKNOWN state: no row, but the event still carries the full row.
    card_emit_event("global-cards-sync", "", "Reader C", "STATE_UNKNOWN", "", std::nullopt, std::nullopt);
    EXPECT_EQ(reader_states_snapshot().count("Reader C"), 0u);
    EXPECT_EQ(handle->events_named("global-cards-sync").back().payload["reader_name"], "Reader C");

    card_emit_event("global-cards-sync", "", "Reader B", "IGNORE", "", std::nullopt, std::nullopt);
    EXPECT_EQ(reader_states_snapshot().count("Reader B"), 0u);

    handle->clear();
    emit_current_reader_states();
    ASSERT_EQ(handle->events().size(), 1u);
    EXPECT_EQ(handle->events()[0].payload["reader_name"], "Reader A");
}

TEST_F(StateStore, ReaderNamesThatAreNotUtf8AreSentWithReplacementCharacters) {
    // PC/SC reader names are C strings; the window's rows are JSON text, which both
    // shells render strictly (an invalid byte refuses the whole event).
    struct Case {
        std::string raw, shown;
    };
    // Traces of the replacements: 0xC0 cannot start a valid sequence and 0xAF is then a stray
    // continuation byte, so two characters appear. 0xE4 announces a longer sequence but `r` does
    // not continue it, so only 0xE4 is replaced and `r` is kept. A hex escape runs on through
    // following hex digits, so text placed right after one must not begin with 0-9 or a-f.
    const std::vector<Case> cases = {
        {"Reader A", "Reader A"},
        {"Leser \xC3\xA4 \xE2\x82\xAC", "Leser \xC3\xA4 \xE2\x82\xAC"},  // valid UTF-8 stays as it is
        {"Bad \xFF name", "Bad \xEF\xBF\xBD name"},
        {"Cut \xC3", "Cut \xEF\xBF\xBD"},
        {"Overlong \xC0\xAF", "Overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"Latin-1 \xE4rger", "Latin-1 \xEF\xBF\xBDrger"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        handle->clear();
        card_emit_event("global-cards-sync", "01", c.raw, "PRESENT", "C1", true, false);
        auto rows = handle->events_named("global-cards-sync");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].payload["reader_name"], c.shown);
        std::string text;
        // nlohmann's `dump` throws on invalid UTF-8 by default, so this fails if a raw byte
        // slipped into the payload.
        EXPECT_NO_THROW(text = rows[0].payload.dump(-1, ' ', true));
        // The row is keyed by the repaired name, so removal has to apply the same replacement to
        // the raw name to find it.
        EXPECT_EQ(reader_states_snapshot().count(c.shown), 1u);

        // The row of that reader goes away under the same name.
        card_emit_event("global-cards-sync", "", c.raw, "STATE_UNKNOWN", "", std::nullopt, std::nullopt);
        EXPECT_EQ(reader_states_snapshot().count(c.shown), 0u);
    }
}

TEST_F(StateStore, CardProblemsRefreshEveryReaderShowingTheCardOnlyOnChange) {
    set_card_problem("C9", "not_served");  // card in no reader: stored, nothing sent
    EXPECT_TRUE(handle->events().empty());
    // The call passes no problem text; it is looked up by card number from what was stored
    // earlier.
    card_emit_event("global-cards-sync", "01", "Reader Z", "PRESENT", "C9", false, false);
    EXPECT_EQ(handle->events().back().payload["problem"], "not_served");

    card_emit_event("global-cards-sync", "02", "Reader A", "PRESENT", "C1", true, false);
    card_emit_event("global-cards-sync", "02", "Reader B", "PRESENT", "C1", true, false);
    handle->clear();
    // One event goes to each of the two readers holding C1, in name order. Reader Z shows C9 and
    // is left alone.
    set_card_problem("C1", "blocked");
    auto sent = handle->events();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload["reader_name"], "Reader A");
    EXPECT_EQ(sent[1].payload["reader_name"], "Reader B");
    EXPECT_EQ(sent[1].payload["problem"], "blocked");

    handle->clear();
    set_card_problem("C1", "blocked");       // same text: no change
    set_card_problem("C2", std::nullopt);    // nothing stored: no change
    EXPECT_TRUE(handle->events().empty());

    // Clearing a stored problem counts as a change, so both readers are sent again, now with null.
    set_card_problem("C1", std::nullopt);
    ASSERT_EQ(handle->events().size(), 2u);
    EXPECT_TRUE(handle->events()[0].payload["problem"].is_null());
}

TEST_F(StateStore, RackOperationsSendOnlyOnChangeAndIgnoreUnknownRacks) {
    test::LogCapture log;
    // Updates for an unknown id do not create a rack; only `rack_emit_event` adds one here.
    rack_update_cards("R9", {slot_card(1)});
    rack_mark_scan_complete("R9");
    EXPECT_TRUE(handle->events().empty());
    EXPECT_TRUE(rack_states_snapshot().empty());

    emit_current_rack_state();  // no rack: no event
    EXPECT_TRUE(handle->events().empty());

    // Counts are read straight after the calls, so this test depends on changes not being held
    // back by pacing.
    rack_emit_event(rack("R2"));
    rack_emit_event(rack("R1"));
    auto sent = handle->events_named("rack-state");
    ASSERT_EQ(sent.size(), 2u);
    // Every event carries the whole rack list, so the second one holds R2 and R1, sorted by id and
    // not by arrival.
    ASSERT_EQ(sent[1].payload.size(), 2u);
    EXPECT_EQ(sent[1].payload[0]["id"], "R1");  // ascending id

    handle->clear();
    rack_update_cards("R1", {slot_card(1), slot_card(2)});
    rack_update_cards("R1", {slot_card(1), slot_card(2)});
    rack_update_cards("R1", {slot_card(2), slot_card(1)});  // another order is a change
    EXPECT_EQ(handle->events().size(), 2u);

    handle->clear();
    RackSlots slots;
    slots.hi = 2;
    // Five calls, three events: the first update, the first clear and the update after it. The
    // repeats change nothing.
    rack_update_slots("R1", slots);
    rack_update_slots("R1", slots);
    rack_clear_slots("R1");
    rack_clear_slots("R1");
    rack_update_slots("R1", slots);  // after a clear the same table is a change again
    EXPECT_EQ(handle->events().size(), 3u);

    handle->clear();
    rack_mark_scan_complete("R1");
    rack_mark_scan_complete("R1");
    EXPECT_EQ(handle->events().size(), 1u);
    EXPECT_EQ(log.matching("RACK R1 | phase=discovery status=scan_complete").size(), 1u);
    // The flag goes back once, adding one event to the one from completion, hence 2 in total.
    rack_mark_scan_started("R1");
    rack_mark_scan_started("R1");
    EXPECT_EQ(handle->events().size(), 2u);

    // A new row for a known id replaces cards and slots.
    rack_emit_event(rack("R1"));
    // R1 held two cards and a slot table until now, so their absence shows a replacement and not a
    // merge.
    auto stored = rack_states_snapshot().at("R1");
    EXPECT_TRUE(stored.cards.empty());
    EXPECT_FALSE(stored.slots.has_value());
}

// Four full racks: every card session that comes online changes one row, and
// each "rack-state" carries every row of every rack. A burst of 960 row
// changes must leave as a few events paced by the interval (not one each),
// the last with the final state; after a quiet interval a change leaves at once.
TEST_F(StateStore, ABurstOfRackRowChangesIsPacedAndEndsWithTheFinalState) {
    using namespace std::chrono_literals;
    // Must be set before the first rack event, since the timing bounds below are computed from 50
    // ms.
    rack_state_pacing().min_interval = 50ms;
    rack_emit_event(rack("R1"));
    ASSERT_EQ(handle->events_named("rack-state").size(), 1u) << "the first change leaves at once";

    const auto start = std::chrono::steady_clock::now();
    std::vector<RackCard> cards;
    for (std::uint16_t slot = 1; slot <= 960; ++slot) {
        cards.push_back(slot_card(slot));
        // The list grows by one card per call, so all 960 calls are real changes and the card
        // count tells how recent an event is.
        rack_update_cards("R1", cards);
    }
    const auto burst = std::chrono::steady_clock::now() - start;
    // Reading `back()` is valid because the first event was already asserted and the recorder is
    // not cleared until later.
    auto last_has_all = [&] {
        auto sent = handle->events_named("rack-state");
        return sent.back().payload[0]["cards"].size() == 960u;
    };
    // The held change leaves after the last call has returned, so the test polls; the deadline
    // turns a lost change into a failure instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!last_has_all() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(last_has_all()) << "the held change was never sent";
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Taken after `elapsed`, so the limit covers the wait too. The division truncates: 120 ms
    // gives 2 intervals and a limit of 5 events.
    const auto sent = handle->events_named("rack-state");
    // One at the start, then at most one per interval (and one left over at the end).
    EXPECT_LE(sent.size(), 3u + static_cast<std::size_t>(elapsed / 50ms))
        << "burst of " << std::chrono::duration_cast<std::chrono::milliseconds>(burst).count() << " ms";
    // An older snapshot sent after a newer one would show up as a smaller card count.
    for (std::size_t i = 1; i < sent.size(); ++i) {
        EXPECT_GE(sent[i].payload[0]["cards"].size(), sent[i - 1].payload[0]["cards"].size()) << "out of order";
    }

    // Slightly longer than the interval, so the next change is not held.
    std::this_thread::sleep_for(60ms);
    handle->clear();
    rack_update_cards("R1", {});
    ASSERT_EQ(handle->events_named("rack-state").size(), 1u) << "after a quiet interval a change leaves at once";
    EXPECT_TRUE(handle->events_named("rack-state")[0].payload[0]["cards"].empty());
    // A reload of the window sends at once, even inside the interval.
    emit_current_rack_state();
    EXPECT_EQ(handle->events_named("rack-state").size(), 2u);
}

// The connection flag has no change check: three calls and one resend give four events, and the
// payload is a bare boolean.
TEST_F(StateStore, AppConnectionStatusAlwaysSendsAndResends) {
    app_emit_event(false);
    app_emit_event(false);
    app_emit_event(true);
    emit_current_app_connection();
    EXPECT_EQ(dumps("app-connection-status"), (std::vector<std::string>{"false", "false", "true", "true"}));
    EXPECT_TRUE(APP_ONLINE.load());
}

// Storing a row and sending it must keep the same order across threads. Otherwise one thread could
// store, a second store and send, and the first then send its older row last. Repeated rounds
// raise the chance of hitting that interleaving.
TEST_F(StateStore, ConcurrentUpdatesOfOneReaderLeaveLastEventEqualToStoredRow) {
    for (int round = 0; round < 20; ++round) {
        handle->clear();
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            // `t` is captured by value because the thread outlives the loop iteration.
            threads.emplace_back([t] {
                for (int i = 0; i < 50; ++i)
                    card_emit_event("global-cards-sync", std::to_string(t), "Reader", "PRESENT",
                                    "C" + std::to_string(i), t % 2 == 0, i % 2 == 0);
            });
        }
        // Destroying a `jthread` joins it, so all 400 updates are finished before the snapshot is
        // read.
        threads.clear();
        auto stored = reader_states_snapshot().at("Reader");
        EXPECT_EQ(handle->events().back().payload.dump(), to_json(stored).dump());
    }
}

TEST_F(StateStore, ConcurrentAppStatusLeavesLastEventEqualToFlag) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            // Parity of `t + i` makes neighbouring threads and successive calls send opposite
            // values, so a stale last event can differ from the flag.
            for (int i = 0; i < 100; ++i) app_emit_event((t + i) % 2 == 0);
        });
    // Joins the threads first; comparing earlier would race with calls still running.
    threads.clear();
    EXPECT_EQ(handle->events().back().payload.get<bool>(), APP_ONLINE.load());
}

}  // namespace
}  // namespace vqt::global_app_handle
