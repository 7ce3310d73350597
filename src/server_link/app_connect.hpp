#pragma once
// The application's own MQTT connection (client id = the client ident):
// starting and replacing it, its event loop with reconnects and the shared
// backoff, the dispatch of the server's commands, the restart 5 s after a
// panic of its event loop, and `reconnect_everything`.
//
// State: CURRENT_APP_SESSION (atomic; a connection whose id differs is
// superseded) and the connection's entry in smart_card::TASK_POOL (taken
// with the pool's async lock from the shutdown check to the registration).
// The event loop runs in one task per connection; handle_publish runs inside
// it and only spawns work. A command that finds the queue of waiting replies
// at its bound is not run but refused at once (command_reply::refuse), so a
// server cannot make the process hold more than that bound. Nothing here
// blocks a thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "mqtt/client.hpp"
#include "smart_card/smart_card.hpp"

namespace vqt::app_connect {

struct Timings {
    std::chrono::milliseconds panic_restart{5000};
};
Timings& timings();

extern std::atomic<std::uint64_t> CURRENT_APP_SESSION;

// The rack side of the application connection and the teardown of a
// replaced connection. Empty functions do nothing (a publish on "rack/..."
// is then taken and dropped); tests and the owning subsystems install theirs.
struct Hooks {
    std::function<void(mqtt::client::MqttClient)> register_app_client;
    std::function<void(const mqtt::client::MqttClient&)> on_app_connack;
    std::function<void()> on_app_offline;
    // Takes the publish when its topic begins with "rack/" (returns true).
    std::function<bool(const mqtt::client::MqttClient&, const mqtt::client::Publish&)> handle_app_publish;
    std::function<asio::awaitable<void>(std::string reason)> restart_rack_links;
    // Ends a replaced application connection (the pool lock released);
    // empty: mqtt::teardown::shutdown_connections.
    std::function<asio::awaitable<void>(std::vector<smart_card::ProcessingCard>, std::string reason)>
        shutdown_connections;
};
void set_hooks(Hooks hooks);

// Starts the application connection, replacing an existing one. Never waits for the network.
asio::awaitable<void> app_connection();
// Whether TASK_POOL holds the application connection's entry.
asio::awaitable<bool> is_app_connection_registered();
// Dispatches one received publish (called by the event loop only).
void handle_publish(const mqtt::client::MqttClient& client, const std::string& label,
                    const mqtt::client::Publish& publish);
void on_event_loop_panic(const std::string& label, std::uint64_t session_id);
asio::awaitable<void> schedule_app_restart(std::uint64_t session_id);
// Rebuilds every server connection (cards, application connection, rack links).
asio::awaitable<void> reconnect_everything(std::string reason);

}  // namespace vqt::app_connect
