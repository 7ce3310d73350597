/*
 * Provides the two ends of an MQTT connection, a handle that sends and a loop that receives, and
 * names connection errors for the log. Both ends hold the same Shared object. A publish or
 * disconnect becomes a Request in its queue, and post_drain after a successful put tells the
 * connection to look there. Events come back through EventLoop::poll, which also starts connecting
 * and resumes reading when the event queue asks for it. Destroying the EventLoop closes Shared on
 * its strand, whatever handles are still around.
 */
#include "mqtt/client.hpp"

#include <mosquitto.h>

#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ui_state/global_app_handle.hpp"
#include "logger/logger.hpp"
#include "mqtt/client_link.hpp"
#include "mqtt/credentials.hpp"
#include "mqtt/wire.hpp"
#include "rt/poison_mutex.hpp"
#include "rt/runtime.hpp"

namespace vqt::mqtt::client {
namespace {
constexpr std::string_view LOG_TARGET = "app_lib::mqtt::client";

// This port alone decides in build_mqtt_client whether a connection uses TLS.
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
            // A soft limit of 1024 with a hard limit of 4096 becomes 4096, and with a hard limit
            // of 1048576 it becomes 65536. A soft limit already above that is left alone, so the
            // limit is never lowered here.
            const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, 65536);
            if (limit.rlim_cur < wanted) {
                limit.rlim_cur = wanted;
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
        }
    }
};
// The function static runs the set-up once. Threads that arrive meanwhile wait for it, which
// matters because mosquitto_lib_init is not thread-safe.
void ensure_lib_init() { static LibInit init; }

}  // namespace

// Hands out one process-wide object by reference, so a change is seen by later calls everywhere.
// There is no lock around it, so change it before other threads use it.
Timings& timings() {
    static Timings t = [] {
        Timings defaults;
#ifdef VQT_TEST_HOOKS
        // Test builds: a shorter keep-alive of our own, so that a process
        // test sees several keep-alive periods within seconds (libmosquitto
        // takes 5 s and more).
        if (const char* s = std::getenv("KESTRUM_TEST_MQTT_KEEP_ALIVE_S"); s && *s) {
            char* end = nullptr;
            const long value = std::strtol(s, &end, 10);
            // The whole text has to be a number: 30 gives 30 seconds, while 30s or 4 keeps the
            // default. The upper end is the largest value the 16-bit keep-alive field of MQTT can
            // carry.
            if (end && *end == '\0' && value >= 5 && value <= 65535) defaults.keep_alive = std::chrono::seconds(value);
        }
#endif
        return defaults;
    }();
    return t;
}

// ---- names and classification ---------------------------------------------

std::string_view io_category_name(int e) noexcept {
    // io_kind compares some of these names as text and puts them into the logged kind, so renaming
    // one here can also change whether the error counts as known.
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
        // EWOULDBLOCK has the same value on Linux; a case of its own would be a duplicate label.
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

// A code without a name gives an empty view, which classify_connection_error reports as unhandled.
// The codes from 0x80 up are MQTT 5 reason codes.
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

// Kept apart from the CONNACK names because the sets differ: 0x8B and 0x8E are named only here,
// 0x85 and 0x86 only there. An unknown code gives an empty view here as well.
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

// Returns the kind for the log and whether it is an expected sort of failure. The text is tested
// first, so a failed name lookup is recognised whatever errno says. ECONNREFUSED gives
// io_ConnectionRefused and true, EHOSTUNREACH gives io_HostUnreachable and false.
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

// Maps an error to its log name and a flag that log_connection_failure uses to choose between a
// warning and an error. What error.code means depends on the kind: an errno for Io, a reason code
// for ServerDisconnect and ConnectionRefused. A ServerDisconnect with 0x8B becomes
// server_disconnect_ServerShuttingDown and true.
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
    // Reached only by a value that none of the cases names. The switch has no default, so that the
    // compiler can warn about an enumerator left out of it.
    return {"unhandled", false};
}

// ---- auth_rejected notice ---------------------------------------------------

namespace {

// Holds the time of the last notice, empty before the first. All clients of the process share it,
// so many sessions turned away together do not each raise one.
rt::PoisonMutex<std::optional<std::chrono::steady_clock::time_point>>& auth_rejected_notified() {
    static rt::PoisonMutex<std::optional<std::chrono::steady_clock::time_point>> AUTH_REJECTED_NOTIFIED;
    return AUTH_REJECTED_NOTIFIED;
}

}  // namespace

// Logs one line for each failure. A login turned away with 0x86 or 0x87 gets an extra error line
// before it and, at most about once a minute, a notice for the user.
void log_connection_failure(std::string_view label, std::string_view tag, std::string_view state,
                            const ConnectionError& error, std::uint64_t retry_secs) {
    auto [kind, known] = classify_connection_error(error);
    if (error.kind == ConnectionError::Kind::ConnectionRefused && (error.code == 0x86 || error.code == 0x87)) {
        const bool enabled = credentials::auth_enabled();
        VQT_ERROR_FROM(label, "{} [CONN] status=auth_rejected code={} auth_enabled={}", label,
                       connack_reason_name(static_cast<std::uint8_t>(error.code)), enabled);
        // The lock covers both the test and the update, so two clients rejected at the same moment
        // cannot both find the old time and notify twice.
        auto guard = auth_rejected_notified().lock();
        const auto now = std::chrono::steady_clock::now();
        // The cast cuts off fractions: 59.9 seconds count as 59 and are still recent, while at 60
        // seconds a new notice goes out.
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
    // For a known kind the name says enough; the others also log the description, as the kind
    // alone may be just unhandled.
    if (known) {
        VQT_WARN_FROM(label, "{} [{}] state={} kind={} retry_in={}s", label, tag, state, kind, retry_secs);
    } else {
        VQT_ERROR_FROM(label, "{} [{}] state={} kind={} err={} retry_in={}s", label, tag, state, kind,
                       error.description, retry_secs);
    }
}

#ifdef VQT_TEST_HOOKS
namespace testing {
void reset_auth_rejected_gate() { *auth_rejected_notified().lock() = std::nullopt; }
// Moves the last notice into the past, so a test need not wait out the minute. Without a notice so
// far it does nothing.
void backdate_auth_rejected_gate(std::chrono::seconds by) {
    auto guard = auth_rejected_notified().lock();
    if (*guard) **guard -= by;
}
// The flag turns true once the strand has run the handler. It is a plain bool, so the reader needs
// some other ordering with the strand. The handler shares ownership, so the caller may drop the
// pointer early.
std::shared_ptr<const bool> probe_strand(const MqttClient& client) {
    auto ran = std::make_shared<bool>(false);
    asio::dispatch(client.shared_->strand, [ran] { *ran = true; });
    return ran;
}
}  // namespace testing
#endif

// ---- TLS --------------------------------------------------------------------

bool tls_transport() { return wire::tls_context() != nullptr; }

// ---- handle -----------------------------------------------------------------

std::string ClientError::describe() const {
    switch (kind) {
        case Kind::QueueFull: return "request queue is full";
        case Kind::Closed: return "event loop is gone";
        case Kind::Timeout: return "timed out";
        case Kind::Lost: return "the connection ended before the server acknowledged the publish";
        case Kind::Refused:
            // The code field carries two kinds of number. From 0x80 up it is the server's reason
            // code and is printed in hex, as 0x97 for instance; below that it is a libmosquitto
            // error number, which mosquitto_strerror puts into words.
            if (code >= 0x80) return fmt::format("the server refused the publish (reason code 0x{:02X})", code);
            return fmt::format("the publish was refused: {}", mosquitto_strerror(code));
    }
    return "client error";
}

namespace {

// Never waits: if the put fails, its error goes back at once and the connection is not woken.
std::expected<void, ClientError> try_queue(Shared& s, Request r) {
    auto put = s.requests.try_put(std::move(r));
    if (put) s.post_drain();
    return put;
}

bool cancelled(asio::cancellation_state state) { return state.cancelled() != asio::cancellation_type::none; }

// Puts `r` into the queue, waiting for room until `timer` expires. A
// DISCONNECT that has to wait tells the connection (which makes room for it
// when no link is up to take the requests ahead of it).
asio::awaitable<std::expected<void, ClientError>> queue_within(std::shared_ptr<Shared> s, Request r,
                                                               asio::steady_timer& timer) {
    std::function<void()> waiting;
    // The queue that gets this callback is part of Shared itself. A weak pointer avoids a cycle
    // that would keep Shared alive through its own queue.
    if (r.kind == Request::Kind::Disconnect) waiting = [w = std::weak_ptr<Shared>(s)] {
        if (auto self = w.lock()) self->post_drain();
    };
    auto put = co_await s->requests.put_within(std::move(r), timer, std::move(waiting));
    if (put) s->post_drain();
    // Tested after the put and the wake-up, so a cancelled caller can get operation_aborted
    // although its request is already in the queue.
    if (cancelled(co_await asio::this_coro::cancellation_state)) throw asio::system_error(asio::error::operation_aborted);
    co_return put;
}

}  // namespace

std::expected<void, ClientError> MqttClient::try_publish(std::string topic, std::string payload, int qos,
                                                         bool retain) {
    // A handle without a Shared object answers Closed here and in the other calls that send.
    if (!shared_) return std::unexpected(ClientError{ClientError::Kind::Closed});
    return try_queue(*shared_,
                     Request{Request::Kind::Publish, std::move(topic), std::move(payload), qos, retain, {}, link_});
}

std::expected<void, ClientError> MqttClient::try_disconnect() {
    if (!shared_) return std::unexpected(ClientError{ClientError::Kind::Closed});
    return try_queue(*shared_, Request{Request::Kind::Disconnect, {}, {}, 0, false, {}});
}

// Success means that the request is in the queue, not that it was sent or acknowledged. The bound
// limits only the wait for room and defaults to publish_bound.
asio::awaitable<std::expected<void, ClientError>> MqttClient::publish(std::string topic, std::string payload, int qos,
                                                                      bool retain,
                                                                      std::optional<std::chrono::milliseconds> bound) {
    if (!shared_) co_return std::unexpected(ClientError{ClientError::Kind::Closed});
    asio::steady_timer timer(co_await asio::this_coro::executor, bound.value_or(timings().publish_bound));
    // Built outside the co_await expression: GCC 12 destroys temporaries
    // written inside one twice.
    Request r{Request::Kind::Publish, std::move(topic), std::move(payload), qos, retain, {}, link_};
    // The copy keeps Shared alive through the wait, even if this handle is destroyed in the
    // meantime.
    auto shared = shared_;
    co_return co_await queue_within(std::move(shared), std::move(r), timer);
}

// Waits only for room in the queue, as publish does; the outcome of the delivery reaches the
// caller's callback through the Completion that travels with the request.
asio::awaitable<std::expected<void, ClientError>> MqttClient::publish_tracked(
    std::string topic, std::string payload, Delivery delivered, int qos, bool retain,
    std::optional<std::chrono::milliseconds> bound) {
    if (!shared_) co_return std::unexpected(ClientError{ClientError::Kind::Closed});
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, bound.value_or(timings().publish_bound));
    // Never abandoned: the caller goes on once the publish is queued, and the
    // completion tells `delivered` whatever happens to it afterwards.
    auto done = std::make_shared<Completion>(ex, std::move(delivered));
    Request r{Request::Kind::Publish, std::move(topic), std::move(payload), qos, retain, std::move(done), link_};
    auto shared = shared_;
    co_return co_await queue_within(std::move(shared), std::move(r), timer);
}

// Success means that the DISCONNECT is queued. The bound limits the wait for room in the queue,
// not the time until the connection has ended.
asio::awaitable<std::expected<void, ClientError>> MqttClient::disconnect(std::chrono::milliseconds bound) {
    if (!shared_) co_return std::unexpected(ClientError{ClientError::Kind::Closed});
    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
    Request r{Request::Kind::Disconnect, {}, {}, 0, false, {}};
    auto shared = shared_;
    co_return co_await queue_within(std::move(shared), std::move(r), timer);
}

// Queues the publish and then waits for its outcome. One timer covers both waits: with a bound of
// 10 seconds, 4 spent on waiting for room leave 6 for the acknowledgement. Running out gives
// Timeout in the second wait, and cancelling the coroutine throws operation_aborted.
asio::awaitable<std::expected<void, ClientError>> MqttClient::publish_confirmed(
    std::string topic, std::string payload, int qos, bool retain, std::optional<std::chrono::milliseconds> bound) {
    using namespace asio::experimental::awaitable_operators;
    if (!shared_) co_return std::unexpected(ClientError{ClientError::Kind::Closed});
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, bound.value_or(timings().publish_bound));
    auto done = std::make_shared<Completion>(ex);
    // Whatever ends the wait early, a publish not yet handed over stays unsent.
    struct Abandon {
        // The reference stays valid because done is declared earlier and so is destroyed later.
        // The destructor runs on every way out, exceptions and cancellation included.
        Completion& c;
        ~Abandon() { c.abandoned = true; }
    } abandon{*done};
    // done is copied into the request, not moved, because the wait below still needs it.
    Request r{Request::Kind::Publish, std::move(topic), std::move(payload), qos, retain, done, link_};
    auto shared = shared_;
    auto queued = co_await queue_within(std::move(shared), std::move(r), timer);
    if (!queued) co_return queued;
    // The first branch to finish cancels the other. as_tuple returns errors as values; a branch
    // that threw would not count as finished for the || operator, which would go on waiting for
    // the other one.
    auto result = co_await (done->signal.async_receive(asio::experimental::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    // Must come before the result is read: a cancellation from outside ends both waits, and the
    // outcome would otherwise pass for a Timeout or Closed.
    if (cancelled(co_await asio::this_coro::cancellation_state)) throw asio::system_error(asio::error::operation_aborted);
    if (result.index() == 1) co_return std::unexpected(ClientError{ClientError::Kind::Timeout});
    const auto [ec, kind, code] = std::get<0>(result);
    if (ec) co_return std::unexpected(ClientError{ClientError::Kind::Closed});
    // The signal carries one number for two cases: a negative kind is success, and other values
    // are a ClientError::Kind, with the code that belongs to it.
    if (kind < 0) co_return std::expected<void, ClientError>{};
    co_return std::unexpected(ClientError{static_cast<ClientError::Kind>(kind), code});
}

// Counts one reply as owed from here until release. An empty pointer counts nothing, and release
// then does nothing either.
ReplyOwed::ReplyOwed(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
    if (shared_) shared_->owed.add();
}

ReplyOwed& ReplyOwed::operator=(ReplyOwed&& other) noexcept {
    if (this != &other) {
        // Gives up the reply held so far before taking over the other one, so its count is not
        // lost. The test above keeps self-assignment from releasing the reply still held.
        release();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

ReplyOwed::~ReplyOwed() { release(); }

void ReplyOwed::release() {
    // Taking the pointer out first makes a second call harmless: the count goes down once, even
    // when the destructor follows an earlier release.
    auto s = std::move(shared_);
    shared_.reset();
    if (!s) return;
    if (s->owed.release()) s->post_drain();  // a DISCONNECT may be waiting for this reply
}

std::size_t MqttClient::queued() const {
    return shared_ ? shared_->requests.queued() : 0;
}

std::size_t MqttClient::in_flight() const {
    return shared_ ? shared_->in_flight.count() : 0;
}

const std::string& MqttClient::client_id() const {
    // The function returns a reference, so the empty case needs a string that outlives the call.
    static const std::string empty;
    return shared_ ? shared_->client_id : empty;
}

// ---- event loop -------------------------------------------------------------

EventLoop::EventLoop(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

EventLoop::~EventLoop() {
    if (!shared_) return;
    // Only posts the closing and does not wait for it. The handler holds its own pointer, so
    // Shared lasts until close has run on the strand, where it cannot overlap other work done
    // there.
    asio::post(shared_->strand, [s = shared_] { s->close(); });
}

// Takes events on the poller's own executor: one that is waiting returns at
// once, a new one wakes the poller directly (no hop through the strand).
asio::awaitable<std::expected<Event, ConnectionError>> EventLoop::poll() {
    const auto s = shared_;
    for (;;) {
        // One pass may bring several things at once, and their order matters. Reading is resumed
        // before an event is returned, as nothing after co_return would run. An event is returned
        // before the closed state is looked at, so what has already arrived is not lost behind it.
        auto taken = s->events.take();
        if (taken.resume) s->resume_reading();
        if (taken.result) co_return std::move(*taken.result);
        if (taken.closed) {
            co_return std::unexpected(ConnectionError{ConnectionError::Kind::Io, ENOTCONN, "event loop closed"});
        }
        // Asked for before the wait, since the events waited for may only come once there is a
        // connection.
        if (taken.connect) s->connect_soon();
        co_await s->events.wait();
    }
}

// Waits for at most d, but ends early as soon as an event is pending, which it leaves for poll to
// take. The deadline is fixed at the start, so a stale wake-up does not lengthen the rest: woken
// after 2 of 5 seconds with nothing pending, it waits the other 3.
asio::awaitable<void> EventLoop::rest(std::chrono::steady_clock::duration d) {
    const auto s = shared_;
    const auto deadline = rt::Clock::now() + d;
    // A wake-up may be left over from events already taken: look again.
    while (s->events.pending() == 0) {
        if (!co_await s->events.wait_until(deadline)) co_return;
    }
}

bool EventLoop::connected() const { return shared_ && shared_->link_up.load(); }

std::size_t EventLoop::pending_events() const { return shared_ ? shared_->events.pending() : 0; }

// ---- building ---------------------------------------------------------------

std::pair<MqttClient, EventLoop> build_mqtt_client(const asio::any_io_executor& executor, std::string client_id,
                                                   std::string host, std::uint16_t port) {
    // The library has to be initialised before any other use of it, so this comes first.
    ensure_lib_init();
    auto shared = std::make_shared<Shared>(executor, std::move(client_id), std::move(host), port);
    if (port == TLS_PORT) {
        shared->use_tls = true;
        // Credentials are looked up for this port only when TLS is available. Otherwise the pair
        // is still returned, with use_tls set and no credentials, and the caller sees the problem
        // only in the log.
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

// Returns nullopt for an anonymous connection, so missing credentials do not stop the client from
// being built. A server that insists on a login then refuses it, which log_connection_failure
// reports.
std::optional<credentials::Credentials> apply_mqtt_credentials() {
    auto resolved = credentials::resolved_credentials();
    if (resolved) {
        VQT_DEBUG("[CONN] mqtt credentials applied (username set)");
        return resolved;
    }
    // Asked only when nothing was found, so the warning marks a mismatch in the settings; with
    // authentication off, connecting anonymously is expected and logs nothing.
    if (credentials::auth_enabled()) {
        VQT_WARN("[CONN] authentication is enabled but no credentials are set: connecting anonymously");
    }
    return std::nullopt;
}

}  // namespace vqt::mqtt::client
