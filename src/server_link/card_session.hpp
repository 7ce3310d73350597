#pragma once
// The MQTT session of one card in a PC/SC reader: one connection whose client
// id is the card number, registered in TASK_POOL as a ProcessingCard, that
// answers the server's status, session-start, APDU and finish requests.
//
// Ownership and threads:
// - A `CardSession` belongs to its session task alone (fields unlocked),
//   except `connack_count`, `not_served_disconnect` and the StatusAnswers
//   generation, which are shared atomics with the delayed reconnect tasks.
// - The session owns its `ManagedCard`. When the task ends or is aborted the
//   card is dropped; a PC/SC call still running on the blocking pool keeps the
//   card's handle cell until it returns, and the handle is closed only then.
//   Nothing here ever waits for such a call.
// - `ensure_connection` runs inside the reader sweep with TASK_POOL locked
//   from its pool step to its end; sessions only try-lock the pool.
// - Every card operation runs under a deadline (`card_io`, 30 s).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/backoff.hpp"
#include "logger/logger.hpp"
#include "mqtt/client.hpp"
#include "mqtt/topics.hpp"
#include "smart_card/card.hpp"
#include "smart_card/card_io.hpp"
#include "smart_card/smart_card.hpp"

namespace vqt::mqtt::card_session {

struct Timings {
    std::chrono::milliseconds second{1000};            // one second of the reconnect delay
    std::chrono::seconds idle_clear{60};               // PINGRESP this long after a request clears "authenticating"
};
Timings& timings();

struct CachedReply {
    std::string reply;
    std::uint64_t request_id = 0;
    std::uint64_t reset_generation = 0;
};

// What one request publish asks of the card, read before the card is
// touched: the end of the session ("finish": true), its start (an empty
// "payload"), one APDU (the command's hex as sent), or an APDU request whose
// "payload" is missing or not a text. `protocol` is the T protocol the
// server asked for, when it named one that exists.
struct ReaderRequest {
    enum class Kind { finish, start, apdu, no_payload };
    Kind kind = Kind::finish;
    std::string command_hex;  // apdu only
    std::optional<std::uint32_t> protocol;
    friend bool operator==(const ReaderRequest&, const ReaderRequest&) = default;
};
// Reads a request payload; none (with the reason logged at ERROR under
// `label`) for a payload that is not JSON or has no boolean "finish". Pure
// apart from its log lines.
std::optional<ReaderRequest> read_request(std::string_view payload, std::string_view label);

class CardSession {
public:
    CardSession(std::string client_id, std::uint64_t session_id, std::string reader_name, std::string atr,
                smart_card::card::ManagedCard card, client::MqttClient client);

    // The session task. Takes the session and its event loop.
    static asio::awaitable<void> run(std::shared_ptr<CardSession> self, client::EventLoop loop);

    // Handles one incoming publish on a topic other than "status".
    asio::awaitable<void> on_request(const client::Publish& publish);
    void on_connack();
    void on_status(const std::string& payload);
    void on_ping_resp();

    static std::optional<std::uint32_t> requested_protocol(const nlohmann::json& request, std::string_view label);

    const std::string& label() const { return label_; }
    const std::optional<CachedReply>& cached_reply() const { return cached_reply_; }
    bool auth_pending() const { return auth_pending_; }
    std::uint64_t reset_generation() const { return reset_generation_; }

private:
    bool still_pooled() const;
    void emit(bool online, std::optional<bool> authentication) const;
    // Publishes on the link the request came on (`link`, see MqttClient::for_link):
    // a reply finished after that link was lost is dropped, never sent on the next one.
    void publish_reply(std::uint64_t link, const std::string& topic, const std::string& reply);
    asio::awaitable<bool> verify_card(std::chrono::steady_clock::time_point deadline);
    asio::awaitable<std::optional<std::string>> exchange(std::string command_hex, std::optional<std::uint32_t> requested);
    asio::awaitable<std::pair<std::string, bool>> start_session(std::optional<std::uint32_t> requested);
    asio::awaitable<std::string> finish_session();
    std::string protocol_name() const;

    smart_card::card::ManagedCard card_;
    std::string client_id_;
    std::string iccid_;
    std::string atr_;
    std::string label_;
    std::optional<CachedReply> cached_reply_;
    std::chrono::steady_clock::time_point last_activity_;
    backoff::Backoff backoff_;
    std::string reader_name_;
    client::MqttClient client_;
    std::shared_ptr<std::atomic<std::uint64_t>> connack_count_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> not_served_disconnect_ = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t session_id_;
    topics::StatusAnswers status_answers_;  // after what it is built from
    std::uint64_t reset_generation_ = 0;
    bool online_ = false;
    bool auth_pending_ = false;
    bool authenticating_ = false;
};

// True when TASK_POOL holds an entry with this session id, or is locked by someone else.
bool still_pooled(std::uint64_t session_id);

// With TASK_POOL locked: keeps a live session of this card in this reader
// (false) or takes a stale entry out and tears it down in the background (true).
bool take_over_pool_entry(std::vector<smart_card::ProcessingCard>& entries, const std::string& reader,
                          const std::string& client_id);

void log_task_pool(const std::vector<smart_card::ProcessingCard>& entries);

// Starts the MQTT session of a card the sweep opened, identified and switched
// to its protocol. Every path that starts no session releases the card.
asio::awaitable<void> ensure_connection(std::string reader, std::string card_number, std::string atr,
                                        smart_card::card::ManagedCard card);

// The rack engine's "end the rack session of this card number" step, run
// while TASK_POOL is held; installed by the composition (without it the step
// does nothing).
void set_abort_rack_card_session(std::function<void(const std::string& card_number)> step);

}  // namespace vqt::mqtt::card_session
