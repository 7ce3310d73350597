#pragma once
// The server's rack traffic on the application connection: the rack request
// procedure with its idempotency memory (shared with the rack card serial
// worker), the routing of "rack/<id>/..." topics, the per-rack request queue,
// the rack side's view of the application connection, and the link
// announcements ("rack/<id>/link").
//
//   bool taken = rack::handle_app_publish(client, topic, payload, publish.link);   // event loop
//   auto reply = co_await rack::run_serial_request(label, "request/7", payload, port, slot, std::nullopt);
//
// State: APP_CLIENT (rt::PoisonMutex, held for a copy only), APP_ONLINE and
// APP_GENERATION (atomics); the announcement channel and its one publisher
// task; RACK_REBIND (a short-held mutex over a set). An IdempotencySlot is
// only used by the holder of its async mutex (SharedIdempotency). Lock order:
// IdempotencySlot, then a slot access lease, then the port. Nothing here
// blocks a thread: serial I/O runs on the blocking pool.
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "com_port/linked.hpp"
#include "com_port/transport/envelope.hpp"
#include "com_port/transport/lease.hpp"
#include "com_port/transport/port_handle.hpp"
#include "com_port/transport/request_memory.hpp"
#include "com_port/transport/wire.hpp"
#include "mqtt/client.hpp"
#include "server_link/commands/reply.hpp"

namespace vqt::com_port::rack {

// ---- the application connection as the rack side sees it -------------------

extern std::atomic<bool> APP_ONLINE;
extern std::atomic<std::uint64_t> APP_GENERATION;
std::optional<mqtt::client::MqttClient> app_client();

void register_app_client(const mqtt::client::MqttClient& client);
void on_app_connack(const mqtt::client::MqttClient& client);
void on_app_offline();

// ---- requests ---------------------------------------------------------------

namespace code {
inline constexpr std::string_view BAD_JSON = "bad_json";
inline constexpr std::string_view BAD_SERIAL_CONTROL = "bad_serial_control";
inline constexpr std::string_view CARD_BUSY = "card_busy";
inline constexpr std::string_view BAD_REQUEST_ID = "bad_request_id";
inline constexpr std::string_view SERIAL_TRANSACTION_ACTIVE = "serial_transaction_active";
// The rack's request queue was full: the request was not run (nor remembered).
inline constexpr std::string_view REQUEST_QUEUE_FULL = "request_queue_full";
}  // namespace code

struct SerialControl {
    enum class Kind : std::uint8_t { Plain, Hold, Continue, Release };
    Kind kind = Kind::Plain;
    std::uint64_t value = 0;  // hold ms or lease id
    // "Plain", "Hold(500)", "Continue(7)", "Release(7)".
    std::string text() const;
    friend bool operator==(const SerialControl&, const SerialControl&) = default;
};

std::expected<SerialControl, std::string> parse_serial_control(const nlohmann::json& request);

// The slot number 1..240 under `key` of a request object (a JSON integer;
// 3.0 is not one); none when absent or outside the range.
std::optional<std::uint16_t> slot_number(const nlohmann::json& request, std::string_view key);

// (reply topic, {"serial_err": code, "serial_resp": ""}).
std::pair<std::string, std::string> failure(const std::string& reply_topic, std::string_view code);

// A rack card session's side of a request (absent for rack-level requests).
struct AuthContext {
    std::string iccid;
    std::string card_number;
    std::uint16_t slot = 0;
    std::uint64_t session = 0;  // the token of the card's authentication lease
};

// The memory of the last request of one connection (see the top of this file).
class IdempotencySlot {
public:
    transport::RequestMemory memory;  // the last request with an id and its reply
    std::optional<transport::lease::SerialLease> lease;

    std::optional<std::uint64_t> last_id() const noexcept { return memory.last_request_id(); }

    void remember(std::uint64_t id, std::string_view payload, std::string_view reply);
    // Forgets the request and drops the held lease (its port is freed).
    void reset();
    asio::awaitable<transport::SerialExchange> exchange(std::optional<std::uint64_t> id, SerialControl control,
                                                        transport::envelope::SerialEnvelope envelope,
                                                        transport::SharedPort port, std::string label);
};

// The request procedure; none: publish nothing. The caller holds `slot`'s lock.
asio::awaitable<std::optional<std::pair<std::string, std::string>>> run_serial_request(
    std::string label, std::string subtopic, std::string payload, transport::SharedPort port,
    IdempotencySlot& slot, std::optional<AuthContext> auth);

struct RackRequest {
    std::string rack_id;
    std::string subtopic;
    std::string payload;
    std::string label;
    mqtt::client::MqttClient client;  // bound to the link the request came on
    LinkedRack rack;
    std::uint64_t generation = 0;
};
// The queued job of one rack-level request.
asio::awaitable<void> handle_rack_request(RackRequest request);
asio::awaitable<void> publish_reply(const mqtt::client::MqttClient& client, const std::string& rack_id,
                                    const std::string& label, std::pair<std::string, std::string> reply);

// ---- topics and the queue ---------------------------------------------------

// False unless the topic begins with "rack/"; runs on the event loop, never
// waits. `link` is the number of the link the publish came on (0: any).
bool handle_app_publish(const mqtt::client::MqttClient& client, const std::string& topic,
                        const std::string& payload, std::uint64_t link);
// Runs the queued jobs one after another until the queue closes.
asio::awaitable<void> request_queue(std::shared_ptr<RackJobQueue> queue);
// The answer "request_queue_full" (on the link of `client`) to a request on
// `subtopic` that found the rack's queue full, for the queue of command
// replies. It holds one of the queue's places for refusals on their way
// until the reply is published, fails or is dropped unanswered; none when
// PENDING_REFUSALS_CAPACITY of them are taken already.
std::optional<command_reply::Queued> queue_full_reply(const std::shared_ptr<RackJobQueue>& queue,
                                                      const mqtt::client::MqttClient& client,
                                                      const std::string& rack_id, const std::string& label,
                                                      const std::string& subtopic);

// ---- link announcements -----------------------------------------------------

// Queues the batch for the publisher; returns at once.
void announce_links(std::vector<std::pair<std::string, bool>> events);
// The announcement payload of one rack.
std::string link_payload(const std::string& rack_id, bool up);
void mark_rebind(const std::string& rack_id);
bool take_rebind(const std::string& rack_id);

namespace testing {
// Offline, generation 0, no client.
void reset_app_state();
}  // namespace testing

}  // namespace vqt::com_port::rack
