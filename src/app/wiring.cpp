#include "app/wiring.hpp"

#include <optional>
#include <string>

#include "app/updater.hpp"
#include "com_port/services.hpp"
#include "config/cache.hpp"
#include "platform/update/facility.hpp"
#include "server_link/app_connect.hpp"
#include "server_link/commands/debug_log.hpp"
#include "server_link/teardown.hpp"
#include "smart_card/sweep.hpp"

namespace vqt::app {

// The updater's endpoints and key are the build's; the channel is the user's setting.
void register_updater() {
    updater::Dependencies deps;
    deps.facility = platform::update::make_system_facility();
    deps.beta_updates_setting = []() -> std::optional<std::string> {
        return config::cache::get_from_cache(config::cache::CacheSection::Updates, "beta_updates");
    };
    updater::set_dependencies(std::move(deps));
}

void install_seams() {
    mqtt::teardown::install_card_services();
    smart_card::sweep::install();
    debug_log::Hooks debug_hooks;
    debug_hooks.log_rack_state_snapshot = [] { services::log_rack_state_snapshot(); };
    debug_log::set_hooks(std::move(debug_hooks));
    register_updater();
    // reconnect_everything restarts the rack links through the rack link's stand-in.
    app_connect::Hooks connection_hooks;
    connection_hooks.restart_rack_links = [](std::string reason) -> asio::awaitable<void> {
        services::restart_rack_links(reason);
        co_return;
    };
    app_connect::set_hooks(std::move(connection_hooks));
}

}  // namespace vqt::app
