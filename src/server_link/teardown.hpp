#pragma once
// Closing the MQTT connections registered in TASK_POOL: reader card sessions
// and the application connection.
//
// `shutdown_connections` works on entries the caller has already taken out of
// the pool (the pool lock released): it asks each client to disconnect, waits
// up to 2000 ms for the session tasks to end, aborts the rest, waits up to
// 2 s more until no PC/SC call runs on the readers of the closed card
// sessions, and then lets the rack side start cards that were waiting.
// A client whose request queue is full is asked again as room comes, within
// the same 2000 ms (the requests queued before its DISCONNECT, such as the
// reply of the settings command that caused the teardown, still go out
// first); only one that never had room, or whose event loop is gone, is
// aborted without a DISCONNECT.
// Aborting a session never waits for a PC/SC call of its card: a blocking
// job keeps the card's handle cell alive until the call returns and the
// handle is closed then.
//
// Threads: coroutines for the async runtime. No lock is held while waiting;
// remove_connections(_all) hold TASK_POOL only while they take entries out.
// Several teardowns may run at the same time on different entries.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "smart_card/smart_card.hpp"

namespace vqt::mqtt::teardown {

struct Timings {
    std::chrono::milliseconds clean_close{2000};  // also the number in "flush_timeout_{}ms"
    std::chrono::milliseconds reader_wait{2000};
    std::chrono::milliseconds poll_step{50};
};
Timings& timings();

asio::awaitable<void> shutdown_connections(std::vector<smart_card::ProcessingCard> entries, std::string reason);
asio::awaitable<void> remove_connections(std::vector<std::string> client_ids);
asio::awaitable<void> remove_connections_all();

// Starts shutdown_connections as a task of its own; the handle is not kept.
void spawn_shutdown_connections(std::vector<smart_card::ProcessingCard> entries, std::string reason);

// The rack side's "start the rack cards that were waiting" step, installed
// by the composition; without it the step does nothing.
void set_connect_pending_rack_cards(std::function<asio::awaitable<void>()> step);
asio::awaitable<void> connect_pending_rack_cards();
// The rack side's "end the rack sessions of a card removed from the
// registry" step (the card registry's disconnect_rack_card), installed by the
// composition; without it the step does nothing.
void set_disconnect_rack_card(std::function<void(const std::string& card_number)> step);

// Installs this module as the served-card pool's teardown and as the card
// registry's remove_connections. Called once at start-up.
void install_card_services();

}  // namespace vqt::mqtt::teardown
