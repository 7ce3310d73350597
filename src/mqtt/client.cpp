#include "mqtt/client.hpp"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <poll.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/quote.hpp"
#include "ui_state/global_app_handle.hpp"
#include "logger/logger.hpp"
#include "mqtt/credentials.hpp"
#include "mqtt/wire.hpp"
#include "rt/blocking.hpp"
#include "rt/poison_mutex.hpp"
#include "rt/runtime.hpp"

namespace vqt::mqtt::client {
namespace {
constexpr std::string_view LOG_TARGET = "app_lib::mqtt::client";

constexpr std::uint16_t TLS_PORT = 8883;

struct LibInit {
    LibInit() {
        mosquitto_lib_init();
        // Each connection holds five descriptors (the server's socket, both
        // ends of libmosquitto's local socket and libmosquitto's own wake-up
        // socket pair); with hundreds of card sessions the usual soft limit
        // of 1024 is too low. The hard limit
        // is the system's word; take up to 65536 of it.
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, 65536);
            if (limit.rlim_cur < wanted) {
                limit.rlim_cur = wanted;
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
        }
    }
};
void ensure_lib_init() { static LibInit init; }

}  // namespace

Timings& timings() {
    static Timings t;
    return t;
}

// ---- names and classification ---------------------------------------------

std::string_view io_category_name(int e) noexcept {
    switch (e) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case EHOSTUNREACH: return "HostUnreachable";
        case ENETUNREACH: return "NetworkUnreachable";
        case ECONNABORTED: return "ConnectionAborted";
        case ENOTCONN: return "NotConnected";
        case EADDRINUSE: return "AddrInUse";
        case EADDRNOTAVAIL: return "AddrNotAvailable";
        case ENETDOWN: return "NetworkDown";
        case EPIPE: return "BrokenPipe";
        case EEXIST: return "AlreadyExists";
        case EAGAIN: return "WouldBlock";
        case EINVAL: return "InvalidInput";
        case ETIMEDOUT: return "TimedOut";
        case EINTR: return "Interrupted";
        case ENOMEM: return "OutOfMemory";
        case ENOSYS: return "Unsupported";
        case 0: return "UnexpectedEof";  // a read that ended before the packet did
        default: return "Other";
    }
}

std::string_view connack_reason_name(std::uint8_t code) noexcept {
    switch (code) {
        case 0x00: return "Success";
        case 0x01: return "RefusedProtocolVersion";
        case 0x02: return "BadClientId";
        case 0x03: return "ServiceUnavailable";
        case 0x80: return "UnspecifiedError";
        case 0x81: return "MalformedPacket";
        case 0x82: return "ProtocolError";
        case 0x83: return "ImplementationSpecificError";
        case 0x84: return "UnsupportedProtocolVersion";
        case 0x85: return "ClientIdentifierNotValid";
        case 0x86: return "BadUserNamePassword";
        case 0x87: return "NotAuthorized";
        case 0x88: return "ServerUnavailable";
        case 0x89: return "ServerBusy";
        case 0x8A: return "Banned";
        case 0x8C: return "BadAuthenticationMethod";
        case 0x90: return "TopicNameInvalid";
        case 0x95: return "PacketTooLarge";
        case 0x97: return "QuotaExceeded";
        case 0x99: return "PayloadFormatInvalid";
        case 0x9A: return "RetainNotSupported";
        case 0x9B: return "QoSNotSupported";
        case 0x9C: return "UseAnotherServer";
        case 0x9D: return "ServerMoved";
        case 0x9F: return "ConnectionRateExceeded";
        default: return {};
    }
}

std::string_view disconnect_reason_name(std::uint8_t code) noexcept {
    switch (code) {
        case 0x00: return "NormalDisconnection";
        case 0x04: return "DisconnectWithWillMessage";
        case 0x80: return "UnspecifiedError";
        case 0x81: return "MalformedPacket";
        case 0x82: return "ProtocolError";
        case 0x83: return "ImplementationSpecificError";
        case 0x87: return "NotAuthorized";
        case 0x89: return "ServerBusy";
        case 0x8B: return "ServerShuttingDown";
        case 0x8D: return "KeepAliveTimeout";
        case 0x8E: return "SessionTakenOver";
        case 0x8F: return "TopicFilterInvalid";
        case 0x90: return "TopicNameInvalid";
        case 0x93: return "ReceiveMaximumExceeded";
        case 0x94: return "TopicAliasInvalid";
        case 0x95: return "PacketTooLarge";
        case 0x96: return "MessageRateTooHigh";
        case 0x97: return "QuotaExceeded";
        case 0x98: return "AdministrativeAction";
        case 0x99: return "PayloadFormatInvalid";
        case 0x9A: return "RetainNotSupported";
        case 0x9B: return "QoSNotSupported";
        case 0x9C: return "UseAnotherServer";
        case 0x9D: return "ServerMoved";
        case 0x9E: return "SharedSubscriptionNotSupported";
        case 0x9F: return "ConnectionRateExceeded";
        case 0xA0: return "MaximumConnectTime";
        case 0xA1: return "SubscriptionIdentifiersNotSupported";
        case 0xA2: return "WildcardSubscriptionsNotSupported";
        default: return {};
    }
}

std::pair<std::string, bool> io_kind(std::string_view description, int errno_value) {
    if (description.find("lookup address") != std::string_view::npos ||
        description.find("dns error") != std::string_view::npos) {
        return {"dns_lookup_failed", true};
    }
    const auto name = io_category_name(errno_value);
    const bool known = name == "ConnectionRefused" || name == "ConnectionReset" || name == "ConnectionAborted" ||
                       name == "NotConnected" || name == "BrokenPipe" || name == "TimedOut" || name == "UnexpectedEof";
    return {fmt::format("io_{}", name), known};
}

std::pair<std::string, bool> classify_connection_error(const ConnectionError& error) {
    using K = ConnectionError::Kind;
    switch (error.kind) {
        case K::Io: return io_kind(error.description, error.code);
        case K::AwaitPingResp: return {"await_ping_resp", true};
        case K::ServerDisconnect: {
            auto name = disconnect_reason_name(static_cast<std::uint8_t>(error.code));
            if (name.empty()) return {"unhandled", false};
            return {fmt::format("server_disconnect_{}", name), true};
        }
        case K::ConnectionAborted: return {"connection_aborted", true};
        case K::Timeout: return {"timeout", true};
        case K::ConnectionRefused: {
            auto name = connack_reason_name(static_cast<std::uint8_t>(error.code));
            if (name.empty()) return {"unhandled", false};
            return {fmt::format("conn_refused_{}", name), true};
        }
        case K::Tls:
        case K::Unhandled: return {"unhandled", false};
    }
    return {"unhandled", false};
}

// ---- auth_rejected notice ---------------------------------------------------

namespace {

rt::PoisonMutex<std::optional<std::chrono::steady_clock::time_point>>& auth_rejected_notified() {
    static rt::PoisonMutex<std::optional<std::chrono::steady_clock::time_point>> AUTH_REJECTED_NOTIFIED;
    return AUTH_REJECTED_NOTIFIED;
}

}  // namespace

void log_connection_failure(std::string_view label, std::string_view tag, std::string_view state,
                            const ConnectionError& error, std::uint64_t retry_secs) {
    auto [kind, known] = classify_connection_error(error);
    if (error.kind == ConnectionError::Kind::ConnectionRefused && (error.code == 0x86 || error.code == 0x87)) {
        const bool enabled = credentials::auth_enabled();
        VQT_ERROR("{} [CONN] status=auth_rejected code={} auth_enabled={}", label,
                  connack_reason_name(static_cast<std::uint8_t>(error.code)), enabled);
        auto guard = auth_rejected_notified().lock();
        const auto now = std::chrono::steady_clock::now();
        const bool recent =
            *guard && std::chrono::duration_cast<std::chrono::seconds>(now - **guard).count() <= 59;
        if (!recent) {
            *guard = now;
            global_app_handle::emit_notification_event(
                "global-notification",
                global_app_handle::NotificationPayload{
                    "auth_rejected",
                    enabled ? "The server rejected the authentication: the credentials are not set or invalid. "
                              "Check Settings → Server authentication."
                            : "The server requires authentication. Enable it in Settings → Server authentication "
                              "and enter the credentials."});
        }
    }
    if (known) {
        VQT_WARN("{} [{}] state={} kind={} retry_in={}s", label, tag, state, kind, retry_secs);
    } else {
        VQT_ERROR("{} [{}] state={} kind={} err={} retry_in={}s", label, tag, state, kind, error.description,
                  retry_secs);
    }
}

#ifdef VQT_TEST_HOOKS
namespace testing {
namespace {
std::atomic<std::uint64_t> KEEP_ALIVE_CHECKS{0};
}  // namespace
std::uint64_t keep_alive_checks() { return KEEP_ALIVE_CHECKS.load(); }
void count_keep_alive_check() { KEEP_ALIVE_CHECKS.fetch_add(1); }
void reset_auth_rejected_gate() { *auth_rejected_notified().lock() = std::nullopt; }
void backdate_auth_rejected_gate(std::chrono::seconds by) {
    auto guard = auth_rejected_notified().lock();
    if (*guard) **guard -= by;
}
}  // namespace testing
#endif

// ---- TLS --------------------------------------------------------------------

bool tls_transport() { return wire::tls_context() != nullptr; }

// ---- the connection ---------------------------------------------------------

namespace {

// What a caller of publish_confirmed waits on: finished once, with the
// outcome (-1 for success, else a ClientError::Kind, and its code). The
// caller may have left already (`abandoned`).
struct Completion {
    explicit Completion(const asio::any_io_executor& ex) : signal(ex, 1) {}
    std::atomic<bool> abandoned{false};
    std::atomic<bool> finished{false};
    asio::experimental::concurrent_channel<void(asio::error_code, int, int)> signal;

    void finish(std::optional<ClientError> error) {
        if (finished.exchange(true)) return;
        signal.try_send(asio::error_code{}, error ? static_cast<int>(error->kind) : -1, error ? error->code : 0);
    }
};

struct Request {
    enum class Kind : std::uint8_t { Publish, Disconnect };
    Kind kind = Kind::Publish;
    std::string topic;
    std::string payload;
    int qos = 1;
    bool retain = false;
    std::shared_ptr<Completion> done;  // null when nobody waits for the acknowledgement
    std::uint64_t link = 0;            // only on the link of this number; 0: any link
};

using Channel = asio::experimental::concurrent_channel<void(asio::error_code, Request)>;
using Strand = asio::strand<asio::any_io_executor>;
using PollResult = std::expected<Event, ConnectionError>;

}  // namespace

// Bytes buffered in each direction of the bridge before it stops reading.
constexpr std::size_t BRIDGE_BUFFER = 64 * 1024;
// How long our own DISCONNECT may take to reach the server after the link ended.
constexpr std::chrono::seconds DISCONNECT_LINGER{2};

// One connection attempt and, once connected, the link. Its libmosquitto
// object is touched on the strand only, except by the blocking connect job,
// during which the strand leaves it alone (`connecting`).
//
// libmosquitto talks to a local socket (`descriptor` watches its end); the
// bridge (`net`, `local`, the two buffers) carries the bytes between our end
// of it and the server's socket, through TLS on port 8883. The bridge is
// served on the strand while `bridge_open`, which can outlast `current` for
// the last bytes of our own DISCONNECT.
struct Link {
    explicit Link(const Strand& strand)
        : descriptor(strand), connect_timer(strand), misc_timer(strand), net(strand), local(strand), linger_timer(strand) {}
    ~Link() {
        if (descriptor.is_open()) descriptor.release();
        if (mosq) mosquitto_destroy(mosq);
        if (ssl) SSL_free(ssl);
    }

    mosquitto* mosq = nullptr;
    asio::posix::stream_descriptor descriptor;
    asio::steady_timer connect_timer;
    asio::steady_timer misc_timer;

    // ---- the bridge ----
    asio::posix::stream_descriptor net;    // the server's socket (owned)
    asio::posix::stream_descriptor local;  // our end of libmosquitto's socket (owned)
    asio::steady_timer linger_timer;
    SSL* ssl = nullptr;
    wire::IncomingFramer framer{MAXIMUM_PACKET_SIZE};
    std::string to_local;  // from the server, checked, for libmosquitto
    std::string to_net;    // from libmosquitto, for the server
    bool bridge_open = false;
    bool bridge_kick_pending = false;
    bool handshaking = false;
    wire::IoResult::Kind net_in = wire::IoResult::Kind::Done;   // what the last server read waits for
    wire::IoResult::Kind net_out = wire::IoResult::Kind::Done;  // what the last server write waits for
    bool local_in_blocked = false;
    bool local_out_blocked = false;
    bool net_read_armed = false;
    bool net_write_armed = false;
    bool local_read_armed = false;
    bool local_write_armed = false;
    bool net_ended = false;        // the server's side is over (closed, failed or refused)
    bool local_eof_sent = false;   // libmosquitto was shown the end
    bool local_ended = false;      // libmosquitto closed its socket
    int net_errno = 0;             // why the server's side ended (0: closed or `net_failure`)
    std::optional<ConnectionError> net_failure;  // a TLS failure or a packet that broke the rules
    // Valid while the link is current (the Shared outlives its current link);
    // read by callbacks on the strand only.
    Shared* owner = nullptr;
    bool current = true;
    std::atomic<bool> connecting{true};  // the blocking connect job owns `mosq`
    bool read_armed = false;
    bool write_armed = false;
    bool connack_received = false;
    std::uint64_t number = 0;  // set at its CONNACK: the how-many-th link of the connection (from 1)
    // When bytes last went from libmosquitto to the server and from the
    // server to libmosquitto (a PINGREQ counts as the latter, as it does for
    // libmosquitto): the keep-alive check is due a keep-alive after the older.
    std::chrono::steady_clock::time_point last_out{};
    std::chrono::steady_clock::time_point last_in{};
    bool own_disconnect = false;
    // Publishes handed to libmosquitto and not yet acknowledged, by message
    // id (null completion: nobody waits for it). At most IN_FLIGHT_CAPACITY.
    std::map<int, std::shared_ptr<Completion>> in_flight;
    // A QoS 0 publish can be written, and acknowledged, inside the
    // mosquitto_publish_v5 call that queues it, before its id is known here.
    bool in_publish_call = false;
    std::optional<int> acked_in_call;
    std::optional<std::uint8_t> connack_refused;
    std::optional<std::uint8_t> server_disconnect;

};

struct Shared : std::enable_shared_from_this<Shared> {
    Shared(const asio::any_io_executor& ex, std::string id, std::string h, std::uint16_t p)
        : client_id(std::move(id)),
          host(std::move(h)),
          port(p),
          strand(asio::make_strand(ex)),
          channel(strand, REQUEST_QUEUE_CAPACITY),
          poll_wakeup(strand),
          defer_timer(strand) {}

    const std::string client_id;
    const std::string host;
    const std::uint16_t port;
    bool use_tls = false;
    std::optional<credentials::Credentials> creds;

    Strand strand;
    Channel channel;  // thread-safe; the strand alone receives
    // Held to put a request into the channel and to close it, so that no
    // request slips in after close() has answered the ones left.
    std::mutex queue_mutex;
    bool queue_closed = false;  // guarded by queue_mutex
    std::atomic<std::size_t> queued{0};
    std::atomic<std::size_t> in_flight_count{0};  // mirrors link->in_flight for other threads
    std::atomic<std::size_t> pending_count{0};    // mirrors events for other threads
    std::atomic<bool> link_up{false};
    std::atomic<std::size_t> replies_owed{0};  // see ReplyOwed

    // ---- strand-only state below ----
    std::shared_ptr<Link> link;  // current attempt or link; null while down
    std::uint64_t links = 0;     // links that got their CONNACK so far
    std::deque<PollResult> events;
    asio::steady_timer poll_wakeup;
    bool closed = false;
    bool read_paused = false;  // the socket waits until the poller has taken events
    // A DISCONNECT taken from the queue while replies were owed: it goes out
    // once none is owed or `defer_timer` has run out (`defer_expired`).
    bool disconnect_deferred = false;
    bool defer_expired = false;
    asio::steady_timer defer_timer;

    void wake_poller() { poll_wakeup.cancel(); }

    void push(PollResult r) {
        events.push_back(std::move(r));
        pending_count = events.size();
        wake_poller();
    }

    // Takes the oldest event; reading resumes once half the queue is free.
    PollResult pop_event() {
        auto r = std::move(events.front());
        events.pop_front();
        pending_count = events.size();
        if (read_paused && events.size() < EVENT_QUEUE_CAPACITY / 2) {
            read_paused = false;
            if (link && link->current && !link->connecting) {
                // The socket's readiness edge may be long gone: read at once.
                asio::post(strand, [self = shared_from_this(), l = link] {
                    if (l->current) self->read_now(l);
                });
            }
        }
        return r;
    }

    // Ends the waits of the publishes in flight on `l`.
    void finish_in_flight(Link& l, ClientError::Kind kind) {
        auto ended = std::move(l.in_flight);
        l.in_flight.clear();
        if (l.owner == this || link.get() == &l) in_flight_count = 0;
        for (auto& [mid, done] : ended) {
            if (done) done->finish(ClientError{kind});
        }
    }

    // -- libmosquitto callbacks (run inside libmosquitto calls made on the strand) --

    static Link* link_of(void* obj) { return static_cast<Link*>(obj); }

    static void on_connect(mosquitto*, void* obj, int rc, int flags, const mosquitto_property*) {
        Link* l = link_of(obj);
        if (!l->owner) return;
        if (rc == 0) {
            l->connack_received = true;
            l->number = ++l->owner->links;
            l->connect_timer.cancel();
            l->owner->link_up = true;
            l->owner->push(Event{ConnAck{0, (flags & 1) != 0, l->number}});
        } else {
            l->connack_refused = static_cast<std::uint8_t>(rc);
        }
    }

    static void on_disconnect(mosquitto*, void* obj, int rc, const mosquitto_property*) {
        Link* l = link_of(obj);
        if (!l->owner) return;
        if (l->own_disconnect && rc == 0) l->owner->push(Event{OutgoingDisconnect{}});
    }

    static void on_message(mosquitto*, void* obj, const mosquitto_message* msg, const mosquitto_property* props) {
        Link* l = link_of(obj);
        if (!l->owner) return;
        Publish p;
        p.topic = msg->topic ? msg->topic : "";
        // The bridge gave libmosquitto a stand-in for a publish it would refuse.
        if (p.topic == wire::STAND_IN_TOPIC) {
            if (auto stand_in = l->framer.take_stand_in()) {
                if (!stand_in->refused_property.empty()) {
                    VQT_WARN("{} | [MQTT] status=publish_dropped reason=property_not_utf8 property={} topic={}",
                             l->owner->client_id, stand_in->refused_property, quote::c_string(stand_in->topic));
                    return;
                }
                p.topic = std::move(stand_in->topic);
            }
        }
        if (msg->payloadlen > 0) p.payload.assign(static_cast<const char*>(msg->payload), msg->payloadlen);
        p.qos = static_cast<std::uint8_t>(msg->qos);
        p.retain = msg->retain;
        p.pkid = static_cast<std::uint16_t>(msg->mid);
        p.link = l->number;
        const mosquitto_property* cur = props;
        bool skip = false;
        char* name = nullptr;
        char* value = nullptr;
        while ((cur = mosquitto_property_read_string_pair(cur, MQTT_PROP_USER_PROPERTY, &name, &value, skip))) {
            p.user_properties.emplace_back(name, value);
            std::free(name);
            std::free(value);
            name = value = nullptr;
            skip = true;
        }
        l->owner->push(Event{std::move(p)});
    }

    static void on_publish(mosquitto*, void* obj, int mid, int reason, const mosquitto_property*) {
        Link* l = link_of(obj);
        if (!l->owner) return;
        auto it = l->in_flight.find(mid);
        if (it == l->in_flight.end()) {
            if (l->in_publish_call) l->acked_in_call = mid;
        } else {
            auto done = std::move(it->second);
            l->in_flight.erase(it);
            l->owner->in_flight_count = l->in_flight.size();
            if (done) {
                done->finish(reason >= 0x80 ? std::optional<ClientError>(ClientError{ClientError::Kind::Refused, reason})
                                            : std::nullopt);
            }
        }
        l->owner->push(Event{PubAck{mid}});
    }

    static void on_log(mosquitto*, void* obj, int level, const char* text) {
        Link* l = link_of(obj);
        std::string_view line = text ? text : "";
        // During the blocking connect the Link is not to be touched.
        if (level != MOSQ_LOG_DEBUG || l->connecting) return;
        // libmosquitto has no callback for PINGRESP or an incoming DISCONNECT;
        // both are read from its fixed debug lines ("Client <id> received
        // PINGRESP", "Received DISCONNECT (<reason code>)").
        if (line.ends_with(" sending PINGREQ")) {
            l->last_in = std::chrono::steady_clock::now();
            return;
        }
        if (line.ends_with(" received PINGRESP")) {
            if (l->owner) l->owner->push(Event{PingResp{}});
            return;
        }
        if (auto pos = line.find("eceived DISCONNECT ("); pos != std::string_view::npos) {
            int code = std::atoi(std::string(line.substr(pos + 20)).c_str());
            l->server_disconnect = static_cast<std::uint8_t>(code);
        }
    }

    // -- connecting --

    void start_connect() {
        auto l = std::make_shared<Link>(strand);
        l->owner = this;
        link = l;
        read_paused = false;
        SSL_CTX* tls = nullptr;
        if (use_tls) {
            tls = wire::tls_context();
            if (!tls) {
                fail(l, ConnectionError{ConnectionError::Kind::Tls, 0,
                                        "TLS is unavailable for port 8883: not connecting in plain TCP"});
                return;
            }
        }
        l->mosq = mosquitto_new(client_id.c_str(), true, l.get());
        if (!l->mosq) {
            fail(l, ConnectionError{ConnectionError::Kind::Unhandled, 0, "mosquitto_new failed"});
            return;
        }
        mosquitto_int_option(l->mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_connect_v5_callback_set(l->mosq, &Shared::on_connect);
        mosquitto_disconnect_v5_callback_set(l->mosq, &Shared::on_disconnect);
        mosquitto_message_v5_callback_set(l->mosq, &Shared::on_message);
        mosquitto_publish_v5_callback_set(l->mosq, &Shared::on_publish);
        mosquitto_log_callback_set(l->mosq, &Shared::on_log);
        if (creds) mosquitto_username_pw_set(l->mosq, creds->username.c_str(), creds->password.c_str());

        l->connect_timer.expires_after(timings().connect_timeout);
        l->connect_timer.async_wait([self = shared_from_this(), l](asio::error_code ec) {
            if (ec || !l->current || l->connack_received) return;
            self->fail(l, ConnectionError{ConnectionError::Kind::Timeout, 0, "connection attempt timed out"});
        });

        const int keep_alive = static_cast<int>(timings().keep_alive.count());
        // DNS and the TCP connect block: they run on the blocking pool, and so
        // does libmosquitto's connect to its local socket (which only queues
        // CONNECT there). The connect timer above bounds the wait; a job that
        // outlives it keeps its Link (and libmosquitto object) until it returns.
        rt::BlockingPool::process().submit([self = shared_from_this(), l, keep_alive, tls] {
            auto server = wire::connect_tcp(self->host, self->port);
            if (!server) {
                const auto failure = server.error();
                asio::post(self->strand, [self, l, failure] { self->on_connect_failed(l, failure); });
                return;
            }
            int local_fd = -1;
            std::string problem;
            int rc = MOSQ_ERR_SUCCESS;
            if (auto listener = wire::LocalListener::open(); !listener) {
                problem = listener.error();
            } else {
                mosquitto_property* props = nullptr;
                mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE, MAXIMUM_PACKET_SIZE);
                rc = mosquitto_connect_bind_v5(l->mosq, listener->path().c_str(), 0, keep_alive, nullptr, props);
                mosquitto_property_free_all(&props);
                if (rc != MOSQ_ERR_SUCCESS) {
                    problem = fmt::format("libmosquitto cannot reach its local socket: {}", mosquitto_strerror(rc));
                } else if (auto fd = listener->accept_own(); fd) {
                    local_fd = *fd;
                } else {
                    problem = fd.error();
                }
            }
            const int server_fd = *server;
            asio::post(self->strand, [self, l, server_fd, local_fd, problem, tls] {
                self->on_connect_done(l, server_fd, local_fd, problem, tls);
            });
        });
    }

    void on_connect_failed(const std::shared_ptr<Link>& l, const wire::ConnectFailure& failure) {
        l->connecting = false;
        if (!l->current) return;
        if (failure.dns) {
            fail(l, ConnectionError{ConnectionError::Kind::Io, 0,
                                    fmt::format("failed to lookup address information for {}: dns error", host)});
        } else {
            fail(l, ConnectionError{ConnectionError::Kind::Io, failure.error, failure.description});
        }
    }

    void on_connect_done(const std::shared_ptr<Link>& l, int server_fd, int local_fd, const std::string& problem,
                         SSL_CTX* tls) {
        l->connecting = false;
        asio::error_code ec;
        l->net.assign(server_fd, ec);
        if (local_fd >= 0) l->local.assign(local_fd, ec);
        if (!l->current) {  // timed out or closed meanwhile
            close_bridge(l);
            return;
        }
        if (!problem.empty()) {
            fail(l, ConnectionError{ConnectionError::Kind::Unhandled, 0, problem});
            return;
        }
        l->descriptor.assign(mosquitto_socket(l->mosq), ec);
        if (ec) {
            fail(l, ConnectionError{ConnectionError::Kind::Unhandled, 0, "cannot watch the socket: " + ec.message()});
            return;
        }
        l->bridge_open = true;
        if (tls) {
            auto session = wire::tls_session(tls, server_fd, host);
            if (!session) {
                fail(l, ConnectionError{ConnectionError::Kind::Tls, 0, "TLS error: " + session.error()});
                return;
            }
            l->ssl = *session;
            l->handshaking = true;
            handshake(l);
            return;
        }
        start_link(l);
    }

    // The TLS handshake, driven by the server socket's readiness.
    void handshake(const std::shared_ptr<Link>& l) {
        if (!l->current || !l->handshaking) return;
        const auto r = wire::tls_handshake(l->ssl);
        using K = wire::IoResult::Kind;
        if (r.kind == K::Done) {
            l->handshaking = false;
            start_link(l);
            return;
        }
        if (r.kind == K::WantRead || r.kind == K::WantWrite) {
            l->net.async_wait(r.kind == K::WantRead ? asio::posix::stream_descriptor::wait_read
                                                    : asio::posix::stream_descriptor::wait_write,
                              [self = shared_from_this(), l](asio::error_code ec) {
                                  if (!ec) self->handshake(l);
                              });
            return;
        }
        fail(l, ConnectionError{ConnectionError::Kind::Tls, 0, "TLS error: " + r.text});
    }

    // The server is reached: CONNECT (already queued by libmosquitto) goes out.
    void start_link(const std::shared_ptr<Link>& l) {
        l->last_out = l->last_in = std::chrono::steady_clock::now();
        // Events raised during the blocking connect (none are expected) were dropped.
        serve_bridge(l);
        arm_read(l);
        arm_write(l);
        arm_misc(l);
    }

    // -- the bridge, all on the strand --

    // Moves what can move without waiting, then waits for what blocks.
    void serve_bridge(const std::shared_ptr<Link>& l) {
        using K = wire::IoResult::Kind;
        if (!l->bridge_open || l->handshaking) return;
        char buf[16 * 1024];
        int round = 0;
        bool fed_local = false;
        for (bool progress = true; progress && round < 64; ++round) {
            progress = false;
            // server -> libmosquitto
            if (!l->net_ended && l->to_local.size() < BRIDGE_BUFFER && l->current) {
                auto r = wire::net_read(l->net.native_handle(), l->ssl, buf, sizeof buf);
                l->net_in = r.kind;
                if (r.kind == K::Done) {
                    progress = true;
                    if (auto fed = l->framer.feed(buf, r.n, l->to_local); !fed) {
                        end_net(l, 0, ConnectionError{ConnectionError::Kind::Unhandled, 0, fed.error()});
                    }
                } else if (r.kind == K::Closed) {
                    progress = true;
                    end_net(l, 0, std::nullopt);
                } else if (r.kind == K::Failed) {
                    progress = true;
                    std::optional<ConnectionError> failure;
                    if (r.error == 0) failure = ConnectionError{ConnectionError::Kind::Unhandled, 0, "TLS error: " + r.text};
                    end_net(l, r.error, std::move(failure));
                }
            }
            if (!l->to_local.empty() && !l->local_ended) {
                const auto n = ::send(l->local.native_handle(), l->to_local.data(), l->to_local.size(), MSG_NOSIGNAL);
                l->local_out_blocked = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
                if (n > 0) {
                    l->last_in = std::chrono::steady_clock::now();
                    l->to_local.erase(0, static_cast<std::size_t>(n));
                    progress = true;
                    fed_local = true;
                } else if (n < 0 && !l->local_out_blocked && errno != EINTR) {
                    l->to_local.clear();  // libmosquitto is gone
                    l->local_ended = true;
                    progress = true;
                }
            }
            // libmosquitto -> server
            if (!l->local_ended && l->to_net.size() < BRIDGE_BUFFER) {
                const auto n = ::recv(l->local.native_handle(), buf, sizeof buf, 0);
                l->local_in_blocked = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
                if (n > 0) {
                    l->last_out = std::chrono::steady_clock::now();
                    l->to_net.append(buf, static_cast<std::size_t>(n));
                    progress = true;
                } else if (n == 0 || (!l->local_in_blocked && errno != EINTR)) {
                    l->local_ended = true;
                    progress = true;
                }
            }
            if (!l->to_net.empty() && !l->net_ended) {
                auto r = wire::net_write(l->net.native_handle(), l->ssl, l->to_net.data(), l->to_net.size());
                l->net_out = r.kind;
                if (r.kind == K::Done) {
                    l->to_net.erase(0, r.n);
                    progress = progress || r.n > 0;
                } else if (r.kind == K::Closed || r.kind == K::Failed) {
                    progress = true;
                    end_net(l, r.error, std::nullopt);
                }
            }
        }
        // The server's side is over and libmosquitto has everything: show it the end.
        if (l->net_ended && l->to_local.empty() && !l->local_eof_sent && !l->local_ended) {
            ::shutdown(l->local.native_handle(), SHUT_WR);
            l->local_eof_sent = true;
        }
        // libmosquitto closed its socket and its last bytes went out: done.
        if (l->local_ended && (l->to_net.empty() || l->net_ended)) {
            close_bridge(l);
            return;
        }
        if (!l->current && l->net_ended) {
            close_bridge(l);
            return;
        }
        // libmosquitto's socket has the bytes now: read them on this turn of
        // the strand rather than after another wake-up through its descriptor.
        if (fed_local && l->current && !l->connecting) {
            asio::post(strand, [self = shared_from_this(), l] {
                if (l->current) self->read_now(l);
            });
        }
        if (round >= 64) {  // much to move: let other work run, then go on
            kick_bridge(l);
            return;
        }
        const bool read_blocked = !l->net_ended && l->current && l->to_local.size() < BRIDGE_BUFFER;
        const bool write_pending = !l->net_ended && !l->to_net.empty();
        const bool net_wants_read =
            (read_blocked && l->net_in == K::WantRead) || (write_pending && l->net_out == K::WantRead);
        const bool net_wants_write =
            (read_blocked && l->net_in == K::WantWrite) || (write_pending && l->net_out == K::WantWrite);
        if (net_wants_read) wait_bridge(l, l->net, asio::posix::stream_descriptor::wait_read, l->net_read_armed);
        if (net_wants_write) wait_bridge(l, l->net, asio::posix::stream_descriptor::wait_write, l->net_write_armed);
        if (!l->local_ended && l->local_in_blocked && l->to_net.size() < BRIDGE_BUFFER) {
            wait_bridge(l, l->local, asio::posix::stream_descriptor::wait_read, l->local_read_armed);
        }
        if (!l->local_ended && l->local_out_blocked && !l->to_local.empty()) {
            wait_bridge(l, l->local, asio::posix::stream_descriptor::wait_write, l->local_write_armed);
        }
    }

    // Serves the bridge on a later turn of the strand (once, however often asked).
    void kick_bridge(const std::shared_ptr<Link>& l) {
        if (l->bridge_kick_pending || !l->bridge_open) return;
        l->bridge_kick_pending = true;
        asio::post(strand, [self = shared_from_this(), l] {
            l->bridge_kick_pending = false;
            self->serve_bridge(l);
        });
    }

    void wait_bridge(const std::shared_ptr<Link>& l, asio::posix::stream_descriptor& d,
                     asio::posix::stream_descriptor::wait_type what, bool& armed) {
        if (armed) return;
        armed = true;
        d.async_wait(what, [self = shared_from_this(), l, &armed](asio::error_code ec) {
            armed = false;
            if (!ec) self->serve_bridge(l);
        });
    }

    // The server's side is over: nothing more is read from or written to it.
    void end_net(const std::shared_ptr<Link>& l, int err, std::optional<ConnectionError> failure) {
        if (l->net_ended) return;
        l->net_ended = true;
        l->net_errno = err;
        l->net_failure = std::move(failure);
        l->to_net.clear();
    }

    void close_bridge(const std::shared_ptr<Link>& l) {
        if (l->ssl && l->bridge_open && !l->net_ended) {
            ERR_clear_error();
            SSL_shutdown(l->ssl);  // best effort: one close_notify, no wait
            ERR_clear_error();
        }
        l->bridge_open = false;
        l->linger_timer.cancel();
        asio::error_code ec;
        if (l->net.is_open()) l->net.close(ec);
        if (l->local.is_open()) l->local.close(ec);
    }

    ConnectionError error_from_rc(Link& l, int rc, int err) {
        using K = ConnectionError::Kind;
        if (l.connack_refused) {
            auto code = *l.connack_refused;
            auto name = connack_reason_name(code);
            return {K::ConnectionRefused, code,
                    fmt::format("connection refused: {}", name.empty() ? std::to_string(code) : std::string(name))};
        }
        if (l.server_disconnect) {
            auto code = *l.server_disconnect;
            auto name = disconnect_reason_name(code);
            return {K::ServerDisconnect, code,
                    fmt::format("server sent DISCONNECT: {}", name.empty() ? std::to_string(code) : std::string(name))};
        }
        switch (rc) {
            case MOSQ_ERR_KEEPALIVE: return {K::AwaitPingResp, 0, "the previous PINGREQ was not answered"};
            case MOSQ_ERR_ERRNO: return {K::Io, err, fmt::format("{} (os error {})", std::strerror(err), err)};
            case MOSQ_ERR_EAI:
                return {K::Io, 0, fmt::format("failed to lookup address information for {}: dns error", host)};
            case MOSQ_ERR_CONN_LOST:
                // libmosquitto saw its local socket end: the bridge knows why.
                if (l.net_failure) return *l.net_failure;
                if (l.net_errno != 0) {
                    return {K::Io, l.net_errno, fmt::format("{} (os error {})", std::strerror(l.net_errno), l.net_errno)};
                }
                if (err == ECONNRESET || err == EPIPE || err == ETIMEDOUT)
                    return {K::Io, err, fmt::format("{} (os error {})", std::strerror(err), err)};
                return {K::ConnectionAborted, 0, "connection closed by peer"};
            default: return {K::Unhandled, rc, mosquitto_strerror(rc)};
        }
    }

    // -- the link's I/O, all on the strand --

    void arm_read(const std::shared_ptr<Link>& l) {
        if (l->read_armed || !l->current) return;
        l->read_armed = true;
        l->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                 [self = shared_from_this(), l](asio::error_code ec) {
                                     l->read_armed = false;
                                     if (ec || !l->current) return;
                                     self->read_now(l);
                                 });
    }

    // Reads what is there. The socket is watched edge-triggered, so when
    // bytes (or decrypted TLS records) are still waiting after the read,
    // read again on a later turn instead of waiting for the next edge.
    void read_now(const std::shared_ptr<Link>& l) {
        if (events.size() >= EVENT_QUEUE_CAPACITY) {
            // Back-pressure: the poller is behind. pop_event() reads again.
            read_paused = true;
            return;
        }
        errno = 0;
        int rc = mosquitto_loop_read(l->mosq, 1);
        int err = errno;
        after_io(l, rc, err);
        if (!l->current || rc != MOSQ_ERR_SUCCESS || err == EAGAIN || err == EWOULDBLOCK) return;
        if (more_to_read(*l)) {
            asio::post(strand, [self = shared_from_this(), l] {
                if (l->current) self->read_now(l);
            });
        }
    }

    static bool more_to_read(Link& l) {
        if (auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(l.mosq)); ssl && SSL_pending(ssl) > 0) return true;
        pollfd pfd{mosquitto_socket(l.mosq), POLLIN, 0};
        return pfd.fd >= 0 && ::poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }

    void arm_write(const std::shared_ptr<Link>& l) {
        if (l->write_armed || !l->current || !mosquitto_want_write(l->mosq)) return;
        l->write_armed = true;
        l->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                 [self = shared_from_this(), l](asio::error_code ec) {
                                     l->write_armed = false;
                                     if (ec || !l->current) return;
                                     errno = 0;
                                     int rc = mosquitto_loop_write(l->mosq, 1);
                                     self->after_io(l, rc, errno);
                                 });
    }

    // libmosquitto's keep-alive acts (a PINGREQ, or the end of a link whose
    // PINGREQ went unanswered) a keep-alive after the older of its last
    // write and its last read or PINGREQ, counted in whole seconds. The check
    // is therefore due a keep-alive and a second after the older of
    // `last_out` and `last_in`; one that finds nothing to do yet (the
    // clocks' seconds fell the other way) looks again after `misc_interval`.
    // An idle link wakes about once per keep-alive, not once a second: with
    // hundreds of card sessions that is the difference between an idle
    // process and one that never sleeps.
    void arm_misc(const std::shared_ptr<Link>& l) {
        const auto now = std::chrono::steady_clock::now();
        const auto keep_alive = std::chrono::duration_cast<std::chrono::steady_clock::duration>(timings().keep_alive);
        const auto due = std::min(l->last_out, l->last_in) + keep_alive + std::chrono::seconds(1);
        auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(timings().misc_interval);
        if (due - now > wait) wait = std::min<std::chrono::steady_clock::duration>(due - now, keep_alive);
        l->misc_timer.expires_after(wait);
        l->misc_timer.async_wait([self = shared_from_this(), l](asio::error_code ec) {
            if (ec || !l->current) return;
#ifdef VQT_TEST_HOOKS
            testing::count_keep_alive_check();
#endif
            self->serve_bridge(l);  // in case a readiness edge was missed
            if (!l->current) return;
            errno = 0;
            int rc = mosquitto_loop_misc(l->mosq);
            self->after_io(l, rc, errno);
            if (l->current) self->arm_misc(l);
        });
    }

    // After every libmosquitto call: a failed call or a closed socket ends the link.
    void after_io(const std::shared_ptr<Link>& l, int rc, int err) {
        if (!l->current) return;
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(l->mosq) != -1) {
            if (l->connack_received) drain_requests();
            if (!l->current) return;
            arm_read(l);
            arm_write(l);
            // What libmosquitto wrote to its socket goes on to the server on
            // this turn, not after another wake-up.
            kick_bridge(l);
            return;
        }
        if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN) {
            // The socket was closed inside libmosquitto: our DISCONNECT went
            // out, or the server sent one, or the keep-alive gave up.
            if (l->own_disconnect && !l->server_disconnect) {
                fail(l, ConnectionError{ConnectionError::Kind::Io, ENOTCONN,
                                        "not connected: the client sent DISCONNECT"});
                return;
            }
            if (!l->server_disconnect && !l->connack_refused) {
                fail(l, error_from_rc(*l, MOSQ_ERR_CONN_LOST, 0));
                return;
            }
        }
        fail(l, error_from_rc(*l, rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : rc, err));
    }

    void fail(const std::shared_ptr<Link>& l, ConnectionError error) {
        if (!l->current) return;
        finish_in_flight(*l, ClientError::Kind::Lost);
        l->current = false;
        l->owner = nullptr;
        l->connect_timer.cancel();
        l->misc_timer.cancel();
        if (l->descriptor.is_open()) l->descriptor.release();
        if (link == l) link.reset();
        link_up = false;
        end_bridge(l);
        push(std::unexpected(std::move(error)));
    }

    // The link is over. Our own DISCONNECT still goes out to the server
    // (bounded by DISCONNECT_LINGER); otherwise the server's socket closes now.
    void end_bridge(const std::shared_ptr<Link>& l) {
        if (!l->bridge_open) {
            close_bridge(l);
            return;
        }
        if (!l->own_disconnect || l->net_ended) {
            close_bridge(l);
            return;
        }
        l->linger_timer.expires_after(DISCONNECT_LINGER);
        l->linger_timer.async_wait([self = shared_from_this(), l](asio::error_code ec) {
            if (!ec) self->close_bridge(l);
        });
        serve_bridge(l);
    }

    // -- requests --

    void drain_requests() {
        while (link && link->current && link->connack_received && link->in_flight.size() < IN_FLIGHT_CAPACITY) {
            Request r;
            bool got = false;
            channel.try_receive([&](asio::error_code ec, Request req) {
                if (!ec) {
                    r = std::move(req);
                    got = true;
                    queued.fetch_sub(1);
                }
            });
            if (!got) break;
            if (r.done && r.done->abandoned) continue;  // its caller gave up: never sent
            auto l = link;
            if (for_another_link(*l, r)) continue;
            if (r.kind == Request::Kind::Disconnect) {
                if (replies_owed.load() > 0 && !defer_expired) {
                    // The owner is still answering a request: its reply goes
                    // out first (publishes keep draining meanwhile).
                    if (!disconnect_deferred) {
                        disconnect_deferred = true;
                        defer_timer.expires_after(timings().disconnect_defer);
                        defer_timer.async_wait([w = weak_from_this()](asio::error_code ec) {
                            auto self = w.lock();
                            if (ec || !self || !self->disconnect_deferred) return;
                            self->defer_expired = true;
                            self->drain_requests();
                        });
                    }
                    continue;
                }
                disconnect_now(l);
                return;
            }
            send_publish(l, std::move(r));
        }
        if (disconnect_deferred && link && link->current && link->connack_received &&
            (replies_owed.load() == 0 || defer_expired)) {
            auto l = link;
            disconnect_now(l);
        }
    }

    void disconnect_now(const std::shared_ptr<Link>& l) {
        disconnect_deferred = false;
        defer_expired = false;
        defer_timer.cancel();
        // Publishes already handed over go out before the DISCONNECT: the
        // owner may have queued its last reply just after someone else asked
        // for the disconnect (a card session answering the request whose card
        // check ended it).
        flush_publishes(l);
        if (!l->current) return;
        l->own_disconnect = true;
        errno = 0;
        int rc = mosquitto_disconnect_v5(l->mosq, 0, nullptr);
        after_io(l, rc, errno);
    }

    // A publish bound to a link that has ended (a reply to a request of the
    // previous connection) is dropped here, never sent on the current link.
    bool for_another_link(const Link& l, Request& r) {
        if (r.kind != Request::Kind::Publish || r.link == 0 || r.link == l.number) return false;
        VQT_WARN("{} | [MQTT] status=reply_dropped reason=connection_replaced topic={}", client_id, r.topic);
        if (r.done) r.done->finish(ClientError{ClientError::Kind::Lost});
        return true;
    }

    void send_publish(const std::shared_ptr<Link>& l, Request r) {
        int mid = 0;
        l->in_publish_call = true;
        l->acked_in_call.reset();
        errno = 0;
        int rc = mosquitto_publish_v5(l->mosq, &mid, r.topic.c_str(), static_cast<int>(r.payload.size()),
                                      r.payload.data(), r.qos, r.retain, nullptr);
        const int err = errno;
        l->in_publish_call = false;
        if (rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_INVAL ||
            rc == MOSQ_ERR_MALFORMED_UTF8 || rc == MOSQ_ERR_QOS_NOT_SUPPORTED) {
            VQT_WARN("{} [MQTT] publish dropped topic={} err={}", client_id, r.topic, mosquitto_strerror(rc));
            if (r.done) r.done->finish(ClientError{ClientError::Kind::Refused, rc});
            return;
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            if (r.done) r.done->finish(ClientError{ClientError::Kind::Lost});
        } else if (l->acked_in_call == mid) {
            if (r.done) r.done->finish(std::nullopt);
        } else {
            l->in_flight.emplace(mid, std::move(r.done));
            in_flight_count = l->in_flight.size();
        }
        after_io(l, rc, err);
    }

    // Sends the publishes waiting in the queue now, whatever is in flight (a
    // DISCONNECT follows them); a further DISCONNECT among them adds nothing.
    void flush_publishes(const std::shared_ptr<Link>& l) {
        while (l->current) {
            Request r;
            bool got = false;
            channel.try_receive([&](asio::error_code ec, Request req) {
                if (!ec) {
                    r = std::move(req);
                    got = true;
                    queued.fetch_sub(1);
                }
            });
            if (!got) return;
            if (r.done && r.done->abandoned) continue;
            if (for_another_link(*l, r)) continue;
            if (r.kind == Request::Kind::Publish) send_publish(l, std::move(r));
        }
    }

    void close() {
        closed = true;
        disconnect_deferred = false;
        defer_timer.cancel();
        std::vector<Request> left;
        {
            std::lock_guard lock(queue_mutex);
            queue_closed = true;
            for (bool got = true; got;) {
                got = false;
                channel.try_receive([&](asio::error_code ec, Request req) {
                    if (ec) return;
                    left.push_back(std::move(req));
                    got = true;
                    queued.fetch_sub(1);
                });
            }
            channel.close();
        }
        for (auto& r : left) {
            if (r.done) r.done->finish(ClientError{ClientError::Kind::Closed});
        }
        if (link) {
            auto l = link;
            finish_in_flight(*l, ClientError::Kind::Closed);
            l->current = false;
            l->owner = nullptr;
            l->connect_timer.cancel();
            l->misc_timer.cancel();
            if (l->descriptor.is_open()) l->descriptor.release();
            close_bridge(l);
            link.reset();
        }
        wake_poller();
    }

    asio::awaitable<PollResult> poll_on_strand() {
        for (;;) {
            if (!events.empty()) co_return pop_event();
            if (closed) co_return std::unexpected(ConnectionError{ConnectionError::Kind::Io, ENOTCONN, "event loop closed"});
            if (!link) start_connect();
            if (!events.empty()) continue;
            poll_wakeup.expires_at(asio::steady_timer::time_point::max());
            [[maybe_unused]] auto [ec] = co_await poll_wakeup.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
        }
    }
};

// ---- handle -----------------------------------------------------------------

std::string ClientError::describe() const {
    switch (kind) {
        case Kind::QueueFull: return "request queue is full";
        case Kind::Closed: return "event loop is gone";
        case Kind::Timeout: return "timed out";
        case Kind::Lost: return "the connection ended before the server acknowledged the publish";
        case Kind::Refused:
            if (code >= 0x80) return fmt::format("the server refused the publish (reason code 0x{:02X})", code);
            return fmt::format("the publish was refused: {}", mosquitto_strerror(code));
    }
    return "client error";
}

namespace {

std::expected<void, ClientError> try_queue(Shared& s, Request r) {
    {
        std::lock_guard lock(s.queue_mutex);
        if (s.queue_closed || !s.channel.is_open()) return std::unexpected(ClientError{ClientError::Kind::Closed});
        s.queued.fetch_add(1);
        if (!s.channel.try_send(asio::error_code{}, std::move(r))) {
            s.queued.fetch_sub(1);
            return std::unexpected(ClientError{ClientError::Kind::QueueFull});
        }
    }
    asio::post(s.strand, [w = s.weak_from_this()] {
        if (auto self = w.lock()) self->drain_requests();
    });
    return {};
}

bool cancelled(asio::cancellation_state state) { return state.cancelled() != asio::cancellation_type::none; }

// Puts `r` into the queue, waiting for room until `timer` expires.
asio::awaitable<std::expected<void, ClientError>> queue_within(std::shared_ptr<Shared> s, Request r,
                                                               asio::steady_timer& timer) {
    using namespace asio::experimental::awaitable_operators;
    auto first = try_queue(*s, r);
    if (first || first.error().kind != ClientError::Kind::QueueFull) co_return first;

    s->queued.fetch_add(1);
    auto result = co_await (
        s->channel.async_send(asio::error_code{}, std::move(r), asio::experimental::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    const bool sent = result.index() == 0 && !std::get<0>(std::get<0>(result));
    if (sent) {
        asio::post(s->strand, [w = s->weak_from_this()] {
            if (auto self = w.lock()) self->drain_requests();
        });
    } else {
        s->queued.fetch_sub(1);
    }
    if (cancelled(co_await asio::this_coro::cancellation_state)) throw asio::system_error(asio::error::operation_aborted);
    if (sent) co_return std::expected<void, ClientError>{};
    if (result.index() == 1) co_return std::unexpected(ClientError{ClientError::Kind::Timeout});
    co_return std::unexpected(ClientError{ClientError::Kind::Closed});
}

}  // namespace

std::expected<void, ClientError> MqttClient::try_publish(std::string topic, std::string payload, int qos,
                                                         bool retain) {
    if (!shared_) return std::unexpected(ClientError{ClientError::Kind::Closed});
    return try_queue(*shared_,
                     Request{Request::Kind::Publish, std::move(topic), std::move(payload), qos, retain, {}, link_});
}

std::expected<void, ClientError> MqttClient::try_disconnect() {
    if (!shared_) return std::unexpected(ClientError{ClientError::Kind::Closed});
    return try_queue(*shared_, Request{Request::Kind::Disconnect, {}, {}, 0, false, {}});
}

asio::awaitable<std::expected<void, ClientError>> MqttClient::publish(std::string topic, std::string payload, int qos,
                                                                      bool retain,
                                                                      std::optional<std::chrono::milliseconds> bound) {
    if (!shared_) co_return std::unexpected(ClientError{ClientError::Kind::Closed});
    asio::steady_timer timer(co_await asio::this_coro::executor, bound.value_or(timings().publish_bound));
    // Built outside the co_await expression: GCC 12 destroys temporaries
    // written inside one twice.
    Request r{Request::Kind::Publish, std::move(topic), std::move(payload), qos, retain, {}, link_};
    auto shared = shared_;
    co_return co_await queue_within(std::move(shared), std::move(r), timer);
}

asio::awaitable<std::expected<void, ClientError>> MqttClient::publish_confirmed(
    std::string topic, std::string payload, int qos, bool retain, std::optional<std::chrono::milliseconds> bound) {
    using namespace asio::experimental::awaitable_operators;
    if (!shared_) co_return std::unexpected(ClientError{ClientError::Kind::Closed});
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, bound.value_or(timings().publish_bound));
    auto done = std::make_shared<Completion>(ex);
    // Whatever ends the wait early, a publish not yet handed over stays unsent.
    struct Abandon {
        Completion& c;
        ~Abandon() { c.abandoned = true; }
    } abandon{*done};
    Request r{Request::Kind::Publish, std::move(topic), std::move(payload), qos, retain, done, link_};
    auto shared = shared_;
    auto queued = co_await queue_within(std::move(shared), std::move(r), timer);
    if (!queued) co_return queued;
    auto result = co_await (done->signal.async_receive(asio::experimental::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (cancelled(co_await asio::this_coro::cancellation_state)) throw asio::system_error(asio::error::operation_aborted);
    if (result.index() == 1) co_return std::unexpected(ClientError{ClientError::Kind::Timeout});
    const auto [ec, kind, code] = std::get<0>(result);
    if (ec) co_return std::unexpected(ClientError{ClientError::Kind::Closed});
    if (kind < 0) co_return std::expected<void, ClientError>{};
    co_return std::unexpected(ClientError{static_cast<ClientError::Kind>(kind), code});
}

ReplyOwed::ReplyOwed(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
    if (shared_) shared_->replies_owed.fetch_add(1);
}

ReplyOwed& ReplyOwed::operator=(ReplyOwed&& other) noexcept {
    if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

ReplyOwed::~ReplyOwed() { release(); }

void ReplyOwed::release() {
    auto s = std::move(shared_);
    shared_.reset();
    if (!s) return;
    if (s->replies_owed.fetch_sub(1) == 1) {
        // A DISCONNECT may be waiting for this reply.
        asio::post(s->strand, [w = s->weak_from_this()] {
            if (auto self = w.lock()) self->drain_requests();
        });
    }
}

std::size_t MqttClient::queued() const {
    return shared_ ? shared_->queued.load() : 0;
}

std::size_t MqttClient::in_flight() const {
    return shared_ ? shared_->in_flight_count.load() : 0;
}

const std::string& MqttClient::client_id() const {
    static const std::string empty;
    return shared_ ? shared_->client_id : empty;
}

// ---- event loop -------------------------------------------------------------

EventLoop::EventLoop(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

EventLoop::~EventLoop() {
    if (!shared_) return;
    asio::post(shared_->strand, [s = shared_] { s->close(); });
}

asio::awaitable<std::expected<Event, ConnectionError>> EventLoop::poll() {
    co_return co_await asio::co_spawn(shared_->strand, shared_->poll_on_strand(), asio::use_awaitable);
}

bool EventLoop::connected() const { return shared_ && shared_->link_up.load(); }

std::size_t EventLoop::pending_events() const { return shared_ ? shared_->pending_count.load() : 0; }

// ---- building ---------------------------------------------------------------

std::pair<MqttClient, EventLoop> build_mqtt_client(const asio::any_io_executor& executor, std::string client_id,
                                                   std::string host, std::uint16_t port) {
    ensure_lib_init();
    auto shared = std::make_shared<Shared>(executor, std::move(client_id), std::move(host), port);
    if (port == TLS_PORT) {
        shared->use_tls = true;
        if (tls_transport()) {
            shared->creds = apply_mqtt_credentials();
        } else {
            VQT_ERROR("[CONN] TLS port {} is configured but TLS is unavailable: "
                      "not connecting (never plain TCP on this port)",
                      port);
        }
    } else {
        shared->creds = apply_mqtt_credentials();
    }
    return {MqttClient(shared), EventLoop(shared)};
}

std::pair<MqttClient, EventLoop> build_mqtt_client(std::string client_id, std::string host, std::uint16_t port) {
    return build_mqtt_client(rt::Runtime::process().executor(), std::move(client_id), std::move(host), port);
}

std::optional<credentials::Credentials> apply_mqtt_credentials() {
    auto resolved = credentials::resolved_credentials();
    if (resolved) {
        VQT_DEBUG("[CONN] mqtt credentials applied (username set)");
        return resolved;
    }
    if (credentials::auth_enabled()) {
        VQT_WARN("[CONN] authentication is enabled but no credentials are set: connecting anonymously");
    }
    return std::nullopt;
}

}  // namespace vqt::mqtt::client
