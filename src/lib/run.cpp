#include "lib/run.hpp"

#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <asio.hpp>

#include "logger.hpp"
#include "rt/panic.hpp"

namespace vqt {
namespace {
constexpr std::string_view LOG_TARGET = "app_lib";

constexpr std::string_view MINIMIZED_FLAG = "--minimized";
constexpr std::string_view MAIN_WINDOW = "main";
constexpr std::string_view APP_TITLE = "Orvana GPS Kestrum";

// The tray icon exists: closing the window hides it instead of ending the
// application. Set once by the setup step, never cleared.
std::atomic<bool> TRAY_ACTIVE{false};

shell::WindowSpec main_window_spec() {
    shell::WindowSpec spec;
    spec.label = std::string(MAIN_WINDOW);
    spec.title = std::string(APP_TITLE);
    spec.page = "index.html";
    spec.width = 700;
    spec.height = 700;
    spec.min_width = 620;
    spec.min_height = 400;
    spec.visible = true;
    return spec;
}

shell::TraySpec tray_spec() {
    shell::TraySpec spec;
    spec.id = "vqt-tray";
    spec.tooltip = std::string(APP_TITLE);
    spec.menu = {{"show", "Show Window"}, {"quit", "Quit"}};
    return spec;
}

// Brings the main window to the front: show, un-minimise, focus.
void show_main_window(const AppHandlePtr& handle) {
    if (!handle) return;
    handle->show();
    handle->unminimize();
    handle->set_focus();
}

// SIGINT and SIGTERM become an exit request with code 0. Owned by `run`;
// start and stop on the main thread.
class SignalWatcher {
public:
    void start(AppHandlePtr handle) {
        signals_.async_wait([handle = std::move(handle)](const asio::error_code& error, int signal) {
            if (error) return;
            VQT_INFO("[SHUTDOWN] phase=request signal={}", signal == SIGINT ? "SIGINT" : "SIGTERM");
            handle->exit(0);
        });
        thread_ = std::thread([this] {
            rt::set_current_thread_name("signals");
            io_.run();
        });
    }
    void stop() {
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }
    ~SignalWatcher() { stop(); }

private:
    asio::io_context io_;
    asio::signal_set signals_{io_, SIGINT, SIGTERM};
    std::thread thread_;
};

// What the start-up holds for the life of the event loop.
struct App {
    std::mutex mutex;
    AppHandlePtr handle;  // set by the setup step
    SignalWatcher signals;

    AppHandlePtr current_handle() {
        std::lock_guard lock(mutex);
        return handle;
    }
};

// The setup step: runs once on the main thread when the shell's loop is ready.
std::expected<void, std::string> setup(App& app, shell::Shell& shell) {
    AppHandlePtr handle = shell.handle();
    {
        std::lock_guard lock(app.mutex);
        app.handle = handle;
    }
    app.signals.start(handle);

    // Tray icon, before the window.
    auto tray = shell.create_tray(tray_spec(), [handle](std::string_view id) {
        if (id == "show") {
            show_main_window(handle);
        } else if (id == "quit") {
            handle->exit(0);
        }
    });
    if (tray) {
        TRAY_ACTIVE.exchange(true);
    } else {
        VQT_ERROR("Tray icon unavailable, window close will quit the app: {}", tray.error());
    }

    if (auto window = shell.create_window(main_window_spec()); !window) return window;

    const auto& args = shell.args();
    for (const auto& arg : args) {
        if (arg == MINIMIZED_FLAG) {
            if (TRAY_ACTIVE.load()) handle->hide();
            break;
        }
    }
    shell.listen(MAIN_WINDOW, "frontend-loaded", [](const nlohmann::ordered_json& payload) {
        VQT_DEBUG("frontend-loaded: payload={}", nlohmann::json(payload.dump()).dump());
    });
    shell.on_close_requested(MAIN_WINDOW, [handle]() {
        if (TRAY_ACTIVE.load()) {
            handle->hide();
            VQT_INFO("Window hidden to tray; background bridging continues.");
        } else {
            handle->exit(0);
        }
        return false;
    });
    return {};
}

}  // namespace

int run(int argc, char** argv, shell::RunShell run_shell) {
    rt::set_current_thread_name("main");
    rt::install_process_panic_handlers();

    App app;
    shell::Callbacks callbacks;
    callbacks.setup = [&app](shell::Shell& shell) { return setup(app, shell); };
    callbacks.command = [](const std::string&, const nlohmann::ordered_json&, shell::CommandReply&) {
        return false;  // the window's command table is not wired in yet
    };
    callbacks.exit_requested = [](std::optional<int>) { return true; };
    callbacks.exit = [&app]() { app.signals.stop(); };
    callbacks.second_instance = [&app](const std::vector<std::string>&, const std::string&) {
        VQT_WARN("Second instance launch blocked; focusing the existing window.");
        show_main_window(app.current_handle());
    };
    return run_shell(argc, argv, std::move(callbacks));
}

}  // namespace vqt
