// The update flow over a fake facility and fake neighbours: checks and
// parking, notices, the install sequence with its refusals, progress lines,
// the card-quiet wait, the exit handshake and the recovery after a failed install.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "ui_state/global_app_handle.hpp"
#include "app/shutdown.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"
#include "unit/rt/rt_test_util.hpp"
#include "app/updater.hpp"

namespace vqt::updater {
namespace {

using namespace std::chrono_literals;
using platform::update::DownloadProgress;
using platform::update::StopCondition;
using platform::update::UpdateDescriptor;
using platform::update::UpdateError;
using rt::testutil::run_on;

// Tests compare the endpoint lists passed to build() with these two to tell which channel a check
// used.
const std::string STABLE = "https://releases.example/latest.json";
const std::string BETA = "https://releases.example/updater-beta/latest.json";
constexpr const char* PROGRAM = "/opt/kestrum/current/kestrum";

// A gate a fake call waits at until the test opens it (or a deadline passes).
class Gate {
public:
    // The flag is never cleared, so a gate works once, and a wait() that comes after open() passes
    // straight through.
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    // Reports its own arrival before blocking. Both kinds of waiter share one condition variable,
    // hence notify_all. The result of the timed wait is ignored: after 10 s the fake call simply
    // goes on, so a failed test can't hang the runtime.
    void wait() {
        std::unique_lock lock(m_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, 10s, [&] { return open_; });
    }
    // Lets the test go on only once the fake call is inside the gate; false after 10 s without an
    // arrival.
    bool wait_entered() {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, 10s, [&] { return entered_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
    bool entered_ = false;
};

// The update facility as the flow sees it, scripted by the test. Thread-safe
// through one lock; the calls log what happened into `calls`.
class FakeFacility : public platform::update::UpdateFacility, public platform::update::Updater,
                     public std::enable_shared_from_this<FakeFacility> {
public:
    // Guards the two recorded lists and part of the script. Tests set the scripted members between
    // runs of the flow, not during one.
    std::mutex m;
    std::optional<std::string> offer = "0.8.3";  // none: up to date
    std::optional<std::string> check_error;
    bool check_hangs = false;                    // until its deadline
    std::optional<std::string> build_error;
    // A member rather than the constant, so that a test can hand out a URL which parse_endpoint
    // refuses.
    std::string beta_url = BETA;
    // Byte counts passed to on_chunk one after another. With a total of 100 their running sum is
    // the percentage.
    std::vector<std::size_t> chunks{100};
    std::optional<std::uint64_t> total = 100;
    std::optional<std::string> download_error;
    bool download_hangs = false;
    // Runs inside the download call, after it is recorded and before any scripted hang or error,
    // so a test can change the surroundings halfway through an install.
    std::function<void()> during_download;
    std::optional<std::string> install_error;
    std::optional<std::string> restart_error;
    bool installing_seen = false;  // INSTALLING during the install
    // One endpoint list for each build() that succeeded; a scripted build error returns before
    // anything is added.
    std::vector<std::vector<std::string>> built;
    std::vector<std::string> calls;

    // Takes the lock itself, so it must not be called with m held: std::mutex is not recursive.
    // That is why check() records first and locks afterwards.
    void call(std::string what) {
        std::lock_guard lock(m);
        calls.push_back(std::move(what));
    }
    std::vector<std::string> calls_snapshot() {
        std::lock_guard lock(m);
        return calls;
    }

    std::expected<void, std::string> available() const override { return {}; }
    std::string stable_endpoint() const override { return STABLE; }
    std::string beta_endpoint() const override { return beta_url; }
    std::expected<void, std::string> parse_endpoint(const std::string& url) const override {
        // A prefix test is enough here: "::bad" fails it, and the flow puts the returned text
        // behind its own "bad beta manifest url: ".
        if (url.starts_with("https://")) return {};
        return std::unexpected("relative URL without a base");
    }
    std::expected<std::shared_ptr<platform::update::Updater>, std::string> build(
        std::vector<std::string> endpoints, std::chrono::seconds timeout) override {
        std::lock_guard lock(m);
        EXPECT_EQ(timeout, 30s);
        if (build_error) return std::unexpected(*build_error);
        built.push_back(endpoints);
        // The aliasing constructor points at the Updater base of this same object but shares
        // ownership of the whole fake, so the facility stays alive for as long as the flow keeps
        // the updater.
        return std::shared_ptr<platform::update::Updater>(shared_from_this(), static_cast<Updater*>(this));
    }
    std::expected<std::optional<UpdateDescriptor>, UpdateError> check(const StopCondition& until) override {
        call("check");
        // Blocks until the deadline the flow passed in, which must therefore be set. The timed_out
        // kind matters more than the text: the flow answers with "update check timed out" instead.
        if (check_hangs) {
            while (std::chrono::steady_clock::now() < *until.deadline) std::this_thread::sleep_for(5ms);
            return std::unexpected(UpdateError{UpdateError::Kind::timed_out, "the transfer timed out"});
        }
        std::lock_guard lock(m);
        if (check_error) return std::unexpected(UpdateError{UpdateError::Kind::failed, *check_error});
        // Three outcomes are kept apart: an error, a successful check with an empty optional for
        // up to date, and a successful check with a descriptor.
        if (!offer) return std::optional<UpdateDescriptor>{};
        return std::optional<UpdateDescriptor>{UpdateDescriptor{*offer, "", "", "https://releases.example/p.tar.gz", "sig"}};
    }
    std::expected<std::vector<std::uint8_t>, UpdateError> download(const UpdateDescriptor& u,
                                                                  const DownloadProgress& progress,
                                                                  const StopCondition& until) override {
        call("download " + u.version);
        if (during_download) during_download();
        if (download_hangs) {
            while (std::chrono::steady_clock::now() < *until.deadline) std::this_thread::sleep_for(5ms);
            return std::unexpected(UpdateError{UpdateError::Kind::timed_out, "the transfer timed out"});
        }
        // A failed kind, unlike a timeout, reaches the caller with its text unchanged.
        if (download_error) return std::unexpected(UpdateError{UpdateError::Kind::failed, *download_error});
        for (auto n : chunks) progress.on_chunk(n, total);
        progress.on_finished();
        // Three bytes, which come back as "bytes=3" in the recorded install call and so show that
        // the downloaded package was handed on.
        return std::vector<std::uint8_t>{1, 2, 3};
    }
    std::expected<void, std::string> install(std::span<const std::uint8_t> bytes, const UpdateDescriptor& u) override {
        call("install " + u.version + " bytes=" + std::to_string(bytes.size()));
        // Sampled during the call, because the flow has cleared INSTALLING again by the time a
        // test can look.
        installing_seen = INSTALLING.load();
        if (install_error) return std::unexpected(*install_error);
        return {};
    }
    std::expected<std::string, std::string> restart_program() override {
        call("restart program");
        if (restart_error) return std::unexpected(*restart_error);
        // The flow passes this path on to the application shell, where it appears as the action
        // "restart /opt/kestrum/current/kestrum".
        return std::string(PROGRAM);
    }
};

// The neighbouring modules, recorded in one call list.
struct World {
    std::mutex m;
    std::vector<std::string> calls;
    std::optional<std::string> beta_setting;
    std::atomic<bool> exit_started{false};
    // Whole seconds counted from start; the all-ones value means that no card request has come
    // yet.
    std::atomic<std::uint64_t> last_activity{~std::uint64_t{0}};
    // Placed 100 s in the past, so quiet times are easy to work out: a last activity of 70 was 30
    // s ago.
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now() - 100s;
    std::atomic<bool> rack_auth{false};

    void call(std::string what) {
        std::lock_guard lock(m);
        calls.push_back(std::move(what));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(m);
        return calls;
    }

    // The callbacks capture this object, so the World must outlive the flow that uses them. Being
    // a fixture member, it lasts through the test body and TearDown.
    Dependencies deps(std::shared_ptr<FakeFacility> facility) {
        Dependencies d;
        d.facility = std::move(facility);
        d.beta_updates_setting = [this] {
            std::lock_guard lock(m);
            return beta_setting;
        };
        d.shutdown_prepare = [this]() -> asio::awaitable<void> {
            call("prepare");
            co_return;
        };
        d.shutdown_set_phase_installing = [this] { call("phase installing"); };
        d.exit_started = [this] { return exit_started.load(); };
        // Follows the rule of the shutdown module: once an exit has started the withdrawal is
        // refused. The refusal is recorded under its own name, so a test can tell that it was
        // asked for and denied.
        d.withdraw_shutdown = [this]() -> asio::awaitable<bool> {
            call(exit_started ? "withdraw refused" : "withdraw");
            co_return !exit_started;
        };
        d.last_card_activity_secs = [this] { return last_activity.load(); };
        d.process_start = [this] { return start; };
        d.any_rack_card_authenticating = [this] { return rack_auth.load(); };
        d.resume_racks = [this] { call("resume"); };
        d.reconnect_everything = [this](std::string reason) -> asio::awaitable<void> {
            call("reconnect " + reason);
            co_return;
        };
        return d;
    }
};

class UpdaterFlowTest : public rt::testutil::RuntimeTest {
protected:
    std::shared_ptr<test::RecordingAppHandle> app = std::make_shared<test::RecordingAppHandle>();
    std::shared_ptr<FakeFacility> facility = std::make_shared<FakeFacility>();
    World world;
    test::LogCapture logs;

    void SetUp() override {
        RuntimeTest::SetUp();
        testing::reset();
        global_app_handle::testing::reset();
        global_app_handle::set_app_handle(app);
        // Installed after both resets, so the flow starts from empty state with the fakes in
        // place.
        set_dependencies(world.deps(facility));
    }
    void TearDown() override {
        testing::reset();
        global_app_handle::testing::reset();
    }

    // Blocks the test thread until the coroutine ends on the runtime. With no argument the stored
    // setting picks the channel.
    std::expected<CheckResult, std::string> check(std::optional<bool> beta = std::nullopt) {
        return run_on(runtime, perform_check(beta));
    }
    // Installs what an earlier check() parked; without one the flow answers "no pending update".
    std::expected<void, std::string> install() { return run_on(runtime, install_parked(false)); }

    // Messages in the order they were sent. The type of each notification is checked on the way,
    // so every caller of this helper tests that too.
    std::vector<std::string> notices() {
        std::vector<std::string> out;
        for (const auto& e : app->events_named("global-notification")) {
            EXPECT_EQ(e.payload["notification_type"], "update");
            out.push_back(e.payload["message"].get<std::string>());
        }
        return out;
    }
    // Cuts off what stands before the tag, such as the level, and the line break at the end, so
    // that whole sequences can be compared exactly. Tests that care about the level search the log
    // directly.
    std::vector<std::string> updater_lines() {
        std::vector<std::string> out;
        for (const auto& l : logs.matching("[UPDATER]")) out.push_back(l.substr(l.find("[UPDATER]")));
        for (auto& l : out)
            if (!l.empty() && l.back() == '\n') l.pop_back();
        return out;
    }
    // The card and reader names are the same on every call, so a later call with false takes back
    // an earlier true.
    void set_reader_authenticating(bool auth) {
        global_app_handle::card_emit_event("global-cards-sync", "ICC1", "Test PCD 00", "CONNECTED", "1000000000000001",
                                           true, auth);
    }
};

TEST_F(UpdaterFlowTest, CheckParksAnnouncesAndAnswers) {
    auto r = check();
    ASSERT_TRUE(r) << r.error();
    // Compared as text, so the order of the keys counts as well.
    EXPECT_EQ(to_json(*r).dump(), R"({"status":"update_available","version":"0.8.3"})");
    EXPECT_EQ(facility->built, (std::vector<std::vector<std::string>>{{STABLE}}));  // no setting stored: stable
    EXPECT_EQ(notices(), (std::vector<std::string>{
                             "Version 0.8.3 is available. Install it now? The application will restart."}));
    ASSERT_TRUE(testing::pending());
    EXPECT_FALSE(testing::pending()->beta);
    EXPECT_EQ(updater_lines(), (std::vector<std::string>{
                                   "[UPDATER] phase=check status=manual_trigger",
                                   "[UPDATER] phase=check status=start channel=stable",
                                   "[UPDATER] phase=check status=update_available current=0.8.2 available=0.8.3",
                               }));
    EXPECT_TRUE(logs.contains(" INFO  [updater] [UPDATER] phase=check status=start"));
}

TEST_F(UpdaterFlowTest, SameVersionAndChannelAnnouncesOnceAnotherChannelAgain) {
    ASSERT_TRUE(check());
    ASSERT_TRUE(check());
    // The second check found the parked version and channel again and stayed silent.
    EXPECT_EQ(notices().size(), 1u);
    // The same version from the other channel counts as a new offer: it replaces the parked one
    // and is announced.
    ASSERT_TRUE(check(true));
    EXPECT_EQ(notices().size(), 2u);
    EXPECT_TRUE(testing::pending()->beta);
    EXPECT_EQ(facility->built.back(), std::vector<std::string>{BETA});

    // The stored setting picks the channel when the argument is absent.
    world.beta_setting = "true";
    ASSERT_TRUE(check());
    EXPECT_EQ(facility->built.back(), std::vector<std::string>{BETA});
    // The stored "true" selected beta, and 0.8.3 from beta was already parked, so the count stays
    // at 2.
    EXPECT_EQ(notices().size(), 2u);
    world.beta_setting = "yes";  // anything but "true" is stable
    ASSERT_TRUE(check());
    EXPECT_EQ(facility->built.back(), std::vector<std::string>{STABLE});
    // Back on stable while the parked update came from beta, so the channel differs and a third
    // notice goes out.
    EXPECT_EQ(notices().size(), 3u);

    // Another version on the same channel replaces and announces.
    facility->offer = "0.8.4";
    ASSERT_TRUE(check());
    EXPECT_EQ(notices().back(), "Version 0.8.4 is available. Install it now? The application will restart.");
    EXPECT_EQ(testing::pending()->update.version, "0.8.4");

    // The window's reload replays the parked update.
    run_on(runtime, replay_pending_update());
    // The fourth notice was for 0.8.4 and the fifth is the replay, which announces again although
    // nothing about the parked update changed.
    EXPECT_EQ(notices().size(), 5u);
    EXPECT_EQ(notices().back(), "Version 0.8.4 is available. Install it now? The application will restart.");
}

TEST_F(UpdaterFlowTest, UpToDateDropsAStaleParkedUpdate) {
    // Parked from beta, while the check below runs on stable. An up-to-date answer drops the
    // parked update even across channels, and the log names the channel it came from.
    ASSERT_TRUE(check(true));
    facility->offer.reset();
    logs.clear();
    auto r = check();
    ASSERT_TRUE(r);
    // When nothing is offered, the version in the answer is the running one.
    EXPECT_EQ(to_json(*r).dump(), R"({"status":"up_to_date","version":"0.8.2"})");
    EXPECT_FALSE(testing::pending());
    EXPECT_TRUE(logs.contains("[UPDATER] phase=check status=up_to_date current=0.8.2"));
    EXPECT_TRUE(logs.contains("[UPDATER] phase=check status=dropped_stale_pending version=0.8.3 parked_channel=beta"));

    run_on(runtime, replay_pending_update());  // nothing parked: no notice
    // The one notice is from the first check.
    EXPECT_EQ(notices().size(), 1u);
}

TEST_F(UpdaterFlowTest, FailedChecksKeepTheParkedUpdate) {
    ASSERT_TRUE(check());
    // Members not named here keep their defaults. The short limit ends the scripted hang after 200
    // ms.
    timings() = Timings{.check_limit = 200ms, .blocking_grace = 2s};

    facility->check_error = "request to https://releases.example/latest.json failed: 404";
    auto r = check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "request to https://releases.example/latest.json failed: 404");
    EXPECT_TRUE(logs.contains(" WARN  [updater] [UPDATER] phase=check status=failed err=request to"));

    facility->check_error.reset();
    facility->check_hangs = true;
    r = check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "update check timed out");
    EXPECT_TRUE(logs.contains(" WARN  [updater] [UPDATER] phase=check status=failed err=timeout"));
    facility->check_hangs = false;

    // Needs check(true): the beta address is the scripted bad one, and the failure is expected to
    // carry the prefix that tells it from a failed request.
    facility->beta_url = "::bad";
    r = check(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "bad beta manifest url: relative URL without a base");

    // The bad beta address is still in place, but this check runs on stable, so the build error is
    // the one reported.
    facility->build_error = "updates are not configured in this build";
    r = check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "updates are not configured in this build");

    // Four different failures later, the first offer is still parked and has not been announced
    // again.
    ASSERT_TRUE(testing::pending());
    EXPECT_EQ(testing::pending()->update.version, "0.8.3");
    EXPECT_EQ(notices().size(), 1u);
}

TEST_F(UpdaterFlowTest, InstallRunsTheWholeSequenceAndRestarts) {
    ASSERT_TRUE(check());
    logs.clear();
    auto r = install();
    ASSERT_TRUE(r) << r.error();
    // The cleanup comes first and the installing phase is shown only after it. This list and the
    // facility's are separate; that the download precedes the cleanup is shown by the refusal
    // tests, where a failed download leaves this list empty.
    EXPECT_EQ(world.snapshot(), (std::vector<std::string>{"prepare", "phase installing"}));
    EXPECT_EQ(facility->calls_snapshot(),
              (std::vector<std::string>{"check", "download 0.8.3", "install 0.8.3 bytes=3", "restart program"}));
    EXPECT_TRUE(facility->installing_seen);
    // Both flags are released on success too, although a restart has been requested.
    EXPECT_FALSE(INSTALLING.load());
    EXPECT_FALSE(INSTALL_IN_PROGRESS.load());
    // Used up by the install, so a further install needs a new check.
    EXPECT_FALSE(testing::pending());
    EXPECT_EQ(updater_lines(), (std::vector<std::string>{
                                   "[UPDATER] phase=install status=downloading version=0.8.3",
                                   "[UPDATER] phase=install status=downloading progress=100%",
                                   "[UPDATER] phase=install status=downloaded",
                                   "[UPDATER] phase=install status=installed action=restart",
                               }));
}

TEST_F(UpdaterFlowTest, TheRestartIsTheShells) {
    ASSERT_TRUE(check());
    ASSERT_TRUE(install());
    // The shell restarts into the installed program (its exit path runs
    // first); the flow does not replace the process itself.
    EXPECT_EQ(app->actions(), std::vector<std::string>{std::string("restart ") + PROGRAM});
}

TEST_F(UpdaterFlowTest, ProgressLinesEveryQuarterAndNoneWithoutATotal) {
    ASSERT_TRUE(check());
    facility->chunks = {10, 14, 2, 23, 2, 49};  // 10, 24, 26, 49, 51, 100 %
    // A failed install keeps the update parked, so the three runs in this test can share one
    // check.
    facility->install_error = "stop before restarting";
    logs.clear();
    (void)install();
    // A line is written when the sum enters a new quarter: 10 and 24 give none, 26 gives one, 49
    // none, 51 one. The last chunk jumps from 51 to 100, past 75 as well, and still gives a single
    // line.
    EXPECT_EQ(logs.matching("progress=").size(), 3u);
    EXPECT_TRUE(logs.contains("[UPDATER] phase=install status=downloading progress=26%"));
    EXPECT_TRUE(logs.contains("[UPDATER] phase=install status=downloading progress=51%"));
    EXPECT_TRUE(logs.contains("[UPDATER] phase=install status=downloading progress=100%"));

    // With no total there is no percentage to work out, but the end of the download is still
    // logged.
    facility->total.reset();
    logs.clear();
    (void)install();
    EXPECT_TRUE(logs.matching("progress=").empty());
    EXPECT_EQ(logs.matching("[UPDATER] phase=install status=downloaded").size(), 1u);

    facility->total = 0;  // a zero total counts as 1 byte
    facility->chunks = {1};
    logs.clear();
    (void)install();
    // One byte received against a total taken as 1 gives 100 %, and no division by zero.
    EXPECT_TRUE(logs.contains("progress=100%"));
}

TEST_F(UpdaterFlowTest, InstallRefusalsBeforeAnythingStops) {
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no pending update");
    EXPECT_FALSE(INSTALL_IN_PROGRESS.load());

    ASSERT_TRUE(check(true));  // betaUpdates argument true, setting says stable
    r = install();
    ASSERT_FALSE(r);
    // The channel is compared again at install time: the update was parked from beta, while the
    // stored setting, which is empty here, means stable.
    EXPECT_EQ(r.error(), "the update channel changed; check for updates again");
    // The refusal does not throw the parked update away.
    EXPECT_TRUE(testing::pending());

    // Parks the stable offer in place of the beta one, so the channel check passes and the
    // download is reached.
    ASSERT_TRUE(check(false));
    facility->download_error = "the update package's signature does not verify";
    r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the update package's signature does not verify");
    EXPECT_TRUE(logs.contains(
        " ERROR [updater] [UPDATER] phase=install status=failed err=the update package's signature does not verify"));

    facility->download_error.reset();
    facility->download_hangs = true;
    // Ends the scripted hang after 200 ms; the limits not named keep their defaults.
    timings() = Timings{.download_limit = 200ms, .blocking_grace = 2s};
    r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the update download timed out");
    EXPECT_TRUE(logs.contains(" ERROR [updater] [UPDATER] phase=install status=failed err=download_timeout"));

    // Holds for all four refusals above, the two failed downloads included: the cleanup begins
    // only when the package has arrived.
    EXPECT_TRUE(world.snapshot().empty());  // nothing was stopped
    EXPECT_FALSE(INSTALL_IN_PROGRESS.load());
    EXPECT_TRUE(testing::pending());
}

TEST_F(UpdaterFlowTest, CardActivityDecidesBusy) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> last;  // seconds after start of the last card request; none: never
        bool reader_auth;
        bool rack_auth;
        bool busy;
    };
    // The process started 100 s ago.
    const Case cases[] = {
        {"no card request ever", std::nullopt, true, true, false},
        {"request 30 s ago, nothing authenticating", 70, false, false, false},
        {"request 30 s ago, reader authenticating", 70, true, false, true},
        {"request 30 s ago, rack card authenticating", 70, false, true, true},
        {"request 60 s ago, reader authenticating", 40, true, false, false},
        {"request in the future (clock skew)", 500, true, false, true},
    };
    // With the start 100 s ago, 70 leaves 30 s of quiet, which is busy if a reader or a rack card
    // is authenticating. 40 leaves 60 s, which is already enough. 500 lies ahead of the clock and
    // counts as recent. Without any request even two authenticating flags don't make it busy.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A case without a request is turned into the all-ones value that the flow reads as never.
        world.last_activity = c.last.value_or(~std::uint64_t{0});
        set_reader_authenticating(c.reader_auth);
        world.rack_auth = c.rack_auth;
        EXPECT_EQ(card_link_busy(false), c.busy);
        // The refusal and the plain question must agree; a value here means that the install is
        // allowed.
        EXPECT_EQ(refuse_while_card_active(false).has_value(), !c.busy);
    }
}

TEST_F(UpdaterFlowTest, CardAuthenticationPostponesTheInstall) {
    ASSERT_TRUE(check());
    world.last_activity = 70;  // 30 s ago
    set_reader_authenticating(true);
    auto r = install();
    ASSERT_FALSE(r);
    // 60 s of quiet are needed and 30 have passed, so 30 remain.
    EXPECT_EQ(r.error(), "a card authentication is in progress; retry in 30 seconds");
    EXPECT_TRUE(logs.contains(
        " INFO  [updater] [UPDATER] phase=install status=postponed reason=card_activity unattended=false quiet_secs=30"));
    // The check for card activity comes before the download, so a postponed install costs no
    // transfer.
    EXPECT_EQ(facility->calls_snapshot(), std::vector<std::string>{"check"});  // no download
    EXPECT_FALSE(INSTALL_IN_PROGRESS.load());

    // Not busy: the install goes through.
    set_reader_authenticating(false);
    // The card request is still recent; ending the authentication alone is enough to let the
    // install through.
    ASSERT_TRUE(install());
}

TEST_F(UpdaterFlowTest, TheQuietWaitEndsAtItsLimitAndRefuses) {
    ASSERT_TRUE(check());
    // Both the limit and the poll step are shortened, so the wait gives up after 300 ms.
    timings() = Timings{.quiet_wait_limit = 300ms, .quiet_poll = 20ms};
    // Quiet before the download; an authentication starts while it runs and never ends.
    facility->during_download = [this] {
        // About one second ago on the World's clock. The value was "never" until now, which is why
        // the check before the download let this install start.
        world.last_activity = 99;
        world.rack_auth = true;
    };
    auto started = std::chrono::steady_clock::now();
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    // Only the beginning is compared, because the number of seconds left depends on how long the
    // wait took.
    EXPECT_EQ(r.error().rfind("a card authentication is in progress; retry in ", 0), 0u) << r.error();
    // The quiet wait sits between the download and the cleanup, so giving up leaves the links
    // untouched.
    EXPECT_TRUE(world.snapshot().empty());  // no cleanup ran

    // An authentication that ends during the wait lets the install go on.
    world.rack_auth = false;
    // Declared outside the callback, since the thread is started during the download and joined
    // after the install has returned.
    std::thread ender;
    facility->during_download = [this, &ender] {
        world.last_activity = 99;
        world.rack_auth = true;
        ender = std::thread([this] {
            std::this_thread::sleep_for(100ms);
            world.rack_auth = false;
        });
    };
    // Far longer than the 100 ms the authentication lasts, so this run ends by the flag and not by
    // the limit.
    timings() = Timings{.quiet_wait_limit = 5s, .quiet_poll = 20ms};
    r = install();
    // Joined before the assertion below: a failed ASSERT returns at once, and destroying a
    // joinable std::thread terminates the process.
    ender.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(world.snapshot(), (std::vector<std::string>{"prepare", "phase installing"}));
}

TEST_F(UpdaterFlowTest, ExitStartedDuringTheDownloadStopsBeforeInstalling) {
    ASSERT_TRUE(check());
    // The flag goes up during the download, but the flow looks at it after the cleanup, so
    // "prepare" still runs and the install does not.
    facility->during_download = [this] { world.exit_started = true; };
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the application is exiting");
    // Neither "phase installing" nor "withdraw" follows: the finished cleanup is left for the exit
    // to use.
    EXPECT_EQ(world.snapshot(), std::vector<std::string>{"prepare"});
    EXPECT_EQ(facility->calls_snapshot(), (std::vector<std::string>{"check", "download 0.8.3"}));
    EXPECT_FALSE(INSTALLING.load());
    EXPECT_FALSE(INSTALL_IN_PROGRESS.load());
}

TEST_F(UpdaterFlowTest, AFailedInstallBringsTheLinksBackAndKeepsTheUpdate) {
    ASSERT_TRUE(check());
    facility->install_error = "cannot switch current to the new version: No space left on device";
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot switch current to the new version: No space left on device");
    EXPECT_TRUE(logs.contains(" ERROR [updater] [UPDATER] phase=install status=failed step=install err=cannot switch"));
    // The shutdown is withdrawn before the racks resume and the connections return, and the reason
    // passed to the reconnect names the step that failed.
    EXPECT_EQ(world.snapshot(), (std::vector<std::string>{"prepare", "phase installing", "withdraw", "resume",
                                                          "reconnect update_install_failed"}));
    // Kept, so the retry below needs no new check.
    EXPECT_TRUE(testing::pending());
    EXPECT_FALSE(INSTALLING.load());
    EXPECT_FALSE(INSTALL_IN_PROGRESS.load());

    // A second install may be issued and succeeds.
    facility->install_error.reset();
    ASSERT_TRUE(install());
    EXPECT_EQ(facility->calls_snapshot().back(), "restart program");

    // When the exit starts after the handshake (during the install itself),
    // the failed install leaves the shutdown to the exit path.
    ASSERT_TRUE(check());
    // Cleared so that the comparison below sees just the calls of the third install.
    world.calls.clear();
    facility->install_error = "disk full";
    auto deps = world.deps(facility);
    // This callback runs after the flow has asked whether an exit began and before the package is
    // installed, so raising the flag here hits exactly that gap.
    deps.shutdown_set_phase_installing = [w = &world] {
        w->call("phase installing");
        w->exit_started = true;
    };
    set_dependencies(deps);
    r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "disk full");
    // A refused withdrawal ends the recovery: no resume and no reconnect, since the exit still
    // needs the links down.
    EXPECT_EQ(world.snapshot(), (std::vector<std::string>{"prepare", "phase installing", "withdraw refused"}));
    EXPECT_TRUE(testing::pending());
}

TEST_F(UpdaterFlowTest, ARestartThatCannotHappenBringsTheLinksBack) {
    // Two ways for the last step to fail after a good install: the facility can't start the
    // program, or there is no application handle to ask for the restart.
    struct Case {
        const char* what;
        std::optional<std::string> program_error;
        bool shell;
        std::string error;
    };
    const Case cases[] = {
        {"the installed program cannot start", "cannot start /opt/kestrum/current/kestrum: Permission denied", true,
         "cannot start /opt/kestrum/current/kestrum: Permission denied"},
        {"no shell to restart", std::nullopt, false, "no application shell to restart"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Needed for each case, because an install that got as far as the restart has already used
        // up the parked update.
        ASSERT_TRUE(check());
        world.calls.clear();
        logs.clear();
        facility->restart_error = c.program_error;
        // Empties the global slot only. The fixture still holds its own handle, so the actions can
        // be read below.
        if (!c.shell) global_app_handle::testing::reset();
        auto r = install();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_TRUE(logs.contains(" ERROR [updater] [UPDATER] phase=install status=failed step=restart err=" + c.error));
        // The cleanup is withdrawn and the links come back, as after a failed install.
        EXPECT_EQ(world.snapshot(), (std::vector<std::string>{"prepare", "phase installing", "withdraw", "resume",
                                                              "reconnect update_restart_failed"}));
        EXPECT_FALSE(testing::pending());  // installed: the new version runs at the next start
        EXPECT_FALSE(INSTALLING.load());
        EXPECT_FALSE(INSTALL_IN_PROGRESS.load());
        // No restart action reached the shell in either case.
        EXPECT_TRUE(app->actions().empty());
    }
    // The second case emptied the global slot, so the handle is put back for the last part.
    global_app_handle::set_app_handle(app);
    facility->restart_error = "cannot start /opt/kestrum/current/kestrum: Permission denied";

    // While the exit runs, the exit path keeps the shutdown and ends the process.
    ASSERT_TRUE(check());
    world.calls.clear();
    auto deps = world.deps(facility);
    // As in the failed install, the exit begins between the flow's own question and the step that
    // fails, here the restart.
    deps.shutdown_set_phase_installing = [w = &world] {
        w->call("phase installing");
        w->exit_started = true;
    };
    set_dependencies(deps);
    EXPECT_FALSE(install());
    // The refused withdrawal again leaves out the resume and the reconnect.
    EXPECT_EQ(world.snapshot(), (std::vector<std::string>{"prepare", "phase installing", "withdraw refused"}));
}

TEST_F(UpdaterFlowTest, ASecondInstallIsRefusedWhileOneRuns) {
    ASSERT_TRUE(check());
    Gate gate;
    facility->during_download = [&gate] { gate.wait(); };
    // Runs as a task of its own, so the test thread stays free to try a second install. The gate
    // keeps this one inside its download.
    auto first = runtime.spawn_task("first", [](UpdaterFlowTest* self) -> asio::awaitable<void> {
        auto r = co_await install_parked(false);
        EXPECT_TRUE(r) << r.error();
        (void)self;
    }(this));
    // Once the download has been entered, the first install surely holds the in-progress flag, so
    // the second can't win by chance.
    ASSERT_TRUE(gate.wait_entered());
    auto second = install();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "an update install is already in progress");
    EXPECT_TRUE(logs.contains(" INFO  [updater] [UPDATER] phase=install status=skipped reason=already_in_progress"));
    EXPECT_TRUE(INSTALL_IN_PROGRESS.load());  // the refusal leaves the running install's flag
    gate.open();
    auto outcome = first.wait_for(10s);
    ASSERT_TRUE(outcome && outcome->completed());
    EXPECT_FALSE(INSTALL_IN_PROGRESS.load());
    // The first install was not disturbed by the refusal and ran through to its last step.
    EXPECT_EQ(facility->calls_snapshot().back(), "restart program");
}

}  // namespace
}  // namespace vqt::updater

namespace vqt::updater {
namespace {

// The flow with the real shutdown module (its seams left unregistered): the
// cleanup's progress ends in "installing", a failed install withdraws it, and
// an exit that starts during the download stops the install after the cleanup.
class UpdaterWithShutdownTest : public UpdaterFlowTest {
protected:
    void SetUp() override {
        UpdaterFlowTest::SetUp();
        shutdown::testing::reset();
        auto d = world.deps(facility);
        // Empty callbacks make the flow use the real shutdown functions. The card clock, the racks
        // and the reconnect stay with the fake World.
        d.shutdown_prepare = nullptr;
        d.shutdown_set_phase_installing = nullptr;
        d.exit_started = nullptr;
        d.withdraw_shutdown = nullptr;
        set_dependencies(d);
    }
    void TearDown() override {
        shutdown::testing::reset();
        UpdaterFlowTest::TearDown();
    }
    // The phases in the order the window received them; "null" stands for the event that takes the
    // progress display away.
    std::vector<std::string> shutdown_phases() {
        std::vector<std::string> out;
        for (const auto& e : app->events_named("app-shutdown"))
            out.push_back(e.payload.is_null() ? "null" : e.payload["phase"].get<std::string>());
        return out;
    }
};

TEST_F(UpdaterWithShutdownTest, AFailedInstallWithdrawsTheShutdown) {
    ASSERT_TRUE(check());
    facility->install_error = "disk full";
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "disk full");
    // The first two phases come from the cleanup, the third from the flow before it installs, and
    // the null from the withdrawal.
    EXPECT_EQ(shutdown_phases(), (std::vector<std::string>{"indicators", "connections", "installing", "null"}));
    EXPECT_FALSE(shutdown::PREPARED.load());
    EXPECT_FALSE(shutdown::get_shutdown_state());
    // The cleanup and the withdrawal now go to the real module, so the World records just the two
    // recovery calls.
    EXPECT_EQ(world.snapshot(), (std::vector<std::string>{"resume", "reconnect update_install_failed"}));

    // The cleanup runs again for the next install, which succeeds.
    facility->install_error.reset();
    ASSERT_TRUE(install());
    EXPECT_TRUE(shutdown::PREPARED.load());
    // After a success nothing is withdrawn: the window keeps showing the installing phase until
    // the restart.
    EXPECT_EQ(shutdown::get_shutdown_state()->phase, shutdown::Phase::installing);
}

TEST_F(UpdaterWithShutdownTest, AFailedRestartWithdrawsTheShutdown) {
    ASSERT_TRUE(check());
    facility->restart_error = "cannot start the new version";
    auto r = install();
    ASSERT_FALSE(r);
    // The same phases as after a failed install, so a failed restart takes the same way back; only
    // the reconnect reason below differs.
    EXPECT_EQ(shutdown_phases(), (std::vector<std::string>{"indicators", "connections", "installing", "null"}));
    EXPECT_FALSE(shutdown::PREPARED.load());
    EXPECT_FALSE(shutdown::in_progress());  // sessions may start again
    EXPECT_EQ(world.snapshot(), (std::vector<std::string>{"resume", "reconnect update_restart_failed"}));
}

TEST_F(UpdaterWithShutdownTest, AnExitStartedDuringTheDownloadWins) {
    ASSERT_TRUE(check());
    // Sets the real module's flag directly, without request_exit, so no exit runs alongside and
    // the state can be checked at leisure.
    facility->during_download = [] { shutdown::EXIT_STARTED.store(true); };
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the application is exiting");
    EXPECT_TRUE(shutdown::PREPARED.load());  // the cleanup ran; the exit path finds it done
    // No "installing" and no "null": the flow stopped right after the cleanup and withdrew
    // nothing.
    EXPECT_EQ(shutdown_phases(), (std::vector<std::string>{"indicators", "connections"}));
    EXPECT_FALSE(INSTALLING.load());
    EXPECT_EQ(facility->calls_snapshot(), (std::vector<std::string>{"check", "download 0.8.3"}));
}

}  // namespace
}  // namespace vqt::updater
