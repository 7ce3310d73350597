// The window's command table over fakes: the argument decoding (no body runs
// on an argument error), each command's steps in order with its exact
// results, errors and log lines, exactly one answer per invocation (also
// when a body throws), and the removal and save of a card against a real
// configuration file.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/commands.hpp"
#include "config/cards.hpp"
#include "rt/panic.hpp"
#include "rt/rt.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"
#include "support/recording_card_services.hpp"
#include "ui_state/global_app_handle.hpp"
#include "unit/config/config_env.hpp"

namespace vqt {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using Creds = mqtt::credentials::Credentials;
using Outcome = std::expected<ordered_json, std::string>;

// ---- answers -------------------------------------------------------------------

struct Answer {
    // Guards value and deliveries together. A command may answer from a runtime thread while the
    // test thread waits, so both sides take this lock before touching either field.
    std::mutex m;
    std::condition_variable cv;
    std::optional<Outcome> value;  // guarded by m
    // Counted apart from value, because value only keeps the latest outcome. Two deliveries of the
    // same outcome would look like one without this counter.
    int deliveries = 0;            // guarded by m

    // Returns a copy taken under the lock, so the caller can inspect it while the sink is still
    // able to write. The predicate makes an answer delivered before the wait return at once and
    // ignores spurious wakeups. After the limit passes without a delivery the result is an empty
    // optional, not a failure.
    std::optional<Outcome> wait(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(m);
        cv.wait_for(lock, limit, [&] { return value.has_value(); });
        return value;
    }
    // A snapshot of the moment. A test that wants to rule out a second answer has to leave some
    // time before calling this, since a late delivery would not be counted yet.
    int count() {
        std::lock_guard lock(m);
        return deliveries;
    }
};

// The receiving end of a reply. It shares ownership of the Answer with the Invocation, so an
// answer that arrives after the test has let go of its copy still has somewhere to land.
class Sink final : public shell::CommandReply::Sink {
public:
    explicit Sink(std::shared_ptr<Answer> a) : a_(std::move(a)) {}
    void deliver(Outcome value) override {
        std::lock_guard lock(a_->m);
        // A second delivery overwrites the first and is not rejected here. The tests notice it
        // through the counter.
        a_->value = std::move(value);
        ++a_->deliveries;
        a_->cv.notify_all();
    }

private:
    std::shared_ptr<Answer> a_;
};

// What a test holds after dispatching: whether the name was in the table, and the slot for the
// answer, which can still be empty at this point.
struct Invocation {
    bool known = false;
    std::shared_ptr<Answer> answer;
};

// Dispatches without waiting. Tests that demand an answer on the calling thread look into the
// Answer right after this returns; the others go through call() or wait(). The local reply ends
// with this function, so the Answer is shared and not owned by it.
Invocation invoke(const std::string& name, const ordered_json& args) {
    auto answer = std::make_shared<Answer>();
    shell::CommandReply reply(std::make_unique<Sink>(answer));
    bool known = dispatch_ipc_command(name, args, reply);
    return {known, answer};
}

// Invokes and waits for the one answer.
Outcome call(const std::string& name, const ordered_json& args) {
    auto inv = invoke(name, args);
    EXPECT_TRUE(inv.known) << name;
    auto answer = inv.answer->wait();
    // A command that never answers becomes a test failure with its name plus an ordinary error
    // outcome. The caller's comparison can then run and fail normally instead of dereferencing an
    // empty optional.
    if (!answer) {
        ADD_FAILURE() << name << ": no answer";
        return std::unexpected(std::string("no answer"));
    }
    return *answer;
}

// ---- fakes -----------------------------------------------------------------------

// Records every call of every service, in order.
class Calls {
public:
    // Locked because the fakes are called from the runtime and from blocking jobs as well as from
    // the dispatching thread.
    void add(std::string call) {
        std::lock_guard lock(m_);
        calls_.push_back(std::move(call));
    }
    // Hands out a copy, so a test can compare or print the list without holding the lock against a
    // fake that is still recording.
    std::vector<std::string> all() const {
        std::lock_guard lock(m_);
        return calls_;
    }
    // Used between table cases, so that each case is compared with its own calls only.
    void clear() {
        std::lock_guard lock(m_);
        calls_.clear();
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> calls_;
};

// Scripted answers of the fakes (set before the call, read by the fakes).
struct Script {
    // The defaults describe a run in which everything works; a default-constructed
    // std::expected<void, ...> also holds success. A test therefore sets only the field that
    // should fail.
    std::expected<bool, std::string> autostart_enabled = true;
    std::expected<void, std::string> autostart_set;
    // Only the error side matters to the blink fake. When this holds a value, the fake picks the
    // number itself from the until flag.
    std::expected<std::uint64_t, std::string> blink = 6000;
    std::expected<void, std::string> manual_sync;
    std::expected<std::filesystem::path, std::string> config_path = std::filesystem::path("/nowhere/config.yaml");
    std::expected<void, std::string> registered;
    std::expected<void, std::string> remove;
    bool theme_saved = true;
    // The pair that decides whether a credentials change is seen: the fake hands out this one on
    // its first read and credentials_after on later reads. Empty means no credentials.
    std::optional<Creds> credentials_before;
    std::optional<Creds> credentials_after;
    std::expected<void, std::string> apply;
    std::expected<void, std::string> emit;
    // Not constant during a test: a successful update_server overwrites it, as the real cache
    // would change. Resetting the Script restores this default.
    std::string host_before = "broker.example:8883";
    bool server_saved = true;
    std::expected<void, std::string> persist;
    // Reaches only the fakes that call maybe_throw: both autostart calls, config_path,
    // update_theme, apply_credentials, update_server and persist_card. The rest ignore it.
    bool throw_in_blocking = false;  // the blocking job panics
    bool throw_in_task = false;      // app_connection throws on the runtime
};

// Runs the command table with every service replaced by a recording fake. Tests change the Script,
// invoke a command by name, then compare the answer, the recorded calls and the log lines.
class CommandTable : public ::testing::Test {
protected:
    // The fakes keep a raw pointer to this member, so they must be uninstalled before the fixture
    // is destroyed. TearDown does that.
    Calls calls;
    // Shared with the installed fakes. Tests write through the pointer, as in *script = Script{},
    // and the fakes see the change; pointing this member at a new Script would leave them reading
    // the old one.
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<test::RecordingAppHandle> app = std::make_shared<test::RecordingAppHandle>();

    // The application handle is global state, so it is reset before this test's recorder is put
    // in. The services follow, and both are in place before a test body dispatches anything.
    void SetUp() override {
        global_app_handle::testing::reset();
        global_app_handle::set_app_handle(app);
        commands::testing::set_services(fakes());
    }
    // Takes the fakes out while calls still exists, then clears the global handle so the next test
    // does not inherit this recorder.
    void TearDown() override {
        commands::testing::reset();
        global_app_handle::testing::reset();
    }

    // Every service recorded; blocking ones panic when the script says so.
    commands::Services fakes() {
        commands::Services s;
        auto* c = &calls;
        auto sc = script;
        // The fakes call this after recording themselves. A job that panics therefore still shows
        // up in the call list, and the expected lists of the panic cases end with that call.
        auto maybe_throw = [sc] {
            if (sc->throw_in_blocking) throw std::runtime_error("disk on fire");
        };
        s.autostart_enabled = [c, sc, maybe_throw] {
            c->add("autostart_enabled");
            maybe_throw();
            return sc->autostart_enabled;
        };
        s.autostart_set = [c, sc, maybe_throw](bool on) {
            c->add(fmt::format("autostart_set {}", on));
            maybe_throw();
            return sc->autostart_set;
        };
        // An asio awaitable starts running only when it is awaited, and a coroutine lambda keeps
        // its captures in the closure, not in the coroutine frame. The closure stored in the
        // services must therefore still exist while the body runs. The rack name is taken by value
        // so that it lives in the frame.
        s.blink_rack_slot = [c, sc](std::string rack, std::uint16_t slot,
                                    bool until) -> asio::awaitable<std::expected<std::uint64_t, std::string>> {
            c->add(fmt::format("blink {} {} {}", rack, slot, until));
            if (!sc->blink) co_return sc->blink;
            // Zero stands for a blink that lasts until it is stopped, 6000 for a timed one.
            // RackSlotBlinks uses the difference to show that the until flag and the returned
            // number both pass through the table.
            co_return until ? 0 : 6000;
        };
        s.stop_blink_rack_slot = [c](std::string rack,
                                     std::uint16_t slot) -> asio::awaitable<std::expected<void, std::string>> {
            c->add(fmt::format("stop_blink {} {}", rack, slot));
            co_return std::expected<void, std::string>{};
        };
        s.check_updates_now = [c](std::optional<bool> beta) -> asio::awaitable<Outcome> {
            c->add(fmt::format("check_updates_now {}", beta ? (*beta ? "true" : "false") : "none"));
            co_return ordered_json{{"status", "up_to_date"}, {"version", "0.8.2"}};
        };
        // Refuses on each call, which lets the updater test check that an error text from the
        // service reaches the page unchanged.
        s.install_update = [c]() -> asio::awaitable<std::expected<void, std::string>> {
            c->add("install_update");
            co_return std::unexpected(std::string("no pending update"));
        };
        s.app_connection = [c, sc]() -> asio::awaitable<void> {
            c->add("app_connection");
            // Thrown inside the coroutine, so it surfaces when the command body awaits it on the
            // runtime and not while the command is being dispatched.
            if (sc->throw_in_task) throw std::logic_error("broken invariant");
            co_return;
        };
        s.manual_sync_cards = [c, sc](std::string reader,
                                      bool restart) -> asio::awaitable<std::expected<void, std::string>> {
            c->add(fmt::format("manual_sync_cards '{}' {}", reader, restart));
            co_return sc->manual_sync;
        };
        s.config_path = [c, sc, maybe_throw]() {
            c->add("config_path");
            maybe_throw();
            return sc->config_path;
        };
        // Has no maybe_throw, because this check does not run as a blocking job. The removal case
        // with a panicking path job relies on that: the check still passes and config_path is the
        // call that throws.
        s.card_registered = [c, sc](const std::string& number) {
            c->add("card_registered " + number);
            return sc->registered;
        };
        s.remove_card_from_config = [c, sc](std::filesystem::path path,
                                            std::string number) -> asio::awaitable<std::expected<void, std::string>> {
            c->add(fmt::format("remove_card_from_config {} {}", path.string(), number));
            co_return sc->remove;
        };
        s.update_theme = [c, sc, maybe_throw](const std::string& theme) {
            c->add("update_theme " + theme);
            maybe_throw();
            return sc->theme_saved;
        };
        s.set_debug_log = [c](bool on, std::uint64_t secs) { c->add(fmt::format("set_debug_log {} {}", on, secs)); };
        // The first read gives the credentials before the change, later reads those after it.
        s.resolved_credentials = [c, sc, reads = std::make_shared<int>(0)]() {
            c->add("resolved_credentials");
            // The counter sits behind a shared_ptr, so copies of this closure count together and
            // the lambda need not be mutable. Resetting the Script does not rewind it; only a new
            // fakes() does.
            return (*reads)++ == 0 ? sc->credentials_before : sc->credentials_after;
        };
        s.apply_credentials = [c, sc, maybe_throw](bool on, std::optional<std::string> user,
                                                   std::optional<std::string> pass, bool save) {
            // An absent user name or password is recorded as a dash, which lets a test tell "not
            // given" from a value that was passed on.
            c->add(fmt::format("apply {} {} {} {}", on, user.value_or("-"), pass.value_or("-"), save));
            maybe_throw();
            return sc->apply;
        };
        s.emit_global_config_server = [c, sc] {
            c->add("emit_global_config_server");
            return sc->emit;
        };
        s.reconnect_everything = [c](std::string reason) -> asio::awaitable<void> {
            c->add("reconnect_everything " + reason);
            co_return;
        };
        s.restart_rack_links = [c](std::string reason) { c->add("restart_rack_links " + reason); };
        s.cached_host = [c, sc] {
            c->add("cached_host");
            return sc->host_before;
        };
        // Throws before it touches the cached host, so a panicking save leaves the old host in
        // place, and so does a save that reports false.
        s.update_server = [c, sc, maybe_throw](const std::string& host, const std::string& ident,
                                               const std::string& theme, bool beta, bool auto_install) {
            c->add(fmt::format("update_server {} {} {} {} {}", host, ident, theme, beta, auto_install));
            maybe_throw();
            // The cache now holds the new host: the comparison must use the one read before.
            if (sc->server_saved) sc->host_before = host;
            return sc->server_saved;
        };
        s.persist_card = [c, sc, maybe_throw](const std::string& number, const config::types::CardConfig& card) {
            // Records the decoded card turned back into JSON. The expected strings therefore list
            // every field, with null for those the page left out, and show conversions made while
            // decoding.
            c->add(fmt::format("persist_card {} {}", number, config::types::card_to_json(card).dump()));
            maybe_throw();
            return sc->persist;
        };
        s.request_rescan = [c] { c->add("request_rescan"); };
        s.connect_pending_rack_cards = [c]() -> asio::awaitable<void> {
            c->add("connect_pending_rack_cards");
            co_return;
        };
        return s;
    }
};

// Sixteen characters from A-Z and 0-9, the form the real registry asks for, so the same number
// serves the tests with fakes and those with a real file.
const std::string CARD = "ABCDEFGH12345678";

// ---- argument decoding -----------------------------------------------------------

TEST_F(CommandTable, ArgumentErrorsAreAnsweredAtOnceAndNoBodyRuns) {
    // One rejected invocation: the command, its arguments and the complete error text the page
    // must receive.
    struct Case {
        const char* command;
        ordered_json args;
        std::string error;
    };
    // Builds the common frame of a decoding error. For the key `slot` and the command
    // `blink_rack_slot` it gives "invalid args `slot` for command `blink_rack_slot`: " followed by
    // the detail.
    auto e = [](std::string_view key, std::string_view command, std::string_view detail) {
        return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
    };
    // Nested braces of string-first pairs become JSON objects, so {{"slot", -1}} is an object with
    // one key. The numeric rows sit just outside the accepted range: -1 and 65536 for u16. 2.0 is
    // refused although it is a whole number, because it is stored as floating point.
    const Case cases[] = {
        // missing, null for a required one, and the key written in another case
        {"remove_card", ordered_json::object(), e("cardnumber", "remove_card", "missing required key `cardnumber`")},
        {"remove_card", {{"cardnumber", nullptr}}, e("cardnumber", "remove_card", "missing required key `cardnumber`")},
        {"remove_card", {{"cardNumber", CARD}}, e("cardnumber", "remove_card", "missing required key `cardnumber`")},
        {"manual_sync_cards", {{"readerName", ""}, {"restart", true}},
         e("readername", "manual_sync_cards", "missing required key `readername`")},
        {"update_card", {{"cardNumber", CARD}, {"content", ordered_json::object()}},
         e("cardnumber", "update_card", "missing required key `cardnumber`")},
        // wrong JSON types
        {"remove_card", {{"cardnumber", 1234}}, e("cardnumber", "remove_card", "expected a string, got a number")},
        {"autostart_set", {{"enabled", "true"}}, e("enabled", "autostart_set", "expected a boolean, got a string")},
        {"autostart_set", {{"enabled", 1}}, e("enabled", "autostart_set", "expected a boolean, got a number")},
        {"update_theme", {{"theme", ordered_json::array()}}, e("theme", "update_theme", "expected a string, got an array")},
        {"manual_sync_cards", {{"readername", ""}, {"restart", "yes"}},
         e("restart", "manual_sync_cards", "expected a boolean, got a string")},
        // u16
        {"blink_rack_slot", {{"rackId", "R1"}, {"slot", -1}},
         e("slot", "blink_rack_slot", "expected an integer from 0 to 65535, got -1")},
        {"blink_rack_slot", {{"rackId", "R1"}, {"slot", 1.5}},
         e("slot", "blink_rack_slot", "expected an integer from 0 to 65535, got 1.5")},
        {"blink_rack_slot", {{"rackId", "R1"}, {"slot", 65536}},
         e("slot", "blink_rack_slot", "expected an integer from 0 to 65535, got 65536")},
        {"blink_rack_slot", {{"rackId", "R1"}, {"slot", 2.0}},
         e("slot", "blink_rack_slot", "expected an integer from 0 to 65535, got 2.0")},
        {"blink_rack_slot", {{"rackId", "R1"}, {"slot", "3"}},
         e("slot", "blink_rack_slot", "expected an integer from 0 to 65535, got a string")},
        {"stop_blink_rack_slot", {{"rackId", 7}, {"slot", 3}}, e("rackId", "stop_blink_rack_slot", "expected a string, got a number")},
        {"blink_rack_slot", {{"rackId", "R1"}, {"slot", 1}, {"untilStopped", "no"}},
         e("untilStopped", "blink_rack_slot", "expected a boolean, got a string")},
        // u64
        {"set_debug_log", {{"enabled", true}, {"duration", -1}},
         e("duration", "set_debug_log", "expected a non-negative integer, got -1")},
        {"set_debug_log", {{"enabled", true}, {"duration", 1.5}},
         e("duration", "set_debug_log", "expected a non-negative integer, got 1.5")},
        {"set_debug_log", {{"enabled", true}}, e("duration", "set_debug_log", "missing required key `duration`")},
        // optional arguments of the wrong type
        {"check_updates_now", {{"betaUpdates", "true"}}, e("betaUpdates", "check_updates_now", "expected a boolean, got a string")},
        {"update_server", {{"host", "h:1"}, {"ident", "VQT0000000000000"}, {"theme", "Auto"}, {"autoInstallUpdates", 0}},
         e("autoInstallUpdates", "update_server", "expected a boolean, got a number")},
        {"apply_credentials", {{"enabled", true}, {"username", 5}, {"save", true}, {"reconnect", false}},
         e("username", "apply_credentials", "expected a string, got a number")},
        // the first failing argument, in the table's order, decides
        {"apply_credentials", {{"enabled", "x"}, {"save", "y"}}, e("enabled", "apply_credentials", "expected a boolean, got a string")},
        {"apply_credentials", {{"enabled", true}, {"reconnect", false}}, e("save", "apply_credentials", "missing required key `save`")},
        {"update_server", {{"ident", "VQT0000000000000"}}, e("host", "update_server", "missing required key `host`")},
        // the card record
        {"update_card", {{"cardnumber", CARD}}, e("content", "update_card", "missing required key `content`")},
        {"update_card", {{"cardnumber", CARD}, {"content", "card"}},
         e("content", "update_card", "invalid type: string \"card\", expected struct CardConfig")},
        {"update_card", {{"cardnumber", CARD}, {"content", {{"expire", "soon"}}}},
         e("content", "update_card", "expire: invalid type: string \"soon\", expected u64")},
        // arguments that are not an object
        {"get_changelog", ordered_json::array(), "invalid args for command `get_changelog`: expected an object of arguments, got an array"},
        {"app_connection", "now", "invalid args for command `app_connection`: expected an object of arguments, got a string"},
    };
    for (const auto& c : cases) {
        // Puts the command and its arguments into each failure message; without it a failing row
        // could not be told from the others.
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        auto inv = invoke(c.command, c.args);
        ASSERT_TRUE(inv.known);
        // Looks straight into the Answer without waiting. That is the point of the test: decoding
        // errors must be delivered before dispatch returns, and call() would hide a late one.
        std::lock_guard lock(inv.answer->m);
        ASSERT_TRUE(inv.answer->value.has_value()) << "an argument error is answered before anything runs";
        // Stops here on a success, since reading error() from an expected that holds a value is
        // undefined.
        ASSERT_FALSE(*inv.answer->value);
        EXPECT_EQ(inv.answer->value->error(), c.error);
        EXPECT_EQ(inv.answer->deliveries, 1);
    }
    std::this_thread::sleep_for(50ms);  // a body started by mistake would have recorded by now
    // The list was never cleared in the loop, so this one check covers all the rows above.
    EXPECT_EQ(calls.all(), std::vector<std::string>{});
}

// Shows the tolerant side of decoding: null for an optional argument takes the default, an unknown
// key is skipped, and the range limits themselves are accepted.
TEST_F(CommandTable, NullOptionalArgumentsCountAsAbsentAndExtraKeysAreIgnored) {
    struct Case {
        const char* command;
        ordered_json args;
        // The one recorded call that proves how the arguments were decoded. Other calls of the
        // same command may surround it.
        std::string call;
    };
    // Slots 65535 and 0 are the two ends of u16. Null in place of the whole argument object counts
    // as no arguments, unlike an array or a string, which is refused. The numeric iccid 1234
    // arrives as the string "1234".
    const Case cases[] = {
        {"blink_rack_slot", {{"rackId", "R1"}, {"slot", 65535}, {"untilStopped", nullptr}}, "blink R1 65535 false"},
        {"blink_rack_slot", {{"rackId", "R1"}, {"slot", 0}}, "blink R1 0 false"},
        {"check_updates_now", {{"betaUpdates", nullptr}}, "check_updates_now none"},
        {"check_updates_now", nullptr, "check_updates_now none"},
        {"apply_credentials",
         {{"enabled", true}, {"username", nullptr}, {"password", nullptr}, {"save", false}, {"reconnect", true}},
         "apply true - - false"},
        {"update_server",
         {{"host", "h:1"}, {"ident", "VQT0000000000000"}, {"theme", "Dark"}, {"betaUpdates", nullptr},
          {"autoInstallUpdates", nullptr}, {"unused", 1}},
         "update_server h:1 VQT0000000000000 Dark false false"},
        {"update_card", {{"cardnumber", CARD}, {"content", {{"iccid", 1234}}}, {"extra", true}},
         R"(persist_card ABCDEFGH12345678 {"iccid":"1234","expire":null,"name":null,"t_protocol":null,"card_type":null,"structure_version":null,"company_name":null,"company_address":null,"last_auth":null})"},
        {"set_debug_log", {{"enabled", false}, {"duration", 0}}, "set_debug_log false 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        // Needed because two neighbouring rows expect the same text, "check_updates_now none".
        // Without the clear, the call from the first would satisfy the search for the second.
        calls.clear();
        auto answer = call(c.command, c.args);
        ASSERT_TRUE(answer) << answer.error();
        auto all = calls.all();
        // Searches instead of comparing the whole list, because some commands do more:
        // update_server, for example, reads the cached host first and emits the settings
        // afterwards. The exact order is checked in the tests of each command.
        EXPECT_NE(std::find(all.begin(), all.end(), c.call), all.end()) << ::testing::PrintToString(all);
    }
}

// A name must match byte for byte: no case folding, no trimming, no prefix match, and a hyphen is
// not an underscore. An unknown name returns false and leaves the reply unanswered.
TEST_F(CommandTable, NamesAreMatchedExactly) {
    for (const char* name : {"", "nope", "Remove_card", "remove_card ", "update_card\n", "get_changelog2",
                             "blink_rack_slots", "frontend-loaded"}) {
        SCOPED_TRACE(name);
        // Built by hand instead of through invoke(), because the test has to ask the reply itself
        // whether it was answered.
        auto answer = std::make_shared<Answer>();
        shell::CommandReply reply(std::make_unique<Sink>(answer));
        // The arguments are an array on purpose. A known command would answer that with an error,
        // so silence here shows that the name is settled before the arguments are looked at.
        EXPECT_FALSE(dispatch_ipc_command(name, ordered_json::array(), reply));
        EXPECT_FALSE(reply.answered()) << "a declined command leaves the reply to the shell";
    }
}

// ---- the commands ------------------------------------------------------------------

TEST_F(CommandTable, ChangelogIsTheCompiledInFileAnsweredAtOnce) {
    // Opened in binary mode so that no line ending is translated; the comparison below is byte for
    // byte.
    std::ifstream in(std::string(VQT_TESTS_SOURCE_DIR) + "/../CHANGELOG.md", std::ios::binary);
    std::stringstream file;
    file << in.rdbuf();
    // A file that cannot be opened yields an empty string here. Stopping now reports the missing
    // source file instead of a confusing mismatch later.
    ASSERT_FALSE(file.str().empty());
    // Asked twice, so that an answer which used up or moved away the stored text the first time
    // would be caught.
    for (int i = 0; i < 2; ++i) {
        auto inv = invoke("get_changelog", ordered_json::object());
        std::lock_guard lock(inv.answer->m);
        ASSERT_TRUE(inv.answer->value && *inv.answer->value) << "answered on the calling thread";
        // The first star opens the optional, the second the expected. Both were checked in the
        // line above.
        EXPECT_EQ(**inv.answer->value, file.str());
    }
}

// The getter passes the service's value or error straight through. The setter answers null on
// success and writes one log line for either result.
TEST_F(CommandTable, StartAtLogin) {
    test::LogCapture logs;
    EXPECT_EQ(call("autostart_get", ordered_json::object()), Outcome(true));
    script->autostart_enabled = std::unexpected(std::string("no autostart folder: HOME is not set"));
    EXPECT_EQ(call("autostart_get", ordered_json::object()), Outcome(std::unexpected(std::string("no autostart folder: HOME is not set"))));

    // Outcome(nullptr) is a success that carries JSON null, not an error and not an empty
    // optional. Commands without a result answer this way throughout the table.
    EXPECT_EQ(call("autostart_set", {{"enabled", true}}), Outcome(nullptr));
    EXPECT_TRUE(logs.contains("INFO  [app_lib] [AUTOSTART] status=enabled\n"));
    EXPECT_EQ(call("autostart_set", {{"enabled", false}}), Outcome(nullptr));
    EXPECT_TRUE(logs.contains("INFO  [app_lib] [AUTOSTART] status=disabled\n"));
    script->autostart_set = std::unexpected(std::string("cannot write kestrum.desktop: Read-only file system"));
    EXPECT_EQ(call("autostart_set", {{"enabled", true}}),
              Outcome(std::unexpected(std::string("cannot write kestrum.desktop: Read-only file system"))));
    // The failure line names the state that was asked for as well as the cause, so the log alone
    // tells whether switching on or off went wrong.
    EXPECT_TRUE(logs.contains(
        "ERROR [app_lib] [AUTOSTART] status=failed enabled=true err=cannot write kestrum.desktop: Read-only file system\n"));
    // Five invocations, five calls: a failed attempt is recorded like the others and is not
    // repeated.
    EXPECT_EQ(calls.all(), (std::vector<std::string>{"autostart_enabled", "autostart_enabled", "autostart_set true",
                                                      "autostart_set false", "autostart_set true"}));
}

// A timed blink returns its length, an open-ended one returns 0, and a refusal keeps the service's
// text. The second half drops the fakes and runs the same commands against the real services.
TEST_F(CommandTable, RackSlotBlinks) {
    EXPECT_EQ(call("blink_rack_slot", {{"rackId", "R1"}, {"slot", 4}}), Outcome(6000));
    EXPECT_EQ(call("blink_rack_slot", {{"rackId", "R1"}, {"slot", 4}, {"untilStopped", true}}), Outcome(0));
    script->blink = std::unexpected(std::string("already_blinking"));
    EXPECT_EQ(call("blink_rack_slot", {{"rackId", "R1"}, {"slot", 4}}), Outcome(std::unexpected(std::string("already_blinking"))));
    EXPECT_EQ(call("stop_blink_rack_slot", {{"rackId", "R1"}, {"slot", 4}}), Outcome(nullptr));
    // Compared before the fakes are removed, since nothing is recorded after that. The third entry
    // is the refused blink: its fake records first and fails afterwards.
    EXPECT_EQ(calls.all(), (std::vector<std::string>{"blink R1 4 false", "blink R1 4 true", "blink R1 4 false",
                                                      "stop_blink R1 4"}));

    // The real blink: a rack without a slot engine has no lights to blink,
    // and stopping a blink that never ran returns at once.
    commands::testing::reset();
    EXPECT_EQ(call("blink_rack_slot", {{"rackId", "R1"}, {"slot", 4}}), Outcome(std::unexpected(std::string("not_local"))));
    EXPECT_EQ(call("stop_blink_rack_slot", {{"rackId", "R1"}, {"slot", 4}}), Outcome(nullptr));
}

TEST_F(CommandTable, ConnectionAndReaderSync) {
    EXPECT_EQ(call("app_connection", ordered_json::object()), Outcome(nullptr));
    // The reader name is handed on as it came, including the empty one and one that need not match
    // a real device. The table does not judge it.
    for (const char* reader : {"", "ACS ACR 38U-CCID 00 00", "anything"}) {
        EXPECT_EQ(call("manual_sync_cards", {{"readername", reader}, {"restart", true}}), Outcome(nullptr));
        EXPECT_EQ(call("manual_sync_cards", {{"readername", reader}, {"restart", false}}), Outcome(nullptr));
    }
    script->manual_sync = std::unexpected(std::string("failed to establish context: Service not available."));
    EXPECT_EQ(call("manual_sync_cards", {{"readername", ""}, {"restart", false}}),
              Outcome(std::unexpected(std::string("failed to establish context: Service not available."))));
    // The quotes around the reader name, added by the fake, keep an empty name visible. One
    // connection, three readers with two restart values each and the final failing sync make eight
    // entries.
    EXPECT_EQ(calls.all(), (std::vector<std::string>{
                               "app_connection", "manual_sync_cards '' true", "manual_sync_cards '' false",
                               "manual_sync_cards 'ACS ACR 38U-CCID 00 00' true",
                               "manual_sync_cards 'ACS ACR 38U-CCID 00 00' false", "manual_sync_cards 'anything' true",
                               "manual_sync_cards 'anything' false", "manual_sync_cards '' false"}));
}

// The updater's JSON object and its error text both reach the page without being rewrapped, and
// the optional beta flag arrives as a set value.
TEST_F(CommandTable, UpdatesGoToTheUpdater) {
    EXPECT_EQ(call("check_updates_now", {{"betaUpdates", true}}),
              Outcome(ordered_json{{"status", "up_to_date"}, {"version", "0.8.2"}}));
    EXPECT_EQ(call("install_update", ordered_json::object()), Outcome(std::unexpected(std::string("no pending update"))));
    EXPECT_EQ(calls.all(), (std::vector<std::string>{"check_updates_now true", "install_update"}));
}

TEST_F(CommandTable, DebugLogDurationLimit) {
    struct Case {
        std::uint64_t duration;
        bool accepted;
    };
    // The limit is inclusive: 604800, which is 7 × 86400 seconds, passes and one more is refused.
    // The largest u64 decodes properly and is then stopped by the same limit, so its error is the
    // limit's text and not a decoding error.
    for (auto c : {Case{604800, true}, Case{604801, false}, Case{0, true}, Case{18446744073709551615ull, false}}) {
        SCOPED_TRACE(c.duration);
        calls.clear();
        auto answer = call("set_debug_log", {{"enabled", true}, {"duration", c.duration}});
        if (c.accepted) {
            EXPECT_EQ(answer, Outcome(nullptr));
            EXPECT_EQ(calls.all(), std::vector<std::string>{fmt::format("set_debug_log true {}", c.duration)});
        } else {
            EXPECT_EQ(answer, Outcome(std::unexpected(std::string("duration must be 0..=604800 seconds"))));
            // The limit is checked before the service is called, so a refused duration leaves the
            // logging state alone.
            EXPECT_EQ(calls.all(), std::vector<std::string>{});
        }
    }
}

// The answer is a plain boolean for all three outcomes. A job that panics answers false like a
// theme that was not saved, so only the log tells the two apart.
TEST_F(CommandTable, UpdateTheme) {
    test::LogCapture logs;
    EXPECT_EQ(call("update_theme", {{"theme", "Dark"}}), Outcome(true));
    script->theme_saved = false;
    EXPECT_EQ(call("update_theme", {{"theme", "Light"}}), Outcome(false));
    // The fake throws before it reads theme_saved, so the false in the next check comes from the
    // handling of the exception, not from the script.
    script->throw_in_blocking = true;
    EXPECT_EQ(call("update_theme", {{"theme", "Auto"}}), Outcome(false));
    EXPECT_TRUE(logs.contains("ERROR [config] update_theme: blocking task failed: disk on fire\n"));
    EXPECT_EQ(calls.all(), (std::vector<std::string>{"update_theme Dark", "update_theme Light", "update_theme Auto"}));
    EXPECT_TRUE(app->events().empty()) << "no window event";
}

// The command reads the old credentials, applies the new ones and emits the settings. With
// reconnect set it then reconnects everything; otherwise it reads the credentials again and
// restarts the rack links only if the two reads differ.
TEST_F(CommandTable, ApplyCredentialsSteps) {
    const Creds alice{"alice", "pw1"};
    struct Case {
        const char* what;
        bool reconnect;
        // What the service returns before and after the change. These decide about the restart,
        // not the arguments, which are the same in each case.
        std::optional<Creds> before, after;
        std::expected<void, std::string> apply;
        bool job_panics;
        std::expected<void, std::string> emit;
        Outcome answer;
        std::vector<std::string> calls;
    };
    // Expected in every row, as the test sends the same user, password and save flag each time.
    const std::string apply_call = "apply true alice pw1 true";
    // A missing second "resolved_credentials" in the reconnect rows is intended: everything
    // reconnects anyway, so there is nothing to compare. In "another password" alice/pw1 becomes
    // alice/pw2, and that difference alone restarts the rack links. A refusal or a panic in apply
    // ends the command before any event or reconnect.
    const std::vector<Case> cases = {
        {"reconnect", true, alice, alice, {}, false, {}, nullptr,
         {"resolved_credentials", apply_call, "emit_global_config_server", "reconnect_everything credentials_changed"}},
        {"unchanged: only saved and shown", false, alice, alice, {}, false, {}, nullptr,
         {"resolved_credentials", apply_call, "emit_global_config_server", "resolved_credentials"}},
        {"both none", false, std::nullopt, std::nullopt, {}, false, {}, nullptr,
         {"resolved_credentials", apply_call, "emit_global_config_server", "resolved_credentials"}},
        {"none to some", false, std::nullopt, alice, {}, false, {}, nullptr,
         {"resolved_credentials", apply_call, "emit_global_config_server", "resolved_credentials",
          "restart_rack_links credentials_changed"}},
        {"some to none", false, alice, std::nullopt, {}, false, {}, nullptr,
         {"resolved_credentials", apply_call, "emit_global_config_server", "resolved_credentials",
          "restart_rack_links credentials_changed"}},
        {"another password", false, alice, Creds{"alice", "pw2"}, {}, false, {}, nullptr,
         {"resolved_credentials", apply_call, "emit_global_config_server", "resolved_credentials",
          "restart_rack_links credentials_changed"}},
        {"another user name", false, alice, Creds{"bob", "pw1"}, {}, false, {}, nullptr,
         {"resolved_credentials", apply_call, "emit_global_config_server", "resolved_credentials",
          "restart_rack_links credentials_changed"}},
        {"the settings event fails: logged, the command goes on", true, alice, alice, {}, false,
         std::unexpected(std::string("app handle not set")), nullptr,
         {"resolved_credentials", apply_call, "emit_global_config_server", "reconnect_everything credentials_changed"}},
        {"apply refuses: nothing further", true, alice, Creds{"x", "y"},
         std::unexpected(std::string("server address is not configured")), false, {},
         std::unexpected(std::string("server address is not configured")), {"resolved_credentials", apply_call}},
        {"the blocking job panics", true, alice, alice, {}, true, {},
         std::unexpected(std::string("credentials task failed: disk on fire")), {"resolved_credentials", apply_call}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        *script = Script{};
        // The script has just gone back to its defaults, so nothing set for the previous row leaks
        // into this one.
        script->credentials_before = c.before;
        script->credentials_after = c.after;
        script->apply = c.apply;
        script->throw_in_blocking = c.job_panics;
        script->emit = c.emit;
        commands::testing::set_services(fakes());  // fresh read counter
        calls.clear();
        // A new capture for each row. With a shared one, the warning of the failing-event row
        // would still be found in the rows after it.
        test::LogCapture logs;
        auto answer = call("apply_credentials", {{"enabled", true}, {"username", "alice"}, {"password", "pw1"},
                                                 {"save", true}, {"reconnect", c.reconnect}});
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(calls.all(), c.calls);
        // Checks both directions at once: the warning must be there when the emit fails and must
        // be missing when it succeeds. A failed event does not change the answer.
        EXPECT_EQ(logs.contains("WARN  [credentials] [CONN] status=config_emit_failed err=app handle not set\n"), !c.emit);
    }
}

// The old host is read first, then the new settings are saved, then the event is emitted. The rack
// links restart only if the save worked and the host text differs from the one read at the start.
TEST_F(CommandTable, UpdateServerSteps) {
    // The host equals the Script's default host_before, which makes these arguments the "same
    // host" case. Both update options are left out and so decode to false.
    const ordered_json args = {{"host", "broker.example:8883"}, {"ident", "VQT0123456789012"}, {"theme", "Dark"}};
    struct Case {
        const char* what;
        ordered_json args;
        bool saved;
        bool job_panics;
        std::expected<void, std::string> emit;
        bool answer;
        std::vector<std::string> calls;
        // A null pointer means that the row makes no statement about the log.
        const char* log;
    };
    // Works on a copy, so the base arguments stay as they are for the next row. An existing key is
    // replaced and a new one, such as betaUpdates, is added.
    auto with = [&](std::initializer_list<std::pair<const char*, ordered_json>> changes) {
        ordered_json a = args;
        for (auto& [k, v] : changes) a[k] = v;
        return a;
    };
    // The two trailing values are the beta and auto-install flags, which the base arguments leave
    // out.
    const std::string save = "update_server broker.example:8883 VQT0123456789012 Dark false false";
    // Hosts are compared as plain text. "Broker.example:8883" differs from "broker.example:8883"
    // by one capital and restarts the links, and a leading space does the same; it appears as the
    // double space in the expected call. A save that fails or panics answers false and stops
    // before the event.
    const std::vector<Case> cases = {
        {"same host: saved and shown, no restart", args, true, false, {}, true,
         {"cached_host", save, "emit_global_config_server"}, nullptr},
        {"another host restarts the rack links", with({{"host", "other.example:8883"}}), true, false, {}, true,
         {"cached_host", "update_server other.example:8883 VQT0123456789012 Dark false false",
          "emit_global_config_server", "restart_rack_links server_host_changed"},
         nullptr},
        {"letter case counts", with({{"host", "Broker.example:8883"}}), true, false, {}, true,
         {"cached_host", "update_server Broker.example:8883 VQT0123456789012 Dark false false",
          "emit_global_config_server", "restart_rack_links server_host_changed"},
         nullptr},
        {"surrounding spaces count", with({{"host", " broker.example:8883"}}), true, false, {}, true,
         {"cached_host", "update_server  broker.example:8883 VQT0123456789012 Dark false false",
          "emit_global_config_server", "restart_rack_links server_host_changed"},
         nullptr},
        {"update options passed", with({{"betaUpdates", true}, {"autoInstallUpdates", true}}), true, false, {}, true,
         {"cached_host", "update_server broker.example:8883 VQT0123456789012 Dark true true", "emit_global_config_server"},
         nullptr},
        {"not saved: false, no event, no restart", with({{"host", "other.example:8883"}}), false, false, {}, false,
         {"cached_host", "update_server other.example:8883 VQT0123456789012 Dark false false"}, nullptr},
        {"the blocking job panics", with({{"host", "other.example:8883"}}), true, true, {}, false,
         {"cached_host", "update_server other.example:8883 VQT0123456789012 Dark false false"},
         "ERROR [config] update_server: blocking task failed: disk on fire\n"},
        {"the settings event fails: logged, still true", args, true, false,
         std::unexpected(std::string("app handle not set")), true, {"cached_host", save, "emit_global_config_server"},
         "ERROR [config] Failed to emit global-config-server after update: app handle not set\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        *script = Script{};
        // The reset above also brings back the original cached host. Without it, the row with the
        // update options would start from a host changed by the row before, see a difference and
        // restart the links against its expectation.
        script->server_saved = c.saved;
        script->throw_in_blocking = c.job_panics;
        script->emit = c.emit;
        calls.clear();
        test::LogCapture logs;
        EXPECT_EQ(call("update_server", c.args), Outcome(c.answer));
        EXPECT_EQ(calls.all(), c.calls);
        // On a mismatch the captured lines are printed, because a failed contains() would not show
        // what was logged instead.
        if (c.log) {
            EXPECT_TRUE(logs.contains(c.log)) << ::testing::PrintToString(logs.lines());
        }
    }
}

// Saving comes first; only after it succeeds are the readers scanned again and waiting rack cards
// connected. A refusal or a panic ends the command at the save.
TEST_F(CommandTable, UpdateCardSteps) {
    test::LogCapture logs;
    // The page sends two fields, and the saved record spells out the other seven as null.
    const std::string persist = fmt::format("persist_card {} {}", CARD,
                                            R"({"iccid":"89AB","expire":null,"name":"Fleet","t_protocol":null,"card_type":null,"structure_version":null,"company_name":null,"company_address":null,"last_auth":null})");
    const ordered_json args = {{"cardnumber", CARD}, {"content", {{"iccid", "89AB"}, {"name", "Fleet"}}}};

    EXPECT_EQ(call("update_card", args), Outcome(nullptr)) << "null, not true";
    // The answer is given after these steps, so the list is already complete when call() returns
    // and no wait is needed.
    EXPECT_EQ(calls.all(), (std::vector<std::string>{persist, "request_rescan", "connect_pending_rack_cards"}));

    calls.clear();
    script->persist = std::unexpected(std::string("invalid ICCID 'XYZ': hex digits expected"));
    EXPECT_EQ(call("update_card", args), Outcome(std::unexpected(std::string("invalid ICCID 'XYZ': hex digits expected"))));
    EXPECT_EQ(calls.all(), std::vector<std::string>{persist}) << "no rescan after a refusal";

    calls.clear();
    // The scripted error is still set, but the fake throws before returning it. The page gets a
    // general text, while the cause, "disk on fire", goes to the log only.
    script->throw_in_blocking = true;
    EXPECT_EQ(call("update_card", args), Outcome(std::unexpected(std::string("internal error while saving the card"))));
    EXPECT_EQ(calls.all(), std::vector<std::string>{persist});
    EXPECT_TRUE(logs.contains("ERROR [config] update_card: blocking task failed: disk on fire\n"));
}

// The command first asks whether the card is registered, then finds the path of the file, then
// removes the card there. Each step runs only if the one before succeeded.
TEST_F(CommandTable, RemoveCardStepsOverFakes) {
    test::LogCapture logs;
    EXPECT_EQ(call("remove_card", {{"cardnumber", CARD}}), Outcome(nullptr));
    EXPECT_EQ(calls.all(), (std::vector<std::string>{"card_registered " + CARD, "config_path",
                                                     "remove_card_from_config /nowhere/config.yaml " + CARD}));
    EXPECT_TRUE(logs.contains("INFO  [config] Card ABCDEFGH12345678 removed from config\n"));

    // A default-constructed expected holds success. The name makes the rows below read as "the
    // registry knows this card".
    const std::expected<void, std::string> known;
    struct Case {
        const char* what;
        std::expected<void, std::string> registered;
        std::expected<std::filesystem::path, std::string> path;
        // Goes into throw_in_blocking. Of the three fakes used by this command only config_path
        // reacts to that flag, so the panic hits exactly this step.
        bool path_panics;
        std::expected<void, std::string> remove;
        std::string error;
        std::vector<std::string> calls;
    };
    const auto registered = "card_registered " + CARD;
    // The first and last rows end in the same error text. Only the call list tells them apart: one
    // stops at the registry's check, the other gets as far as the file.
    const std::vector<Case> cases = {
        // Not in the registry's cache: answered without a job on the pool or a read of the file.
        {"not in the registry", std::unexpected(std::string("Card not found in configuration")),
         std::filesystem::path("/x/config.yaml"), false, {},
         "Failed to remove card from config: Card not found in configuration", {registered}},
        {"no path", known, std::unexpected(std::string("Failed to get home directory environment variable")), false,
         {}, "Failed to get config path: Failed to get home directory environment variable",
         {registered, "config_path"}},
        {"the path job panics", known, std::filesystem::path("/x"), true, {},
         "Failed to get config path: get_config_path: blocking task failed: disk on fire",
         {registered, "config_path"}},
        {"gone from the file meanwhile", known, std::filesystem::path("/x/config.yaml"), false,
         std::unexpected(std::string("Card not found in configuration")),
         "Failed to remove card from config: Card not found in configuration",
         {registered, "config_path", "remove_card_from_config /x/config.yaml " + CARD}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        *script = Script{};
        script->registered = c.registered;
        script->config_path = c.path;
        script->throw_in_blocking = c.path_panics;
        script->remove = c.remove;
        calls.clear();
        // One capture spans the whole test, and the successful removal at the top has logged
        // "removed from config". Without this clear the last check in the loop would find that old
        // line.
        logs.clear();
        EXPECT_EQ(call("remove_card", {{"cardnumber", CARD}}), Outcome(std::unexpected(c.error)));
        EXPECT_EQ(calls.all(), c.calls);
        // The page and the log get the same wording, so an error shown in the window can be
        // searched for in the log.
        EXPECT_TRUE(logs.contains("ERROR [config] " + c.error + "\n")) << ::testing::PrintToString(logs.lines());
        EXPECT_FALSE(logs.contains("removed from config"));
    }
}

// ---- exactly one answer ------------------------------------------------------------

TEST_F(CommandTable, ABodyThatThrowsIsAnsweredOnceAndReportedAsAPanic) {
    // Guards panics, because the hook runs on whichever thread the exception surfaced on, while
    // the test thread polls the list.
    std::mutex m;
    std::vector<std::string> panics;
    // The hook captures locals of this test by reference, so the previous one has to be back in
    // place before they go out of scope.
    auto previous = rt::set_panic_hook([&](const rt::PanicInfo& info) {
        std::lock_guard lock(m);
        panics.push_back(info.message);
    });
    script->throw_in_task = true;
    auto inv = invoke("app_connection", ordered_json::object());
    auto answer = inv.answer->wait();
    ASSERT_TRUE(answer);
    // The page learns the command's name and nothing about the cause. The exception's text goes to
    // the panic report, which is checked below.
    EXPECT_EQ(*answer, Outcome(std::unexpected(std::string("the command `app_connection` failed with an internal error"))));
    // The answer and the panic report are separate steps, and the answer may be seen first.
    // Polling avoids restoring the old hook before the report has arrived.
    test::eventually([&] {
        std::lock_guard lock(m);
        return !panics.empty();
    });
    rt::set_panic_hook(previous);
    // Leaves a moment for a wrong second answer to show up before the deliveries are counted.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(inv.answer->count(), 1);
    std::lock_guard lock(m);
    // Must stop the test if the list is empty, since the next line reads its first element.
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_NE(panics[0].find("broken invariant"), std::string::npos) << panics[0];
}

TEST_F(CommandTable, AnExceptionInTheTableItselfIsAnsweredOnce) {
    // Text that is not UTF-8 cannot come from a page, but it makes decoding
    // the record throw: the page still gets one answer, and no body runs.
    std::atomic<int> reported{0};
    // A counter is enough here, as only the number of reports matters. It is atomic because a hook
    // may be called from any thread.
    auto previous = rt::set_panic_hook([&](const rt::PanicInfo&) { ++reported; });
    // The byte 0xff never occurs in valid UTF-8, so the failure comes from handling the text and
    // not from a missing key or a wrong type.
    auto inv = invoke("update_card", {{"cardnumber", CARD}, {"content", {{"name", "\xff"}}}});
    // Restored directly after the dispatch and without waiting, which works because the exception
    // is caught and reported on the calling thread before invoke() returns.
    rt::set_panic_hook(previous);
    EXPECT_EQ(reported.load(), 1) << "reported like a panic";
    ASSERT_TRUE(inv.known);
    // No wait here either: the answer has to be present once dispatch has returned, as with
    // ordinary decoding errors.
    std::lock_guard lock(inv.answer->m);
    ASSERT_TRUE(inv.answer->value.has_value());
    EXPECT_EQ(*inv.answer->value, Outcome(std::unexpected(std::string("the command `update_card` failed with an internal error"))));
    EXPECT_EQ(inv.answer->deliveries, 1);
    EXPECT_EQ(calls.all(), std::vector<std::string>{});
}

TEST_F(CommandTable, ManyCommandsInFlightEachAnsweredOnce) {
    // Mixes the ways of answering: at once with an error (the wrongly written cardNumber), at once
    // with a value (the changelog), a refusal by the duration limit, blocking jobs, and coroutines
    // on the runtime.
    std::vector<std::pair<std::string, ordered_json>> mix = {
        {"get_app_connection_status", ordered_json::object()},
        {"update_theme", {{"theme", "Dark"}}},
        {"remove_card", {{"cardNumber", CARD}}},
        {"update_card", {{"cardnumber", CARD}, {"content", ordered_json::object()}}},
        {"set_debug_log", {{"enabled", true}, {"duration", 604801}}},
        {"manual_sync_cards", {{"readername", ""}, {"restart", false}}},
        {"get_changelog", ordered_json::object()},
    };
    std::vector<Invocation> all;
    // Everything is started before anything is waited for, so the commands can overlap. Seventy
    // invocations over seven entries run each entry ten times.
    for (int i = 0; i < 70; ++i) all.push_back(invoke(mix[i % mix.size()].first, mix[i % mix.size()].second));
    for (auto& inv : all) ASSERT_TRUE(inv.answer->wait());
    // The counts are taken only after all have answered and a short pause, so that a duplicate
    // delivered late is still seen.
    std::this_thread::sleep_for(20ms);
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(mix[i % mix.size()].first);
        EXPECT_EQ(all[i].answer->count(), 1);
    }
}

// ---- against a real configuration file ----------------------------------------------

class CommandTableWithConfig : public test::ConfigEnv {
protected:
    // Stands in for the card services behind the registry and records what a removal asks of them,
    // in order.
    std::shared_ptr<test::RecordingCardServices> card_services = std::make_shared<test::RecordingCardServices>();
    // Written by the service callbacks without a lock of its own. update_card answers after both
    // steps, and that answer passes through the Answer's mutex, so a test may read this once
    // call() has returned.
    std::vector<std::string> rescans;

    // The base environment comes first, then the configuration is initialised, and only then are
    // the recorders installed. If the configuration cannot be set up, the ASSERT ends the setup
    // there.
    void SetUp() override {
        ConfigEnv::SetUp();
        ASSERT_TRUE(config::init::init_config().has_value());
        config::services::install(card_services);
        commands::Services s;  // the real registry; the reader and rack steps recorded
        // Only the two steps that would reach readers and racks are replaced. The fields left
        // alone keep their defaults, so saving and removing run the real code.
        s.request_rescan = [this] { rescans.push_back("request_rescan"); };
        s.connect_pending_rack_cards = [this]() -> asio::awaitable<void> {
            rescans.push_back("connect_pending_rack_cards");
            co_return;
        };
        commands::testing::set_services(std::move(s));
        // Drops the events recorded during setup, so a test sees only those its own commands
        // cause.
        app_->clear();
    }
    // The callbacks capture this fixture, so they are removed first, while it and the base
    // environment are still complete.
    void TearDown() override {
        commands::testing::reset();
        ConfigEnv::TearDown();
    }
};

TEST_F(CommandTableWithConfig, SaveAndRemoveACard) {
    test::LogCapture logs;
    // A number the registry refuses: its text, and no rescan.
    EXPECT_EQ(call("update_card", {{"cardnumber", "abcd"}, {"content", {{"iccid", ""}}}}),
              Outcome(std::unexpected(std::string("invalid card number 'abcd': 16 characters A-Z, 0-9 expected"))));
    // The refused number stopped the command at the save, so neither later step ran.
    EXPECT_TRUE(rescans.empty());

    EXPECT_EQ(call("update_card", {{"cardnumber", CARD}, {"content", {{"iccid", "89AB"}, {"name", "Fleet"}}}}),
              Outcome(nullptr));
    EXPECT_EQ(rescans, (std::vector<std::string>{"request_rescan", "connect_pending_rack_cards"}));
    // Stops the test if the card is missing, because at() on the next line would throw for an
    // unknown key.
    ASSERT_TRUE(load().cards.contains(CARD));
    EXPECT_EQ(load().cards.at(CARD).name, std::optional<std::string>("Fleet"));

    // Clears the events of the save, so the check after the failed removal counts only what that
    // removal emitted.
    app_->clear();
    // This number has sixteen valid characters, so it is refused for being absent and not for its
    // form. Nothing may be emitted or disconnected for it.
    EXPECT_EQ(call("remove_card", {{"cardnumber", "NOPE000000000000"}}),
              Outcome(std::unexpected(std::string("Failed to remove card from config: Card not found in configuration"))));
    EXPECT_TRUE(app_->events().empty());
    EXPECT_TRUE(card_services->calls().empty());

    EXPECT_EQ(call("remove_card", {{"cardnumber", CARD}}), Outcome(nullptr));
    EXPECT_FALSE(load().cards.contains(CARD));
    // Each removal step once: connections, rack sessions, then one event.
    EXPECT_EQ(card_services->calls(),
              (std::vector<std::string>{"remove_connections:" + CARD, "disconnect_rack_card:" + CARD}));
    auto events = app_->events_named("global-card-config-updated");
    // Exactly one event, checked before the first element is read. Its null content tells the
    // window that the card is gone.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.dump(), R"({"card_number":"ABCDEFGH12345678","content":null})");
    // The search below returns iterators into this copy, so the copy has to stay unchanged while
    // they are compared.
    auto lines = logs.lines();
    // Finds the first line containing the text, or end() if there is none. As the lines are kept
    // in order, comparing two results compares which was logged first.
    auto at = [&](std::string_view text) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    // Both lines must exist before their order is compared. If the second were missing, its end()
    // would lie behind the first and the order check would pass wrongly.
    ASSERT_NE(at("Removed connection for card " + CARD), lines.end());
    ASSERT_NE(at("INFO  [config] Card " + CARD + " removed from config"), lines.end());
    EXPECT_LT(at("Removed connection for card " + CARD), at("Card " + CARD + " removed from config"));
    // The order check sees only the first match, so a connection removed and logged twice has to
    // be caught by counting.
    EXPECT_EQ(logs.matching("Removed connection for card").size(), 1u);
}

}  // namespace
}  // namespace vqt
