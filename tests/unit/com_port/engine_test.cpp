// The slot engine's steps: the wait before a pass, which status replies are
// readings, debounce and its consequences, rack events, the identification
// retry schedule and outcomes, the local card set, scan completion, the slot
// table, the light pass with its budget of light-off writes, the removal
// probe, identification over the wire, light writes measured into the
// engine's ShutdownSlots, and the shutdown estimate.
#include "com_port/local/engine.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "com_port/discovery.hpp"
#include "com_port/links.hpp"
#include "com_port/local/engine_state.hpp"
#include "com_port/local/slots.hpp"
#include "com_port/state.hpp"
#include "com_port_test_util.hpp"
#include "support/log_capture.hpp"

namespace vqt::com_port::local::engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using profile::Class;
using profile::Profile;
using profile::SharedProfile;
using slots::Light;
using testutil::bytes;
using testutil::hex;

std::string fixture_text() {
    std::ifstream in(std::string(VQT_TESTS_SOURCE_DIR) + "/fixtures/rack/profile.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

SharedProfile parse(const std::string& text) {
    auto p = Profile::parse(text);
    if (!p) throw std::runtime_error("profile rejected: " + p.error());
    return *p;
}

SharedProfile fixture() { return parse(fixture_text()); }

// The fixture with edits (slot count, missing templates, ...).
SharedProfile fixture_with(const std::function<void(json&)>& edit) {
    auto doc = json::parse(fixture_text());
    edit(doc);
    return parse(doc.dump());
}

// A fixture profile with `n` slots (the status reply grows to match).
SharedProfile fixture_slots(std::size_t n) {
    return fixture_with([n](json& d) {
        d["status"]["length"] = n;
        d["status"]["len"] = n + 4;
        d["status"]["head"] = "5A00";
        d["status"]["gap"] = 0;
    });
}

EngineContext context(SharedProfile p, transport::SharedPort port = nullptr) {
    EngineContext ctx;
    ctx.rack_id = "SC0042";
    ctx.label = "RACK SC0042 |";
    ctx.profile = std::move(p);
    ctx.port = std::move(port);
    ctx.shutdown_slots = shutdown::make_shutdown_slots();
    ctx.port_live = [] { return true; };
    return ctx;
}

// A status reply of the simulator's grammar: 5A 00 NN, the slot bytes, the check byte.
Bytes status_reply(const Bytes& slot_bytes) {
    Bytes r{0x5A, 0x00, static_cast<std::uint8_t>(slot_bytes.size())};
    r.insert(r.end(), slot_bytes.begin(), slot_bytes.end());
    r.push_back(profile::sum8_check(r));
    return r;
}

// ---- the pass ------------------------------------------------------------------

TEST(EnginePass, WaitDoublesPerFailureUpToTheLargerOfIntervalAnd30s) {
    struct Row {
        std::chrono::milliseconds interval;
        std::uint32_t failures;
        Clock::duration wait;
    };
    const Row rows[] = {
        {2000ms, 0, 2s},   {2000ms, 1, 4s},    {2000ms, 3, 16s},   {2000ms, 20, 30s},
        {60000ms, 0, 60s}, {60000ms, 5, 60s},  {60000ms, 4'000'000'000u, 60s},
        {500ms, 0, 500ms}, {500ms, 5, 16s},    {500ms, 6, 30s},    {300000ms, 10, 300s},
        {20ms, 10, 20480ms}, {20ms, 11, 20480ms},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(pass_wait(r.interval, r.failures), r.wait) << r.interval.count() << "ms, " << r.failures << " failures";
    }
}

TEST(EnginePass, WhichStatusRepliesAreReadings) {
    auto p = fixture();
    Bytes slots24(24, 0x01);
    slots24[4] = 0x02;
    const Bytes good = status_reply(slots24);
    auto bad_sum = good;
    bad_sum[10] ^= 0x01;
    auto bad_head = status_reply(Bytes(24, 0x01));
    bad_head[2] = 0x17;  // count byte differs from the head 5A 00 18
    bad_head.back() = profile::sum8_check(std::span(bad_head).first(27));
    auto longer = good;
    longer.push_back(0x77);  // only the first 28 bytes are summed
    struct Row {
        const char* name;
        Bytes reply;
        bool accepted;
    };
    const Row rows[] = {
        {"the simulator's reply", good, true},
        {"one byte short", Bytes(good.begin(), good.end() - 1), false},
        {"empty", {}, false},
        {"sum not 0", bad_sum, false},
        {"without the status head", bad_head, false},
        {"longer than len", longer, true},
    };
    for (const auto& r : rows) {
        auto reading = accept_reading(*p, r.reply);
        EXPECT_EQ(reading.has_value(), r.accepted) << r.name;
        if (reading && r.accepted) {
            EXPECT_EQ(*reading, slots24) << r.name;
        }
    }
    // Without sum8 the sum is not looked at.
    auto plain = fixture_with([](json& d) {
        d.erase("check");
        d["slot"].erase("probe");
        d["slot"].erase("led");
        d["slot"].erase("poll");
        d["slot"].erase("identify");
    });
    EXPECT_TRUE(accept_reading(*plain, bad_sum).has_value());
}

TEST(EnginePass, DebounceLogsAndFlags) {
    test::LogCapture logs;
    auto ctx = context(fixture());  // stable 2, mask 0F
    EngineState st(24);
    st.slots[4].card_id = "AAAA";
    st.slots[6].failed = true;
    st.slots[6].failure_reason = "unexpected_reply";
    st.slots[6].failed_count = 3;
    st.slots[6].next_identify = Clock::now() + 100s;

    auto reading = [&](std::map<std::size_t, std::uint8_t> bytes) {
        Bytes r(24, 0x00);
        for (auto [i, b] : bytes) r[i] = b;
        return st.apply_reading(ctx, r);
    };
    // slot 1 free; slot 2 flickers free/none; slot 3 idle -> busy; slot 5 (card) idle;
    // slot 7 (failed) none, then idle with the LED bits set.
    auto c1 = reading({{0, 0x01}, {1, 0x01}, {2, 0x02}, {4, 0x02}});
    EXPECT_EQ(c1, (std::vector<Change>{{0, Class::None, Class::Free}, {1, Class::None, Class::Free},
                                       {2, Class::None, Class::Idle}, {4, Class::None, Class::Idle}}));
    EXPECT_EQ(st.slots[0].stable, Class::None);  // one reading is not stable yet
    auto c2 = reading({{0, 0x01}, {1, 0x00}, {2, 0x03}, {4, 0x02}, {6, 0x32}});
    EXPECT_EQ(st.slots[0].stable, Class::Free);
    EXPECT_EQ(st.slots[1].stable, Class::None);
    EXPECT_EQ(st.slots[2].stable, Class::None);  // idle once, busy once
    EXPECT_EQ(st.slots[4].stable, Class::Idle);
    reading({{0, 0x01}, {1, 0x01}, {2, 0x03}, {4, 0x01}, {6, 0x32}});
    EXPECT_EQ(st.slots[1].stable, Class::None) << "a flicker never becomes stable";
    EXPECT_EQ(st.slots[2].stable, Class::Busy);
    EXPECT_EQ(st.slots[6].stable, Class::Idle);
    // Slot 7 came from none to idle without a card: due now, failure cleared.
    EXPECT_FALSE(st.slots[6].failed);
    EXPECT_FALSE(st.slots[6].failure_reason);
    EXPECT_EQ(st.slots[6].failed_count, 0u);
    EXPECT_FALSE(st.slots[6].next_identify);
    // Slot 5 holds a card and read free: recheck.
    EXPECT_TRUE(st.slots[4].recheck);
    EXPECT_EQ(st.readings, 3u);

    EXPECT_TRUE(logs.contains("RACK SC0042 | [LOCAL] status=slot_reading slot=3 from=None to=Idle card_id=-"));
    EXPECT_FALSE(logs.contains("slot=3 from=Idle to=Busy")) << "idle <-> busy is not logged";
    EXPECT_TRUE(logs.contains("status=slot_reading slot=5 from=None to=Idle card_id=AAAA"));
    EXPECT_TRUE(logs.contains("status=slot_reading slot=5 from=Idle to=Free card_id=AAAA"));
    EXPECT_TRUE(logs.contains("status=slot_reading slot=7 from=None to=Idle card_id=-"));
    // The slots seen: every slot that read anything but none.
    EXPECT_EQ(ctx.shutdown_slots->lock()->slots_seen, (std::set<std::uint16_t>{1, 2, 3, 5, 7}));
    (void)c2;
}

TEST(EnginePass, RackEventsRecheckCardsAndBringRetriesForward) {
    test::LogCapture logs;
    auto ctx = context(fixture());
    EngineState st(24);
    const auto now = Clock::now();
    st.slots[2].card_id = "CARD3";
    st.slots[6].next_identify = now + 64s;
    st.slots[7].next_identify = now + 1s;
    // Two event frames of the simulator's grammar (5A s 8E cs): slots 3 and 7, then 8 and 3.
    auto frame = [](std::uint8_t s) {
        Bytes f{0x5A, s, 0x8E};
        f.push_back(profile::sum8_check(f));
        return f;
    };
    Bytes two = frame(8);
    auto three = frame(3);
    two.insert(two.end(), three.begin(), three.end());
    st.apply_events(ctx, {frame(3), frame(7), two}, now);
    EXPECT_TRUE(st.slots[2].recheck);
    EXPECT_EQ(st.slots[6].next_identify, now + 2s);
    EXPECT_EQ(st.slots[7].next_identify, now + 1s) << "an earlier retry stays";
    EXPECT_FALSE(st.slots[0].next_identify);
    EXPECT_TRUE(logs.contains("RACK SC0042 | [LOCAL] status=rack_event bytes=4 slots=[3]"));
    EXPECT_TRUE(logs.contains("RACK SC0042 | [LOCAL] status=rack_event bytes=8 slots=[8, 3]"));
}

TEST(EnginePass, ScanCompleteAfterStableReadingsAndFirstIdentifies) {
    auto p = fixture();
    EngineState st(24);
    st.readings = 1;
    EXPECT_FALSE(st.scan_ready(*p));
    st.readings = 2;
    EXPECT_TRUE(st.scan_ready(*p));
    st.slots[3].stable = Class::Idle;  // waiting for its first identify
    EXPECT_FALSE(st.scan_ready(*p));
    st.slots[3].failed = true;
    EXPECT_TRUE(st.scan_ready(*p));
    st.slots[3].failed = false;
    st.slots[3].card_id = "X";
    EXPECT_TRUE(st.scan_ready(*p));
    st.slots[5].stable = Class::Busy;  // not identifiable: not waited for
    EXPECT_TRUE(st.scan_ready(*p));
    auto no_identify = fixture_with([](json& d) { d["slot"].erase("identify"); });
    st.slots[3].card_id.reset();
    EXPECT_TRUE(st.scan_ready(*no_identify));
}

TEST(EnginePass, LocalCardSetSkipsADuplicateInTheHigherSlot) {
    test::LogCapture logs;
    slots::Slots s(12);
    s[1].card_id = "B";
    s[4].card_id = "A";
    s[8].card_id = "B";
    s[10].card_id = "";
    auto set = apply_cards(s, "RACK SC0042 |");
    EXPECT_EQ(set, (cards::card_set::CardSet{{2, "B"}, {5, "A"}}));
    EXPECT_EQ(logs.matching("RACK SC0042 | [LOCAL] status=duplicate_skipped slot=9").size(), 1u);
    EXPECT_EQ(logs.matching("duplicate_skipped").size(), 1u);
}

// ---- identification outcomes -------------------------------------------------------

TEST(EngineIdentify, RetryDelaySchedule) {
    const std::pair<std::uint32_t, std::int64_t> rows[] = {{0, 2},   {1, 2},   {2, 4},   {3, 8},   {4, 16},
                                                           {8, 256}, {9, 512}, {10, 600}, {11, 600}, {4'000'000'000u, 600}};
    for (auto [n, secs] : rows) EXPECT_EQ(retry_delay(n).count(), secs) << n << " failures";
}

TEST(EngineIdentify, FailuresRetryAt2Then4Then8SecondsAndMarkTheSlot) {
    test::LogCapture logs;
    auto ctx = context(fixture());
    EngineState st(24);
    auto& s = st.slots[4];
    s.stable = Class::Idle;
    s.light = Light::off;
    const auto t0 = Clock::now();
    const std::expected<std::string, std::string> mute(std::unexpect, "unexpected_reply");
    const std::expected<std::string, std::string> busy(std::unexpect, "card_busy");

    EXPECT_FALSE(apply_identify_outcome(st, ctx, 4, busy, false, t0));
    EXPECT_EQ(s.failed_count, 0u) << "card_busy is no failure";
    EXPECT_FALSE(s.failed);
    EXPECT_EQ(s.next_identify, t0 + 2s);

    std::vector<std::int64_t> delays;
    for (int i = 0; i < 3; ++i) {
        const auto now = t0 + std::chrono::seconds(10 * (i + 1));
        EXPECT_FALSE(apply_identify_outcome(st, ctx, 4, mute, false, now));
        delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(*s.next_identify - now).count());
    }
    EXPECT_EQ(delays, (std::vector<std::int64_t>{2, 4, 8}));
    EXPECT_TRUE(s.failed);
    EXPECT_EQ(s.failure_reason, "unexpected_reply");
    EXPECT_EQ(s.failed_count, 3u);
    EXPECT_EQ(s.light, Light::unset);
    // A busy card after failures keeps the count and its delay.
    apply_identify_outcome(st, ctx, 4, busy, false, t0);
    EXPECT_EQ(s.failed_count, 3u);
    EXPECT_EQ(s.next_identify, t0 + 8s);
    EXPECT_TRUE(logs.contains("RACK SC0042 | [LOCAL] status=identify_failed slot=5 reason=unexpected_reply retry_secs=2"));
    EXPECT_TRUE(logs.contains("status=identify_failed slot=5 reason=unexpected_reply retry_secs=8"));
    EXPECT_TRUE(logs.contains("status=identify_failed slot=5 reason=card_busy retry_secs=2"));

    // Identified at last: the card is assigned, the failure forgotten.
    EXPECT_TRUE(apply_identify_outcome(st, ctx, 4, std::string("0D1113037F0A0091"), false, t0));
    EXPECT_EQ(s.card_id, "0D1113037F0A0091");
    EXPECT_FALSE(s.failed);
    EXPECT_EQ(s.failed_count, 0u);
    EXPECT_TRUE(logs.contains("status=card_identified slot=5 card_id=0D1113037F0A0091"));
}

TEST(EngineIdentify, RechecksMovesAndConfirmations) {
    test::LogCapture logs;
    auto ctx = context(fixture());
    EngineState st(24);
    const auto now = Clock::now();
    const std::expected<std::string, std::string> fail(std::unexpect, "no_card_id");

    // A recheck that fails once keeps the card; the second in a row drops it.
    st.slots[2].card_id = "C3";
    st.slots[2].recheck = true;
    EXPECT_FALSE(apply_identify_outcome(st, ctx, 2, fail, true, now));
    EXPECT_EQ(st.slots[2].card_id, "C3");
    EXPECT_FALSE(st.slots[2].failed);
    EXPECT_TRUE(apply_identify_outcome(st, ctx, 2, fail, true, now));
    EXPECT_FALSE(st.slots[2].card_id);
    EXPECT_FALSE(st.slots[2].recheck);
    EXPECT_TRUE(st.slots[2].failed);
    EXPECT_EQ(st.slots[2].failure_reason, "no_card_id");
    EXPECT_EQ(logs.matching("RACK SC0042 | [LOCAL] status=card_recheck_failed slot=3 card_id=C3").size(), 1u);

    // A confirmed recheck clears the flags and makes the slot due now.
    st.slots[5].card_id = "C6";
    st.slots[5].recheck = true;
    st.slots[5].failed_count = 1;
    st.slots[5].next_identify = now + 2s;
    EXPECT_FALSE(apply_identify_outcome(st, ctx, 5, std::string("C6"), true, now));
    EXPECT_FALSE(st.slots[5].recheck);
    EXPECT_EQ(st.slots[5].failed_count, 0u);
    EXPECT_FALSE(st.slots[5].next_identify);
    EXPECT_TRUE(logs.contains("RACK SC0042 | [LOCAL] status=card_confirmed slot=6 card_id=C6"));

    // The card of slot 9 turns up in slot 3: it moves.
    st.slots[8].card_id = "MOVED";
    st.slots[8].light = Light::served;
    EXPECT_TRUE(apply_identify_outcome(st, ctx, 2, std::string("MOVED"), false, now));
    EXPECT_EQ(st.slots[2].card_id, "MOVED");
    EXPECT_FALSE(st.slots[2].failed);
    EXPECT_FALSE(st.slots[8].card_id);
    EXPECT_EQ(st.slots[8].light, Light::unset);
    EXPECT_TRUE(logs.contains("RACK SC0042 | [LOCAL] status=card_moved from_slot=9 to_slot=3"));
}

// ---- the slot table ------------------------------------------------------------------

slots::Slots rack24(const std::map<std::uint16_t, Class>& classes, const std::map<std::uint16_t, std::string>& cards = {}) {
    slots::Slots s(24);
    for (auto [slot, c] : classes) s[slot - 1].stable = c;
    for (const auto& [slot, id] : cards) s[slot - 1].card_id = id;
    return s;
}

std::vector<std::uint16_t> range(std::uint16_t a, std::uint16_t b) {
    std::vector<std::uint16_t> v;
    for (auto i = a; i <= b; ++i) v.push_back(i);
    return v;
}

TEST(SlotTable, GapGroupsAndGroupOrder) {
    // Slots 1-8 and 17-24 free except a card in 20; 9-16 read none (a module absent).
    std::map<std::uint16_t, Class> classes;
    for (std::uint16_t i = 1; i <= 24; ++i) classes[i] = (i >= 9 && i <= 16) ? Class::None : Class::Free;
    classes[20] = Class::Idle;
    auto s = rack24(classes, {{20, "ICC20"}});

    auto t = slots::slot_table(s, 8);
    EXPECT_EQ(t.hi, 24);
    EXPECT_EQ(t.states.absent, range(9, 16));
    EXPECT_EQ(t.states.discovered, std::vector<std::uint16_t>{20});
    EXPECT_EQ(t.states.free.size(), 15u);
    EXPECT_TRUE(t.states.faulty.empty());
    EXPECT_EQ(t.total, 16);
    EXPECT_EQ(t.occupied, 1);
    EXPECT_EQ(t.free, 15);

    // Slot 12 reads free: its group is no longer absent; the others of 9-16 are faulty.
    s[11].stable = Class::Free;
    t = slots::slot_table(s, 8);
    EXPECT_TRUE(t.states.absent.empty());
    EXPECT_EQ(t.states.faulty, (std::vector<std::uint16_t>{9, 10, 11, 13, 14, 15, 16}));
    EXPECT_EQ(t.total, 24);
    EXPECT_EQ(t.free, 23);

    // Gap 10: slots 21-24 would belong to a group ending at 30, never absent.
    auto tail = rack24({{1, Class::Free}, {24, Class::Free}});
    for (std::uint16_t i = 21; i <= 23; ++i) tail[i - 1].stable = Class::None;
    t = slots::slot_table(tail, 10);
    EXPECT_EQ(t.states.absent, range(11, 20)) << "slot 1 reads free: the group 1-10 is present";
    auto faulty = range(2, 10);
    for (auto s : range(21, 23)) faulty.push_back(s);
    EXPECT_EQ(t.states.faulty, faulty);
    // Gap 0: nothing is absent.
    t = slots::slot_table(tail, 0);
    EXPECT_TRUE(t.states.absent.empty());
    EXPECT_EQ(t.states.faulty, range(2, 23));
}

TEST(SlotTable, ErrorsCardsAndHi) {
    struct Row {
        const char* name;
        Class stable;
        bool failed;
        std::optional<std::string> reason;
        std::optional<std::string> card;
        const char* group;
        std::optional<std::string> error;
    };
    const Row rows[] = {
        {"rack error", Class::Error, false, {}, {}, "error", "rack_error"},
        {"failed identify with reason", Class::Idle, true, "unexpected_reply", {}, "error", "unexpected_reply"},
        {"failed identify without reason", Class::Busy, true, {}, {}, "error", "identify_failed"},
        {"error with a card id", Class::Error, false, {}, "C", "error", "rack_error"},
        {"identified", Class::Idle, false, {}, "C", "discovered", {}},
        {"card id on a free reading", Class::Free, false, {}, "C", "discovered", {}},
        {"idle card", Class::Idle, false, {}, {}, "card", {}},
        {"busy card", Class::Busy, false, {}, {}, "card", {}},
        {"free", Class::Free, false, {}, {}, "free", {}},
        {"free with a stale failed flag", Class::Free, true, "x", {}, "free", {}},
    };
    for (const auto& r : rows) {
        slots::Slots s(4);
        s[2].stable = r.stable;
        s[2].failed = r.failed;
        s[2].failure_reason = r.reason;
        s[2].card_id = r.card;
        auto t = slots::slot_table(s, 0);
        EXPECT_EQ(t.hi, 3) << r.name;
        const std::map<std::string, const std::vector<std::uint16_t>*> groups = {
            {"error", &t.states.error}, {"discovered", &t.states.discovered}, {"card", &t.states.card},
            {"free", &t.states.free}};
        EXPECT_EQ(*groups.at(r.group), std::vector<std::uint16_t>{3}) << r.name;
        EXPECT_EQ(t.states.faulty, (std::vector<std::uint16_t>{1, 2})) << r.name;
        if (r.error) {
            ASSERT_EQ(t.errors.size(), 1u) << r.name;
            EXPECT_EQ(t.errors[0], (global_app_handle::RackSlotError{3, *r.error})) << r.name;
        } else {
            EXPECT_TRUE(t.errors.empty()) << r.name;
        }
    }
    // Every slot none without a card: hi 0, an empty table.
    EXPECT_EQ(slots::slot_table(slots::Slots(24), 8), global_app_handle::RackSlots{});
}

// ---- the engine's serial steps against a fake rack -------------------------------------

// The simulator's grammar, enough for the engine: LED, probe, power on, poll, read id.
struct MiniRack {
    std::mutex mutex;
    std::map<std::uint8_t, std::string> cards;  // slot -> ICCID hex
    std::set<std::uint8_t> mute;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> leds;  // (slot, value) written

    testutil::FakeSerialPort::Responder responder() {
        return [this](testutil::FakeSerialPort& port, const Bytes& w) {
            if (w.size() < 4 || w[0] != 0xA5) return;
            const std::uint8_t op = w[1], s = w[2];
            if (op == 0x01) {  // status: 24 slots, a card where one is inserted, else free
                Bytes slots(24, 0x01);
                std::lock_guard lock(mutex);
                for (const auto& [slot, id] : cards) {
                    if (slot >= 1 && slot <= 24) slots[slot - 1] = 0x02;
                }
                port.arrive(status_reply(slots));
                return;
            }
            Bytes r{0x5A, s};
            std::lock_guard lock(mutex);
            const bool card = cards.contains(s);
            switch (op) {
                case 0x06: leds.emplace_back(s, w[3]); r.insert(r.end(), {0x80, 0x00}); break;
                case 0x02: r.insert(r.end(), {0x80, static_cast<std::uint8_t>(card ? 0x01 : 0x00)}); break;
                case 0x03: r.insert(r.end(), {0x80, static_cast<std::uint8_t>(card ? 0x02 : 0x00)}); break;
                case 0x04:
                    if (mute.contains(s)) r.insert(r.end(), {0x80, 0x0E});
                    else r.insert(r.end(), {0x83, 0x02, 0x3B, 0x00});
                    break;
                case 0x05:
                    if (!card) {
                        r.insert(r.end(), {0x80, 0x00});
                    } else {
                        r.push_back(0x85);
                        auto id = bytes(cards[s]);
                        r.insert(r.end(), id.begin(), id.end());
                    }
                    break;
                default: return;
            }
            r.push_back(profile::sum8_check(r));
            port.arrive(r);
        };
    }
    std::vector<std::pair<std::uint8_t, std::uint8_t>> take_leds() {
        std::lock_guard lock(mutex);
        return std::exchange(leds, {});
    }
};

struct EngineIo : testutil::RackPortTest {
    MiniRack mini;
    void SetUp() override {
        RackPortTest::SetUp();
        port.set_responder(mini.responder());
    }
    void TearDown() override {
        set_blink_seam({});
        ENGINES().lock()->clear();
        RackPortTest::TearDown();
    }
};

TEST_F(EngineIo, StatusReadsCountFailuresAndRejections) {
    test::LogCapture logs(logger::Level::Trace, testutil::pool_safe_levels());
    auto ctx = context(fixture(), rack.port);
    ctx.port_key = key;
    EngineState st(24);
    // The rack answers the status command with a reply whose check byte is wrong.
    Bytes bad = status_reply(Bytes(24, 0x01));
    bad.back() ^= 0x01;
    std::atomic<int> mode{0};  // 0 bad reply, 1 silence, 2 good reply
    port.set_responder([&](testutil::FakeSerialPort& p, const Bytes&) {
        if (mode == 0) p.arrive(bad);
        if (mode == 2) p.arrive(status_reply(Bytes(24, 0x01)));
    });
    for (int i = 0; i < 4; ++i) EXPECT_EQ(run(read_status(st, ctx)), ReadResult::rejected);
    EXPECT_EQ(st.rejected_readings, 4u);
    EXPECT_EQ(st.readings, 0u);
    EXPECT_EQ(logs.matching("RACK SC0042 | [LOCAL] status=reading_rejected rx_bytes=28 end=").size(), 4u);
    EXPECT_EQ(logs.matching("RACK SC0042 | [LOCAL] status=reading_rejected_repeatedly rx_bytes=28 end=").size(), 1u);
    // A silent rack: failures count (and slow the loop down), rejections stay.
    mode = 1;
    EXPECT_EQ(run(read_status(st, ctx)), ReadResult::failed);
    EXPECT_EQ(run(read_status(st, ctx)), ReadResult::failed);
    EXPECT_EQ(st.status_failures, 2u);
    EXPECT_EQ(pass_wait(ctx.profile->status_interval, st.status_failures), 2000ms);
    // A good reading resets both and is applied.
    mode = 2;
    EXPECT_EQ(run(read_status(st, ctx)), ReadResult::accepted);
    EXPECT_EQ(st.status_failures, 0u);
    EXPECT_EQ(st.rejected_readings, 0u);
    EXPECT_EQ(st.readings, 1u);
    EXPECT_EQ(st.last_reading, Bytes(24, 0x01));
}

TEST_F(EngineIo, IdentifyOverTheWire) {
    test::LogCapture logs(logger::Level::Trace, testutil::pool_safe_levels());
    auto ctx = context(fixture(), rack.port);
    mini.cards[3] = "0D1113037F0A0091";
    mini.cards[5] = "1122334455667788";
    mini.mute.insert(5);

    EXPECT_EQ(run(identify_slot(ctx, 3)), std::string("0D1113037F0A0091"));
    EXPECT_EQ(run(identify_slot(ctx, 5)), (std::expected<std::string, std::string>(std::unexpect, "unexpected_reply")));
    EXPECT_TRUE(logs.contains("RACK SC0042 | [LOCAL] status=identify_reply_rejected slot=5 step=1 rx_bytes="));
    // No card: the power-on echo never comes, the first step's rule fails.
    EXPECT_FALSE(run(identify_slot(ctx, 7)).has_value());
    // An authentication holds the slot: refused before any byte is sent.
    ASSERT_TRUE(run(access::acquire(rack.port, 3, access::LeaseKind::auth, 1)));
    const auto writes = port.write_count();
    EXPECT_EQ(run(identify_slot(ctx, 3)), (std::expected<std::string, std::string>(std::unexpect, "card_busy")));
    EXPECT_EQ(port.write_count(), writes);
    access::release(rack.port, 3, access::LeaseKind::auth, 1);
    // The discovery leases are released after every identify.
    auto leases = access::slots(rack.port)->lock()->leases();
    for (const auto& [slot, lease] : leases) EXPECT_NE(lease.kind, access::LeaseKind::discovery) << "slot " << slot;
}

TEST_F(EngineIo, IdentifyPassTakesAtMostEightSlotsAndSkipsBlinks) {
    auto ctx = context(fixture(), rack.port);
    EngineState st(24);
    for (std::uint8_t s = 1; s <= 10; ++s) {
        st.slots[s - 1].stable = Class::Idle;
        mini.cards[s] = fmt::format("00000000000000{:02X}", s);
    }
    set_blink_seam({[](const std::string&, std::uint16_t slot) {
                        return slot == 2 ? BlinkState::running : BlinkState::none;
                    },
                    {}, {}});
    EXPECT_TRUE(run(identify(st, ctx, Clock::now())));
    std::vector<std::uint16_t> identified;
    for (std::size_t i = 0; i < 24; ++i) {
        if (st.slots[i].card_id) identified.push_back(static_cast<std::uint16_t>(i + 1));
    }
    EXPECT_EQ(identified, (std::vector<std::uint16_t>{1, 3, 4, 5, 6, 7, 8, 9})) << "slot 2 blinks; slot 10 waits";
    set_blink_seam({});
    EXPECT_TRUE(run(identify(st, ctx, Clock::now())));
    EXPECT_EQ(st.slots[1].card_id, "0000000000000002");
    EXPECT_EQ(st.slots[9].card_id, "000000000000000A");
}

TEST_F(EngineIo, LightPassWritesAtMost16OffPatterns) {
    auto ctx = context(fixture_slots(40), rack.port);
    EngineState st(40);
    for (auto& s : st.slots) s.stable = Class::Free;
    std::vector<std::size_t> per_pass;
    for (int pass = 0; pass < 4; ++pass) {
        run(repaint_indicators(st, ctx, {}));
        per_pass.push_back(mini.take_leds().size());
    }
    EXPECT_EQ(per_pass, (std::vector<std::size_t>{16, 16, 8, 0}));
    for (const auto& s : st.slots) EXPECT_EQ(s.light, Light::off);
}

TEST_F(EngineIo, LightPassFollowsServiceBlinksAndAuthentications) {
    auto ctx = context(fixture(), rack.port);
    EngineState st(24);
    st.slots[0].card_id = "A";  // served
    st.slots[0].stable = Class::Idle;
    st.slots[1].card_id = "B";  // known, not served
    st.slots[1].stable = Class::Idle;
    st.slots[2].stable = Class::Idle;  // failed identify
    st.slots[2].failed = true;
    st.slots[3].stable = Class::Free;
    st.slots[4].stable = Class::Busy;  // not identified yet: nothing wanted
    st.slots[5].card_id = "F";         // blinking
    std::vector<std::pair<std::uint16_t, std::string>> served{{1, "A"}, {2, "not B"}};
    std::map<std::uint16_t, BlinkState> blinks{{6, BlinkState::running}};
    set_blink_seam({{}, [&](const std::string&, std::uint16_t slot) {
                        auto it = blinks.find(slot);
                        if (it == blinks.end()) return BlinkState::none;
                        auto b = it->second;
                        if (b == BlinkState::finished) blinks.erase(it);
                        return b;
                    },
                    {}});
    run(repaint_indicators(st, ctx, served));
    using P = std::pair<std::uint8_t, std::uint8_t>;
    EXPECT_EQ(mini.take_leds(), (std::vector<P>{{1, 2}, {2, 1}, {3, 1}, {4, 0}}));
    // Nothing changed: nothing written.
    run(repaint_indicators(st, ctx, served));
    EXPECT_TRUE(mini.take_leds().empty());
    // The row of slot 1 gets a problem: unserved on the next pass. The blink ends.
    blinks[6] = BlinkState::finished;
    run(repaint_indicators(st, ctx, {}));
    EXPECT_EQ(mini.take_leds(), (std::vector<P>{{1, 1}, {6, 1}}));
    // An authentication holds slot 2: left alone, then rewritten once it ends.
    st.slots[1].light = Light::served;  // whatever it showed
    ASSERT_TRUE(run(access::acquire(rack.port, 2, access::LeaseKind::auth, 7)));
    run(repaint_indicators(st, ctx, {}));
    EXPECT_TRUE(mini.take_leds().empty());
    access::release(rack.port, 2, access::LeaseKind::auth, 7);
    run(repaint_indicators(st, ctx, {}));
    EXPECT_EQ(mini.take_leds(), (std::vector<P>{{2, 1}}));
}

// The engine keeps its served pairs from pass to pass and has them rewritten
// in place: every change of the rows must still show, and a pass without one
// must report none.
TEST(EnginePass, KeptServedPairsFollowEveryRowChange) {
    const std::string rack = "SERVED-KEPT-RACK-0001";  // longer than a short string
    const std::string a = "89490200001234567801", b = "89490200001234567802", c = "89490200001234567803";
    state::clear();
    using Pairs = std::vector<std::pair<std::uint16_t, std::string>>;
    Pairs kept;
    EXPECT_FALSE(state::served_of(rack, kept));  // no rows: nothing, no change
    for (auto [slot, iccid] : {std::pair{3, a}, std::pair{7, b}, std::pair{9, c}})
        state::update_rack_card_ui(rack, static_cast<std::uint16_t>(slot), iccid, std::nullopt, {});
    EXPECT_FALSE(state::served_of(rack, kept));  // rows, none online yet
    EXPECT_TRUE(kept.empty());
    state::set_rack_card_state(a, true, false);
    state::set_rack_card_state(c, true, false);
    EXPECT_TRUE(state::served_of(rack, kept));
    EXPECT_EQ(kept, (Pairs{{3, a}, {9, c}}));
    EXPECT_FALSE(state::served_of(rack, kept));  // unchanged rows
    EXPECT_EQ(kept, (Pairs{{3, a}, {9, c}}));
    state::set_rack_card_state(b, true, false);  // a pair in the middle
    EXPECT_TRUE(state::served_of(rack, kept));
    EXPECT_EQ(kept, (Pairs{{3, a}, {7, b}, {9, c}}));
    state::set_rack_card_problem(a, "unconfirmed");  // the first one drops out
    EXPECT_TRUE(state::served_of(rack, kept));
    EXPECT_EQ(kept, (Pairs{{7, b}, {9, c}}));
    state::update_rack_card_ui(rack, 9, a, std::nullopt, {});  // another card in slot 9
    EXPECT_TRUE(state::served_of(rack, kept));
    EXPECT_EQ(kept, (Pairs{{7, b}}));
    state::set_rack_card_state(a, true, false);
    state::set_rack_card_problem(a, std::nullopt);
    EXPECT_TRUE(state::served_of(rack, kept));
    EXPECT_EQ(kept, (Pairs{{7, b}, {9, a}}));
    EXPECT_EQ(served_slots(rack), kept);
    EXPECT_TRUE(state::remove_rack(rack));
    EXPECT_TRUE(state::served_of(rack, kept));
    EXPECT_TRUE(kept.empty());
    state::clear();
}

// The light pass looks the served pair up by slot; a slot named twice still
// finds its card, and a kept list that changes between passes repaints.
TEST_F(EngineIo, LightPassFindsTheServedPairOfEachSlot) {
    auto ctx = context(fixture(), rack.port);
    EngineState st(24);
    for (std::size_t i : {0u, 1u, 23u}) st.slots[i].stable = Class::Idle;
    st.slots[0].card_id = "A";
    st.slots[1].card_id = "B";
    st.slots[23].card_id = "X";
    std::vector<std::pair<std::uint16_t, std::string>> served{{24, "X"}, {1, "not A"}, {1, "A"}, {0, "B"}, {99, "B"}};
    run(repaint_indicators(st, ctx, served));
    using P = std::pair<std::uint8_t, std::uint8_t>;
    EXPECT_EQ(mini.take_leds(), (std::vector<P>{{1, 2}, {2, 1}, {24, 2}}));
    served = {{2, "B"}, {24, "Y"}};  // the same buffer, rewritten
    run(repaint_indicators(st, ctx, served));
    EXPECT_EQ(mini.take_leds(), (std::vector<P>{{1, 1}, {2, 2}, {24, 1}}));
}

TEST_F(EngineIo, WithoutLightTemplatesNoWriteAndTheStatesFollow) {
    auto ctx = context(fixture_with([](json& d) { d["slot"].erase("led"); }), rack.port);
    EngineState st(24);
    st.slots[0].card_id = "A";
    st.slots[1].stable = Class::Free;
    run(repaint_indicators(st, ctx, {{1, "A"}}));
    EXPECT_EQ(port.write_count(), 0u);
    EXPECT_EQ(st.slots[0].light, Light::served);
    EXPECT_EQ(st.slots[1].light, Light::off);
}

TEST_F(EngineIo, RemovalConfirmedByTheProbeOnly) {
    test::LogCapture logs(logger::Level::Trace, testutil::pool_safe_levels());
    auto ctx = context(fixture(), rack.port);
    EngineState st(24);
    for (std::uint8_t s : {4, 6}) {
        st.slots[s - 1].card_id = fmt::format("C{}", s);
        st.slots[s - 1].stable = Class::Free;
        st.slots[s - 1].light = Light::served;
    }
    st.slots[6].card_id = "C7";  // still idle: not probed
    st.slots[6].stable = Class::Idle;
    mini.cards[6] = "0000000000000006";  // the probe still finds a card in slot 6

    EXPECT_TRUE(run(check_removals(st, ctx)));
    EXPECT_FALSE(st.slots[3].card_id);
    EXPECT_EQ(st.slots[3].light, Light::off);
    EXPECT_EQ(st.slots[5].card_id, "C6");
    EXPECT_EQ(st.slots[6].card_id, "C7");
    EXPECT_EQ(mini.take_leds(), (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{4, 0}}));
    EXPECT_TRUE(logs.contains("RACK SC0042 | [LOCAL] status=card_removed slot=4 card_id=C4"));
    EXPECT_EQ(logs.matching("card_removed").size(), 1u);

    // Without a probe command no removal is ever confirmed.
    auto no_probe = context(fixture_with([](json& d) { d["slot"].erase("probe"); }), rack.port);
    EXPECT_FALSE(run(check_removals(st, no_probe)));
    EXPECT_EQ(st.slots[5].card_id, "C6");
}

// ---- the registry ----------------------------------------------------------------------

TEST_F(EngineIo, LightWritesAreMeasuredIntoTheEngineOnThePort) {
    auto p = fixture();
    EXPECT_TRUE(run(write_led("R |", p->led_served, p, rack.port, 3)));  // no engine: nothing recorded
    auto slots = shutdown::make_shutdown_slots();
    ENGINES().lock()->emplace("SC0042", Engine{"{}", p, rack.port, slots, {}, 1});
    EXPECT_TRUE(run(write_led("R |", p->led_served, p, rack.port, 3)));
    EXPECT_TRUE(run(write_led("R |", p->led_off, p, rack.port, 4)));
    EXPECT_FALSE(run(write_led("R |", std::nullopt, p, rack.port, 4)));
    EXPECT_FALSE(run(write_led("R |", std::string("A5{c}0"), p, rack.port, 4)));
    {
        auto seen = slots->lock();
        EXPECT_EQ(seen->light_write_count, 2u);
        EXPECT_GE(seen->light_write_ms, 2.0);
    }
    EXPECT_EQ(mini.take_leds(), (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{3, 2}, {3, 2}, {4, 0}}));
    // A failed exchange is not counted.
    port.set_responder({});
    transport::operation::timings().queue_wait = 1000ms;
    EXPECT_FALSE(run(write_led("R |", p->led_served, p, rack.port, 3)));
    EXPECT_EQ(slots->lock()->light_write_count, 2u);
}

TEST_F(EngineIo, RegistryWithoutAndWithEngines) {
    test::LogCapture logs;
    stop("NOPE", "server_driven");
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_FALSE(is_active("NOPE"));
    EXPECT_FALSE(confirms_cards("NOPE"));
    EXPECT_EQ(shutdown_estimate(), (std::pair<std::uint64_t, std::uint64_t>{0, 500}));

    // A running engine (a task that sleeps) on a 100-slot profile with slots 1..N seen.
    auto task = runtime.spawn_task("sleeper", rt::sleep_for(60s));
    auto p100 = fixture_with([](json& d) {
        d["status"]["length"] = 100;
        d["status"]["len"] = 104;
        d["status"]["gap"] = 0;
        d["card_status"] = true;
    });
    auto seen = shutdown::make_shutdown_slots();
    for (std::uint16_t s = 1; s <= 10; ++s) seen->lock()->slots_seen.insert(s);
    seen->lock()->slots_seen.insert(200);  // beyond the slot count: not counted
    ENGINES().lock()->emplace("SC0042", Engine{"{}", p100, rack.port, seen, task, 1});
    EXPECT_TRUE(is_active("SC0042"));
    EXPECT_TRUE(confirms_cards("SC0042"));
    EXPECT_EQ(shutdown_estimate(), (std::pair<std::uint64_t, std::uint64_t>{10, 500}));
    for (std::uint16_t s = 11; s <= 100; ++s) seen->lock()->slots_seen.insert(s);
    EXPECT_EQ(shutdown_estimate(), (std::pair<std::uint64_t, std::uint64_t>{100, 1975}));
    // Measured writes of 40 ms on average: 100 x 40 x 1.15 + 250.
    seen->lock()->light_write_ms = 400.0;
    seen->lock()->light_write_count = 10;
    EXPECT_EQ(shutdown_estimate(), (std::pair<std::uint64_t, std::uint64_t>{100, 4850}));

    stop("SC0042", "server_driven");
    EXPECT_TRUE(logs.contains("RACK SC0042 | [LOCAL] status=stopped reason=server_driven"));
    EXPECT_FALSE(is_active("SC0042"));
    EXPECT_TRUE(task.wait_for(5s).has_value());
    EXPECT_TRUE(task.is_finished());
}

// ---- start, replace, stop ----------------------------------------------------------------

// A rack linked through the rack links (a fake port that plays MiniRack).
struct EngineStart : testutil::TransportTest {
    MiniRack mini;
    transport::SharedPort port;
    EngineHooks saved_hooks = engine_hooks();

    void SetUp() override {
        TransportTest::SetUp();
        set_engine_hooks({});
        set_card_seam({});
        auto fake = std::make_unique<testutil::FakeSerialPort>("/dev/rack-e");
        fake->set_responder(mini.responder());
        discovery::RackInfo info;
        info.port = "/dev/rack-e";
        info.serial = "SC0042";
        info.manufacturer = "Lisle Design Ltd";
        info.product = "Smart Card Rack";
        info.matched_by = "descriptor";
        run([](discovery::RackInfo i, std::unique_ptr<platform::serial::Port> p) -> asio::awaitable<void> {
            on_rack_connected(i, std::move(p));
            co_return;
        }(info, std::move(fake)));
        ASSERT_TRUE(linked_rack("SC0042"));
        port = linked_rack("SC0042")->port;
    }
    void TearDown() override {
        stop_all();
        stop_all_racks();
        set_engine_hooks(saved_hooks);
        set_card_seam({});
        TransportTest::TearDown();
    }
    // start() as the MQTT dispatch calls it: on the runtime.
    void start_engine(const std::string& payload, transport::SharedPort on = nullptr) {
        run([](std::string p, transport::SharedPort h) -> asio::awaitable<void> {
            start("SC0042", p, h, "RACK SC0042 |");
            co_return;
        }(payload, on ? on : port));
    }
};

TEST_F(EngineStart, ReplaceKeepsShutdownSlotsUnchangedAndBadProfilesChangeNothing) {
    test::LogCapture logs(logger::Level::Trace, testutil::pool_safe_levels());
    const auto text = fixture_text();
    start_engine(text);
    EXPECT_TRUE(logs.contains("RACK SC0042 | [LOCAL] status=started slots=24 identify_steps=2 interval_ms=500"));
    auto first = engine_of("SC0042");
    ASSERT_TRUE(first);
    EXPECT_TRUE(is_active("SC0042"));
    EXPECT_FALSE(confirms_cards("SC0042"));
    // It polls: slots seen grow from the readings.
    ASSERT_TRUE(test::eventually([&] { return first->shutdown_slots->lock()->slots_seen.size() == 24; }, 10s));

    // The same bytes again: nothing restarts.
    start_engine(text);
    EXPECT_TRUE(logs.contains("RACK SC0042 | [LOCAL] status=profile_unchanged"));
    EXPECT_EQ(engine_of("SC0042")->arming, first->arming);
    // A bad profile: rejected, the engine stays.
    start_engine(R"({"version": 1.0})");
    EXPECT_TRUE(logs.contains("RACK SC0042 | [LOCAL] status=profile_rejected reason=unsupported_version"));
    EXPECT_EQ(engine_of("SC0042")->arming, first->arming);
    EXPECT_FALSE(first->task.is_finished());
    // Not linked on this port handle: skipped.
    auto other = testutil::fake_rack();
    start_engine(text, other.port);
    EXPECT_TRUE(logs.contains("RACK SC0042 | [LOCAL] status=skipped reason=rack_not_linked"));
    EXPECT_EQ(engine_of("SC0042")->arming, first->arming);

    // One byte changed (and the card status flag): replaced, the ShutdownSlots kept, the old task ended.
    auto changed = json::parse(text);
    changed["card_status"] = true;
    start_engine(changed.dump());
    auto second = engine_of("SC0042");
    ASSERT_TRUE(second);
    EXPECT_NE(second->arming, first->arming);
    EXPECT_EQ(second->shutdown_slots, first->shutdown_slots);
    EXPECT_TRUE(first->task.wait_for(5s).has_value());
    EXPECT_TRUE(confirms_cards("SC0042"));
    EXPECT_TRUE(logs.matching("status=stopped").empty()) << "a replacement is no stop";

    // Stopped by the server: gone, logged once; a second stop logs nothing.
    stop("SC0042", "server_driven");
    EXPECT_FALSE(engine_of("SC0042"));
    EXPECT_FALSE(is_active("SC0042"));
    EXPECT_FALSE(confirms_cards("SC0042"));
    stop("SC0042", "server_driven");
    EXPECT_EQ(logs.matching("RACK SC0042 | [LOCAL] status=stopped reason=server_driven").size(), 1u);
    EXPECT_TRUE(second->task.wait_for(5s).has_value());
}

TEST_F(EngineStart, EndsWhenTheLinkGoesDownAndAProfileStartsItAgain) {
    test::LogCapture logs(logger::Level::Trace, testutil::pool_safe_levels());
    start_engine(fixture_text());
    auto first = engine_of("SC0042");
    ASSERT_TRUE(first);
    // The rack is unlinked without the engine hooks (as if they were late): the
    // engine finds the link down at its next pass and leaves the map itself.
    run([]() -> asio::awaitable<void> {
        std::vector<std::pair<std::string, bool>> announcements;
        (void)unlink_rack("SC0042", announcements);
        co_return;
    }());
    ASSERT_TRUE(first->task.wait_for(10s).has_value());
    EXPECT_TRUE(logs.contains("RACK SC0042 | [LOCAL] status=ended reason=link_down"));
    EXPECT_TRUE(test::eventually([] { return !engine_of("SC0042").has_value(); }, 5s));
    EXPECT_FALSE(is_active("SC0042"));

    // Linked again on a new port: a profile starts a new engine with a new ShutdownSlots.
    SetUp();
    start_engine(fixture_text());
    auto second = engine_of("SC0042");
    ASSERT_TRUE(second);
    EXPECT_TRUE(is_active("SC0042"));
    EXPECT_NE(second->shutdown_slots, first->shutdown_slots);
}

}  // namespace
}  // namespace vqt::com_port::local::engine
