// The rack card session registry and card-set application over a linked fake
// rack: every outcome of the decision procedure with its reason, what a card
// set does to sessions and rows (moved cards, dropped cards, unknown cards,
// a newer set, a replaced port), the pending cards resolved later, the
// hand-over with PC/SC readers and the removal from the registry. The session
// task itself is replaced by a stand-in that runs until aborted (or ends at
// once, for finished entries).
#include <gtest/gtest.h>

#include <algorithm>

#include "com_port/cards/card_set.hpp"
#include "com_port/cards/sessions.hpp"
#include "com_port/discovery.hpp"
#include "com_port/links.hpp"
#include "com_port/rack.hpp"
#include "com_port/state.hpp"
#include "com_port_test_util.hpp"
#include "config/cache.hpp"
#include "smart_card/smart_card.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"

namespace vqt::com_port::cards {
namespace {

using namespace testutil;
using sessions::Decision;
using sessions::SpawnOrigin;

// CARD_x is a card number and ICC_x the ICCID that SetUp links to it. ICC_UNKNOWN is in no
// configuration that SetUp loads, so a slot holding it stays without a card number until a test
// links it.
const std::string CARD_A = "CARDA00000000001";
const std::string CARD_B = "CARDB00000000002";
const std::string CARD_C = "CARDC00000000003";
const std::string ICC_A = "AAAA000000000001";
const std::string ICC_B = "BBBB000000000002";
const std::string ICC_C = "CCCC000000000003";
const std::string ICC_UNKNOWN = "FFFF00000000000F";

// Gives each test one linked rack and three configured cards. The helpers look at two separate
// records: table() shows the session registry, rows_of() the rows of the shared state. A test
// normally checks both, because a slot can have a row without having a session.
class RackCards : public TransportTest {
public:
    std::shared_ptr<test::RecordingAppHandle> handle = std::make_shared<test::RecordingAppHandle>();
    std::string rack_id;
    // The port that spawn and apply use by default. It is read once in SetUp and link does not
    // update it, so after a second link it still names the first port.
    transport::SharedPort port;
    // One-shot switch: the next session start consumes it, and later starts run until aborted
    // again.
    std::atomic<bool> finish_next{false};
    // Counts every call of the session starter, including the starts that end at once. An
    // unchanged count therefore shows that a running session was kept and not restarted.
    std::atomic<int> started{0};

    // The app handle and the configuration are in place before the rack is linked. The port can
    // only be read after link, since linked_rack finds it by the id that link returns.
    void SetUp() override {
        TransportTest::SetUp();
        global_app_handle::testing::reset();
        global_app_handle::set_app_handle(handle);
        rack::testing::reset_app_state();
        load_cards({{CARD_A, ICC_A}, {CARD_B, ICC_B}, {CARD_C, ICC_C}});
        // The lambda captures the fixture by pointer, so TearDown has to take it out again before
        // the fixture is destroyed.
        sessions::testing::set_session_starter([this](sessions::SessionStart) {
            ++started;
            // exchange reads and clears the flag in one step, so exactly one start sees it as
            // true.
            if (finish_next.exchange(false)) {
                // The coroutine lambda captures nothing on purpose. The closure is a temporary
                // that is gone after this statement, while the coroutine may still run, so a
                // captured value would dangle.
                return runtime.spawn_task("stand-in", []() -> asio::awaitable<void> { co_return; }());
            }
            // Without the endless loop the task would end and its row would no longer count as
            // live. The length of the sleep does not matter, since an abort ends it.
            return runtime.spawn_task("stand-in", []() -> asio::awaitable<void> {
                for (;;) co_await rt::sleep_for(std::chrono::hours(1));
            }());
        });
        rack_id = link("SC42", "/dev/fake-a");
        port = linked_rack(rack_id)->port;
    }
    void TearDown() override {
        sessions::testing::clear();
        sessions::testing::set_session_starter({});
        stop_all_racks();
        state::clear();
        config::cache::testing::reset();
        global_app_handle::testing::reset();
        TransportTest::TearDown();
    }

    // Reports a rack with a fake port as connected and returns its id. Calling it again with the
    // same serial and another port name keeps the rack and replaces its port, which the
    // port_replaced test relies on.
    std::string link(const std::string& serial, const std::string& name) {
        discovery::RackInfo info;
        info.port = name;
        info.serial = serial;
        info.manufacturer = "Lisle Design Ltd";
        info.product = "Smart Card Rack";
        on_rack_connected(info, std::make_unique<test::FakeSerialPort>(name));
        return info.rack_id();
    }

    // Loads a whole new configuration, so a card left out of the list is no longer configured
    // afterwards. If a number is listed twice, the last entry wins. An empty ICCID keeps the card
    // but unlinks it from its former ICCID.
    static void load_cards(const std::vector<std::pair<std::string, std::string>>& cards) {
        config::types::ConfigurationFile f;
        for (const auto& [number, iccid] : cards) {
            config::types::CardConfig c;
            c.iccid = iccid;
            c.name = "name of " + number;
            f.cards[number] = c;
        }
        config::cache::load_config_to_cache(f);
    }

    // Runs one request through the decision procedure and returns its outcome. Unless a test
    // passes its own values, the epoch is read at the moment of the call and the port is the
    // linked one, so neither check can refuse the request by accident.
    Decision spawn(const std::string& card, const std::string& iccid, std::uint16_t slot, SpawnOrigin origin,
                   std::optional<std::uint64_t> epoch = std::nullopt, std::optional<transport::SharedPort> on = {}) {
        return run(sessions::spawn_rack_card_checked(card, iccid, rack_id, origin, epoch.value_or(card_epoch(rack_id)),
                                                     on.value_or(port), "RACK SC42 |", slot));
    }

    // ICCID -> (card, slot, live), over every rack.
    std::map<std::string, std::tuple<std::string, std::uint16_t, bool>> table() {
        // The map is keyed by ICCID, so the result does not depend on the order of the registry's
        // rows. The last field turns false once the session's task has ended, although the row is
        // still there.
        std::map<std::string, std::tuple<std::string, std::uint16_t, bool>> out;
        for (const auto& r : sessions::testing::rows()) out[r.iccid] = {r.card_number, r.slot, r.live};
        return out;
    }

    // Returns the slots in the order the state keeps them. A rack without rows gives an empty
    // list, because operator[] adds the missing key to the local snapshot only. An empty card
    // number marks a slot whose card is not served.
    std::vector<std::pair<std::uint16_t, std::optional<std::string>>> rows_of(const std::string& rack) {
        std::vector<std::pair<std::uint16_t, std::optional<std::string>>> out;
        auto all = state::snapshot();
        for (const auto& r : all[rack]) out.emplace_back(r.slot, r.card_number);
        return out;
    }

    // Parses the payload and applies it to the linked rack. The result is true when the set was
    // worked through to its end, and false when it was superseded or its port was replaced. Unlike
    // spawn, it hands an absent epoch on as absent.
    bool apply(std::string payload, std::optional<std::uint64_t> epoch = std::nullopt) {
        auto set = card_set::parse_cards_set(payload);
        EXPECT_TRUE(set.has_value()) << payload;
        return run(card_set::apply_cards_set(epoch, *set, rack_id, "RACK SC42 |", port));
    }

    // Leaves an entry in the registry whose task has already ended. The task ends on its own time
    // after spawn returns, hence the wait of up to five seconds for the row to stop being live.
    void finished_entry(const std::string& card, const std::string& iccid, std::uint16_t slot) {
        finish_next = true;
        ASSERT_EQ(spawn(card, iccid, slot, SpawnOrigin::card_set(false)), Decision::started);
        ASSERT_TRUE(test::eventually([&] { return !std::get<2>(table()[iccid]); }, 5s));
    }
};

// The decision procedure, one case per reason: the entries in place before,
// the request, the outcome, the log line that says why, and the table after.
TEST_F(RackCards, DecisionProcedureReasons) {
    // The before step runs on the fixture with an empty registry. The after map is compared with
    // the whole table, so a leftover entry fails the case just as a missing one does.
    struct Case {
        const char* name;
        std::function<void(RackCards&)> before;
        std::string card, iccid;
        std::uint16_t slot;
        SpawnOrigin origin;
        Decision expected;
        std::string line;
        std::map<std::string, std::tuple<std::string, std::uint16_t, bool>> after;
    };
    // Builds the expected row of a running session. No case expects a finished one to remain.
    const auto live = [](std::string card, std::uint16_t slot) { return std::tuple{card, slot, true}; };
    // The outcome depends on what the request shares with the entries in place. With ICC_A live in
    // slot 3 and a request for slot 5, a card set ends the old session and starts one in slot 5,
    // while a pending row leaves slot 3 running. With CARD_A live under ICC_B in slot 4, a request
    // for CARD_A under ICC_A in slot 3 is refused, so that one card number is not served twice.
    const std::vector<Case> cases = {
        {"empty table starts", [](RackCards&) {}, CARD_A, ICC_A, 3, SpawnOrigin::card_set(false), Decision::started,
         "RACK | [SPAWN] card=CARDA00000000001 rack=SC42 slot=3 status=starting_session", {{ICC_A, live(CARD_A, 3)}}},
        {"another card in the slot is aborted",
         [](RackCards& t) { t.spawn(CARD_B, ICC_B, 3, SpawnOrigin::card_set(false)); }, CARD_A, ICC_A, 3,
         SpawnOrigin::card_set(false), Decision::started,
         "RACK | [SPAWN] card=CARDB00000000002 rack=SC42 slot=3 status=aborted reason=slot_reassigned",
         {{ICC_A, live(CARD_A, 3)}}},
        {"a finished card in the slot is removed as well",
         [](RackCards& t) { t.finished_entry(CARD_B, ICC_B, 3); }, CARD_A, ICC_A, 3, SpawnOrigin::card_set(false),
         Decision::started, "RACK | [SPAWN] card=CARDB00000000002 rack=SC42 slot=3 status=aborted reason=slot_reassigned",
         {{ICC_A, live(CARD_A, 3)}}},
        {"same card, same slot keeps the session",
         [](RackCards& t) { t.spawn(CARD_A, ICC_A, 3, SpawnOrigin::card_set(false)); }, CARD_A, ICC_A, 3,
         SpawnOrigin::card_set(true), Decision::already_running,
         "RACK | [SPAWN] card=CARDA00000000001 status=skipped reason=already_running", {{ICC_A, live(CARD_A, 3)}}},
        {"a card set moves the card",
         [](RackCards& t) { t.spawn(CARD_A, ICC_A, 3, SpawnOrigin::card_set(false)); }, CARD_A, ICC_A, 5,
         SpawnOrigin::card_set(false), Decision::started,
         "RACK | [SPAWN] card=CARDA00000000001 status=aborted reason=card_moved from_rack=SC42 from_slot=3 "
         "to_rack=SC42 to_slot=5",
         {{ICC_A, live(CARD_A, 5)}}},
        {"a pending row leaves the running session alone",
         [](RackCards& t) { t.spawn(CARD_A, ICC_A, 3, SpawnOrigin::card_set(false)); }, CARD_A, ICC_A, 5,
         SpawnOrigin::pending(), Decision::live_session_elsewhere,
         "RACK | [SPAWN] card=CARDA00000000001 rack=SC42 slot=5 status=skipped reason=live_session_elsewhere",
         {{ICC_A, live(CARD_A, 3)}}},
        {"the card number live under another ICCID",
         [](RackCards& t) { t.spawn(CARD_A, ICC_B, 4, SpawnOrigin::card_set(false)); }, CARD_A, ICC_A, 3,
         SpawnOrigin::card_set(false), Decision::served_by_another_slot,
         "RACK | [SPAWN] card=CARDA00000000001 rack=SC42 slot=3 status=skipped reason=served_by_another_slot",
         {{ICC_B, live(CARD_A, 4)}}},
        // The ICCID was linked to another card number since: a move to that card.
        {"the slot's card now under another card number (a card set)",
         [](RackCards& t) { t.spawn(CARD_A, ICC_A, 3, SpawnOrigin::card_set(false)); }, CARD_B, ICC_A, 3,
         SpawnOrigin::card_set(true), Decision::started,
         "RACK | [SPAWN] card=CARDA00000000001 rack=SC42 slot=3 status=aborted reason=card_relinked "
         "to_card=CARDB00000000002",
         {{ICC_A, live(CARD_B, 3)}}},
        {"the slot's card now under another card number (a pending row)",
         [](RackCards& t) { t.spawn(CARD_A, ICC_A, 3, SpawnOrigin::card_set(false)); }, CARD_B, ICC_A, 3,
         SpawnOrigin::pending(), Decision::started,
         "RACK | [SPAWN] card=CARDA00000000001 rack=SC42 slot=3 status=aborted reason=card_relinked "
         "to_card=CARDB00000000002",
         {{ICC_A, live(CARD_B, 3)}}},
        {"a finished entry of the same card is replaced",
         [](RackCards& t) { t.finished_entry(CARD_A, ICC_A, 3); }, CARD_A, ICC_A, 3, SpawnOrigin::pending(),
         Decision::started, "RACK | [SPAWN] card=CARDA00000000001 rack=SC42 slot=3 status=starting_session",
         {{ICC_A, live(CARD_A, 3)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the registry is emptied between cases. That is enough, since spawn reads the
        // current epoch anew for every request.
        sessions::testing::clear();
        c.before(*this);
        // The capture starts after the before step, so that its log lines cannot satisfy the
        // check. In the last case the finished entry logs the very same starting_session line when
        // it is set up.
        test::LogCapture logs;
        EXPECT_EQ(spawn(c.card, c.iccid, c.slot, c.origin), c.expected);
        EXPECT_TRUE(logs.contains(c.line)) << c.line;
        EXPECT_EQ(table(), c.after);
    }
}

// Each refusal has to leave the registry empty and the starter uncalled, which the two checks at
// the end cover for all three together.
TEST_F(RackCards, RefusedBeforeTheTable) {
    test::LogCapture logs;
    // The epoch moved on after the caller read it (a stop or a newer set).
    const auto old = card_epoch(rack_id);
    // Makes the epoch read above outdated, so the request carrying it must be refused even though
    // rack, port and card are all in order.
    bump_card_epoch(rack_id);
    EXPECT_EQ(spawn(CARD_A, ICC_A, 3, SpawnOrigin::card_set(false), old), Decision::stale_card_set);
    EXPECT_TRUE(logs.contains("RACK | [SPAWN] card=CARDA00000000001 rack=SC42 slot=3 status=skipped reason=stale_card_set"));
    // Another port than the linked one.
    auto other = fake_rack();
    // With no epoch given the current one is used, so only the foreign port can cause this
    // refusal.
    EXPECT_EQ(spawn(CARD_A, ICC_A, 3, SpawnOrigin::card_set(false), std::nullopt, other.port), Decision::rack_gone);
    EXPECT_TRUE(logs.contains("RACK | [SPAWN] card=CARDA00000000001 rack=SC42 slot=3 status=skipped reason=rack_gone"));
    // A card that a PC/SC reader serves.
    {
        auto& pool = smart_card::TASK_POOL();
        // The lock is held for this block only. It has to be free again before spawn, whose check
        // depends on the entry added here.
        auto guard = pool.mutex.lock_blocking();
        pool.entries.push_back(smart_card::ProcessingCard{CARD_A, "Test PCD 00", "3b00", nullptr, {}, 99});
    }
    EXPECT_EQ(spawn(CARD_A, ICC_A, 3, SpawnOrigin::card_set(false)), Decision::served_by_reader);
    EXPECT_TRUE(logs.contains("RACK SC42 | [SPAWN] card=CARDA00000000001 slot=3 status=skipped reason=served_by_reader"));
    {
        auto& pool = smart_card::TASK_POOL();
        auto guard = pool.mutex.lock_blocking();
        // The fixture's own TearDown does not empty this pool, so the entry is removed here and
        // cannot make CARD_A look taken later on.
        pool.entries.clear();
    }
    EXPECT_TRUE(table().empty());
    EXPECT_EQ(started.load(), 0);
}

// Applies three sets in a row to the same rack, each judged against what the one before it left
// behind.
TEST_F(RackCards, CardSetAppliedMovedDroppedAndUnknown) {
    test::LogCapture logs;
    // The slots are given out of order (7, 3, 9) to show that the rows end up sorted. An unknown
    // ICCID does not make the set fail: the result is still true.
    ASSERT_TRUE(apply(R"([{"slot":7,"iccid":")" + ICC_B + R"("},{"slot":3,"iccid":")" + ICC_A + R"("},)"
                      R"({"slot":9,"iccid":")" + ICC_UNKNOWN + R"("}])"));
    // The extra parentheses are needed: the macro would otherwise split its arguments at the
    // commas inside the braces. decltype only names the map type here and makes no call.
    EXPECT_EQ(table(), (decltype(table()){{ICC_A, {CARD_A, 3, true}}, {ICC_B, {CARD_B, 7, true}}}));
    // Rows by slot; the unknown card has no card number and no session.
    EXPECT_EQ(rows_of(rack_id), (decltype(rows_of("")){{3, CARD_A}, {7, CARD_B}, {9, std::nullopt}}));
    EXPECT_TRUE(logs.contains("RACK SC42 | [CARDS] status=set_received count=3 rebind=false"));
    EXPECT_TRUE(logs.contains(
        "RACK SC42 | [CARDS] status=not_served reason=unknown_card slot=9 iccid=FFFF00000000000F"));
    EXPECT_TRUE(logs.contains("RACK SC42 | [CARDS] status=listed slot=3 iccid=AAAA000000000001 card=CARDA00000000001"));
    // The inventory lists sessions and not rows, so slot 9 is missing from it although it has a
    // row.
    EXPECT_EQ(sessions::inventory(rack_id),
              (std::vector<std::pair<std::string, std::uint16_t>>{{ICC_A, 3}, {ICC_B, 7}}));

    // A moves to slot 5, B leaves the set.
    ASSERT_TRUE(apply(R"([{"slot":5,"iccid":")" + ICC_A + R"("}])"));
    // A session stays only if the set names its ICCID in the same slot. ICC_A is in the new set,
    // but at slot 5, so the session in slot 3 is ended as not_in_set before the one in slot 5
    // starts. The card_moved reason of the decision procedure is not reached this way.
    EXPECT_TRUE(logs.contains(
        "RACK SC42 | [CARDS] card=CARDA00000000001 slot=3 status=aborted reason=not_in_set iccid=AAAA000000000001"));
    EXPECT_TRUE(logs.contains(
        "RACK SC42 | [CARDS] card=CARDB00000000002 slot=7 status=aborted reason=not_in_set iccid=BBBB000000000002"));
    EXPECT_EQ(table(), (decltype(table()){{ICC_A, {CARD_A, 5, true}}}));
    EXPECT_EQ(rows_of(rack_id), (decltype(rows_of("")){{5, CARD_A}}));

    // An empty set ends every session and drops every row.
    ASSERT_TRUE(apply("[]"));
    // An empty list is a valid set with no cards, not a parse failure, so it is applied like any
    // other.
    EXPECT_TRUE(table().empty());
    EXPECT_TRUE(rows_of(rack_id).empty());
    EXPECT_TRUE(sessions::inventory(rack_id).empty());
}

TEST_F(RackCards, SupersededAndPortReplacedSetsStartNothing) {
    test::LogCapture logs;
    // A server set carries the epoch raised on arrival; a newer set raised it again.
    const auto first = bump_card_epoch(rack_id);
    // The value in first is now behind the rack's epoch, which is all it takes for the set
    // carrying it to be refused before its first entry.
    bump_card_epoch(rack_id);
    EXPECT_FALSE(apply(R"([{"slot":3,"iccid":")" + ICC_A + R"("}])", first));
    EXPECT_TRUE(logs.contains("RACK SC42 | [CARDS] status=superseded reason=newer_card_set"));
    // The rack is now linked to another port: a set for the old one is dropped.
    auto old_port = port;
    // The same serial gives the same rack id, so this replaces the port of the existing rack and
    // does not add a second rack.
    link("SC42", "/dev/fake-b");
    port = old_port;
    // No epoch is passed, so the refusal can only come from the port.
    EXPECT_FALSE(apply(R"([{"slot":3,"iccid":")" + ICC_A + R"("}])"));
    EXPECT_TRUE(logs.contains("RACK SC42 | [CARDS] status=ignored reason=port_replaced"));
    EXPECT_TRUE(table().empty());
    // A refused set must not write rows either, or the state would show cards from a set that was
    // never applied.
    EXPECT_TRUE(rows_of(rack_id).empty());
}

// Covers the gap between two entries, where the epoch has to be checked again: a single check at
// the start of the set would let slot 4 start as well.
TEST_F(RackCards, ANewerSetStopsTheOneBeingAppliedBetweenEntries) {
    // The newer set arrives while the first one starts its first session.
    sessions::testing::set_session_starter([this](sessions::SessionStart start) {
        ++started;
        // Raising the epoch inside the starter puts the change at a fixed point: the first entry
        // has already passed its check and the second has not yet been looked at.
        bump_card_epoch(start.rack_id);
        return runtime.spawn_task("stand-in", []() -> asio::awaitable<void> {
            for (;;) co_await rt::sleep_for(std::chrono::hours(1));
        }());
    });
    test::LogCapture logs;
    // The set brings no epoch of its own and is still superseded, so it is held to the epoch in
    // force when it began. The result is false even though one entry was handled.
    EXPECT_FALSE(apply(R"([{"slot":3,"iccid":")" + ICC_A + R"("},{"slot":4,"iccid":")" + ICC_B + R"("}])"));
    EXPECT_TRUE(logs.contains("RACK SC42 | [CARDS] status=superseded reason=newer_card_set"));
    // The entry already handled stays; the rest is left to the newer set.
    EXPECT_EQ(table(), (decltype(table()){{ICC_A, {CARD_A, 3, true}}}));
    // The second entry leaves neither a session nor a row behind.
    EXPECT_EQ(rows_of(rack_id), (decltype(rows_of("")){{3, CARD_A}}));
    EXPECT_EQ(started.load(), 1);
}

TEST_F(RackCards, PendingCardResolvedWhenTheConfigurationLearnsIt) {
    // The set leaves a row with a slot and an ICCID but no card number. This row is what the later
    // resolution works from.
    ASSERT_TRUE(apply(R"([{"slot":9,"iccid":")" + ICC_UNKNOWN + R"("}])"));
    EXPECT_TRUE(table().empty());
    // Resolving while the configuration still lacks the ICCID changes nothing, and the row stays
    // pending for the next attempt.
    run(card_set::connect_pending_rack_cards());
    EXPECT_TRUE(table().empty());  // still unknown

    // Replaces the configuration as a whole: the ICCID gets a card number, while CARD_B and CARD_C
    // are no longer configured.
    load_cards({{CARD_A, ICC_A}, {"CARDD00000000004", ICC_UNKNOWN}});
    test::LogCapture logs;
    run(card_set::connect_pending_rack_cards());
    EXPECT_TRUE(logs.contains(
        "RACK | [SPAWN] status=pending_card_resolved rack=SC42 slot=9 iccid=FFFF00000000000F card=CARDD00000000004"));
    // The slot comes from the row that the set left behind, so no new card set is needed to start
    // the session.
    EXPECT_EQ(table(), (decltype(table()){{ICC_UNKNOWN, {"CARDD00000000004", 9, true}}}));
    EXPECT_EQ(rows_of(rack_id), (decltype(rows_of("")){{9, "CARDD00000000004"}}));
    // A live session is not resolved again.
    run(card_set::connect_pending_rack_cards());
    // The one start is that of the resolution above: the unknown card caused none, and neither did
    // the repeated call.
    EXPECT_EQ(started.load(), 1);
}

// An ICCID whose card runs in a slot is linked to another card number (the
// registry changed under the running session): saving the card in the window
// (the cache reload, then the pending-card resolution) and the next card set
// both end the old card's session and serve the card under the new number.
TEST_F(RackCards, RelinkedIccidIsServedUnderTheNewCardNumber) {
    ASSERT_TRUE(apply(R"([{"slot":3,"iccid":")" + ICC_A + R"("},{"slot":4,"iccid":")" + ICC_B + R"("}])"));
    ASSERT_EQ(table(), (decltype(table()){{ICC_A, {CARD_A, 3, true}}, {ICC_B, {CARD_B, 4, true}}}));
    // Two sessions run at this point. The later checks count from here, so each further start
    // stands for one relink.
    const int started_before = started.load();

    // The window's save: A no longer holds ICC_A, C does.
    load_cards({{CARD_A, ""}, {CARD_B, ICC_B}, {CARD_C, ICC_A}});
    test::LogCapture logs;
    // Slot 3 already has a card number in its row, yet the resolution has to visit it, because the
    // configuration now gives another number for the same ICCID.
    run(card_set::connect_pending_rack_cards());
    EXPECT_TRUE(logs.contains("RACK | [SPAWN] card=CARDA00000000001 rack=SC42 slot=3 status=aborted "
                              "reason=card_relinked to_card=CARDC00000000003"));
    EXPECT_EQ(table(), (decltype(table()){{ICC_A, {CARD_C, 3, true}}, {ICC_B, {CARD_B, 4, true}}}));
    EXPECT_EQ(rows_of(rack_id), (decltype(rows_of("")){{3, CARD_C}, {4, CARD_B}}));
    // Only slot 3 was restarted. The session of CARD_B in slot 4 was untouched by the relink and
    // kept running.
    EXPECT_EQ(started.load(), started_before + 1);
    // Resolving again, and the same set again, keep what runs now.
    run(card_set::connect_pending_rack_cards());
    // The set matches the running sessions in ICCID, slot and card number, so it must not cost a
    // restart.
    ASSERT_TRUE(apply(R"([{"slot":3,"iccid":")" + ICC_A + R"("},{"slot":4,"iccid":")" + ICC_B + R"("}])"));
    EXPECT_EQ(table(), (decltype(table()){{ICC_A, {CARD_C, 3, true}}, {ICC_B, {CARD_B, 4, true}}}));
    EXPECT_EQ(started.load(), started_before + 1);

    // Linked once more, and this time only a card set follows.
    load_cards({{CARD_A, ICC_A}, {CARD_B, ICC_B}, {CARD_C, ""}});
    // No resolution is run in between, so the card set alone has to notice that the number behind
    // ICC_A has changed.
    ASSERT_TRUE(apply(R"([{"slot":3,"iccid":")" + ICC_A + R"("},{"slot":4,"iccid":")" + ICC_B + R"("}])"));
    EXPECT_TRUE(logs.contains("RACK | [SPAWN] card=CARDC00000000003 rack=SC42 slot=3 status=aborted "
                              "reason=card_relinked to_card=CARDA00000000001"));
    EXPECT_EQ(table(), (decltype(table()){{ICC_A, {CARD_A, 3, true}}, {ICC_B, {CARD_B, 4, true}}}));
    EXPECT_EQ(rows_of(rack_id), (decltype(rows_of("")){{3, CARD_A}, {4, CARD_B}}));
    // Two relinks make two additional starts, both in slot 3. The repeated resolution and the
    // repeated set added none.
    EXPECT_EQ(started.load(), started_before + 2);
}

// Contrasts two ways to end a card's session. When a reader takes the card, its row goes too. When
// the card is removed from the configuration, the row stays with only slot and ICCID, the same
// form as that of an unknown card, which a later resolution can pick up.
TEST_F(RackCards, ReaderTakesTheCardAndRemovalKeepsBareRows) {
    ASSERT_TRUE(apply(R"([{"slot":3,"iccid":")" + ICC_A + R"("},{"slot":4,"iccid":")" + ICC_B + R"("}])"));
    test::LogCapture logs;
    // The call takes only a card number, so the registry itself has to find the rack and slot that
    // serve it.
    sessions::abort_rack_card_session(CARD_A);
    EXPECT_TRUE(logs.contains("RACK | [SPAWN] card=CARDA00000000001 rack=SC42 slot=3 status=aborted reason=card_now_in_reader"));
    EXPECT_TRUE(logs.contains("RACK SC42 | [SPAWN] status=row_dropped reason=card_now_in_reader card=CARDA00000000001"));
    EXPECT_EQ(table(), (decltype(table()){{ICC_B, {CARD_B, 4, true}}}));
    EXPECT_EQ(rows_of(rack_id), (decltype(rows_of("")){{4, CARD_B}}));

    sessions::disconnect_rack_card(CARD_B);
    EXPECT_TRUE(logs.contains(
        "RACK | [SPAWN] card=CARDB00000000002 rack=SC42 slot=4 status=aborted reason=card_removed_from_config"));
    EXPECT_TRUE(table().empty());
    auto rows = state::snapshot()[rack_id];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].slot, 4);
    EXPECT_EQ(rows[0].iccid, ICC_B);
    // Each field is tested for being present, not for its value: even an online state of false
    // would fail this check.
    EXPECT_FALSE(rows[0].card_number || rows[0].name || rows[0].online || rows[0].authentication);
}

// Stopping a rack has to do more than end its sessions: it also raises the epoch, so that a set
// still being applied cannot start new ones afterwards.
TEST_F(RackCards, StoppingARackEndsItsSessionsRowsAndRunningSets) {
    ASSERT_TRUE(apply(R"([{"slot":3,"iccid":")" + ICC_A + R"("}])"));
    // Read before the stop and used again below as the outdated epoch of a set that was still
    // running.
    const auto epoch = card_epoch(rack_id);
    test::LogCapture logs;
    sessions::stop_rack_cards(rack_id);
    EXPECT_EQ(card_epoch(rack_id), epoch + 1);
    EXPECT_TRUE(logs.contains("RACK | [SPAWN] card=CARDA00000000001 rack=SC42 slot=3 status=aborted reason=rack_gone"));
    EXPECT_TRUE(table().empty());
    EXPECT_TRUE(state::snapshot().empty());
    const auto racks = global_app_handle::rack_states_snapshot();
    // The rack itself stays in the app's snapshot with an empty card list, while the shared state
    // no longer has any rows for it.
    ASSERT_TRUE(racks.contains(rack_id));
    EXPECT_TRUE(racks.at(rack_id).cards.empty());
    // A set still working under the old epoch starts nothing.
    EXPECT_EQ(spawn(CARD_A, ICC_A, 3, SpawnOrigin::card_set(false), epoch), Decision::stale_card_set);

    // The stop did not unlink the rack, so a new set, which is held to the raised epoch, is
    // applied normally.
    ASSERT_TRUE(apply(R"([{"slot":3,"iccid":")" + ICC_A + R"("}])"));
    // Ends the sessions without being given a rack. Its log line names the card and the rack but
    // no slot, unlike that of stop_rack_cards.
    sessions::stop_all_rack_cards();
    EXPECT_TRUE(logs.contains("RACK | [SPAWN] card=CARDA00000000001 rack=SC42 status=aborted reason=rack_gone"));
    EXPECT_TRUE(table().empty());
    EXPECT_TRUE(state::snapshot().empty());
}

}  // namespace
}  // namespace vqt::com_port::cards
