#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

#include "app/config_retry.hpp"
#include "config/store.hpp"
#include "server_link/teardown.hpp"
#include "rt/rt.hpp"
#include "support/log_capture.hpp"
#include "unit/config/config_env.hpp"

namespace vqt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::eventually;

TEST(ConfigRetrySchedule, DoublesFromFiveSecondsUpToFiveMinutes) {
    config_retry_timings() = ConfigRetryTimings{};
    std::vector<long> waits;
    auto delay = config_retry_timings().first_delay;
    for (int attempt = 0; attempt < 9; ++attempt) {
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(delay).count());
        delay = next_config_retry_delay(delay);
    }
    EXPECT_EQ(waits, (std::vector<long>{5, 10, 20, 40, 80, 160, 300, 300, 300}));
}

class ConfigRetry : public test::ConfigEnv {
protected:
    void SetUp() override {
        test::ConfigEnv::SetUp();
        // A folder where the file should be: every attempt fails until it goes.
        fs::create_directories(config_path());
        // Drop a wake-up that an earlier test may have left stored.
        auto drain = rt::spawn_task("drain", []() -> asio::awaitable<void> {
            co_await CONFIG_RETRY_KICK().wait_for(1ms);
        }());
        ASSERT_TRUE(drain.wait_for(10s).has_value());
    }
    void TearDown() override {
        if (task) {
            task.abort();
            task.wait_for(10s);
        }
        // A recovery starts the application connection: end it here rather
        // than leave it connecting while the process exits.
        auto end = rt::spawn_task("end_connections", mqtt::teardown::remove_connections_all());
        EXPECT_TRUE(end.wait_for(10s).has_value());
        config_retry_timings() = ConfigRetryTimings{};
        test::ConfigEnv::TearDown();
    }
    rt::TaskHandle task;
};

TEST_F(ConfigRetry, KickTriesAtOnceAndRecoveryBringsTheStateBack) {
    test::LogCapture log;
    config_retry_timings() = ConfigRetryTimings{10s, 300s};
    task = spawn_config_init_retry();
    ASSERT_TRUE(eventually([] { return CONFIG_RETRY_KICK().waiter_count() == 1; }));

    // A kick ends the 10 s wait at once; the attempt still fails.
    CONFIG_RETRY_KICK().notify_one();
    ASSERT_TRUE(eventually([&] { return log.contains("[CONFIG] status=still_unavailable attempt=1"); }, 5s));
    EXPECT_TRUE(log.contains("retry_secs=20"));

    fs::remove(config_path());
    CONFIG_RETRY_KICK().notify_one();
    ASSERT_TRUE(eventually([&] { return log.contains("[CONFIG] status=recovered attempt=2"); }, 5s));
    ASSERT_TRUE(task.wait_for(10s).has_value()) << "the task ends after the recovery";
    EXPECT_TRUE(fs::is_regular_file(config_path()));
    auto notices = app_->events_named("global-notification");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].payload["notification_type"], "access_restored");
}

TEST_F(ConfigRetry, KicksWhileNotWaitingAreRememberedAsOne) {
    test::LogCapture log;
    config_retry_timings() = ConfigRetryTimings{10s, 300s};
    // Two kicks before the task waits count as one: the first wait ends at
    // once, the second waits its full 20 s.
    CONFIG_RETRY_KICK().notify_one();
    CONFIG_RETRY_KICK().notify_one();
    task = spawn_config_init_retry();
    ASSERT_TRUE(eventually([&] { return log.contains("attempt=1"); }, 5s));
    ASSERT_TRUE(eventually([] { return CONFIG_RETRY_KICK().waiter_count() == 1; }));
    EXPECT_FALSE(log.contains("attempt=2"));

    // Remembered while nobody waits, then consumed by the next wait.
    CONFIG_RETRY_KICK().notify_one();
    ASSERT_TRUE(eventually([&] { return log.contains("attempt=2"); }, 5s));
}

// The recovery clears a debug-logging window that ended while the program was
// down, which saves the configuration (write lock, fsync). That file work
// must not hold the runtime's one thread: a short timer task still runs while
// another thread keeps the write lock.
class ConfigRecovery : public test::ConfigEnv {
protected:
    // The recovery starts the application connection: end it here, as the
    // exit would, rather than leave it waiting for its next attempt while the
    // process ends (its loop then holds the client, and the client its loop).
    void TearDown() override {
        auto end = rt::spawn_task("end_connections", mqtt::teardown::remove_connections_all());
        EXPECT_TRUE(end.wait_for(10s).has_value());
        test::ConfigEnv::TearDown();
    }
};

TEST_F(ConfigRecovery, SavingDuringTheRecoveryDoesNotHoldTheRuntimeThread) {
    write_config("version: 0.8.2\nident: VQT0000000000777\nserver: {host: '127.0.0.1:9'}\ndebug_log_until: 1\n");
    ASSERT_TRUE(config::init::init_config().has_value());
    test::LogCapture log;

    std::promise<void> locked;
    std::thread holder([&] {
        auto guard = config::store::config_write_guard();
        locked.set_value();
        std::this_thread::sleep_for(2s);
    });
    locked.get_future().wait();

    auto recovery = rt::spawn_task("recovery", on_config_recovered());
    ASSERT_TRUE(eventually([&] { return log.contains("[DEBUG] status=expired_while_down until=1 action=cleared"); }));

    // A 10 ms timer on the runtime finishes long before the lock is free.
    const auto started = std::chrono::steady_clock::now();
    auto timer = rt::spawn_task("timer", []() -> asio::awaitable<void> { co_await rt::sleep_for(10ms); }());
    ASSERT_TRUE(timer.wait_for(10s).has_value());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 500ms) << "the timer waited "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    holder.join();
    ASSERT_TRUE(recovery.wait_for(30s).has_value());
    // The clearing save runs on its own once the lock is free.
    EXPECT_TRUE(eventually([&] { return !load().debug_log_until.has_value(); }))
        << "the ended window was cleared from the file";
}

}  // namespace
}  // namespace vqt
