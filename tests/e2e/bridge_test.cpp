// The GTK shell's command bridge and event delivery, end to end: a real
// window and web view under Xvfb load a test page from the compiled-in
// resources (and the application's own page in a second window); the page
// invokes commands (answered now, later from another thread, with errors,
// unknown, dropped), tries to reach outside the app's origin, and receives a
// burst of events emitted from another thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "shell/gtk/gtk_shell.hpp"
#include "window_role.hpp"

extern "C" void bridge_test_resources_register_resource(void);

namespace {

using nlohmann::ordered_json;
using vqt::shell::CommandReply;

constexpr int TICKS = 300;
// Bounds the whole run: a page that never finishes would otherwise keep run_shell from returning.
constexpr auto TEST_DEADLINE = std::chrono::seconds(60);
constexpr auto NAVIGATION_SETTLE = std::chrono::milliseconds(1500);

// A plain HTTP server outside the app's origin that counts the connections it
// gets; the page must never reach it.
class OutsideServer {
public:
    // Port 0 lets the system choose a free port, which is read back below and handed to the page
    // by the "config" command.
    OutsideServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] {
            while (true) {
                asio::ip::tcp::socket peer(io_);
                asio::error_code ec;
                acceptor_.accept(peer, ec);
                // Tested before the count goes up, so the destructor's own waking connection is
                // not counted.
                if (ec || stopping_) return;
                ++connections_;
                // The allow-origin header makes the answer readable from any origin, so a failed
                // fetch cannot be put down to the ordinary cross-origin check.
                static constexpr std::string_view answer =
                    "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nAccess-Control-Allow-Origin: *\r\n\r\nok";
                asio::write(peer, asio::buffer(answer), ec);
            }
        });
    }
    ~OutsideServer() {
        // Set before the connect, since accept blocks without a time limit and the thread looks at
        // the flag only once a connection wakes it. The join must come before the acceptor and
        // io_context are destroyed.
        stopping_ = true;
        asio::ip::tcp::socket waker(io_);
        asio::error_code ec;
        waker.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    unsigned short port() const { return port_; }
    int connections() const { return connections_; }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

struct Watchdog {
    std::mutex mutex;
    std::condition_variable cv;
    bool cancelled = false;
    std::thread thread;

    void start(vqt::AppHandlePtr handle) {
        thread = std::thread([this, handle] {
            std::unique_lock lock(mutex);
            // The predicate covers spurious wake-ups and a stop() that comes before the wait
            // begins. Only a real timeout exits, with 3, which the status check reports.
            if (!cv.wait_for(lock, TEST_DEADLINE, [this] { return cancelled; })) handle->exit(3);
        });
    }
    void stop() {
        {
            std::lock_guard lock(mutex);
            cancelled = true;
        }
        cv.notify_all();
        // Not joinable when setup never got as far as start().
        if (thread.joinable()) thread.join();
    }
};

TEST(ShellBridge, CommandsEventsAndOriginRules) {
    // Must come before run_shell, whose setup opens a page from these resources.
    bridge_test_resources_register_resource();

    OutsideServer outside;
    const unsigned short port = outside.port();

    // The callbacks and workers capture these locals by reference, so they have to stay alive
    // until run_shell has returned and the workers are joined.
    vqt::AppHandlePtr handle;
    std::optional<ordered_json> report;
    std::optional<ordered_json> frontend_payload;
    std::string bad_name_error;
    bool pong = false;
    int exit_callbacks = 0;
    std::vector<std::thread> workers;
    Watchdog watchdog;

    std::optional<ordered_json> placeholder_payload;
    bool finishing = false;
    // Ends the run once the test page is done and the placeholder page has loaded.
    auto maybe_finish = [&] {
        // Called from both the pong command and the placeholder's event, as either may come last.
        // `finishing` keeps a further call from starting a second exit worker.
        if (finishing || !pong || !placeholder_payload) return;
        finishing = true;
        // An allowed navigation would reach the outside server well within
        // this settle time; absence can only be shown by waiting a bounded while.
        workers.emplace_back([h = handle, &outside] {
            auto until = std::chrono::steady_clock::now() + NAVIGATION_SETTLE;
            // Looks every 50 ms for at most 1500 ms; a first connection ends the wait early, as
            // the test has failed by then.
            while (outside.connections() == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            h->exit(0);
        });
    };

    vqt::shell::Callbacks callbacks;
    callbacks.setup = [&](vqt::shell::Shell& shell) -> std::expected<void, std::string> {
        handle = shell.handle();
        watchdog.start(handle);
        vqt::shell::WindowSpec spec;
        spec.title = "Bridge test";
        spec.page = "test/bridge.html";
        if (auto created = shell.create_window(spec); !created) return created;
        // The same spec carries the same label, so this creation has to fail; if it succeeds,
        // setup itself returns an error.
        if (shell.create_window(spec)) return std::unexpected(std::string("a second window with one label was accepted"));
        // The application's own page, in a second window.
        vqt::shell::WindowSpec placeholder;
        placeholder.label = "placeholder";
        placeholder.title = "Placeholder";
        if (auto created = shell.create_window(placeholder); !created) return created;
        shell.listen("placeholder", "frontend-loaded", [&](const ordered_json& payload) {
            placeholder_payload = payload;
            maybe_finish();
        });
        shell.listen("main", "page-ready", [&](const ordered_json& payload) {
            frontend_payload = payload;
            // The space and the exclamation mark make the name unacceptable; the error text is
            // kept for the check at the end.
            if (auto r = handle->emit("bad name!", ordered_json::object()); !r) bad_name_error = r.error();
            // The burst runs on its own thread to show that order survives emits from outside the
            // callback; "done" follows the last tick.
            workers.emplace_back([h = handle] {
                for (int i = 0; i < TICKS; ++i) (void)h->emit("tick", ordered_json{{"n", i}});
                (void)h->emit("done", ordered_json{{"count", TICKS}});
            });
        });
        return {};
    };
    callbacks.command = [&](const std::string& name, const ordered_json& args, CommandReply& reply) {
        if (name == "echo") {
            reply.ok(args);
        } else if (name == "fail") {
            reply.error("bad thing: detail");
        } else if (name == "later") {
            // The reply moves into the worker, so the command returns before it is answered. A
            // missing `wait_ms` counts as 0.
            workers.emplace_back([r = std::move(reply), ms = args.value("wait_ms", 0)]() mutable {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                r.ok(ordered_json{{"from", "worker"}});
            });
        } else if (name == "drop") {
            // Destroyed unanswered at the end of this branch; the page must then get an error
            // instead of waiting for ever.
            CommandReply gone = std::move(reply);
        } else if (name == "config") {
            reply.ok(ordered_json{{"port", port}});
        } else if (name == "report") {
            // The ping sent after the report asks for a pong, which shows that the page is still
            // loaded.
            report = args;
            reply.ok(nullptr);
            (void)handle->emit("ping", nullptr);
        } else if (name == "pong") {
            pong = true;
            reply.ok(nullptr);
            maybe_finish();
        } else {
            // Leaves the command unhandled, which the page must see as the "unknown command" error
            // checked below.
            return false;
        }
        return true;
    };
    callbacks.exit = [&] { ++exit_callbacks; };

    char arg0[] = "bridge_test";
    char* argv[] = {arg0, nullptr};
    int status = vqt::shell::gtk::run_shell(1, argv, std::move(callbacks));
    // Stopped first, so that it cannot call exit on a shell that has already ended. The workers
    // must be joined too, because destroying a joinable std::thread terminates the process.
    watchdog.stop();
    for (auto& w : workers) w.join();

    ASSERT_EQ(status, 0) << "the page did not finish (3 means the test deadline passed)";
    EXPECT_EQ(exit_callbacks, 1);
    ASSERT_TRUE(report.has_value());
    const ordered_json& r = *report;

    EXPECT_EQ(r["bridge_frozen"], true);
    ASSERT_EQ(r["echo"]["ok"], true) << r.dump();
    // The text mixes non-ASCII letters, U+2028 and quotes, which would be damaged if the JSON were
    // put into a script without proper escaping.
    EXPECT_EQ(r["echo"]["value"],
              (ordered_json{{"text", "Grüße \u2028 \"quoted\""}, {"n", 42}, {"list", {1, nullptr, true}}}));
    EXPECT_EQ(r["fails"], (ordered_json{{"ok", false}, {"error", "bad thing: detail"}}));
    EXPECT_EQ(r["unknown"], (ordered_json{{"ok", false}, {"error", "unknown command no_such_command"}}));
    EXPECT_EQ(r["later"], (ordered_json{{"ok", true}, {"value", {{"from", "worker"}}}}));
    EXPECT_EQ(r["dropped"], (ordered_json{{"ok", false}, {"error", "the command ended without an answer"}}));
    // A command invoked without arguments reaches the handler as an empty object, not as null.
    EXPECT_EQ(r["no_args"], (ordered_json{{"ok", true}, {"value", ordered_json::object()}}));

    EXPECT_EQ(r["fetch_outside"]["ok"], false);
    EXPECT_EQ(r["image_outside"], "refused");
    EXPECT_EQ(r["window_open"], "refused");
    EXPECT_TRUE(pong) << "the page was navigated away";
    EXPECT_EQ(outside.connections(), 0) << "the page reached a server outside the app";

    ASSERT_TRUE(placeholder_payload.has_value());
    EXPECT_EQ(placeholder_payload->dump(), R"({"message":"Hello from frontend!"})");

    ASSERT_TRUE(frontend_payload.has_value());
    EXPECT_EQ(*frontend_payload, (ordered_json{{"message", "ready"}}));
    EXPECT_NE(bad_name_error.find("invalid event name"), std::string::npos) << bad_name_error;

    // Every event arrived, once, in the order of the emits.
    std::vector<int> expected(TICKS);
    // Comparing with the full list 0 to 299 catches lost, repeated and swapped ticks in one check.
    for (int i = 0; i < TICKS; ++i) expected[i] = i;
    EXPECT_EQ(r["ticks"].get<std::vector<int>>(), expected);
    EXPECT_EQ(r["done_payload"], (ordered_json{{"count", TICKS}}));
}

}  // namespace

int main(int argc, char** argv) { return vqt_e2e::shell_test_main(argc, argv); }
