#pragma once
// One MQTT 5 connection of the system (the application connection and every
// card session), over libmosquitto driven from Asio.
//
// `build_mqtt_client` returns a client handle and an event loop. The owning
// task polls the event loop for one event or one classified connection
// error at a time; the handle (cheap to copy, safe from any thread) queues
// publishes and disconnects for it, at most 10 requests at once.
//
// Transport: libmosquitto speaks MQTT over a local socket; the client owns
// the connection to the server (TCP, TLS on port 8883 with the one shared
// TLS configuration) and carries the bytes across (mqtt/wire.hpp). On the
// way in, a packet larger than 10,240 bytes ends the link as soon as its
// length is read, and a publish whose topic libmosquitto would refuse (not
// UTF-8) reaches the owner with the topic's bytes as sent (`Publish::topic`
// is raw bytes: the owner checks them) instead of ending the link. A publish
// with a text property that libmosquitto would refuse (a user property,
// content type or response topic that is not UTF-8) is acknowledged and
// dropped, logged at WARN "{} | [MQTT] status=publish_dropped
// reason=property_not_utf8 property={} topic={}" (client id, property name,
// quoted topic); the link stays up.
//
// Pacing: a queued publish is handed to libmosquitto only while fewer than
// 10 publishes of the link (or the server's Receive Maximum, when smaller)
// are unacknowledged (QoS 1: no PUBACK yet; QoS 0: not yet written), so
// neither libmosquitto's own queue nor the sockets hold more than that.
// `publish_confirmed` waits until the server has the publish; a publish in
// flight when the link ends fails as Lost (it is not sent again), our own
// DISCONNECT included: once it is written no PUBACK is read any more, so
// the DISCONNECT waits for the acknowledgements first (within
// `Timings::disconnect_defer`).
//
// A DISCONNECT asked for while no link is up (the connection waits out its
// backoff, or an attempt has not had its CONNACK) has nothing to close: the
// attempt is given up, the requests queued ahead of it fail as Lost, and
// the owner hears OutgoingDisconnect{sent = false} at once, also while it
// rests between attempts (`EventLoop::rest`).
//
// What the server announces in its CONNACK binds the link it opens
// (mqtt/client_link.hpp: `Announced`): its Server Keep Alive replaces ours
// (0: no keep-alive), publishes go at the lower of their QoS and its Maximum
// QoS (with Maximum QoS 0 they count as acknowledged once written to the
// server's socket, and one WARN per link says so: "{} | [MQTT] status=qos_limited maximum_qos=0: ..."),
// and a refusal that names another server (Server Reference) is logged at
// WARN "{} | [MQTT] status=connection_refused code={} server_reference={}"
// (client id, reason name, the reference cut as all peer text is, then
// quoted), not followed.
//
// Back-pressure: while 64 events wait for the poller, libmosquitto reads no
// more; the bridge then stops reading the server's socket once 64 KiB wait
// for libmosquitto, so a server that sends faster than the owner polls is
// held back by TCP instead of filling memory.
//
// Threading: every libmosquitto call and all bridge I/O of a connection run
// on that connection's strand; libmosquitto runs no thread of its own and
// its socket is never waited on: the bridge puts the server's bytes into it
// and has libmosquitto read them (mosquitto_loop_read) on the same turn, and
// takes what libmosquitto wrote after its calls (mqtt/client_link.hpp); only
// the server's socket is waited on (asio::posix::stream_descriptor).
// Only the blocking DNS lookup and TCP connect, and libmosquitto's connect to
// its local socket, run on the blocking pool, bounded by our own connect
// timer (which also bounds the TLS handshake and the CONNACK). libmosquitto's
// C callbacks run on the strand and only copy their data into the
// connection's event list.
//
// The event loop object must be polled by one task at a time and must not
// be destroyed while a poll is pending. The socket is served while the link
// is up even when nobody polls (keep-alive keeps working during a long card
// operation, as long as fewer than 64 events wait); events wait in order
// for the next poll.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "mqtt/credentials.hpp"

namespace vqt::mqtt::client {

// ---- events -----------------------------------------------------------------

struct ConnAck {
    std::uint8_t reason_code = 0;  // always 0 here: a refusal is a ConnectionError
    bool session_present = false;
    std::uint64_t link = 0;  // the number of the link this CONNACK opened (see `MqttClient::for_link`)
};
struct Publish {
    std::string topic;    // raw bytes as the server sent them (not always UTF-8)
    std::string payload;  // raw bytes
    std::uint8_t qos = 0;
    bool retain = false;
    std::uint16_t pkid = 0;  // the packet identifier (0 for QoS 0)
    std::vector<std::pair<std::string, std::string>> user_properties;
    std::uint64_t link = 0;  // the number of the link it arrived on (see `MqttClient::for_link`)
};
struct PubAck {
    int message_id = 0;
};
// libmosquitto offers no PINGRESP callback; this event is derived from the
// fixed debug line that libmosquitto writes when it reads a PINGRESP.
struct PingResp {};
// Our own DISCONNECT, asked for through the handle, is done: it went out
// (`sent`), or no link was up when it was asked for (none, or an attempt
// without its CONNACK, which is given up), so there was nothing to close.
// Either way the requests queued ahead of it are done with, and the next
// poll connects again.
struct OutgoingDisconnect {
    bool sent = true;
};

using Event = std::variant<ConnAck, Publish, PubAck, PingResp, OutgoingDisconnect>;

// ---- connection errors ------------------------------------------------------

struct ConnectionError {
    enum class Kind : std::uint8_t {
        Io,                 // errno-based socket error, or a failed DNS lookup ("dns error" in the text)
        AwaitPingResp,      // the previous PINGREQ was unanswered when the next was due
        ServerDisconnect,   // the server sent DISCONNECT (`code` = reason code)
        ConnectionAborted,  // the peer closed the connection abruptly (EOF)
        Timeout,            // no CONNACK within the connect time-out
        ConnectionRefused,  // CONNACK with a failure reason (`code` = reason code)
        Tls,                // TLS set-up or handshake failed; never falls back to plain TCP
        Unhandled,          // protocol errors, malformed packets, anything else
    };
    Kind kind = Kind::Unhandled;
    int code = 0;             // errno for Io, reason code for ServerDisconnect / ConnectionRefused
    std::string description;  // full human-readable description
};

// Name of an errno as an I/O error category ("ConnectionRefused", "TimedOut", ..., "Other").
std::string_view io_category_name(int errno_value) noexcept;
// CONNACK / DISCONNECT reason-code names (CamelCase); empty for an unknown code.
std::string_view connack_reason_name(std::uint8_t code) noexcept;
std::string_view disconnect_reason_name(std::uint8_t code) noexcept;

// (kind text, known flag), see log_connection_failure.
std::pair<std::string, bool> classify_connection_error(const ConnectionError& error);
// The same for an I/O error given as its description and errno.
std::pair<std::string, bool> io_kind(std::string_view description, int errno_value);

// Logs one failed poll of a connection loop and raises the "auth_rejected"
// window notice (at most once a minute for the whole process) on a CONNACK
// refusal for bad credentials.
void log_connection_failure(std::string_view label, std::string_view tag, std::string_view state,
                            const ConnectionError& error, std::uint64_t retry_secs);

// ---- client handle ----------------------------------------------------------

struct ClientError {
    enum class Kind : std::uint8_t {
        QueueFull,  // the request queue is full (try_ calls)
        Closed,     // the event loop is gone
        Timeout,    // the bound passed first
        Lost,       // the link ended before the server acknowledged the publish
        Refused,    // the server's PUBACK carried a failure reason, or libmosquitto refused the publish
    };
    Kind kind;
    int code = 0;  // Refused: the PUBACK reason code or the libmosquitto error number
    std::string describe() const;
};

struct Timings {
    // Ours, asked for in CONNECT (libmosquitto accepts 5 s and more); a Server
    // Keep Alive in the CONNACK replaces it for that link. Test builds read
    // KESTRUM_TEST_MQTT_KEEP_ALIVE_S (5 to 65535) at the first use.
    std::chrono::seconds keep_alive{60};
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds publish_bound{60000};
    // How soon a keep-alive check that found nothing to do once its deadline
    // had passed looks again, at most (a check otherwise wakes at its deadline).
    std::chrono::milliseconds misc_interval{1000};
    // How long a DISCONNECT waits at most for the replies the owner still owes
    // (`MqttClient::owe_reply`) and for the acknowledgements of the publishes
    // in flight; shorter than the teardown's 2 s wait for the session to close.
    std::chrono::milliseconds disconnect_defer{1500};
};
// Process-wide timings; tests may change them before building clients.
Timings& timings();

constexpr std::size_t REQUEST_QUEUE_CAPACITY = 10;
// Publishes handed to libmosquitto and not yet acknowledged, at most.
constexpr std::size_t IN_FLIGHT_CAPACITY = 10;
// Events waiting for the poller at which the socket is no longer read.
constexpr std::size_t EVENT_QUEUE_CAPACITY = 64;
constexpr std::uint32_t MAXIMUM_PACKET_SIZE = 10240;

struct Shared;  // the state behind a handle and its event loop
class MqttClient;
#ifdef VQT_TEST_HOOKS
namespace testing {
std::shared_ptr<const bool> probe_strand(const MqttClient& client);
}  // namespace testing
#endif

// A reply the owner of the connection still owes the server (taken when a
// request arrives, released once its reply is queued). While any is owed, a
// DISCONNECT asked for through the handle waits (at most
// `Timings::disconnect_defer`), so that the reply to a request in progress
// goes out before the DISCONNECT instead of being lost behind it (a card
// session answering the request during which its reader vanished). Move-only;
// released on destruction, from any thread.
class ReplyOwed {
public:
    ReplyOwed() = default;
    explicit ReplyOwed(std::shared_ptr<Shared> shared);
    ReplyOwed(ReplyOwed&& other) noexcept = default;
    ReplyOwed& operator=(ReplyOwed&& other) noexcept;
    ReplyOwed(const ReplyOwed&) = delete;
    ReplyOwed& operator=(const ReplyOwed&) = delete;
    ~ReplyOwed();

private:
    void release();
    std::shared_ptr<Shared> shared_;
};

class MqttClient {
public:
    MqttClient() = default;
    explicit MqttClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    // A handle whose publishes belong to one link of the connection: the
    // link numbered `link` (links are numbered from 1 at their CONNACK; a
    // received `Publish` and `ConnAck` carry the number of their link). A
    // reply computed for a request is published through the handle of the
    // request's link: when that link has ended before the publish is handed
    // to libmosquitto (the server was lost and the connection is up again,
    // or is still down), the publish is dropped, never sent on a later link,
    // logged at WARN "{} | [MQTT] status=reply_dropped
    // reason=connection_replaced topic={}" (client id, topic), and its
    // waiter gets Lost. 0 (the default) binds to no link.
    MqttClient for_link(std::uint64_t link) const {
        MqttClient bound(shared_);
        bound.link_ = link;
        return bound;
    }
    std::uint64_t link() const { return link_; }

    // Notes a reply owed to the server until the token is released (see ReplyOwed).
    ReplyOwed owe_reply() const { return ReplyOwed(shared_); }

    // Queues a publish; fails at once when the queue is full or the event loop is gone.
    std::expected<void, ClientError> try_publish(std::string topic, std::string payload, int qos = 1,
                                                 bool retain = false);
    // Queues a publish, waiting for room at most `bound` (default: timings().publish_bound).
    asio::awaitable<std::expected<void, ClientError>> publish(
        std::string topic, std::string payload, int qos = 1, bool retain = false,
        std::optional<std::chrono::milliseconds> bound = std::nullopt);
    // Publishes and waits until the server has it (QoS 1: its PUBACK; QoS 0:
    // its last byte written to the server's socket). The whole wait (room in the queue, a place
    // among the publishes in flight, the acknowledgement) lasts at most
    // `bound` (default: timings().publish_bound). A publish given up before
    // it was handed to libmosquitto is never sent.
    asio::awaitable<std::expected<void, ClientError>> publish_confirmed(
        std::string topic, std::string payload, int qos = 1, bool retain = false,
        std::optional<std::chrono::milliseconds> bound = std::nullopt);
    // What became of a publish once it was queued, told once: nothing when
    // the server has it (QoS 1: its PUBACK came; QoS 0: its last byte was
    // written to the server's socket, not merely into the bridge), else why
    // it may never have got there (Lost: the link ended without its PUBACK
    // or, at QoS 0, with its bytes still in the bridge, our own DISCONNECT
    // included; or it was bound to a link that had ended; or it waited
    // ahead of a DISCONNECT asked for with no link up. Closed: the event
    // loop went with the publish still queued. Refused).
    // Runs on the connection's strand; it must not block and must not wait
    // on the client.
    using Delivery = std::move_only_function<void(const std::expected<void, ClientError>&)>;
    // As `publish`, and tells `delivered` what became of the publish once it
    // is queued (not when it could not be queued: the result says why then).
    // The caller does not wait for the server: a reply queued before a
    // DISCONNECT that is lost all the same is still heard of.
    asio::awaitable<std::expected<void, ClientError>> publish_tracked(
        std::string topic, std::string payload, Delivery delivered, int qos = 1, bool retain = false,
        std::optional<std::chrono::milliseconds> bound = std::nullopt);
    // Queues a DISCONNECT; fails at once when the queue is full or the event loop is gone.
    // It is taken once the publishes queued before it have been handed over.
    // While replies are owed (`owe_reply`) or publishes have no
    // acknowledgement yet, it waits for them, at most
    // `Timings::disconnect_defer`, and the publishes queued meanwhile go out
    // before it too. When it is written, the publishes still waiting in the
    // queue go out first. With no link up it is done at once (see above).
    std::expected<void, ClientError> try_disconnect();
    // The same, waiting for room in the queue at most `bound` (Timeout), in
    // turn with the publishes that wait for room; Closed once the event loop
    // is gone. With no link up, the requests ahead of it make room for it.
    asio::awaitable<std::expected<void, ClientError>> disconnect(std::chrono::milliseconds bound);

    // Requests in the queue, counting publishers that wait for room (diagnostics and tests).
    std::size_t queued() const;
    // Publishes handed to libmosquitto and not yet acknowledged (diagnostics and tests).
    std::size_t in_flight() const;
    const std::string& client_id() const;
    explicit operator bool() const { return static_cast<bool>(shared_); }

private:
#ifdef VQT_TEST_HOOKS
    friend std::shared_ptr<const bool> testing::probe_strand(const MqttClient& client);
#endif
    std::shared_ptr<Shared> shared_;
    std::uint64_t link_ = 0;  // 0: any link
};

class EventLoop {
public:
    EventLoop() = default;
    explicit EventLoop(std::shared_ptr<Shared> shared);
    EventLoop(EventLoop&&) noexcept = default;
    EventLoop& operator=(EventLoop&&) noexcept = default;
    ~EventLoop();  // closes the connection without a DISCONNECT; queued requests fail as Closed

    // One event, or one connection error. When the link is down, the poll
    // connects first. After an error the next poll connects again.
    asio::awaitable<std::expected<Event, ConnectionError>> poll();
    // The owner's rest between connection attempts: `d`, or less when an
    // event waits for the next poll (a DISCONNECT asked for meanwhile).
    // Never connects.
    asio::awaitable<void> rest(std::chrono::steady_clock::duration d);

    bool connected() const;
    // Events waiting for the next poll (diagnostics and tests).
    std::size_t pending_events() const;

private:
    std::shared_ptr<Shared> shared_;
};

// Builds the client for one connection: client id, server host and port,
// keep-alive 60 s (or the server's Server Keep Alive), MQTT 5 with a clean start and no session expiry, Maximum
// Packet Size 10,240, TLS when the port is 8883 (never plain TCP on 8883),
// and the resolved credentials. Never fails and never touches the network;
// the first poll connects. The connection lives on a strand of `executor`.
std::pair<MqttClient, EventLoop> build_mqtt_client(const asio::any_io_executor& executor, std::string client_id,
                                                   std::string host, std::uint16_t port);
// The same on the process runtime.
std::pair<MqttClient, EventLoop> build_mqtt_client(std::string client_id, std::string host, std::uint16_t port);

// The process-wide TLS configuration (wire::tls_context): built once, by the
// first client for port 8883, and shared by all. False when TLS cannot be
// used (no trusted root certificate found, logged once at ERROR); such
// clients then fail each poll with a Tls error and never connect in plain TCP.
bool tls_transport();

// The resolved credentials for a new client, with the lines that say what
// was applied (DEBUG when set; WARN when enabled but none exist).
std::optional<credentials::Credentials> apply_mqtt_credentials();

#ifdef VQT_TEST_HOOKS
namespace testing {
// Forgets the "auth_rejected" notice time / moves it `by` into the past.
void reset_auth_rejected_gate();
void backdate_auth_rejected_gate(std::chrono::seconds by);
// How many keep-alive checks (timer wake-ups of a link) ran in this process.
std::uint64_t keep_alive_checks();
// Dispatches a no-op to the connection's strand; the flag is set once it has
// run. Called from a thread that runs the connection's io_context, outside
// the strand, it is set on return when the strand had nothing queued or
// running (the no-op ran inside the call). Probe again only once the flag
// is set: a probe queued behind others keeps the strand busy itself.
std::shared_ptr<const bool> probe_strand(const MqttClient& client);
}  // namespace testing
#endif

}  // namespace vqt::mqtt::client
