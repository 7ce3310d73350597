#include "app/setup.hpp"

#include <algorithm>

#include "app/log_access.hpp"

#include "server_link/app_connect.hpp"
#include "config/cards.hpp"
#include "config/settings.hpp"
#include "server_link/commands/debug_log.hpp"
#include "config/init.hpp"
#include "ui_state/global_app_handle.hpp"
#include "app/app.hpp"
#include "app/config_retry.hpp"
#include "app/events.hpp"
#include "com_port/services.hpp"
#include "logger/logger.hpp"
#include "rt/rt.hpp"
#include "smart_card/monitor.hpp"
#include "app/supervise.hpp"
#include "app/updater.hpp"
#include "server_link/commands/config_server_event.hpp"

namespace vqt {
namespace {

constexpr std::string_view LOG_TARGET = "app_lib";

// The reader monitor holds one thread of the blocking pool for the whole run.
void start_reader_monitor() {
    auto started = rt::BlockingPool::process().submit([] {
        rt::set_current_thread_name("sc-monitor");
        try {
            smart_card::monitor::sc_monitor();
        } catch (...) {
            rt::report_escaped_exception(std::current_exception());
        }
    });
    if (!started) VQT_ERROR("The reader monitor could not start: {}", started.error());
}

void build_tray(shell::Shell& shell, const shell::TraySpec& spec, const AppHandlePtr& handle) {
    auto tray = shell.create_tray(spec, [handle](std::string_view id) { on_tray_menu(handle, id); });
    if (!tray) {
        VQT_ERROR("Tray icon unavailable, window close will quit the app: {}", tray.error());
        return;
    }
    TRAY_ACTIVE.exchange(true);
}

}  // namespace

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

std::expected<void, std::string> setup(shell::Shell& shell, const shell::WindowSpec& window_spec,
                                       const shell::TraySpec& tray) {
    AppHandlePtr handle = shell.handle();
    global_app_handle::set_app_handle(handle);

    logger::setup_logging();
    if (logger::LOG_ACCESS_FAILED.load()) logger::emit_access_warning();

    if (auto init = config::init::init_config(); !init) {
        VQT_ERROR("Failed to initialize config: {} (retrying in the background)", init.error().message);
        config::init::emit_access_warning();
        spawn_config_init_retry();
    } else {
        VQT_INFO("Config initialized successfully.");
    }

    debug_log::restore_from_config();

    start_reader_monitor();
    rt::spawn_task("app_connection", app_connect::app_connection());
    rt::spawn_task("supervise", supervise("rack_connection", [] { return services::rack_connection(); }));

    install_shutdown_signals(handle);

    build_tray(shell, tray, handle);

    // "--minimized" with a tray: the window is created hidden rather than
    // shown and hidden again, so the web engine does not start for a window
    // nobody sees (the shell creates the page when the window is first shown).
    // Without the tray the window stays visible, so the user can reach the app.
    const bool minimized = std::ranges::find(shell.args(), MINIMIZED_FLAG) != shell.args().end();
    shell::WindowSpec spec = window_spec;
    if (minimized && TRAY_ACTIVE.load()) spec.visible = false;
    if (auto window = shell.create_window(spec); !window) return window;

    if (shell.has_window(MAIN_WINDOW)) {
        shell.listen(MAIN_WINDOW, "frontend-loaded",
                     [handle](const nlohmann::ordered_json& payload) { on_frontend_loaded(handle, payload); });
        shell.on_close_requested(MAIN_WINDOW, [handle] { return on_close_requested(handle); });
    }
    return {};
}

void on_frontend_loaded(const AppHandlePtr& handle, const nlohmann::ordered_json& payload) {
    // The page sends it on every load, and a broken or hostile window program
    // at will: a flood of them is counted, not written line by line.
    VQT_DEBUG_REPEATED("frontend-loaded", "main window", "frontend-loaded: payload={}",
                       nlohmann::json(payload.dump()).dump());
    if (auto emitted = config::settings::emit_global_config_server(handle); !emitted) {
        VQT_ERROR("Failed to emit global config server: {:?}", emitted.error());
    } else {
        VQT_DEBUG("Global config server emitted successfully.");
    }
    config::cards::emit_all_card_configs();
    global_app_handle::emit_current_rack_state();
    global_app_handle::emit_current_app_connection();
    if (logger::LOG_ACCESS_FAILED.load()) logger::emit_access_warning();
    services::replay_port_busy();
    const bool initialized = config::init::CONFIG_INITIALIZED.load();
    if (!initialized && !logger::LOG_ACCESS_FAILED.load()) config::init::emit_access_warning();
    if (!initialized) CONFIG_RETRY_KICK().notify_one();
    rt::spawn_task("replay_pending_update", updater::replay_pending_update());
    global_app_handle::emit_current_reader_states();
    smart_card::monitor::request_rescan();
}

}  // namespace vqt
