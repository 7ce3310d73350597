// The window's own page in WebKitGTK, through the real bridge, scheme
// handler and command table: the page sends "frontend-loaded" once; the
// state replayed at that moment is all shown (so the page listened before it
// asked); then 50 commands in flight at once each get their own answer once.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "rt/rt.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "window_role.hpp"

extern "C" void bridge_test_resources_register_resource(void);

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using vqt::shell::CommandReply;

constexpr auto TEST_DEADLINE = 60s;
// A multiple of ten, so the burst holds five of each kind of command.
constexpr int INVOKES = 50;

// Nested braces become an object only when every element is a pair that starts with a string; {1,
// 0} and {1767225600, true} therefore stay arrays.
ordered_json card(const char* iccid, const char* name, std::uint64_t expire) {
    return {{"iccid", iccid}, {"expire", expire}, {"name", name}, {"t_protocol", "T1"}, {"card_type", 4},
            {"structure_version", {1, 0}}, {"company_name", "Spedition Nord"}, {"company_address", nullptr},
            {"last_auth", {1767225600, true}}};
}

// Three cards and two readers. Reader A names the first card's number, so its title is expected to
// be "Truck 7"; Reader B has an empty number and is expected as "New card detected", "Not linked".
void replay(const vqt::AppHandlePtr& app) {
    (void)app->emit("global-config-server", {{"host", "broker.example:8883"}, {"ident", "VQT0123456789012"},
                                             {"dark_theme", "Auto"}, {"beta_updates", "false"},
                                             {"auto_install_updates", "false"}});
    (void)app->emit("global-card-config-updated",
                    {{"card_number", "DE00000000000001"}, {"content", card("89AB000000000001", "Truck 7", 1893456000)}});
    (void)app->emit("global-card-config-updated",
                    {{"card_number", "DE00000000000002"}, {"content", card("", "Spare card", 1893456000)}});
    (void)app->emit("global-card-config-updated",
                    {{"card_number", "DE00000000000003"}, {"content", card("", "Office", 1600000000)}});
    (void)app->emit("app-connection-status", true);
    (void)app->emit("global-cards-sync", {{"iccid", "89AB000000000001"}, {"reader_name", "Reader A"},
                                          {"card_state", "State(CHANGED | PRESENT)"}, {"card_number", "DE00000000000001"},
                                          {"online", true}, {"authentication", nullptr}, {"problem", nullptr}});
    (void)app->emit("global-cards-sync", {{"iccid", "77FF000000000009"}, {"reader_name", "Reader B"},
                                          {"card_state", "State(CHANGED | PRESENT)"}, {"card_number", ""},
                                          {"online", nullptr}, {"authentication", nullptr}, {"problem", nullptr}});
}

// The burst: ten kinds of command, each answered its own way; the index is
// part of the arguments where the answer depends on it.
ordered_json plan() {
    // Each entry is a two-element array, name then arguments. On an object, push_back would take
    // such a pair as a key and its value.
    ordered_json p = ordered_json::array();
    for (int i = 0; i < INVOKES; ++i) {
        std::string tag = std::to_string(i);
        switch (i % 10) {
            case 0: p.push_back({"get_app_connection_status", ordered_json::object()}); break;
            case 1: p.push_back({"get_changelog", ordered_json::object()}); break;
            // One second above the limit of 604800 that the expected error names.
            case 2: p.push_back({"set_debug_log", {{"enabled", true}, {"duration", 604801}}}); break;
            case 3: p.push_back({"update_theme", {{"theme", "T" + tag}}}); break;
            case 4: p.push_back({"manual_sync_cards", {{"readername", "R" + tag}, {"restart", false}}}); break;
            // The key has a capital N; the expected answer reports `cardnumber` as missing, so the
            // spelling must stay.
            case 5: p.push_back({"remove_card", {{"cardNumber", tag}}}); break;
            case 6: p.push_back({"no_such_command", ordered_json::object()}); break;
            case 7: p.push_back({"app_connection", ordered_json::object()}); break;
            case 8: p.push_back({"update_card", {{"cardnumber", "C" + tag}, {"content", {{"iccid", ""}}}}}); break;
            case 9: p.push_back({"blink_rack_slot", {{"rackId", "R" + tag}, {"slot", 3}}}); break;
        }
    }
    return p;
}

ordered_json ok(ordered_json v) { return {{"ok", true}, {"value", std::move(v)}}; }
ordered_json err(std::string e) { return {{"ok", false}, {"error", std::move(e)}}; }

// Mirrors plan() for the same index: i = 18 is kind 8, was sent with "C18" and must come back as
// "refused C18".
ordered_json expected_outcome(int i) {
    std::string tag = std::to_string(i);
    switch (i % 10) {
        // False although replay() emits true: the emitted event does not set what this command
        // returns.
        case 0: return ok(false);
        case 1: return ok(std::string(vqt::commands::changelog()));
        case 2: return err("duration must be 0..=604800 seconds");
        case 3: return ok(i % 2 == 1);
        case 4: return i % 2 == 0 ? ok(nullptr) : err("sync failed for R" + tag);
        case 5: return err("invalid args `cardnumber` for command `remove_card`: missing required key `cardnumber`");
        case 6: return err("unknown command no_such_command");
        case 7: return err("the command `app_connection` failed with an internal error");
        case 8: return err("refused C" + tag);
        default: return err("not_local");  // no slot engine runs on that rack
    }
}

// Bodies that answer from the blocking pool and the runtime after small,
// different delays, so the answers come back out of order.
vqt::commands::Services services() {
    vqt::commands::Services s;
    s.update_theme = [](const std::string& theme) {
        // The number behind the prefix sets both delay and answer: "T13" sleeps 91 % 40 = 11 ms
        // and gives true.
        int n = std::stoi(theme.substr(1));
        std::this_thread::sleep_for(std::chrono::milliseconds((n * 7) % 40));
        return n % 2 == 1;
    };
    // The reader name is taken by value, so the coroutine keeps its own copy while it is
    // suspended.
    s.manual_sync_cards = [](std::string reader, bool) -> asio::awaitable<std::expected<void, std::string>> {
        int n = std::stoi(reader.substr(1));
        // "R4" waits 44 ms and "R14" only 154 % 50 = 4 ms, so the later request can be answered
        // first.
        co_await vqt::rt::sleep_for(std::chrono::milliseconds((n * 11) % 50));
        if (n % 2 == 0) co_return std::expected<void, std::string>{};
        co_return std::unexpected("sync failed for " + reader);
    };
    s.app_connection = []() -> asio::awaitable<void> {
        co_await vqt::rt::sleep_for(5ms);
        // This text must not reach the page, which is expected to get only the general internal
        // error.
        throw std::logic_error("a bug in a body");
    };
    s.persist_card = [](const std::string& number, const vqt::config::types::CardConfig&)
        -> std::expected<void, std::string> { return std::unexpected("refused " + number); };
    s.request_rescan = [] {};
    return s;
}

TEST(ShellPage, StartUpReplayIsShownAndConcurrentCommandsSettleOnce) {
    bridge_test_resources_register_resource();
    vqt::commands::testing::set_services(services());

    vqt::AppHandlePtr handle;
    std::vector<ordered_json> loaded;  // main thread only
    std::optional<ordered_json> report;
    int table_invocations = 0;
    std::thread watchdog;
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;

    vqt::shell::Callbacks callbacks;
    callbacks.setup = [&](vqt::shell::Shell& shell) -> std::expected<void, std::string> {
        handle = shell.handle();
        // Started here because it needs the handle; it keeps its own copy, so it never reads the
        // outer variable from its thread.
        watchdog = std::thread([&, h = handle] {
            std::unique_lock lock(m);
            // False only if `finished` is still unset at the deadline, so a spurious wake does not
            // end the run.
            if (!cv.wait_for(lock, TEST_DEADLINE, [&] { return finished; })) h->exit(3);
        });
        vqt::shell::WindowSpec spec;
        spec.title = "Page test";
        spec.page = "test/page_probe.html";
        if (auto created = shell.create_window(spec); !created) return created;
        shell.listen("main", "frontend-loaded", [&](const ordered_json& payload) {
            loaded.push_back(payload);
            replay(handle);  // at once: anything the page does not listen to yet is lost
        });
        return {};
    };
    callbacks.command = [&](const std::string& name, const ordered_json& args, CommandReply& reply) {
        if (name == "probe_plan") {
            reply.ok({{"plan", plan()}});
            return true;
        }
        if (name == "report") {
            // Stored before the exit is asked for, since the checks after the loop read it.
            report = args;
            reply.ok(nullptr);
            handle->exit(0);
            return true;
        }
        // The two probe commands have returned by now, so this counts the burst alone and must end
        // at 50.
        ++table_invocations;
        return vqt::dispatch_ipc_command(name, args, reply);
    };

    char arg0[] = "page_test";
    char* argv[] = {arg0, nullptr};
    int status = vqt::shell::gtk::run_shell(1, argv, std::move(callbacks));
    {
        // Set under the lock, or the watchdog could miss the wake between its check and its wait
        // and hold up the join until the deadline.
        std::lock_guard lock(m);
        finished = true;
    }
    cv.notify_all();
    watchdog.join();
    vqt::commands::testing::reset();

    ASSERT_EQ(status, 0) << "the page did not report (3 means the test deadline passed)";
    // Fatal, because the next line dereferences the report.
    ASSERT_TRUE(report.has_value());
    const ordered_json& r = *report;

    ASSERT_EQ(loaded.size(), 1u) << "frontend-loaded is sent once";
    EXPECT_EQ(loaded[0].dump(), R"({"message":"Hello from frontend!"})");

    EXPECT_EQ(r["shown"], true) << r.dump(2);
    // The replayed ident without its first three characters.
    EXPECT_EQ(r["ident"], "0123456789012");
    EXPECT_EQ(r["connection"], "Server connected");
    // The outer parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(r["reader_titles"], (ordered_json{"Truck 7", "New card detected"}));
    EXPECT_EQ(r["reader_status"], (ordered_json{"Online", "Not linked"}));
    EXPECT_EQ(r["tile_names"], (ordered_json{"Truck 7", "Spare card", "Office"}));
    EXPECT_EQ(r["saved_title"], "Saved cards (3)");
    // The style sheet and its fonts come from the compiled-in pages and apply.
    EXPECT_EQ(r["fonts"], (ordered_json{"Roboto 400 loaded", "Roboto 500 loaded"}));
    ASSERT_EQ(r["sheets"].size(), 1u);
    EXPECT_EQ(r["sheets"][0]["href"], "kestrum://localhost/style.css");
    EXPECT_GT(r["sheets"][0]["rules"].get<int>(), 0) << "the style sheet was refused";
    EXPECT_EQ(r["panel_radius"], "14px");

    // Fatal on a wrong size, so the loop below indexes only outcomes that exist.
    ASSERT_EQ(r["outcomes"].size(), static_cast<std::size_t>(INVOKES));
    EXPECT_EQ(table_invocations, INVOKES);
    for (int i = 0; i < INVOKES; ++i) {
        SCOPED_TRACE(i);
        // Compared with exactly 1, so a command that never settled fails here as does one that
        // settled twice.
        EXPECT_EQ(r["settled"][i], 1);
        EXPECT_EQ(r["outcomes"][i], expected_outcome(i));
    }
}

}  // namespace

int main(int argc, char** argv) { return vqt_e2e::shell_test_main(argc, argv); }
