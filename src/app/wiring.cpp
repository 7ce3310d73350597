#include "app/wiring.hpp"

#include <optional>
#include <string>

#include "app/supervise.hpp"
#include "app/updater.hpp"
#include "com_port/cards/card_set.hpp"
#include "com_port/cards/session.hpp"
#include "com_port/cards/sessions.hpp"
#include "com_port/links.hpp"
#include "com_port/local/blink.hpp"
#include "com_port/local/engine.hpp"
#include "com_port/local/shutdown.hpp"
#include "com_port/rack.hpp"
#include "com_port/services.hpp"
#include "com_port/state.hpp"
#include "com_port/watch.hpp"
#include "com_port/discovery.hpp"
#include "rt/runtime.hpp"
#include "server_link/app_connect.hpp"
#include "config/cache.hpp"
#include "platform/update/facility.hpp"
#include "server_link/app_connect.hpp"
#include "server_link/commands/debug_log.hpp"
#include "server_link/card_session.hpp"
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

namespace {

// The rack link as the shell's start-up, exit path and recovery call it.
class ComPortRackLink final : public services::RackLink {
public:
    std::pair<std::uint64_t, std::uint64_t> shutdown_estimate() override { return com_port::shutdown_estimate(); }
    asio::awaitable<void> shutdown() override { co_await com_port::shutdown(); }
    void resume() override {
        if (com_port::resume()) {
            rt::spawn_task("supervise", supervise("rack_connection", [] { return com_port::rack_connection(); }));
        }
    }
    asio::awaitable<void> rack_connection() override { co_await com_port::rack_connection(); }
    void replay_port_busy() override { com_port::discovery::replay_port_busy(); }
    void log_state_snapshot(std::string_view peer) override { com_port::log_state_snapshot(peer); }
    bool any_card_authenticating() override { return com_port::state::any_card_authenticating(); }
    void restart_rack_links(const std::string& reason) override { com_port::restart_rack_links(reason); }
};

asio::awaitable<void> restart_rack_links(std::string reason) {
    com_port::restart_rack_links(reason);
    co_return;
}

// The rack engine side of the rack link: the local slot engine starts on a
// profile and stops on the server's own card sets, watches and requests, and
// its lights go off at exit; the server's watch; a server card set is
// checked, raises the rack's card-set epoch at once and is applied in a task
// of its own; the rack card sessions end with their rack and give the
// announcements their cards.
com_port::EngineHooks engine_hooks() {
    namespace cards = com_port::cards;
    com_port::EngineHooks h;
    h.start_rack_watch = [](const std::string& payload, std::uint64_t generation, const std::string& rack_id,
                            com_port::transport::SharedPort port, mqtt::client::MqttClient client,
                            const std::string& label) {
        com_port::cards::watch::start_rack_watch(payload, generation, rack_id, std::move(port), std::move(client),
                                                 label);
    };
    h.stop_rack_watch = [](const std::string& rack_id) { com_port::cards::watch::stop_rack_watch(rack_id); };
    h.stop_all_rack_watches = [] { com_port::cards::watch::stop_all_rack_watches(); };
    h.local_start = [](const std::string& payload, const std::string& rack_id, const com_port::LinkedRack& rack,
                       const std::string& label) { com_port::local::start(rack_id, payload, rack.port, label); };
    h.local_stop = [](const std::string& rack_id, std::string_view reason) { com_port::local::stop(rack_id, reason); };
    h.stop_all_engines = [] { com_port::local::stop_all(); };
    h.shutdown_estimate = [] { return com_port::local::shutdown_estimate(); };
    h.prepare_indicator_shutdown = []() -> std::function<asio::awaitable<void>()> {
        auto jobs = com_port::local::shutdown::prepare_indicator_shutdown();
        // The writers take the jobs (and their shares of the ports) over, so
        // the ports close as the writers end.
        return [jobs = std::move(jobs)]() mutable {
            return com_port::local::shutdown::turn_off_indicators(std::move(jobs),
                                                                  com_port::local::shutdown::RACK_BUDGET);
        };
    };
    h.card_set = [](const std::string& payload, const std::string& rack_id, com_port::transport::SharedPort port,
                    const std::string& label) -> std::expected<void, std::string> {
        auto set = cards::card_set::parse_cards_set(payload);
        if (!set) return std::unexpected(set.error());
        const auto epoch = cards::bump_card_epoch(rack_id);
        rt::spawn_task("cards_set:" + rack_id,
                       cards::card_set::handle_cards_set(std::move(*set), rack_id, std::move(port), label, epoch));
        return {};
    };
    h.stop_rack_cards = [](const std::string& rack_id) { cards::sessions::stop_rack_cards(rack_id); };
    h.stop_all_rack_cards = [] { cards::sessions::stop_all_rack_cards(); };
    h.inventory = [](const std::string& rack_id) { return cards::sessions::inventory(rack_id); };
    h.log_sessions_snapshot = [](std::string_view peer) { cards::sessions::log_sessions_snapshot(peer); };
    return h;
}

// The reader side's hand-over with the rack card sessions: a card found in a
// reader ends its rack session; torn-down reader connections and saved cards
// let waiting rack cards start; a card removed from the registry ends its
// rack sessions.
void install_rack_card_handover() {
    mqtt::card_session::set_abort_rack_card_session(
        [](const std::string& card_number) { com_port::cards::sessions::abort_rack_card_session(card_number); });
    mqtt::teardown::set_connect_pending_rack_cards([] { return com_port::cards::card_set::connect_pending_rack_cards(); });
    mqtt::teardown::set_disconnect_rack_card(
        [](const std::string& card_number) { com_port::cards::sessions::disconnect_rack_card(card_number); });
}

void install_rack_link() {
    com_port::set_engine_hooks(engine_hooks());
    com_port::cards::session::set_engine_queries(
        {[](const std::string& rack_id) { return com_port::local::is_active(rack_id); },
         [](const std::string& rack_id) { return com_port::local::confirms_cards(rack_id); }});
    com_port::local::set_blink_seam(com_port::local::blink::engine_seam());
    com_port::install();
    services::register_rack_link(std::make_shared<ComPortRackLink>());
    app_connect::Hooks hooks;
    hooks.register_app_client = [](mqtt::client::MqttClient client) { com_port::rack::register_app_client(client); };
    hooks.on_app_connack = [](const mqtt::client::MqttClient& client) { com_port::rack::on_app_connack(client); };
    hooks.on_app_offline = [] { com_port::rack::on_app_offline(); };
    hooks.handle_app_publish = [](const mqtt::client::MqttClient& client, const mqtt::client::Publish& publish) {
        return com_port::rack::handle_app_publish(client, publish.topic, publish.payload, publish.link);
    };
    hooks.restart_rack_links = restart_rack_links;
    app_connect::set_hooks(std::move(hooks));
}

}  // namespace

void install_seams() {
    install_rack_link();
    mqtt::teardown::install_card_services();
    install_rack_card_handover();
    smart_card::sweep::install();
    debug_log::Hooks debug_hooks;
    debug_hooks.log_rack_state_snapshot = [](std::string_view peer) { services::log_rack_state_snapshot(peer); };
    debug_log::set_hooks(std::move(debug_hooks));
    register_updater();
}

}  // namespace vqt::app
