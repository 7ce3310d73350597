#pragma once
// The smart-card module's shared state: the served-card pool `TASK_POOL`
// (one `ProcessingCard` per MQTT connection the application serves: reader
// cards and the application connection), the session counter, the task that
// ends the session of a swapped card, and the manual sync.
//
// Ownership and threads:
// - `TASK_POOL` is an rt::AsyncMutex over the entry list: holders may wait for
//   it, none holds it across a card operation or a network wait. Lock order:
//   the sweep lock, then TASK_POOL, then the shutdown state, the
//   configuration cache, the rack card tasks.
// - `next_session_id` is one atomic fetch-and-add; ids start at 1.
// - The server link plugs in through `ConnectionTeardown` (ending taken-out
//   entries, emptying the pool) and `SessionStart`; until they are installed,
//   taken-out entries are only logged and dropped and opened cards released.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "rt/async_mutex.hpp"
#include "rt/runtime.hpp"
#include "smart_card/card.hpp"

namespace vqt::smart_card {

// Why a connection did not take a disconnect request, and whether asking
// again can help: a full request queue drains as the server acknowledges,
// a client whose event loop is gone never takes one.
struct DisconnectRefusal {
    DisconnectRefusal(std::string why, bool full = false) : text(std::move(why)), queue_full(full) {}
    DisconnectRefusal(const char* why) : text(why) {}
    std::string text;         // the client's description
    bool queue_full = false;  // room may come: wait for it (disconnect_until)
};

// What the pool needs of a connection's MQTT client.
class ServedClient {
public:
    virtual ~ServedClient() = default;
    // Queues a publish; fails with the client's error when its event loop has ended.
    virtual std::expected<void, std::string> publish(const std::string& topic, int qos, bool retain,
                                                     const std::string& payload) = 0;
    // Asks the connection to disconnect without waiting; fails when the client refuses.
    virtual std::expected<void, DisconnectRefusal> disconnect() = 0;
    // Asks the connection to disconnect, waiting for room in its request
    // queue until `deadline` (the requests ahead of it go out first); fails
    // at once when the client is gone, else at the deadline. By default the
    // request is only tried once more.
    virtual asio::awaitable<std::expected<void, DisconnectRefusal>> disconnect_until(rt::Deadline deadline);
};

// One served MQTT connection.
struct ProcessingCard {
    std::string client_id;              // card number, or the client ident for the application connection
    std::optional<std::string> reader;  // none for the application connection
    std::optional<std::string> atr;     // lower-case hex; none for the application connection
    std::shared_ptr<ServedClient> client;
    rt::TaskHandle task;                // the session task; is_finished() reads without waiting
    std::uint64_t session_id = 0;
};

// TASK_POOL: the entries in insertion order.
struct TaskPool {
    rt::AsyncMutex mutex;
    std::vector<ProcessingCard> entries;  // guarded by `mutex`
};
TaskPool& TASK_POOL();

// Takes the next session id (1, 2, ...).
std::uint64_t next_session_id();

// The server link's side of ending connections.
struct ConnectionTeardown {
    // Ends entries already taken out of the pool (the pool lock released).
    std::function<asio::awaitable<void>(std::vector<ProcessingCard> entries, std::string reason)> shutdown_connections;
    // Takes every entry out of the pool and ends them ("remove_all").
    std::function<asio::awaitable<void>()> remove_connections_all;
};
void set_connection_teardown(ConnectionTeardown teardown);

// The server link's session start of a card the sweep opened, identified and
// switched (reader, card number, ATR text, the card); every path that starts
// no session releases the card.
using SessionStart = std::function<asio::awaitable<void>(std::string reader, std::string card_number,
                                                         std::string atr, card::ManagedCard card)>;
void set_session_start(SessionStart start);

// Ends entries taken out of the pool in a background task of their own.
void spawn_shutdown_connections(std::vector<ProcessingCard> entries, std::string reason);
// Runs the installed session start; without one the card is released.
asio::awaitable<void> ensure_connection(std::string reader, std::string card_number, std::string atr,
                                        card::ManagedCard card);

// The card-changed task of a session's card: takes the matching entries out of
// the pool (by session id, else by client id and reader), ends them with
// "card_swapped" and requests a rescan.
asio::awaitable<void> end_swapped_card_session(card::CardChanged changed);
// Starts that task detached on the process runtime. Never blocks.
void spawn_card_changed_task(card::CardChanged changed);

// Sweeps every reader on demand (restart false), or ends every connection and
// has the monitor start over (restart true). The reader name is accepted and
// not used: every reader is swept.
asio::awaitable<std::expected<void, std::string>> manual_sync_cards(std::string reader_name, bool restart);

}  // namespace vqt::smart_card
