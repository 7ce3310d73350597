#pragma once
// The MQTT connection of one card in a rack slot: client id = the card
// number; after every CONNACK it reports its rack, slot and ICCID on "rack",
// reads the server's answer on "status", and hands every request/<id>
// message, in arrival order, to its serial worker together with the number
// of the connection it came in on. It keeps the card's rack row online or
// offline and shows why a card is not served.
//
//   rt::spawn_task("rack_card:" + card, rack_card_mqtt_loop(card, iccid, rack_id, slot, port, cell, online));
//
// Ownership: a `CardSession` belongs to its task. Shared with others: the
// registry's client cell (written once here, read by the registry) and
// online flag, and, with the serial worker, the atomics `busy` and
// `link_generation`. Dropping the session aborts its worker and its pending
// "not served" reconnect and closes the MQTT connection without a
// DISCONNECT. Nothing here blocks a thread, and the event loop never waits:
// a request that does not fit in the worker's bounded queue is answered
// "request_queue_full" at once, by a publisher of its own (QueueFullReplies).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/backoff.hpp"
#include "com_port/cards/queue_full_replies.hpp"
#include "com_port/cards/serial_worker.hpp"
#include "com_port/transport/port_handle.hpp"
#include "mqtt/client.hpp"
#include "mqtt/topics.hpp"

namespace vqt::com_port::cards::session {

struct Timings {
    std::chrono::milliseconds second{1000};      // one second of the reconnect delay
    std::chrono::seconds host_retry{10};         // wait for a usable server host
};
Timings& timings();

// What the session asks of the rack's local slot engine. The engine lives in
// a module that builds on this one, so the composition installs the two
// queries; each answers false while none is installed.
struct EngineQueries {
    std::function<bool(const std::string& rack_id)> is_active;       // a local slot engine runs for the rack
    std::function<bool(const std::string& rack_id)> confirms_cards;  // it waits for the server to confirm cards
};
void set_engine_queries(EngineQueries queries);
bool local_is_active(const std::string& rack_id);
bool local_confirms_cards(const std::string& rack_id);

// The session's MQTT client, settable once (empty until the session has
// built its client; never replaced). Safe from any thread; a leaf lock.
class ClientCell {
public:
    // False when a client was already set (the cell keeps that one).
    bool set(mqtt::client::MqttClient client);
    std::optional<mqtt::client::MqttClient> get() const;

private:
    mutable std::mutex mutex_;
    std::optional<mqtt::client::MqttClient> client_;  // guarded by mutex_
};

// The next session number (1, 2, ...): the token of the card's authentication lease.
std::uint64_t next_auth_session();

// Builds the link report and queues it on "rack" (QoS 1, no retain) without
// waiting: INFO "<label> [MQTT] status=<success>" and true when the client
// takes it, WARN "<label> [MQTT] status=<failure> err=..." and false when its
// request queue is full or closed.
bool try_publish_link_report(mqtt::client::MqttClient& client, const std::string& iccid, std::uint16_t slot,
                             const std::string& rack_id, const std::string& label, const std::string& success,
                             const std::string& failure);

class CardSession {
public:
    CardSession(std::string card_number, std::string iccid, std::string rack_id, std::uint16_t slot,
                mqtt::client::MqttClient client, std::shared_ptr<std::atomic<bool>> online);

    // Starts the serial worker (before the first connection attempt).
    void start_worker(std::uint64_t session, transport::SharedPort port);

    // A false result ends the session task (its worker is gone).
    bool on_connack();
    bool on_publish(const mqtt::client::Publish& publish);
    void on_ping_resp();
    bool enqueue(CardJob job);
    // One failed poll: offline, a new link generation, the worker reset.
    // Returns the delay before the next poll, or none when the worker is
    // gone (the session ends).
    std::optional<std::chrono::milliseconds> on_connection_error(const mqtt::client::ConnectionError& error);
    // The first successful poll after a connect.
    void on_poll_ok();

    const std::string& label() const { return label_; }
    bool awaiting_status() const { return awaiting_status_; }
    std::uint64_t link_generation() const { return link_generation_->load(); }

private:
    std::string card_number_;
    std::string iccid_;
    std::string rack_id_;
    std::uint16_t slot_;
    std::string label_;
    backoff::Backoff backoff_;
    mqtt::client::MqttClient client_;
    std::shared_ptr<std::atomic<std::uint64_t>> link_generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> online_;
    mqtt::topics::StatusAnswers answers_{client_, link_generation_, label_};
    bool connected_ = false;
    bool awaiting_status_ = false;
    QueueFullReplies queue_full_{client_, label_};
    std::uint64_t refused_ = 0;     // requests refused for a full worker queue, this session
    std::uint64_t unanswered_ = 0;  // of those, the ones left without an answer
    // Declared last: the worker is aborted before the rest goes, and the
    // queue closes when the sender goes.
    JobSender jobs_{nullptr};
    AbortOnDrop worker_;
};

// The session task; runs until aborted by the registry or until its serial
// worker is gone.
asio::awaitable<void> rack_card_mqtt_loop(std::string card_number, std::string iccid, std::string rack_id,
                                          std::uint16_t slot, transport::SharedPort port,
                                          std::shared_ptr<ClientCell> client_cell,
                                          std::shared_ptr<std::atomic<bool>> online);

}  // namespace vqt::com_port::cards::session
