// Slot blink against a scripted world (an engine with the test rack's
// profile, a rack link and a slot lease the test switches, a light writer
// that records and can refuse): the start checks in their order, the
// alternating patterns with the final off, each end reason with its one
// event, stop that waits for the end, cancel that does not, and the entries
// the engine's light pass sees.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "com_port/local/blink.hpp"
#include "com_port_test_util.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"
#include "ui_state/global_app_handle.hpp"

namespace vqt::com_port::local::blink {
namespace {

using namespace testutil;
using Clock = std::chrono::steady_clock;

// The test rack's light commands: served 02, unserved 01, off 00 (sum8 check byte last).
std::string profile_json(bool unserved, bool off, bool served = true, int slots = 24) {
    std::string led;
    auto add = [&](const char* key, const char* value) {
        if (!led.empty()) led += ",";
        led += fmt::format(R"("{}":"{}")", key, value);
    };
    if (served) add("served", "A506{a}02{c}");
    if (unserved) add("unserved", "A506{a}01{c}");
    if (off) add("off", "A506{a}00{c}");
    return fmt::format(
        R"({{"version":1,"check":"sum8","status":{{"cmd":"A501005A","offset":3,"length":{},"len":{},)"
        R"("classes":{{"none":"00","free":"01","idle":"02","error":"0E0F"}}}},)"
        R"("slot":{{"idle_ms":40,"deadline_ms":400,"led":{{{}}}}}}})",
        slots, slots + 4, led);
}

profile::SharedProfile parse(const std::string& text) {
    auto p = profile::Profile::parse(text);
    if (!p) throw std::runtime_error("test profile: " + p.error());
    return *p;
}

struct Write {
    std::string tmpl;
    std::uint16_t slot;
    Clock::time_point at;
};

class BlinkTest : public TransportTest {
protected:
    test::LogCapture log;
    std::shared_ptr<test::RecordingAppHandle> handle = std::make_shared<test::RecordingAppHandle>();
    FakeRack rack = fake_rack();
    std::optional<Engine> engine;
    rt::TaskHandle engine_task;
    std::atomic<bool> live{true};
    std::atomic<int> auth_slot{0};
    std::atomic<int> refuse_from{-1};  // writes from this index on are refused
    std::mutex mutex;
    std::vector<Write> writes;  // guarded by mutex

    void SetUp() override {
        TransportTest::SetUp();
        global_app_handle::testing::reset();
        global_app_handle::set_app_handle(handle);
        testing::reset();
        timings().tick = 20ms;
        set_profile(profile_json(true, true));
        World w;
        w.engine_of = [this](std::string_view id) -> std::optional<Engine> {
            if (id != "SC0001") return std::nullopt;
            return engine;
        };
        w.port_live = [this](const std::string& id, const transport::SharedPort& port) {
            return live.load() && id == "SC0001" && port == rack.port;
        };
        w.auth_active = [this](const transport::SharedPort&, std::uint16_t slot) { return auth_slot.load() == slot; };
        w.write_led = [this](std::string, std::optional<std::string> tmpl, profile::SharedProfile,
                             transport::SharedPort, std::uint16_t slot) -> asio::awaitable<bool> {
            std::lock_guard l(mutex);
            const int index = static_cast<int>(writes.size());
            writes.push_back(Write{tmpl.value_or("?"), slot, Clock::now()});
            const int from = refuse_from.load();
            co_return !(from >= 0 && index >= from);
        };
        world() = w;
    }
    void TearDown() override {
        engine_task.abort();
        testing::reset();
        global_app_handle::testing::reset();
        TransportTest::TearDown();
    }

    void set_profile(const std::string& text) {
        if (!engine_task) engine_task = runtime.spawn_task("engine", rt::sleep_for(std::chrono::hours(1)));
        engine = Engine{text, parse(text), rack.port, shutdown::make_shutdown_slots(), engine_task, 1};
    }
    std::expected<std::uint64_t, std::string> start(std::uint16_t slot, bool continuous = false,
                                                    const std::string& rack_id = "SC0001") {
        return run(blink(rack_id, slot, continuous));
    }
    std::vector<std::string> patterns() {
        std::lock_guard l(mutex);
        std::vector<std::string> out;
        for (const auto& w : writes) out.push_back(w.tmpl);
        return out;
    }
    std::vector<nlohmann::ordered_json> ended() {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& e : handle->events_named(EVENT)) out.push_back(e.payload);
        return out;
    }
    bool wait_ended(std::size_t n) { return handle->wait_for_events(EVENT, n, 10s); }
    // The event is sent before the blink is marked finished and logs its end.
    bool wait_finished(std::uint16_t slot, const std::string& line) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (blink_state("SC0001", slot) != BlinkState::finished || !log.contains(line)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    static nlohmann::ordered_json event(std::uint16_t slot, const char* why) {
        nlohmann::ordered_json e;
        e["rack_id"] = "SC0001";
        e["slot"] = slot;
        e["reason"] = why;
        return e;
    }
};

constexpr const char* SERVED = "A506{a}02{c}";
constexpr const char* UNSERVED = "A506{a}01{c}";
constexpr const char* OFF = "A506{a}00{c}";

TEST_F(BlinkTest, TimedBlinkAlternatesTwentyFourTimesThenSwitchesOff) {
    EXPECT_EQ(start(5), 6000u);
    ASSERT_TRUE(wait_ended(1));
    std::vector<std::string> want;
    for (int i = 0; i < 24; ++i) want.push_back(i % 2 == 0 ? SERVED : UNSERVED);
    want.push_back(OFF);
    EXPECT_EQ(patterns(), want);
    EXPECT_EQ(ended(), std::vector<nlohmann::ordered_json>{event(5, "done")});
    {
        // Ticks fall on a grid one period apart from the task's start (just
        // after the first write): the n-th write never comes before n periods,
        // and the off comes at the 24th tick.
        std::lock_guard l(mutex);
        for (std::size_t i = 1; i < writes.size(); ++i) EXPECT_GE(writes[i].at - writes[0].at, i * 20ms) << i;
    }
    EXPECT_TRUE(log.contains("RACK SC0001 | [LOCAL] status=blink_started slot=5 continuous=false"));
    EXPECT_TRUE(wait_finished(5, "RACK SC0001 | [LOCAL] status=blink_finished slot=5 reason=done"));
    // The slot is switched off at exit; the finished entry waits for the light pass.
    EXPECT_EQ(engine->shutdown_slots->lock()->slots_seen, (std::set<std::uint16_t>{5}));
    EXPECT_EQ(blink_state("SC0001", 5), BlinkState::finished);
    EXPECT_EQ(take_finished("SC0001", 5), BlinkState::finished);
    EXPECT_EQ(blink_state("SC0001", 5), BlinkState::none);
}

TEST_F(BlinkTest, StartChecksInTheirOrder) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string rack;
        std::uint16_t slot;
        std::string_view want;
    };
    const std::vector<Case> cases = {
        {"no engine", [] {}, "SC0009", 1, code::NOT_LOCAL},
        {"engine task ended", [this] { engine->task = rt::TaskHandle{}; }, "SC0001", 1, code::NOT_LOCAL},
        {"slot 0 before the missing patterns", [this] { set_profile(profile_json(false, false, false)); }, "SC0001",
         0, code::BAD_SLOT},
        {"above the slot count", [] {}, "SC0001", 25, code::BAD_SLOT},
        {"241 on a 240-slot rack", [this] { set_profile(profile_json(true, true, true, 240)); }, "SC0001", 241,
         code::BAD_SLOT},
        {"no served pattern", [this] { set_profile(profile_json(true, true, false)); }, "SC0001", 3,
         code::NO_INDICATOR},
        {"neither unserved nor off", [this] { set_profile(profile_json(false, false)); }, "SC0001", 3,
         code::NO_INDICATOR},
        {"authentication on the slot", [this] { auth_slot = 3; }, "SC0001", 3, code::CARD_BUSY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_profile(profile_json(true, true));
        auth_slot = 0;
        c.arrange();
        auto got = start(c.slot, false, c.rack);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.want);
        engine->task = engine_task;
    }
    // Nothing was written, nothing is left behind, no event.
    EXPECT_TRUE(patterns().empty());
    EXPECT_TRUE(ended().empty());
    EXPECT_EQ(blink_state("SC0001", 3), BlinkState::none);
    // The slot equal to the slot count is accepted.
    set_profile(profile_json(true, true, true, 240));
    EXPECT_EQ(start(240, true), 0u);
    EXPECT_EQ(start(240, true).error(), code::ALREADY_BLINKING);
    run(stop_blink("SC0001", 240));
    EXPECT_EQ(ended(), std::vector<nlohmann::ordered_json>{event(240, "stopped")});
}

TEST_F(BlinkTest, WithoutUnservedItBlinksServedAndOff) {
    set_profile(profile_json(false, true));
    timings().timed_writes = 4;
    start(2);
    ASSERT_TRUE(wait_ended(1));
    EXPECT_EQ(patterns(), (std::vector<std::string>{SERVED, OFF, SERVED, OFF, OFF}));
}

TEST_F(BlinkTest, WithoutOffNothingIsWrittenAtTheEnd) {
    set_profile(profile_json(true, false));
    timings().timed_writes = 4;
    start(2);
    ASSERT_TRUE(wait_ended(1));
    EXPECT_EQ(patterns(), (std::vector<std::string>{SERVED, UNSERVED, SERVED, UNSERVED}));
}

TEST_F(BlinkTest, EndReasonsAndTheFinalOff) {
    struct Case {
        const char* name;
        std::function<void()> cause;  // run once the blink has written a few patterns
        const char* reason;
        bool off_written;
    };
    const std::vector<Case> cases = {
        {"authentication takes the slot", [this] { auth_slot = 7; }, "card_busy", false},
        {"the rack goes", [this] { live = false; }, "rack_gone", false},
        {"a light write is refused", [this] { refuse_from = static_cast<int>(patterns().size()); }, "led_rejected",
         true},
        {"the engine stops its blinks", [] { cancel_blinks("SC0001"); }, "stopped", true},
    };
    std::size_t events = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard l(mutex);
            writes.clear();
        }
        live = true;
        auth_slot = 0;
        refuse_from = -1;
        ASSERT_EQ(start(7, true), 0u);
        ASSERT_TRUE(test::eventually([&] { return patterns().size() >= 3; }));
        c.cause();
        ASSERT_TRUE(wait_ended(++events));
        EXPECT_EQ(ended().back(), event(7, c.reason));
        const auto p = patterns();
        // A refused write is followed by the off; the off is never written
        // to a slot an authentication holds or to a rack that is gone.
        EXPECT_EQ(p.back() == OFF, c.off_written) << fmt::format("{}", fmt::join(p, " "));
        EXPECT_EQ(std::count(p.begin(), p.end(), std::string(OFF)), c.off_written ? 1 : 0);
    }
    EXPECT_EQ(ended().size(), cases.size());
}

TEST_F(BlinkTest, RefusedFirstWriteEndsAtOnceWithItsEvent) {
    refuse_from = 0;
    EXPECT_EQ(start(4).error(), code::LED_REJECTED);
    EXPECT_EQ(ended(), std::vector<nlohmann::ordered_json>{event(4, "led_rejected")});
    EXPECT_EQ(blink_state("SC0001", 4), BlinkState::finished);
    // A new blink replaces the finished entry.
    refuse_from = -1;
    EXPECT_EQ(start(4, true), 0u);
    EXPECT_EQ(blink_state("SC0001", 4), BlinkState::running);
    EXPECT_EQ(take_finished("SC0001", 4), BlinkState::running);
    cancel_blinks("SC0001");
    ASSERT_TRUE(wait_ended(2));
}

TEST_F(BlinkTest, StopWaitsForTheEventAndReturnsAtOnceWithoutABlink) {
    run(stop_blink("SC0001", 9));  // never blinked
    EXPECT_TRUE(ended().empty());
    ASSERT_EQ(start(9, true), 0u);
    ASSERT_TRUE(test::eventually([&] { return patterns().size() >= 2; }));
    run(stop_blink("SC0001", 9));
    // stop_blink returned: the event is already there and the light is off.
    EXPECT_EQ(ended(), std::vector<nlohmann::ordered_json>{event(9, "stopped")});
    EXPECT_EQ(patterns().back(), OFF);
    // A second stop of a finished blink returns at once.
    run(stop_blink("SC0001", 9));
    EXPECT_EQ(ended().size(), 1u);
}

TEST_F(BlinkTest, TwoStartsOnOneSlotGiveOneBlink) {
    std::vector<std::expected<std::uint64_t, std::string>> results(2);
    auto both = [](std::vector<std::expected<std::uint64_t, std::string>>& out) -> asio::awaitable<void> {
        auto a = rt::spawn_task("a", [](auto& o) -> asio::awaitable<void> { o = co_await blink("SC0001", 6, true); }(out[0]));
        auto b = rt::spawn_task("b", [](auto& o) -> asio::awaitable<void> { o = co_await blink("SC0001", 6, true); }(out[1]));
        co_await a.join();
        co_await b.join();
    };
    run(both(results));
    const int started = (results[0].has_value() ? 1 : 0) + (results[1].has_value() ? 1 : 0);
    EXPECT_EQ(started, 1);
    for (const auto& r : results) {
        if (!r) {
            EXPECT_EQ(r.error(), code::ALREADY_BLINKING);
        }
    }
    cancel_blinks("SC0001");
    ASSERT_TRUE(wait_ended(1));
}

// The start's own first write hangs and the command is aborted there: the
// entry was made, the blink task never started. The slot must not stay
// "running" for ever (a new blink would be refused as already blinking and a
// stop would wait for good).
TEST_F(BlinkTest, CommandAbortedBeforeItsTaskStartsLeavesNoRunningEntry) {
    std::atomic<int> hung{0};
    world().write_led = [&hung](std::string, std::optional<std::string>, profile::SharedProfile,
                                transport::SharedPort, std::uint16_t) -> asio::awaitable<bool> {
        ++hung;
        co_await rt::sleep_for(std::chrono::hours(1));
        co_return true;
    };
    auto command = runtime.spawn_task("blink_command", []() -> asio::awaitable<void> {
        (void)co_await blink("SC0001", 7, false);
    }());
    ASSERT_TRUE(test::eventually([&] { return hung.load() == 1; }, 5s));
    EXPECT_EQ(blink_state("SC0001", 7), BlinkState::running);
    command.abort();
    ASSERT_TRUE(command.wait_until(Clock::now() + 5s));

    EXPECT_EQ(blink_state("SC0001", 7), BlinkState::finished);
    // A stop returns at once, and the next blink starts (its entry replaces the old one).
    run(stop_blink("SC0001", 7), 5s);
    world().write_led = [](std::string, std::optional<std::string>, profile::SharedProfile, transport::SharedPort,
                           std::uint16_t) -> asio::awaitable<bool> { co_return true; };
    const auto again = start(7, true);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(blink_state("SC0001", 7), BlinkState::running);
    cancel_blinks("SC0001");
    ASSERT_TRUE(wait_ended(1));
    // No event for the aborted start: it never began blinking.
    EXPECT_EQ(ended(), (std::vector<nlohmann::ordered_json>{event(7, "stopped")}));
}

}  // namespace
}  // namespace vqt::com_port::local::blink
