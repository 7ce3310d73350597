#pragma once
// The life of one MQTT connection (mqtt/client.hpp): `Shared`, the state
// behind a client handle and its event loop, with its current `Link`.
//
// A link is one connection attempt and, once connected, the link itself:
// a libmosquitto object that speaks MQTT over a local socket, the server's
// socket (TCP, TLS on port 8883) and the bridge between the two, which
// checks each incoming packet (mqtt/wire.hpp) before libmosquitto sees it.
//
// libmosquitto is driven, never watched: every byte it reads is put into its
// socket by the bridge, and everything it writes happens inside a call made
// here. So on the strand's turn on which the server's bytes are read, the
// bridge hands them over and libmosquitto reads exactly the packets that are
// whole in its socket (its callbacks fill the events, which wake the owner);
// what it wrote in answer (a PUBACK) goes on to the server on the next turn,
// once the owner has been woken for the request. A publish taken from the
// queue is written to the server on the turn that hands it to libmosquitto.
// Only the server's socket is waited on, and only when it has nothing to read
// or no room to write.
//
// Threading: everything here runs on the connection's strand, except the
// blocking connect job (DNS, TCP connect, libmosquitto's connect to its
// local socket), which owns the Link's libmosquitto object while
// `Link::connecting` is set, and the members documented as thread-safe
// (the request queue's put side, the counters read by the handles).
// libmosquitto's C callbacks run inside calls made on the strand and only
// copy their data into the connection's events.

#include <mosquitto.h>
#include <openssl/ssl.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "mqtt/client.hpp"
#include "mqtt/client_events.hpp"
#include "mqtt/client_owed.hpp"
#include "mqtt/client_publishes.hpp"
#include "mqtt/credentials.hpp"
#include "mqtt/wire.hpp"

namespace vqt::mqtt::client {

// Bytes buffered in each direction of the bridge before it stops reading.
constexpr std::size_t BRIDGE_BUFFER = 64 * 1024;
// How long our own DISCONNECT may take to reach the server after the link ended.
constexpr std::chrono::seconds DISCONNECT_LINGER{2};

struct Shared;

// What the server's CONNACK announces that binds the client, for one link.
// libmosquitto reads the same properties into its own state (its keep-alive,
// Maximum QoS, Retain Available, Receive Maximum and Maximum Packet Size);
// the link follows them too:
//  - Server Keep Alive: replaces our keep-alive, for libmosquitto's PINGREQ
//    and lost-link check and for the timer that drives it (0: none);
//  - Maximum QoS: our publishes go at the lower of QoS 1 and this;
//  - Retain Available: a publish with the retain flag is refused here
//    (the system never sets it);
//  - Receive Maximum: the window of publishes in flight is at most this;
//  - Maximum Packet Size: libmosquitto refuses a larger publish, which
//    fails as Refused and leaves the link up.
// Topic Alias Maximum binds nothing: the client sends no topic alias (its
// publishes carry no property at all). An Assigned Client Identifier never
// reaches libmosquitto (the wire layer refuses it, or takes it out of a
// refusal, whose reason is what counts). A Server Reference comes
// with a refusal (UseAnotherServer, ServerMoved): it is logged, not followed.
struct Announced {
    std::chrono::seconds keep_alive{0};  // in force on the link; 0: no keep-alive
    std::uint8_t maximum_qos = 2;
    bool retain_available = true;
    std::uint16_t receive_maximum = 65535;

    // From the CONNACK's properties; `own_keep_alive` when it has no Server Keep Alive.
    static Announced from_connack(const mosquitto_property* props, std::chrono::seconds own_keep_alive);
};

// The Server Reference of a CONNACK as it goes into a log line: text the
// server controls, cut as all such text is (quote::cut: at most 256 bytes,
// at the start of a character, then "... (N bytes)"), and quoted; none when
// there is none.
std::optional<std::string> server_reference_for_log(const mosquitto_property* props);

// One connection attempt and, once connected, the link. Its libmosquitto
// object is touched on the strand only, except by the blocking connect job,
// during which the strand leaves it alone (`connecting`). The bridge can
// outlast `current` for the last bytes of our own DISCONNECT.
struct Link {
    explicit Link(const Strand& strand) : connect_timer(strand), misc_timer(strand), net(strand), linger_timer(strand) {}
    ~Link();

    mosquitto* mosq = nullptr;
    asio::steady_timer connect_timer;
    asio::steady_timer misc_timer;

    // ---- the bridge ----
    asio::posix::stream_descriptor net;  // the server's socket (owned); the only one waited on
    int local = -1;                      // our end of libmosquitto's socket (owned; never waited on)
    asio::steady_timer linger_timer;
    SSL* ssl = nullptr;
    wire::IncomingFramer framer{MAXIMUM_PACKET_SIZE};  // server -> libmosquitto, checked, whole packets
    std::string to_net;                                // libmosquitto -> server
    // Bytes taken from libmosquitto's socket, and bytes of them written to
    // the server's socket, since the link began; and the QoS 0 publishes that
    // libmosquitto wrote whose last byte (at that offset) has not reached the
    // server's socket yet: they count as delivered once it has, and as Lost
    // when the bridge closes first.
    std::uint64_t from_local = 0;
    std::uint64_t to_server = 0;
    std::deque<std::pair<std::uint64_t, std::shared_ptr<Completion>>> unwritten;
    std::size_t unread = 0;     // whole packets in libmosquitto's socket that it has not read yet
    bool eof_unread = false;    // libmosquitto has yet to read the end of its socket
    // libmosquitto sent a packet (its log line says so) since its socket was
    // last read empty, or the link is over and its socket is read to the end.
    bool may_have_written = false;
    bool bridge_open = false;
    bool handshaking = false;
    wire::IoResult::Kind net_in = wire::IoResult::Kind::Done;   // what the next server read waits for
    wire::IoResult::Kind net_out = wire::IoResult::Kind::Done;  // what the next server write waits for
    bool net_read_armed = false;
    bool net_write_armed = false;
    bool net_ended = false;       // the server's side is over (closed, failed or refused)
    bool local_eof_sent = false;    // libmosquitto was shown the end
    bool local_unwritable = false;  // libmosquitto's socket takes no more (it closed it)
    bool local_ended = false;       // libmosquitto closed its socket and all it wrote was read
    bool pumping = false;         // inside pump(): a nested request only asks for another round
    bool pump_again = false;
    bool pump_posted = false;
    bool answer_pending = false;  // libmosquitto read packets whose answers go out on the next turn
    int net_errno = 0;  // why the server's side ended (0: closed or `net_failure`)
    std::optional<ConnectionError> net_failure;  // a TLS failure or a packet that broke the rules

    // Valid while the link is current (the Shared outlives its current link);
    // read by callbacks on the strand only.
    Shared* owner = nullptr;
    bool current = true;
    std::atomic<bool> connecting{true};  // the blocking connect job owns `mosq`
    bool connack_received = false;
    std::uint64_t number = 0;  // set at its CONNACK: the how-many-th link of the connection (from 1)
    // When bytes last went from libmosquitto to the server and from the
    // server to libmosquitto (a PINGREQ counts as the latter, as it does for
    // libmosquitto): the keep-alive check is due a keep-alive after the older.
    std::chrono::steady_clock::time_point last_out{};
    std::chrono::steady_clock::time_point last_in{};
    // We asked libmosquitto for our DISCONNECT (it may report it written
    // inside that call), and it was queued or written (`own_disconnect`).
    bool disconnect_called = false;
    bool own_disconnect = false;
    std::optional<std::uint8_t> connack_refused;
    std::optional<std::uint8_t> server_disconnect;

    // What binds the client on this link: our own keep-alive until the
    // CONNACK, then what the server announced in it (`Announced`).
    Announced announced;
    bool keep_alive_changed = false;  // the CONNACK changed the keep-alive: the check is armed again
};

struct Shared : std::enable_shared_from_this<Shared> {
    Shared(const asio::any_io_executor& ex, std::string id, std::string h, std::uint16_t p);

    const std::string client_id;
    const std::string host;
    const std::uint16_t port;
    bool use_tls = false;  // set before the first poll
    std::optional<credentials::Credentials> creds;

    Strand strand;
    RequestQueue requests;
    OwedReplies owed;
    EventQueue events;
    std::atomic<bool> link_up{false};

    // ---- strand-only state below ----
    InFlight in_flight;  // of the current link
    std::shared_ptr<Link> link;  // current attempt or link; null while down
    std::uint64_t links = 0;     // links that got their CONNACK so far
    bool closed = false;

    // Hands queued requests to libmosquitto while the link is up and the
    // window has room (posted by the handles after each put).
    void drain_requests();
    // Ends the connection for good: queued requests fail as Closed, the link
    // closes without a DISCONNECT, a waiting poll ends.
    void close();
    // From the poller (any thread): starts a connection attempt; lets
    // libmosquitto read again after a pause.
    void connect_soon();
    void resume_reading();
    // Has drain_requests run on the strand (any thread): at once, inside the
    // call, when the calling thread runs the connection's io_context and the
    // strand is free (a card session queueing its reply: the publish goes to
    // libmosquitto and on to the server on the same turn instead of one turn
    // of the runtime later); posted otherwise.
    void post_drain();

private:
    // -- connecting --
    void start_connect();
    void on_connect_failed(const std::shared_ptr<Link>& l, const wire::ConnectFailure& failure);
    void on_connect_done(const std::shared_ptr<Link>& l, int server_fd, int local_fd, const std::string& problem,
                         SSL_CTX* tls);
    void handshake(const std::shared_ptr<Link>& l);
    void start_link(const std::shared_ptr<Link>& l);

    // -- the bridge and libmosquitto --
    // `answers_later`: the server's socket was found readable; what
    // libmosquitto writes in answer to what it reads (a PUBACK) goes out on
    // the next turn, after the owner has been woken for the request.
    void pump(const std::shared_ptr<Link>& l, bool answers_later = false);
    bool pump_round(const std::shared_ptr<Link>& l, bool answers_later);
    void read_server(const std::shared_ptr<Link>& l, bool& progress);
    void feed_libmosquitto(const std::shared_ptr<Link>& l, bool& progress);
    void collect_libmosquitto(const std::shared_ptr<Link>& l, bool& progress);
    void write_server(const std::shared_ptr<Link>& l, bool& progress);
    void wait_server(const std::shared_ptr<Link>& l);
    void end_net(const std::shared_ptr<Link>& l, int err, std::optional<ConnectionError> failure);
    // A QoS 0 publish that libmosquitto has just written: finished once its
    // bytes have gone to the server's socket (see Link::unwritten).
    static void finish_when_written(Link& l, std::shared_ptr<Completion> done);
    static void finish_written(Link& l);
    static void fail_unwritten(Link& l);
    void close_bridge(const std::shared_ptr<Link>& l);
    void end_bridge(const std::shared_ptr<Link>& l);
    void arm_misc(const std::shared_ptr<Link>& l);
    bool checked(const std::shared_ptr<Link>& l, int rc, int err);
    ConnectionError error_from_rc(Link& l, int rc, int err);
    void fail(const std::shared_ptr<Link>& l, ConnectionError error);

    // -- requests --
    void disconnect_now(const std::shared_ptr<Link>& l);
    // A DISCONNECT asked for while no link is up (none, or an attempt
    // without its CONNACK): done at once, see MqttClient::try_disconnect.
    void disconnect_offline();
    bool for_another_link(const Link& l, Request& r);
    void send_publish(const std::shared_ptr<Link>& l, Request r);
    void flush_publishes(const std::shared_ptr<Link>& l);

    // -- libmosquitto callbacks (run inside libmosquitto calls made on the strand) --
    static void on_connect(mosquitto*, void* obj, int rc, int flags, const mosquitto_property*);
    static void on_disconnect(mosquitto*, void* obj, int rc, const mosquitto_property*);
    static void on_message(mosquitto*, void* obj, const mosquitto_message* msg, const mosquitto_property* props);
    static void on_publish(mosquitto*, void* obj, int mid, int reason, const mosquitto_property*);
    static void on_log(mosquitto*, void* obj, int level, const char* text);
};

}  // namespace vqt::mqtt::client
