// The wait for card quiet before a reconnect, on shortened timings.
#include <gtest/gtest.h>

#include <atomic>

#include "server_link/commands/commands_settings.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace vqt {
namespace {

using namespace std::chrono_literals;

// Checks how long wait_for_card_quiet holds back a reconnect, on a clock the tests set by hand.
// Each test sets last, installs now and last as the two readers, runs the wait and inspects the
// captured log. Quiet is now minus last in seconds, compared with timings shared by the whole
// process, so TearDown restores them and drops the readers, which hold a pointer to the fixture.
class CardQuiet : public ::testing::Test {
protected:
    void SetUp() override {
        auto& t = commands_settings::timings();
        t.quiet = 3s;
        t.max_wait = 5s;
        t.max_sleep = 50ms;
        t.min_sleep = 10ms;
    }
    void TearDown() override {
        commands_settings::timings() = {};
        commands_settings::set_card_activity({});
    }
    // Atomic because a test's clock thread changes now while the wait reads it.
    std::atomic<std::uint64_t> now{100};
    std::atomic<std::uint64_t> last{0};
    void install() {
        commands_settings::set_card_activity({[this] { return now.load(); }, [this] { return last.load(); }});
    }
};

TEST_F(CardQuiet, NoRequestYetOrLongQuietGoesOnAtOnce) {
    test::LogCapture logs;
    last = UINT64_MAX;
    install();
    test::run_async(commands_settings::wait_for_card_quiet("L |"), 2s);
    // 100 - 97 = 3 equals timings().quiet, so the boundary itself counts as quiet.
    last = 97;  // quiet 3 s
    test::run_async(commands_settings::wait_for_card_quiet("L |"), 2s);
    EXPECT_FALSE(logs.contains("reconnect_postponed"));
}

TEST_F(CardQuiet, PostponedOnceThenGoesOnWhenQuiet) {
    test::LogCapture logs;
    last = 99;  // quiet 1 s
    install();
    std::thread clock([this] {
        std::this_thread::sleep_for(300ms);
        now = 102;  // quiet 3 s
    });
    test::run_async(commands_settings::wait_for_card_quiet("L |"), 4s);
    clock.join();
    // The figure is 100 - 99, from before the clock moves; a single match means later checks stay
    // silent.
    EXPECT_EQ(logs.matching("L | [CONN] status=reconnect_postponed reason=card_activity quiet_secs=1").size(), 1u);
    EXPECT_FALSE(logs.contains("reconnect_wait_expired"));
}

TEST_F(CardQuiet, KeepsWaitingAtMostTheLimit) {
    test::LogCapture logs;
    commands_settings::timings().max_wait = 1s;
    last = 100;  // requests keep arriving: quiet stays 0
    install();
    const auto start = std::chrono::steady_clock::now();
    test::run_async(commands_settings::wait_for_card_quiet("L |"), 5s);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(logs.contains("L | [CONN] status=reconnect_wait_expired quiet_secs=0 waited_secs=1"));
}

}  // namespace
}  // namespace vqt
