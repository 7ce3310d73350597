// The window's command table with the real updater behind it: argument
// checks that stop a command before its body runs, the update commands'
// answers, and bodies that answer later from the runtime while the caller
// goes on. (command_table_test.cpp covers every command over fakes.)

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "ui_state/global_app_handle.hpp"
#include "app/commands.hpp"
#include "app/shutdown.hpp"
#include "support/recording_app_handle.hpp"
#include "app/updater.hpp"

namespace vqt {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using platform::update::DownloadProgress;
using platform::update::StopCondition;
using platform::update::UpdateDescriptor;
using platform::update::UpdateError;

// FakeFacility returns these two as its endpoints, and the channel test compares them with what
// build() was given, so an expected address must come from here and not be typed again.
const std::string STABLE = "https://releases.example/latest.json";
const std::string BETA = "https://releases.example/updater-beta/latest.json";

// One invocation's answer, delivered from whatever thread answered it.
struct Answer {
    // Taken by the delivering thread and by the test thread, since an answer may arrive from the
    // runtime while the test goes on.
    std::mutex m;
    std::condition_variable cv;
    // Two layers: the optional is empty until something is delivered, and the expected inside it
    // tells a result from an error text. That is why tests first assert `answer` and then
    // `*answer`.
    std::optional<std::expected<ordered_json, std::string>> value;  // guarded by m
    // Counted apart from the value because a second delivery would simply overwrite it and go
    // unnoticed.
    int deliveries = 0;                                              // guarded by m

    // The answer, or none when it did not come within `limit`.
    std::optional<std::expected<ordered_json, std::string>> wait(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(m);
        // The predicate is checked under the lock before any sleeping, so an answer delivered
        // before this call is found at once and spurious wake-ups do no harm. On a timeout the
        // value is still empty and the caller gets nullopt.
        cv.wait_for(lock, limit, [&] { return value.has_value(); });
        return value;
    }
    // Does not wait, so a test can tell a command answered during dispatch from one that answers
    // later.
    bool answered() {
        std::lock_guard lock(m);
        return value.has_value();
    }
};

// Shares ownership of the Answer with the test, because the reply can outlive dispatch() inside a
// body that is still running, and the test still reads the Answer after the sink is gone.
class RecordingSink final : public shell::CommandReply::Sink {
public:
    explicit RecordingSink(std::shared_ptr<Answer> answer) : answer_(std::move(answer)) {}
    void deliver(std::expected<ordered_json, std::string> value) override {
        std::lock_guard lock(answer_->m);
        answer_->value = std::move(value);
        ++answer_->deliveries;
        answer_->cv.notify_all();
    }

private:
    std::shared_ptr<Answer> answer_;
};

struct Dispatched {
    bool known = false;
    std::shared_ptr<Answer> answer;
};

Dispatched dispatch(const std::string& name, const ordered_json& args) {
    auto answer = std::make_shared<Answer>();
    shell::CommandReply reply(std::make_unique<RecordingSink>(answer));
    // True means that the name was taken, not that the answer is there: a body that awaits goes on
    // after this returns. Callers that need the result use answer->wait().
    bool known = dispatch_ipc_command(name, args, reply);
    if (!known) {
        EXPECT_FALSE(reply.answered()) << name << ": a declined command must leave the reply to the shell";
    }
    return {known, answer};
}

// The update facility, scripted: offers one version; the check can be held
// at a gate to show that the dispatcher does not wait for it.
class FakeFacility : public platform::update::UpdateFacility, public platform::update::Updater,
                     public std::enable_shared_from_this<FakeFacility> {
public:
    std::mutex m;
    std::optional<std::string> check_error;     // guarded by m
    std::vector<std::vector<std::string>> built;  // guarded by m
    std::vector<std::string> calls;               // guarded by m
    // Set it under the lock before dispatching, otherwise the check may already have passed the
    // gate. With the default false the gate lets every check through.
    bool hold_check = false;                      // guarded by m
    bool check_entered = false;                   // guarded by m
    std::condition_variable cv;

    // Also called from TearDown, so a test that fails early does not leave a check blocked at the
    // gate.
    void release_check() {
        std::lock_guard lock(m);
        hold_check = false;
        cv.notify_all();
    }
    // Makes sure that the body is really inside check(). Without it, a missing answer could just
    // mean that the body had not started yet.
    bool wait_check_entered() {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 10s, [&] { return check_entered; });
    }
    // Returns a copy made under the lock, because a body on another thread may still be appending.
    std::vector<std::string> calls_snapshot() {
        std::lock_guard lock(m);
        return calls;
    }
    std::vector<std::vector<std::string>> built_snapshot() {
        std::lock_guard lock(m);
        return built;
    }

    std::expected<void, std::string> available() const override { return {}; }
    std::string stable_endpoint() const override { return STABLE; }
    std::string beta_endpoint() const override { return BETA; }
    // Accepts any text, so an endpoint never fails on parsing in these tests.
    std::expected<void, std::string> parse_endpoint(const std::string&) const override { return {}; }
    std::expected<std::shared_ptr<platform::update::Updater>, std::string> build(std::vector<std::string> endpoints,
                                                                                std::chrono::seconds) override {
        std::lock_guard lock(m);
        built.push_back(std::move(endpoints));
        // The same object plays facility and updater. The returned pointer shares ownership with
        // the facility and points at its Updater base, so shared_from_this() needs the fake to be
        // held by a shared_ptr, as the fixture does.
        return std::shared_ptr<platform::update::Updater>(shared_from_this(), static_cast<Updater*>(this));
    }
    std::expected<std::optional<UpdateDescriptor>, UpdateError> check(const StopCondition&) override {
        std::unique_lock lock(m);
        calls.push_back("check");
        check_entered = true;
        cv.notify_all();
        // Waiting releases the mutex, which lets the test take snapshots and open the gate
        // meanwhile. After 10 s the check goes on even if nobody released it, so a broken test
        // ends instead of hanging.
        cv.wait_for(lock, 10s, [&] { return !hold_check; });
        // Read after the gate, so an error set while the check is held still takes effect.
        if (check_error) return std::unexpected(UpdateError{UpdateError::Kind::failed, *check_error});
        return std::optional<UpdateDescriptor>{UpdateDescriptor{"0.8.3", "", "", "https://releases.example/p.tar.gz", "sig"}};
    }
    std::expected<std::vector<std::uint8_t>, UpdateError> download(const UpdateDescriptor& u, const DownloadProgress& p,
                                                                  const StopCondition&) override {
        {
            std::lock_guard lock(m);
            calls.push_back("download " + u.version);
        }
        // The lock is already released here, so the progress callbacks run without holding it. The
        // single chunk of 3 matches the three bytes returned below.
        p.on_chunk(3, 3);
        p.on_finished();
        return std::vector<std::uint8_t>{1, 2, 3};
    }
    std::expected<void, std::string> install(std::span<const std::uint8_t>, const UpdateDescriptor& u) override {
        std::lock_guard lock(m);
        calls.push_back("install " + u.version);
        return {};
    }
    // Only records the call and returns a made-up path; the test process is not restarted.
    std::expected<std::string, std::string> restart_program() override {
        std::lock_guard lock(m);
        calls.push_back("restart program");
        return std::string("/opt/kestrum/current/kestrum");
    }
};

class CommandsTest : public ::testing::Test {
protected:
    std::shared_ptr<test::RecordingAppHandle> app = std::make_shared<test::RecordingAppHandle>();
    std::shared_ptr<FakeFacility> facility = std::make_shared<FakeFacility>();

    // The updater, the shutdown state and the app handle are global to the process, so leftovers
    // of an earlier test are cleared before this test's handle and dependencies go in.
    void SetUp() override {
        updater::testing::reset();
        shutdown::testing::reset();
        global_app_handle::testing::reset();
        global_app_handle::set_app_handle(app);
        updater::Dependencies d;
        d.facility = facility;
        // The install's neighbours do nothing here; the flow itself has its own tests.
        d.shutdown_prepare = []() -> asio::awaitable<void> { co_return; };
        d.shutdown_set_phase_installing = [] {};
        // The install flow is told that no exit is under way, so that an exit does not get in its
        // way here.
        d.exit_started = [] { return false; };
        d.resume_racks = [] {};
        d.reconnect_everything = [](std::string) -> asio::awaitable<void> { co_return; };
        updater::set_dependencies(std::move(d));
    }
    void TearDown() override {
        // Comes before the resets so that a check still waiting at the gate can move on.
        facility->release_check();
        updater::testing::reset();
        shutdown::testing::reset();
        global_app_handle::testing::reset();
    }
};

TEST_F(CommandsTest, MistypedArgumentsAreRefusedBeforeTheBodyRuns) {
    struct Case {
        const char* command;
        ordered_json args;
        const char* error;
    };
    // Two kinds of refusal: a known key with the wrong type, whose message names the key, and
    // arguments that are not an object at all. The latter holds even for commands sent without any
    // keys, and an empty array is refused like a full one.
    const Case cases[] = {
        {"check_updates_now", {{"betaUpdates", "true"}},
         "invalid args `betaUpdates` for command `check_updates_now`: expected a boolean, got a string"},
        {"check_updates_now", {{"betaUpdates", 1}},
         "invalid args `betaUpdates` for command `check_updates_now`: expected a boolean, got a number"},
        {"check_updates_now", {{"betaUpdates", ordered_json::object()}},
         "invalid args `betaUpdates` for command `check_updates_now`: expected a boolean, got an object"},
        {"check_updates_now", ordered_json::array({true}),
         "invalid args for command `check_updates_now`: expected an object of arguments, got an array"},
        {"install_update", "now",
         "invalid args for command `install_update`: expected an object of arguments, got a string"},
        {"get_shutdown_state", 7,
         "invalid args for command `get_shutdown_state`: expected an object of arguments, got a number"},
        {"get_app_connection_status", ordered_json::array(),
         "invalid args for command `get_app_connection_status`: expected an object of arguments, got an array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        auto d = dispatch(c.command, c.args);
        ASSERT_TRUE(d.known);
        // Asked without waiting: the refusal has to be delivered before dispatch() returns.
        ASSERT_TRUE(d.answer->answered()) << "an argument error is answered at once";
        ASSERT_FALSE(*d.answer->value);
        EXPECT_EQ(d.answer->value->error(), c.error);
    }
    // No check reached the facility and no update became pending, which shows that the bodies did
    // not run.
    EXPECT_TRUE(facility->calls_snapshot().empty());
    EXPECT_FALSE(updater::testing::pending());
}

TEST_F(CommandsTest, CheckUpdatesNowPicksTheChannelAndAnswersTheResult) {
    struct Case {
        const char* what;
        ordered_json args;
        std::string endpoint;
    };
    // Only true selects the beta endpoint. A missing key, a null value and null in place of the
    // whole object all fall back to the stored setting, which is absent here and so gives stable.
    const Case cases[] = {
        {"no argument: the stored setting (none: stable)", ordered_json::object(), STABLE},
        {"null counts as absent", {{"betaUpdates", nullptr}}, STABLE},
        {"arguments of no object at all", nullptr, STABLE},
        {"beta", {{"betaUpdates", true}}, BETA},
        {"stable, other keys ignored", {{"betaUpdates", false}, {"extra", "x"}}, STABLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = dispatch("check_updates_now", c.args);
        ASSERT_TRUE(d.known);
        auto answer = d.answer->wait();
        ASSERT_TRUE(answer);
        ASSERT_TRUE(*answer) << answer->error();
        // Compares the exact text, so the order of the keys counts too: ordered_json keeps the
        // order of insertion.
        EXPECT_EQ(answer->value().dump(), R"({"status":"update_available","version":"0.8.3"})");
        // The cases share one facility and each check adds an entry to `built`, so the last entry
        // belongs to this case.
        EXPECT_EQ(facility->built_snapshot().back(), std::vector<std::string>{c.endpoint});
    }
    ASSERT_TRUE(updater::testing::pending());

    {
        std::lock_guard lock(facility->m);
        facility->check_error = "request to https://releases.example/latest.json failed: 404";
    }
    // The facility's error text must come through as the command's error word for word, with
    // nothing put around it.
    auto d = dispatch("check_updates_now", ordered_json::object());
    auto answer = d.answer->wait();
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), "request to https://releases.example/latest.json failed: 404");
}

TEST_F(CommandsTest, ABodyThatAwaitsAnswersLaterWithoutHoldingTheCaller) {
    {
        std::lock_guard lock(facility->m);
        facility->hold_check = true;
    }
    auto d = dispatch("check_updates_now", ordered_json::object());
    ASSERT_TRUE(d.known);  // returned while the check is still held
    ASSERT_TRUE(facility->wait_check_entered());
    EXPECT_FALSE(d.answer->answered());

    // Other commands are served meanwhile.
    auto state = dispatch("get_shutdown_state", ordered_json::object());
    // Answered while the check still sits at its gate, so one waiting body does not block the next
    // command.
    ASSERT_TRUE(state.answer->answered());

    facility->release_check();
    auto answer = d.answer->wait();
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->at("status"), "update_available");
    // The count is guarded by the Answer's mutex. It must be exactly 1: a late second delivery
    // would otherwise hide behind the same value.
    std::lock_guard lock(d.answer->m);
    EXPECT_EQ(d.answer->deliveries, 1);
}

TEST_F(CommandsTest, InstallUpdateAnswersTheUpdatersErrorOrNull) {
    // No check has run in this test, so nothing is pending and the install is answered with an
    // error.
    auto d = dispatch("install_update", ordered_json::object());
    ASSERT_TRUE(d.known);
    auto answer = d.answer->wait();
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), "no pending update");

    // The check is what makes an update pending. Its answer has to be awaited, or the install
    // could run first and find nothing.
    ASSERT_TRUE(dispatch("check_updates_now", ordered_json::object()).answer->wait());
    d = dispatch("install_update", {{"ignored", 1}});
    answer = d.answer->wait();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer) << answer->error();
    EXPECT_TRUE((*answer)->is_null());
    // The list holds everything since the test began, so it also shows that the refused first
    // install never reached the facility.
    EXPECT_EQ(facility->calls_snapshot(),
              (std::vector<std::string>{"check", "download 0.8.3", "install 0.8.3", "restart program"}));
    EXPECT_FALSE(updater::testing::pending());
}

TEST_F(CommandsTest, ShutdownStateAndConnectionStatusAreAnsweredAtOnce) {
    auto d = dispatch("get_shutdown_state", ordered_json::object());
    ASSERT_TRUE(d.known);
    ASSERT_TRUE(d.answer->answered());
    ASSERT_TRUE(*d.answer->value);
    // With no shutdown under way the command succeeds with null; it is not an error.
    EXPECT_TRUE((*d.answer->value)->is_null());

    {
        // The start lies 1 s in the past while the stored elapsed value is 0, so an answer of at
        // least 1000 can only come from the clock. The block ends the lock before the command
        // reads the state.
        auto state = shutdown::STATE().lock();
        *state = shutdown::Progress{{shutdown::Phase::connections, 3, 2500, 0}, rt::Clock::now() - 1s};
    }
    d = dispatch("get_shutdown_state", nullptr);
    ASSERT_TRUE(d.answer->answered());
    ASSERT_TRUE(*d.answer->value);
    const ordered_json& s = **d.answer->value;
    // Collected in order, because the comparison covers the order of the keys as well as their
    // names.
    std::vector<std::string> keys;
    for (const auto& item : s.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"phase", "slots", "estimated_ms", "elapsed_ms"}));
    EXPECT_EQ(s["phase"], "connections");
    EXPECT_EQ(s["slots"], 3);
    EXPECT_EQ(s["estimated_ms"], 2500);
    EXPECT_GE(s["elapsed_ms"].get<std::uint64_t>(), 1000u) << "computed at the moment of the call";

    // Both values are tried, so an answer that ignores the flag would fail one round.
    for (bool online : {true, false}) {
        global_app_handle::APP_ONLINE.store(online);
        d = dispatch("get_app_connection_status", ordered_json::object());
        ASSERT_TRUE(d.known);
        ASSERT_TRUE(d.answer->answered());
        ASSERT_TRUE(*d.answer->value);
        EXPECT_EQ(**d.answer->value, online);
    }
}

}  // namespace
}  // namespace vqt
