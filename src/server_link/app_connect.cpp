/*
 * Keeps the application's MQTT link alive from start to replacement. app_connection reads host and
 * ident from the cache, stores a new session id, swaps the pool entry and spawns event_loop_task,
 * whose loop polls until it is superseded or a disconnect comes through. Received publishes go to
 * handle_publish, which picks a handler by command name or passes "rack/" topics to a hook.
 * CURRENT_APP_SESSION ties the parts together: the loop, the panic handler and the delayed restart
 * compare their own id with it and step back once it has moved on.
 */
#include "server_link/app_connect.hpp"

#include "server_link/served_client.hpp"

#include <mutex>

#include "base/backoff.hpp"
#include "base/quote.hpp"
#include "server_link/commands/commands_settings.hpp"
#include "config/cache.hpp"
#include "config/store.hpp"
#include "config/types.hpp"
#include "server_link/commands/credentials.hpp"
#include "server_link/commands/debug_log.hpp"
#include "ui_state/global_app_handle.hpp"
#include "logger/logger.hpp"
#include "server_link/commands/logs_upload.hpp"
#include "server_link/commands/reply.hpp"
#include "server_link/teardown.hpp"
#include "mqtt/topics.hpp"
#include "rt/rt.hpp"
#include "server_link/commands/server_address.hpp"
#include "ui_state/shutdown_state.hpp"

namespace vqt::app_connect {
namespace {
constexpr std::string_view LOG_TARGET = "app_lib::app_connect";

using mqtt::client::MqttClient;

std::mutex g_hooks_mutex;
Hooks g_hooks;  // guarded by g_hooks_mutex

// Returns a copy so that a hook runs with the mutex released. The mutex is not recursive: a hook
// that called set_hooks under it would deadlock.
Hooks hooks() {
    std::lock_guard lock(g_hooks_mutex);
    return g_hooks;
}

// Reads the atomic without the pool lock, so the answer can be out of date at once; callers ask
// again after a wait.
bool is_current(std::uint64_t session_id) { return CURRENT_APP_SESSION.load() == session_id; }

// Runs on each failed poll of the current session, not just on the change to offline, so the hook
// has to bear repeated calls.
void rack_offline() {
    if (auto f = hooks().on_app_offline) f();
}

// The arguments are taken by value because the coroutine frame has to own them: the task outlives
// the app_connection call that spawned it. A failed poll does not end the loop, it leads to a rest
// and another poll.
asio::awaitable<void> event_loop(std::string label, mqtt::client::EventLoop loop, MqttClient client,
                                 std::uint64_t session_id) {
    bool online = false;
    backoff::Backoff backoff;
    VQT_INFO_FROM(label, "{} [CONN] phase=eventloop status=started", label);
    for (;;) {
        auto polled = co_await loop.poll();
        if (!polled) {
            // A superseded loop leaves without reporting offline, since the online state now
            // belongs to its successor.
            if (!is_current(session_id)) {
                VQT_INFO_FROM(label, "{} [CONN] phase=shutdown status=superseded err={}", label,
                              polled.error().description);
                co_return;
            }
            std::string state;
            if (online) {
                online = false;
                global_app_handle::app_emit_event(false);
                state = "ONLINE->OFFLINE";
            } else {
                state = "OFFLINE";
                // This loop has not been online, but the shared flag may still be true from the
                // connection it replaced; without this the application would go on showing as
                // online.
                if (global_app_handle::APP_ONLINE.load()) global_app_handle::app_emit_event(false);
            }
            rack_offline();
            const auto delay = backoff.failed_delay();
            mqtt::client::log_connection_failure(label, "CONN", state, polled.error(),
                                                 backoff::Backoff::whole_seconds(delay));
            // Cut short by a disconnect asked for meanwhile (a teardown):
            // the next poll hands it over without connecting.
            co_await loop.rest(delay);
            // A successor may have registered during the rest. Leaving here keeps the old loop
            // from polling again beside it.
            if (!is_current(session_id)) co_return;
            continue;
        }
        const auto& event = *polled;
        // A superseded loop drops publishes, so a command is not run on the old link, yet it keeps
        // polling so that a requested disconnect can still go out. It ends on that disconnect, on
        // a ConnAck or on a poll error.
        if (!is_current(session_id)) {
            if (std::holds_alternative<mqtt::client::ConnAck>(event) ||
                std::holds_alternative<mqtt::client::OutgoingDisconnect>(event)) {
                VQT_INFO_FROM(label, "{} [CONN] phase=shutdown status=superseded", label);
                co_return;
            }
            continue;
        }
        // Has to come before the online switch below: an unsent disconnect is a successful poll
        // too and would otherwise be reported as OFFLINE->ONLINE.
        if (const auto* out = std::get_if<mqtt::client::OutgoingDisconnect>(&event); out && !out->sent) {
            // Torn down while no link was up: nothing went out, nothing to close.
            VQT_INFO_FROM(label, "{} [CONN] phase=shutdown status=closed_offline", label);
            rack_offline();
            if (online) global_app_handle::app_emit_event(false);
            co_return;
        }
        // The first event of any kind after an outage counts as being online; the loop does not
        // insist on a ConnAck.
        if (!online) {
            online = true;
            backoff.mark_connected();
            VQT_INFO_FROM(label, "{} [CONN] state=OFFLINE->ONLINE cause=eventloop_poll_ok", label);
            global_app_handle::app_emit_event(true);
        }
        if (const auto* p = std::get_if<mqtt::client::Publish>(&event)) {
            VQT_TRACE_FROM(label, "App {} Notification: publish topic={} bytes={}", label, p->topic, p->payload.size());
            handle_publish(client, label, *p);
        } else if (const auto* connack = std::get_if<mqtt::client::ConnAck>(&event)) {
            VQT_TRACE_FROM(label, "App {} Notification: ConnAck", label);
            VQT_DEBUG_FROM(label, "{} [CONN] event=CONNACK status=received", label);
            // Spawned so that the loop goes on polling while the report is made. The client is
            // bound to the link this ConnAck opened, so a late report does not go out on a later
            // link.
            rt::spawn_task("settings_report",
                           commands_settings::publish_settings_report(client.for_link(connack->link), label));
            if (auto f = hooks().on_app_connack) f(client);
        } else if (std::holds_alternative<mqtt::client::OutgoingDisconnect>(event)) {
            VQT_TRACE_FROM(label, "App {} Notification: OutgoingDisconnect", label);
            VQT_INFO_FROM(label, "{} [CONN] phase=shutdown status=disconnect_sent", label);
            // The id is read afresh: if a successor has registered since the check above, its
            // state must not be overwritten with offline.
            if (is_current(session_id)) {
                rack_offline();
                if (online) global_app_handle::app_emit_event(false);
            }
            co_return;
        } else if (std::holds_alternative<mqtt::client::PubAck>(event)) {
            VQT_TRACE_FROM(label, "App {} Notification: PubAck", label);
        } else {
            VQT_TRACE_FROM(label, "App {} Notification: PingResp", label);
        }
    }
}

// Runs the event loop and turns a panic into on_event_loop_panic.
asio::awaitable<void> event_loop_task(std::string label, mqtt::client::EventLoop loop, MqttClient client,
                                      std::uint64_t session_id) {
    bool panicked = false;
    try {
        co_await event_loop(label, std::move(loop), std::move(client), session_id);
    } catch (const asio::system_error& e) {
        // A cancelled task is no failure, so the abort is passed on and no restart follows. This
        // handler has to stand before the std::exception one, which would catch system_error as
        // well.
        if (e.code() == asio::error::operation_aborted) throw;
        VQT_ERROR_FROM(label, "{} [CONN] eventloop error: {}", label, e.what());
        panicked = true;
    } catch (const std::exception& e) {
        VQT_ERROR_FROM(label, "{} [CONN] eventloop panic: {}", label, e.what());
        panicked = true;
    }
    // A plain return of the loop, as after a teardown, leaves the flag false and so starts no new
    // connection.
    if (panicked) on_event_loop_panic(label, session_id);
}

// Ends connections taken out of the pool (the teardown unless a test replaced it).
asio::awaitable<void> end_connections(std::vector<smart_card::ProcessingCard> entries, std::string reason) {
    // The local copy keeps the function object alive across the co_await; a coroutine lambda reads
    // its captures from that object while it runs.
    auto shutdown = hooks().shutdown_connections;
    if (shutdown) {
        co_await shutdown(std::move(entries), std::move(reason));
    } else {
        co_await mqtt::teardown::shutdown_connections(std::move(entries), std::move(reason));
    }
}

// The topic a command's reply goes to; none for an unknown command.
std::optional<std::string> reply_topic(std::string_view name, std::uint64_t id) {
    // Maps a command to the first part of its reply topic: fetch_logs with id 7 gives
    // "logs/7/done". A command dispatched in handle_publish needs a row here too, or it would skip
    // the check for room.
    static constexpr std::pair<std::string_view, std::string_view> TOPICS[] = {
        {"debug_log", "debug"},     {"fetch_logs", "logs"},           {"set_server", "server"},
        {"set_credentials", "credentials"}, {"get_settings", "settings"},
    };
    for (const auto& [command, prefix] : TOPICS) {
        if (command == name) return fmt::format("{}/{}/done", prefix, id);
    }
    return std::nullopt;
}

// The command's name as the server sent it (JSON), cut to a bound.
std::string name_for_log(const nlohmann::json& body) {
    // The dump keeps the JSON form, so a string name appears in quotes and a number as it is; a
    // body without a name reads null.
    if (!body.is_object()) return "null";
    const auto it = body.find("name");
    return it == body.end() ? std::string("null") : quote::cut(it->dump());
}
}  // namespace

std::atomic<std::uint64_t> CURRENT_APP_SESSION{0};

// One static instance, handed out by mutable reference without a lock, so values are to be set
// before connections run.
Timings& timings() {
    static Timings t;
    return t;
}

// Replaces the whole set at once. A call already under way finishes with the copy it took.
void set_hooks(Hooks h) {
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = std::move(h);
}

// Host and ident are checked before anything is touched: with an invalid host or an empty ident
// the running connection and its session id stay as they are.
asio::awaitable<void> app_connection() {
    VQT_INFO("[CONN] phase=app_connection status=start");
    const auto address = config::cache::get_from_cache(config::cache::CacheSection::Server, "host");
    auto split = config::types::split_host_to_parts(address);
    if (!split) {
        VQT_ERROR("[CONN] phase=config status=failed reason=invalid_host err={}", split.error());
        co_return;
    }
    const std::string host = split->first;
    const std::uint16_t port = split->second;
    VQT_DEBUG("[CONN] phase=config status=host_loaded host={}:{}", host, port);
    const auto ident = config::cache::get_from_cache(config::cache::CacheSection::Ident, "ident");
    if (ident.empty()) {
        VQT_WARN("[CONN] phase=config status=failed reason=empty_client_id");
        co_return;
    }
    auto& pool = smart_card::TASK_POOL();
    // Declared outside the locked block so that the old connection is ended after the pool lock is
    // released.
    std::vector<smart_card::ProcessingCard> replaced;
    {
        auto guard = co_await pool.mutex.lock();
        if (shutdown::in_progress()) {
            VQT_INFO("[CONN] phase=app_connection status=skip_shutdown");
            co_return;
        }
        const auto session_id = smart_card::next_session_id();
        // Stored before the new loop is spawned, because that loop must find itself current from
        // its first poll. From this moment the old loop counts as superseded.
        CURRENT_APP_SESSION.exchange(session_id);
        // An entry without a reader is the application's; card entries carry one. The entry is
        // moved out before the erase so that its task and client survive for the teardown, and the
        // break is needed because erase invalidates the iterator.
        for (auto it = pool.entries.begin(); it != pool.entries.end(); ++it) {
            if (!it->reader) {
                VQT_INFO("[CONN] phase=app_connection status=replacing_existing old_client_id={} client_id={}",
                         it->client_id, ident);
                replaced.push_back(std::move(*it));
                pool.entries.erase(it);
                break;
            }
        }
        VQT_INFO("[CONN] phase=connect_attempt status=initialized client_id={} host={}:{}", ident, host, port);
        auto built = mqtt::client::build_mqtt_client(ident, host, port);
        MqttClient client = built.first;
        mqtt::client::EventLoop loop = std::move(built.second);
        // Called before the loop is spawned, so the hook has the client before on_app_connack can
        // run for it.
        if (auto f = hooks().register_app_client) f(client);
        const auto label = fmt::format("{} |", ident);
        auto task = rt::spawn_task("app_event_loop", event_loop_task(label, std::move(loop), client, session_id));
        // The empty reader marks this as the application's entry; the replacement search above and
        // is_app_connection_registered rely on it.
        pool.entries.push_back(smart_card::ProcessingCard{ident, std::nullopt, std::nullopt,
                                                          std::make_shared<server_link::MqttServedClient>(client), task,
                                                          session_id});
        VQT_INFO("[CONN] phase=task_pool status=registered client_id={} pool_size={}", ident, pool.entries.size());
        for (std::size_t i = 0; i < pool.entries.size(); ++i) {
            const auto& e = pool.entries[i];
            VQT_DEBUG("TASK_POOL: [{}] Client ID: {}, Reader: {}, ATR: {}", i, e.client_id,
                      e.reader.value_or("unknown"), e.atr.value_or("unknown"));
        }
    }
    // Spawned, not awaited, so a slow teardown does not hold up the caller.
    if (!replaced.empty()) {
        rt::spawn_task("app_connection_replaced", end_connections(std::move(replaced), "app_connection_replaced"));
    }
}

asio::awaitable<bool> is_app_connection_registered() {
    auto& pool = smart_card::TASK_POOL();
    auto guard = co_await pool.mutex.lock();
    bool found = false;
    for (const auto& e : pool.entries) found = found || !e.reader;
    guard.unlock();
    co_return found;
}

// Filters in a fixed order: topic encoding, rack topics, JSON, then request id and name. Rack
// publishes leave before the parse, so their payload need not be JSON.
void handle_publish(const MqttClient& client, const std::string& label, const mqtt::client::Publish& publish) {
    if (auto bad = config::store::utf8_error(publish.topic)) {
        VQT_ERROR_REPEATED("invalid UTF-8 in publish topic", label, "{} invalid UTF-8 in publish topic: {}", label,
                           *bad);
        return;
    }
    VQT_DEBUG_FROM(label, "{} [MQTT] rx topic={} bytes={} pkid={} server_ts={}", label, publish.topic,
                   publish.payload.size(), publish.pkid, debug_log::server_timestamp(publish));
    if (publish.topic.starts_with("rack/")) {
        // The hook's result is not used: a rack topic ends here even if the hook declines it or is
        // not set.
        if (auto f = hooks().handle_app_publish) f(client, publish);
        return;
    }
    auto parsed = mqtt::topics::parse_payload(publish.payload);
    if (!parsed) {
        VQT_ERROR_REPEATED("parsing JSON payload issue", label, "{} parsing JSON payload issue: {}", label,
                           quote::cut(parsed.error()));
        return;
    }
    const nlohmann::json& body = *parsed;
    VQT_DEBUG_FROM(label, "{} server command name={}", label, name_for_log(body));
    const auto request_id = mqtt::topics::request_id_from_topic(publish.topic);
    // A body that is not an object yields end() and so counts as unnamed. The is_string test
    // matters because get<std::string>() throws on other types, and an exception here would leave
    // the event loop and be handled as its panic.
    const auto name_member = body.is_object() ? body.find("name") : body.end();
    const bool named = name_member != body.end() && name_member->is_string();
    const std::string name = named ? name_member->get<std::string>() : std::string();
    if (request_id && named) {
        const auto id = *request_id;
        // Replies go out on the link the command came on, or not at all.
        const MqttClient reply_client = client.for_link(publish.link);
        // An unknown command has no reply topic, so it is not refused here but falls through to
        // the warning at the end.
        if (const auto topic = reply_topic(name, id); topic && !command_reply::has_room()) {
            // A server that sends far more than it takes replies for: the
            // command is refused instead of held (see command_reply).
            command_reply::refuse(reply_client, label, *topic);
            return;
        }
        if (name == "debug_log") return debug_log::handle(reply_client, label, id, body);
        if (name == "fetch_logs") return logs_upload::handle(reply_client, label, id, body);
        // set_server and set_credentials are also handed reconnect_everything, which rebuilds the
        // links from what the cache holds at that time.
        if (name == "set_server") return server_address::handle(reply_client, label, id, body, reconnect_everything);
        if (name == "set_credentials")
            return credentials::handle(reply_client, label, id, body, reconnect_everything);
        if (name == "get_settings") return commands_settings::queue_get_settings(reply_client, label, id);
    }
    VQT_WARN_REPEATED("unsupported publish topic", label, "{} unsupported publish topic={} name={} bytes={}", label,
                      quote::cut(publish.topic), name_for_log(body), publish.payload.size());
}

// The dead connection's entry stays in the pool until app_connection replaces it after the delay,
// so is_app_connection_registered can still answer true in between.
void on_event_loop_panic(const std::string& label, std::uint64_t session_id) {
    if (!is_current(session_id)) {
        VQT_ERROR_FROM(label, "{} [CONN] status=eventloop_panicked superseded=true action=none", label);
        return;
    }
    // Whole seconds, rounded down: 5000 ms is logged as 5, 500 ms as 0.
    VQT_ERROR_FROM(label, "{} [CONN] status=eventloop_panicked action=restart delay_secs={}", label,
                   std::chrono::duration_cast<std::chrono::seconds>(timings().panic_restart).count());
    global_app_handle::app_emit_event(false);
    rack_offline();
    rt::spawn_task("app_restart", schedule_app_restart(session_id));
}

asio::awaitable<void> schedule_app_restart(std::uint64_t session_id) {
    co_await rt::sleep_for(timings().panic_restart);
    // Checked after the sleep: if another app_connection has stored its id meanwhile, this restart
    // would needlessly replace a newer connection.
    if (is_current(session_id)) co_await app_connection();
}

// The steps run one after the other. A failed card sync is logged and does not keep the
// application link and the rack links from being rebuilt.
asio::awaitable<void> reconnect_everything(std::string reason) {
    VQT_INFO("[CONN] phase=reconnect_all reason={}", reason);
    auto synced = co_await smart_card::manual_sync_cards("", true);
    if (!synced) VQT_WARN("[CONN] phase=reconnect_all step=cards status=failed err={}", synced.error());
    co_await app_connection();
    // Held in a local across the co_await, for the same reason as the hook in end_connections.
    auto restart = hooks().restart_rack_links;
    if (restart) co_await restart(reason);
}

}  // namespace vqt::app_connect
