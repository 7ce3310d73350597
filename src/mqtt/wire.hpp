#pragma once
// The bytes between the server and libmosquitto.
//
// libmosquitto speaks MQTT over a local stream socket; the client owns the
// connection to the server (TCP, with TLS on port 8883) and passes the bytes
// across (mqtt/client.cpp). Owning the server's socket lets the client
//  - refuse an incoming packet larger than the limit as soon as its length
//    is known, before its body is read or stored;
//  - stop reading the server's socket while its own queues are full, so
//    that TCP holds the server back;
//  - keep a publish whose topic libmosquitto would refuse (not valid UTF-8)
//    from ending the link: its topic is replaced by a stand-in on the way
//    in, and the client puts the original bytes back into its event;
//  - keep a publish with a text property that libmosquitto would refuse (a
//    user property, content type or response topic that is not valid
//    UTF-8) from ending the link: it reaches libmosquitto as an empty
//    stand-in, which libmosquitto acknowledges and the client drops;
//  - keep every packet that libmosquitto would misread or assert on from
//    reaching it: each packet is checked against MQTT 5's rules for the
//    fields libmosquitto reads (the fields before the property block are
//    there, the property block lies inside the packet and holds only the
//    properties defined for that packet type, those that may appear once
//    appearing once), and a packet type that no server sends to a client
//    is refused; either ends the link as a protocol error;
//  - pass a PUBLISH with several subscription identifiers (MQTT 5 allows
//    one for each subscription it matched) with the first one only:
//    libmosquitto ends the link on a repeated property;
//  - refuse a CONNACK that accepts the connection and assigns a client
//    identifier (a server sends one only for an empty client identifier,
//    and ours never is) with an error that names it: libmosquitto would
//    refuse it without saying why; a refusal that carries one goes on
//    without it, so that its reason is what the link ends with (libmosquitto
//    would refuse the packet before reading the reason);
//  - pass a PUBACK, PUBREC, PUBREL or PUBCOMP without its properties
//    (reason string, user properties): libmosquitto loses them when the
//    identifier is not one it knows, and the client reads none;
//  - refuse a second CONNACK: libmosquitto would start a new link on it;
//  - deliver a QoS 2 message once: libmosquitto would keep a PUBLISH that
//    comes again for an identifier still waiting for its PUBREL as a second
//    message, and deliver both.
//
// Thread safety: IncomingFramer belongs to one link and is used on that
// link's strand only. tls_context() is safe from any thread (built once).
// connect_tcp and LocalListener block (DNS, connect, accept) and run on the
// blocking pool. The I/O helpers never block (the sockets are non-blocking).

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace vqt::mqtt::wire {

// ---- incoming packets -------------------------------------------------------

// The topic given to libmosquitto in place of one it would refuse. A publish
// that really carries this topic is passed the same way, so that every
// stand-in seen by the client matches one stored record.
inline constexpr std::string_view STAND_IN_TOPIC = "$vqt/topic-not-utf-8";

// What stands behind one stand-in publish.
struct StandIn {
    std::string topic;  // the topic's bytes as the server sent them
    // Empty: the publish is delivered with `topic` (its properties and
    // payload passed as they were). Otherwise the property that libmosquitto
    // would have refused ("user_property", "content_type", ...): the
    // stand-in carries neither properties nor payload and is to be dropped.
    std::string refused_property;
    std::uint8_t qos = 0;
    std::uint16_t packet_id = 0;  // QoS 1 and 2
};

// The name of the first property in an MQTT 5 property list (`props`,
// without its length) whose text is not what libmosquitto accepts as UTF-8,
// or none: none also when the list cannot be walked (a malformed list or an
// unknown identifier, which libmosquitto reports itself). Each text is
// judged by its own bytes, whatever follows `props` in memory.
std::optional<std::string_view> refused_text_property(std::string_view props);

// The server's bytes on their way to libmosquitto: cut into packets, each
// checked, and kept whole in an outbox until they are written to
// libmosquitto's socket.
class IncomingFramer {
public:
    explicit IncomingFramer(std::size_t max_packet) : max_packet_(max_packet) {}

    // Takes bytes read from the server and adds each complete packet to the
    // outbox (a PUBLISH with a refused topic or text property rewritten to a
    // stand-in, one with several subscription identifiers to one with the
    // first; a QoS 2 PUBLISH whose identifier waits for its PUBREL left out:
    // libmosquitto answered the first one already; a refusal's CONNACK
    // without an assigned client identifier). An error text when
    // the stream breaks the rules (a packet larger than the limit, a
    // malformed length, a packet that fails the check above: "malformed
    // packet: ..." or "protocol error: ...", among them a second CONNACK);
    // the packets before it stay in the outbox, and nothing more may be fed.
    std::expected<void, std::string> feed(const char* data, std::size_t size);
    // The bytes waiting for libmosquitto: whole packets, in order.
    std::string_view outbox() const { return outbox_; }
    // The first `n` bytes of the outbox were written to libmosquitto's
    // socket and leave it. Returns how many packets became whole there.
    std::size_t sent(std::size_t n);
    // What stands behind the stand-in that libmosquitto delivered with
    // `qos` and `packet_id` (the message's): for QoS 2 the record of that
    // identifier (delivered at its PUBREL, in the server's order), otherwise
    // the oldest one of QoS 0 or 1; none when there is no such record.
    std::optional<StandIn> take_stand_in(int qos, int packet_id);

private:
    std::size_t max_packet_;
    std::string pending_;  // the start of an incomplete packet (at most one packet)
    std::string outbox_;
    std::deque<std::size_t> outbox_packets_;  // the size of each packet in the outbox
    std::size_t head_sent_ = 0;               // bytes of the first one already written
    std::deque<StandIn> stand_ins_;
    // Identifiers of the QoS 2 publishes passed on whose PUBREL has not come
    // yet (at most 65,536: the identifier is 16 bits).
    std::unordered_set<std::uint16_t> qos2_held_;
    bool connack_seen_ = false;  // a server answers CONNECT once: a second CONNACK ends the link
};

// ---- TLS --------------------------------------------------------------------

// The process-wide TLS client configuration: built once, by the first
// caller, with the operating system's trusted certificates (OpenSSL's
// default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply). Null when it
// cannot be built or no trusted certificate is found; that is logged once at
// ERROR. Never rebuilt.
SSL_CTX* tls_context();

#ifdef VQT_TEST_HOOKS
namespace testing {
// Builds the configuration again on the next tls_context() (tests that
// change SSL_CERT_FILE). Only while no TLS connection is being set up.
void rebuild_tls_context();
}  // namespace testing
#endif

// ---- connecting -------------------------------------------------------------

struct ConnectFailure {
    bool dns = false;  // the name could not be resolved
    int error = 0;     // errno of the last connect attempt
    std::string description;
};

// Resolves `host` and connects to the first address that answers. Blocking.
// Returns a non-blocking socket with TCP_NODELAY set.
std::expected<int, ConnectFailure> connect_tcp(const std::string& host, std::uint16_t port);

// A listening local socket in a private folder (0700) that libmosquitto
// connects to; accept_own() takes that connection, checked to come from
// this process. The folder and the socket's name go with the object.
class LocalListener {
public:
    static std::expected<LocalListener, std::string> open();
    LocalListener(LocalListener&& other) noexcept;
    LocalListener& operator=(LocalListener&&) = delete;
    LocalListener(const LocalListener&) = delete;
    ~LocalListener();

    const std::string& path() const { return path_; }
    // Our end of the connection, non-blocking.
    std::expected<int, std::string> accept_own();

private:
    LocalListener() = default;
    int fd_ = -1;
    std::string dir_;
    std::string path_;
};

// ---- I/O on the server's socket ---------------------------------------------

struct IoResult {
    enum class Kind : std::uint8_t {
        Done,       // `n` bytes moved
        WantRead,   // try again when the socket is readable
        WantWrite,  // try again when the socket is writable
        Closed,     // the server closed the connection
        Failed,     // errno `error`, or a TLS failure described by `text`
    };
    IoResult(Kind k, std::size_t bytes = 0, int err = 0, std::string what = {})
        : kind(k), n(bytes), error(err), text(std::move(what)) {}

    Kind kind;
    std::size_t n;
    int error;
    std::string text;
};

// One read or write, through TLS when `ssl` is set.
IoResult net_read(int fd, SSL* ssl, char* buf, std::size_t size);
IoResult net_write(int fd, SSL* ssl, const char* buf, std::size_t size);
// One step of the TLS handshake (Done when it is complete).
IoResult tls_handshake(SSL* ssl);
// A TLS session on `fd` for `host`: the server's certificate must chain to
// a trusted root and name `host` (a DNS name or an IP address).
std::expected<SSL*, std::string> tls_session(SSL_CTX* ctx, int fd, const std::string& host);

}  // namespace vqt::mqtt::wire
