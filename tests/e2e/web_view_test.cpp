// The window's web view lives only while the window is shown: a real window
// under Xvfb, created hidden, runs no window process and no web engine; shown,
// its window process gets a view whose page (the window's own, with a probe
// beside it) asks for the state and shows it; hidden, the window process is
// ended after the delay and every process of the engine with it; events sent meanwhile are accepted and dropped, and a command
// answer owed to the released page goes nowhere; shown again, a new page in a
// new web process shows the state as it is now. Hidden and shown again within
// the delay, the page stays as it was.

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/internal.hpp"
#include "window_role.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using vqt::shell::CommandReply;
using Clock = std::chrono::steady_clock;

constexpr auto DEADLINE = 30s;
constexpr auto RELEASE_DELAY = 300ms;

// Every process below this one (the window program, and the web engine's
// processes below it): pid -> name.
std::map<int, std::string> processes_below() {
    std::map<int, std::vector<int>> children;
    std::map<int, std::string> names;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            std::string name = entry->d_name;
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat("/proc/" + name + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            auto close = text.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(text.substr(close + 2));
            std::string state;
            int parent = 0;
            rest >> state >> parent;
            int pid = std::stoi(name);
            children[parent].push_back(pid);
            std::ifstream comm("/proc/" + name + "/comm");
            std::getline(comm, names[pid]);
        }
        closedir(proc);
    }
    std::map<int, std::string> found;
    std::vector<int> todo = children[getpid()];
    while (!todo.empty()) {
        int pid = todo.back();
        todo.pop_back();
        for (int child : children[pid]) todo.push_back(child);
        found[pid] = names[pid];
    }
    return found;
}

std::set<int> web_processes() {
    std::set<int> pids;
    for (const auto& [pid, name] : processes_below())
        if (name.starts_with("WebKitWebProces")) pids.insert(pid);
    return pids;
}

ordered_json card(const char* iccid, const char* name) {
    return {{"iccid", iccid}, {"expire", 1893456000}, {"name", name}, {"t_protocol", "T1"}, {"card_type", 4},
            {"structure_version", {1, 0}}, {"company_name", nullptr}, {"company_address", nullptr},
            {"last_auth", nullptr}};
}

ordered_json reader(const char* name, const char* iccid, const char* number) {
    return {{"iccid", iccid}, {"reader_name", name}, {"card_state", "State(CHANGED | PRESENT)"},
            {"card_number", number}, {"online", true}, {"authentication", nullptr}, {"problem", nullptr}};
}

// What the application knows; the page is sent all of it when it loads.
struct AppState {
    std::string ident;
    bool online = false;
    std::vector<std::pair<std::string, ordered_json>> cards;
    std::vector<ordered_json> readers;

    void send(const vqt::AppHandlePtr& app) const {
        (void)app->emit("global-config-server",
                        {{"host", "broker.example:8883"}, {"ident", ident}, {"dark_theme", "Auto"}});
        for (const auto& [number, content] : cards)
            (void)app->emit("global-card-config-updated", {{"card_number", number}, {"content", content}});
        (void)app->emit("app-connection-status", online);
        for (const auto& row : readers) (void)app->emit("global-cards-sync", row);
    }
    ordered_json expectation() const {
        return {{"readers", readers.size()}, {"tiles", cards.size()},
                {"connection", online ? "Server connected" : "Server disconnected"}};
    }
};

AppState state_before() {
    AppState s;
    s.ident = "VQT0000000000001";
    s.cards = {{"DE00000000000001", card("89AB000000000001", "Truck 7")}};
    s.readers = {reader("Reader A", "89AB000000000001", "DE00000000000001")};
    return s;
}

// What changed while the window was hidden.
AppState state_after() {
    AppState s;
    s.ident = "VQT0000000000002";
    s.online = true;
    s.cards = {{"DE00000000000001", card("89AB000000000001", "Truck 7")},
               {"DE00000000000002", card("", "Spare card")}};
    s.readers = {reader("Reader A", "89AB000000000001", "DE00000000000001"),
                 reader("Reader B", "77FF000000000009", "")};
    return s;
}

// Everything the main thread and the driver share.
struct Shared {
    std::mutex mutex;
    AppState state = state_before();
    int loads = 0;
    std::vector<ordered_json> reports;
    std::vector<CommandReply> held;

    template <typename F>
    auto with(F f) {
        std::lock_guard lock(mutex);
        return f(*this);
    }
};

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = DEADLINE) {
    auto end = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Emits `count` events from each of `threads` threads; returns how many were refused.
int emit_burst(const vqt::AppHandlePtr& app, int threads, int count) {
    std::atomic<int> refused{0};
    std::vector<std::thread> workers;
    const std::string filler(512, 'x');
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < count; ++i)
                if (!app->emit("rack-state", ordered_json{{"t", t}, {"i", i}, {"filler", filler}})) ++refused;
        });
    for (auto& w : workers) w.join();
    return refused.load();
}

TEST(ShellWebView, CreatedOnShowReleasedWhenHiddenRecreatedWithTheState) {
    bridge_test_resources_register_resource();
    vqt::shell::gtk::web_view_policy().release_delay = RELEASE_DELAY;

    Shared shared;
    vqt::AppHandlePtr handle;
    std::vector<std::string> failures;  // written by the driver only, read after it ends
    std::thread driver;

    auto fail = [&](std::string what) {
        failures.push_back(std::move(what));
        handle->exit(3);
    };

    auto drive = [&] {
        const vqt::AppHandlePtr app = handle;
        auto show = [&] {
            app->show();
            app->unminimize();
            app->set_focus();
        };
        auto reports = [&] { return shared.with([](Shared& s) { return s.reports.size(); }); };

        // 1. Created hidden: no page, no engine. Absence shows only over a bounded while.
        for (auto end = Clock::now() + 1500ms; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
            if (!processes_below().empty()) return fail("a window or engine process runs for a window never shown");
        }
        if (int refused = emit_burst(app, 4, 2000); refused != 0)
            return fail(std::to_string(refused) + " events were refused while no page exists");

        // 2. Shown: a view, a web process, a page that asks for the state and shows it.
        show();
        if (!wait_until([&] { return reports() == 1; })) return fail("the page did not report after the first show");
        const std::set<int> first = web_processes();
        if (first.empty()) return fail("no web process while the window is shown");
        if (!wait_until([&] { return shared.with([](Shared& s) { return s.held.size(); }) == 1; }))
            return fail("the page's held command did not arrive");

        // 3. Hidden: after the delay the view goes, and every process of the engine with it.
        auto hidden_at = Clock::now();
        app->hide();
        if (!wait_until([] { return processes_below().empty(); }))
            return fail("the window's process or the web engine still runs after the window was hidden");
        if (Clock::now() - hidden_at < RELEASE_DELAY - 50ms) return fail("the view was released before the delay");

        // 4. Meanwhile: the answer owed to the gone page goes nowhere; events are
        // accepted and dropped; the state changes.
        shared.with([](Shared& s) {
            for (auto& reply : s.held) reply.ok("too late");
            s.held.clear();
            s.state = state_after();
            return 0;
        });
        if (int refused = emit_burst(app, 4, 2000); refused != 0)
            return fail(std::to_string(refused) + " events were refused while the view was released");

        // 5. Shown again: a new page in a new web process, showing the state as it is now.
        show();
        if (!wait_until([&] { return reports() == 2; })) return fail("the page did not report after the second show");
        const std::set<int> second = web_processes();
        for (int pid : second)
            if (first.contains(pid)) return fail("the page came back in the released web process");
        if (second.empty()) return fail("no web process after the second show");

        // 6. Hidden and shown again within the delay: the page stays as it was.
        if (!wait_until([&] { return shared.with([](Shared& s) { return s.held.size(); }) == 1; }))
            return fail("the second page's held command did not arrive");
        vqt::shell::gtk::post_to_main([] { vqt::shell::gtk::web_view_policy().release_delay = 10s; });
        app->hide();
        std::this_thread::sleep_for(RELEASE_DELAY * 2);
        show();
        std::this_thread::sleep_for(1s);
        if (web_processes() != second) return fail("the web process changed although the window came back in time");
        if (shared.with([](Shared& s) { return s.loads; }) != 2) return fail("the page reloaded within the delay");

        shared.with([](Shared& s) {
            s.held.clear();
            return 0;
        });
        app->exit(0);
    };

    vqt::shell::Callbacks callbacks;
    callbacks.setup = [&](vqt::shell::Shell& shell) -> std::expected<void, std::string> {
        handle = shell.handle();
        vqt::shell::WindowSpec spec;
        spec.title = "View test";
        spec.page = "test/view_probe.html";
        spec.visible = false;
        if (auto created = shell.create_window(spec); !created) return created;
        shell.listen("main", "frontend-loaded", [&](const ordered_json&) {
            AppState now = shared.with([](Shared& s) {
                ++s.loads;
                return s.state;
            });
            now.send(handle);
        });
        driver = std::thread(drive);
        return {};
    };
    callbacks.command = [&](const std::string& name, const ordered_json& args, CommandReply& reply) {
        if (name == "probe_expect") {
            reply.ok(shared.with([](Shared& s) { return s.state.expectation(); }));
        } else if (name == "report") {
            shared.with([&](Shared& s) {
                s.reports.push_back(args);
                return 0;
            });
            reply.ok(nullptr);
        } else if (name == "hold") {
            shared.with([&](Shared& s) {
                s.held.push_back(std::move(reply));
                return 0;
            });
        } else {
            return false;
        }
        return true;
    };

    char arg0[] = "web_view_test";
    char* argv[] = {arg0, nullptr};
    int status = vqt::shell::gtk::run_shell(1, argv, std::move(callbacks));
    if (driver.joinable()) driver.join();

    for (const auto& failure : failures) ADD_FAILURE() << failure;
    ASSERT_EQ(status, 0);

    ASSERT_EQ(shared.reports.size(), 2u);
    const ordered_json& before = shared.reports[0];
    EXPECT_EQ(before["shown"], true) << before.dump(2);
    EXPECT_EQ(before["ident"], "0000000000001");
    EXPECT_EQ(before["connection"], "Server disconnected");
    EXPECT_EQ(before["reader_titles"], (ordered_json{"Truck 7"}));
    EXPECT_EQ(before["tile_names"], (ordered_json{"Truck 7"}));

    const ordered_json& after = shared.reports[1];
    EXPECT_EQ(after["shown"], true) << after.dump(2);
    EXPECT_EQ(after["ident"], "0000000000002");
    EXPECT_EQ(after["connection"], "Server connected");
    EXPECT_EQ(after["reader_titles"], (ordered_json{"Truck 7", "New card detected"}));
    EXPECT_EQ(after["tile_names"], (ordered_json{"Truck 7", "Spare card"}));
    EXPECT_EQ(shared.loads, 2);
}

}  // namespace

int main(int argc, char** argv) { return vqt_e2e::shell_test_main(argc, argv); }
