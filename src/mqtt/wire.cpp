#include "mqtt/wire.hpp"

#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "logger/logger.hpp"

namespace vqt::mqtt::wire {
namespace {
constexpr std::string_view LOG_TARGET = "app_lib::mqtt::client";

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

void append_length(std::string& out, std::size_t n) {
    do {
        auto byte = static_cast<unsigned char>(n % 128);
        n /= 128;
        if (n > 0) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (n > 0);
}

// Whether libmosquitto takes `text` as UTF-8. It checks its own copy of a
// text, which ends in a NUL, and its check can read up to three bytes past
// the length it is given when the text ends inside a multi-byte sequence: on
// a view into the packet those would be the bytes that follow (a payload of
// continuation bytes makes "\xE4" pass). The copy here ends in a NUL as
// libmosquitto's does, so that both judge the same bytes.
bool valid_text(std::string_view text) {
    const std::string copy(text);
    return mosquitto_validate_utf8(copy.c_str(), static_cast<int>(copy.size())) == MOSQ_ERR_SUCCESS;
}

// A variable byte integer at `pos` (moved past it); none when it is cut short
// or longer than four bytes.
std::optional<std::size_t> read_varint(std::string_view s, std::size_t& pos) {
    std::size_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (pos >= s.size()) return std::nullopt;
        const auto byte = static_cast<unsigned char>(s[pos++]);
        value += static_cast<std::size_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
}

// Two length bytes and that many bytes at `pos` (moved past them); none when cut short.
std::optional<std::string_view> read_field(std::string_view s, std::size_t& pos) {
    if (s.size() - pos < 2) return std::nullopt;
    const std::size_t len = (static_cast<unsigned char>(s[pos]) << 8) | static_cast<unsigned char>(s[pos + 1]);
    if (s.size() - pos - 2 < len) return std::nullopt;
    const auto field = s.substr(pos + 2, len);
    pos += 2 + len;
    return field;
}

// ---- MQTT 5's rules for the packets a server sends ----

// How the value of a property is written; Undefined for an identifier that
// MQTT 5 does not define (libmosquitto asserts on those: they never reach it).
enum class ValueKind : std::uint8_t { Undefined, Byte, TwoBytes, FourBytes, VarInt, Text, Binary, TextPair };

ValueKind value_kind(unsigned char id) {
    switch (id) {
        case 0x01: case 0x17: case 0x19: case 0x24: case 0x25: case 0x28: case 0x29: case 0x2A: return ValueKind::Byte;
        case 0x13: case 0x21: case 0x22: case 0x23: return ValueKind::TwoBytes;
        case 0x02: case 0x11: case 0x18: case 0x27: return ValueKind::FourBytes;
        case 0x0B: return ValueKind::VarInt;
        case 0x03: case 0x08: case 0x12: case 0x15: case 0x1A: case 0x1C: case 0x1F: return ValueKind::Text;
        case 0x09: case 0x16: return ValueKind::Binary;
        case 0x26: return ValueKind::TextPair;
        default: return ValueKind::Undefined;
    }
}

std::string_view text_property_name(unsigned char id) {
    switch (id) {
        case 0x03: return "content_type";
        case 0x08: return "response_topic";
        case 0x12: return "assigned_client_identifier";
        case 0x15: return "authentication_method";
        case 0x1A: return "response_information";
        case 0x1C: return "server_reference";
        case 0x1F: return "reason_string";
        case 0x26: return "user_property";
        default: return "property";
    }
}

struct Property {
    unsigned char id = 0;
    std::string_view texts[2];  // the text of a text-valued property (a user property: key and value)
    int text_count = 0;
};

// The property at `pos` of the list `props` (moved past it), or what is wrong
// with it: an identifier MQTT 5 does not define, or a value that runs past
// the list. An identifier is one byte: every one defined is below 0x80.
std::expected<Property, std::string> read_property(std::string_view props, std::size_t& pos) {
    Property p;
    p.id = static_cast<unsigned char>(props[pos++]);
    const auto cut = [&] { return std::unexpected(fmt::format("property 0x{:02X} is cut short", p.id)); };
    std::size_t fixed = 0;
    switch (value_kind(p.id)) {
        case ValueKind::Undefined: return std::unexpected(fmt::format("property 0x{:02X} is not defined", p.id));
        case ValueKind::Byte: fixed = 1; break;
        case ValueKind::TwoBytes: fixed = 2; break;
        case ValueKind::FourBytes: fixed = 4; break;
        case ValueKind::VarInt:
            if (!read_varint(props, pos)) return cut();
            return p;
        case ValueKind::Binary:
            if (!read_field(props, pos)) return cut();
            return p;
        case ValueKind::Text:
        case ValueKind::TextPair:
            for (int i = value_kind(p.id) == ValueKind::TextPair ? 2 : 1; i > 0; --i) {
                const auto text = read_field(props, pos);
                if (!text) return cut();
                p.texts[p.text_count++] = *text;
            }
            return p;
    }
    if (props.size() - pos < fixed) return cut();
    pos += fixed;
    return p;
}

constexpr std::uint64_t ids(std::initializer_list<unsigned> list) {
    std::uint64_t mask = 0;
    for (unsigned id : list) mask |= std::uint64_t{1} << id;
    return mask;
}

// Each packet type: its name, whether a server may send it to this client,
// and the properties MQTT 5 allows in it.
struct PacketRules {
    std::string_view name;
    bool from_server;
    std::uint64_t allowed;
};

constexpr std::uint64_t ACK_PROPERTIES = ids({0x1F, 0x26});  // reason string, user property
constexpr PacketRules RULES[16] = {
    {"reserved type 0", false, 0},
    {"CONNECT", false, 0},
    {"CONNACK", true, ids({0x11, 0x12, 0x13, 0x15, 0x16, 0x1A, 0x1C, 0x1F, 0x21, 0x22, 0x24, 0x25, 0x26, 0x27, 0x28,
                           0x29, 0x2A})},
    {"PUBLISH", true, ids({0x01, 0x02, 0x03, 0x08, 0x09, 0x0B, 0x23, 0x26})},
    {"PUBACK", true, ACK_PROPERTIES},
    {"PUBREC", true, ACK_PROPERTIES},
    {"PUBREL", true, ACK_PROPERTIES},
    {"PUBCOMP", true, ACK_PROPERTIES},
    {"SUBSCRIBE", false, 0},
    {"SUBACK", true, ACK_PROPERTIES},
    {"UNSUBSCRIBE", false, 0},
    {"UNSUBACK", true, ACK_PROPERTIES},
    {"PINGREQ", false, 0},
    {"PINGRESP", true, 0},
    {"DISCONNECT", true, ids({0x11, 0x1C, 0x1F, 0x26})},
    // Only in answer to an authentication method, which this client never sends.
    {"AUTH", false, 0},
};

// What the framer needs to know of a packet that passed the check.
struct Checked {
    unsigned type = 0;
    unsigned qos = 0;                // PUBLISH only
    std::uint16_t packet_id = 0;     // PUBLISH with QoS 1 or 2, PUBACK to PUBCOMP, SUBACK, UNSUBACK
    bool subscription_id_repeated = false;  // PUBLISH only
    bool assigned_client_id = false;        // CONNACK of a refusal only: goes on without it
};

// Checks one whole packet from the server (`packet`: fixed header of `header`
// bytes, then the body) against what libmosquitto reads of it: the fields
// before the property block are there, the property block lies inside the
// packet and holds only properties defined for that packet type, each that
// may appear once appearing once (a publish's subscription identifiers may
// repeat: pass_publish keeps the first), and a CONNACK that accepts the
// connection assigns no client identifier. Texts are not checked here (the publish's are screened by
// pass_publish; libmosquitto refuses the others itself).
std::expected<Checked, std::string> check_packet(std::string_view packet, std::size_t header) {
    const auto first = static_cast<unsigned char>(packet[0]);
    Checked c;
    c.type = first >> 4;
    const PacketRules& rules = RULES[c.type];
    if (!rules.from_server) return std::unexpected(fmt::format("protocol error: the server sent {}", rules.name));
    const auto malformed = [&](std::string_view what) {
        return std::unexpected(fmt::format("malformed packet: {} {}", rules.name, what));
    };
    const std::string_view body = packet.substr(header);
    const auto id_at = [&](std::size_t at) {
        return static_cast<std::uint16_t>((static_cast<unsigned char>(body[at]) << 8) |
                                          static_cast<unsigned char>(body[at + 1]));
    };
    // Where the property block starts; none where the packet ends before it
    // and MQTT 5 lets it be left out.
    std::optional<std::size_t> props_at;
    switch (c.type) {
        case 2:  // CONNACK: flags, reason code (a 3.1.1 server refusing the version sends no more)
            if (body.size() < 2) return malformed("is too short");
            if (body.size() > 2) props_at = 2;
            break;
        case 3: {  // PUBLISH: topic, packet identifier (QoS 1 and 2)
            c.qos = (first >> 1) & 0x03;
            if (c.qos == 3) return malformed("has QoS 3");
            std::size_t pos = 0;
            if (!read_field(body, pos)) return malformed("topic runs past the packet");
            if (c.qos > 0) {
                if (body.size() - pos < 2) return malformed("packet identifier is cut short");
                c.packet_id = id_at(pos);
                pos += 2;
            }
            props_at = pos;
            break;
        }
        case 4: case 5: case 6: case 7:  // packet identifier, then a reason code and properties when there is room
            if (body.size() < 2) return malformed("is too short");
            c.packet_id = id_at(0);
            if (body.size() > 3) props_at = 3;
            break;
        case 9: case 11:  // packet identifier, properties, reason codes
            if (body.size() < 2) return malformed("is too short");
            c.packet_id = id_at(0);
            props_at = 2;
            break;
        case 14:  // DISCONNECT: a reason code and properties when there is room
            if (body.size() > 1) props_at = 1;
            break;
        default: break;  // PINGRESP: nothing is read
    }
    if (!props_at) return c;
    std::size_t pos = *props_at;
    const auto length = read_varint(body, pos);
    if (!length) return malformed("property length is cut short");
    if (*length > body.size() - pos) return malformed(fmt::format("properties of {} bytes run past the packet", *length));
    const std::string_view props = body.substr(pos, *length);
    std::uint64_t seen = 0;
    for (std::size_t at = 0; at < props.size();) {
        auto p = read_property(props, at);
        if (!p) return malformed(p.error());
        const std::uint64_t bit = std::uint64_t{1} << p->id;
        if ((rules.allowed & bit) == 0) return malformed(fmt::format("property 0x{:02X} is not allowed in it", p->id));
        // A user property, and a publish's subscription identifiers, may repeat.
        if ((seen & bit) != 0 && p->id != 0x26 && p->id != 0x0B) {
            return malformed(fmt::format("property 0x{:02X} appears twice", p->id));
        }
        if ((seen & bit) != 0 && p->id == 0x0B) c.subscription_id_repeated = true;
        seen |= bit;
    }
    // A server assigns a client identifier only to a client that sent an
    // empty one, and ours never is: libmosquitto refuses the connection
    // without saying why, and each new one the same. A refusal's reason comes
    // first: its CONNACK goes on without the identifier (libmosquitto would
    // refuse the packet for it before reading the reason), so that the
    // refusal is what the link ends with.
    if (c.type == 2 && (seen & (std::uint64_t{1} << 0x12)) != 0) {
        if (body[1] == 0) {
            return std::unexpected(std::string(
                "protocol error: CONNACK carries assigned_client_identifier (property 0x12), though the client "
                "identifier sent is not empty"));
        }
        c.assigned_client_id = true;
    }
    return c;
}

// The property list `props` (walked by check_packet) with only the
// properties that `keep` takes, each as it was.
template <class Keep>
std::string kept_properties(std::string_view props, Keep keep) {
    std::string kept;
    for (std::size_t at = 0; at < props.size();) {
        const std::size_t start = at;
        const auto p = read_property(props, at);
        if (!p) {  // cannot happen after check_packet; keep the rest as it is
            kept.append(props.substr(start));
            break;
        }
        if (keep(*p)) kept.append(props.substr(start, at - start));
    }
    return kept;
}

// Appends a CONNACK (`packet`: fixed header of `header` bytes, then the body)
// that passed check_packet without its assigned client identifier; flags,
// reason code and the other properties go on as they were.
void pass_connack_without_assigned_id(std::string_view packet, std::size_t header, std::string& out) {
    const std::string_view body = packet.substr(header);
    std::size_t pos = 2;
    const auto props_len = read_varint(body, pos);
    if (!props_len || body.size() - pos < *props_len) {
        out.append(packet);  // cannot happen after check_packet
        return;
    }
    const std::string_view props = body.substr(pos, *props_len);
    const std::string_view rest = body.substr(pos + *props_len);
    const std::string kept = kept_properties(props, [](const auto& p) { return p.id != 0x12; });
    std::string kept_length;
    append_length(kept_length, kept.size());
    out.push_back(packet[0]);
    append_length(out, 2 + kept_length.size() + kept.size() + rest.size());
    out.append(body.substr(0, 2));
    out.append(kept_length);
    out.append(kept);
    out.append(rest);
}

// The property list `props` without its subscription identifiers after the
// first (the list was walked by check_packet).
std::string first_subscription_id_only(std::string_view props) {
    bool have = false;
    return kept_properties(props, [&have](const auto& p) {
        if (p.id != 0x0B) return true;
        return !std::exchange(have, true);
    });
}

// Appends one PUBLISH packet (`packet`: fixed header of `header` bytes, then
// the body) that passed check_packet. A publish with a text property that
// libmosquitto would refuse becomes an empty stand-in (same flags and packet
// identifier, so that libmosquitto still acknowledges it); one with a
// refused topic gets the stand-in topic and keeps the rest. Either way its
// record goes to `stand_ins`. Of several subscription identifiers only the
// first goes on (libmosquitto ends the link on a repeated one).
void pass_publish(std::string_view packet, std::size_t header, const Checked& checked, std::string& out,
                  std::deque<StandIn>& stand_ins) {
    const auto qos = static_cast<std::uint8_t>(checked.qos);
    const std::string_view body = packet.substr(header);
    std::size_t pos = 0;
    const auto topic = read_field(body, pos);
    const std::size_t topic_end = pos;
    if (qos != 0) pos += 2;  // the packet identifier
    std::size_t props_at = pos;
    const auto props_len = topic && pos <= body.size() ? read_varint(body, props_at) : std::nullopt;
    if (!props_len || body.size() - props_at < *props_len) {
        out.append(packet);  // cannot happen after check_packet: libmosquitto reports it
        return;
    }
    const std::string_view packet_id = body.substr(topic_end, pos - topic_end);
    const std::string_view props = body.substr(props_at, *props_len);
    const std::string_view payload = body.substr(props_at + *props_len);
    const auto append_with = [&](std::string_view new_topic, std::string_view new_props, std::string_view new_payload) {
        std::string props_length;
        append_length(props_length, new_props.size());
        out.push_back(packet[0]);
        append_length(out, 2 + new_topic.size() + packet_id.size() + props_length.size() + new_props.size() +
                               new_payload.size());
        out.push_back(static_cast<char>(new_topic.size() >> 8));
        out.push_back(static_cast<char>(new_topic.size() & 0xFF));
        out.append(new_topic);
        out.append(packet_id);
        out.append(props_length);
        out.append(new_props);
        out.append(new_payload);
    };
    if (auto refused = refused_text_property(props)) {
        stand_ins.push_back(StandIn{std::string(*topic), std::string(*refused), qos, checked.packet_id});
        append_with(STAND_IN_TOPIC, {}, {});  // no properties, no payload
        return;
    }
    const bool stand_in = !valid_text(*topic) || *topic == STAND_IN_TOPIC;
    if (!stand_in && !checked.subscription_id_repeated) {
        out.append(packet);
        return;
    }
    if (stand_in) stand_ins.push_back(StandIn{std::string(*topic), {}, qos, checked.packet_id});
    const std::string kept = checked.subscription_id_repeated ? first_subscription_id_only(props) : std::string(props);
    append_with(stand_in ? STAND_IN_TOPIC : *topic, kept, payload);
}

// ---- TLS ----

std::mutex g_tls_mutex;
bool g_tls_built = false;      // guarded by g_tls_mutex
SSL_CTX* g_tls_ctx = nullptr;  // guarded by g_tls_mutex; shared by every TLS connection

// True when the store holds a certificate or a certificate folder has an entry.
bool has_trusted_roots(SSL_CTX* ctx) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store); objects && sk_X509_OBJECT_num(objects) > 0) {
        return true;
    }
    const char* dirs = std::getenv(X509_get_default_cert_dir_env());
    if (!dirs) dirs = X509_get_default_cert_dir();
    std::string_view list = dirs ? dirs : "";
    while (!list.empty()) {
        const auto colon = list.find(':');
        const std::string dir(list.substr(0, colon));
        list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
        if (dir.empty()) continue;
        DIR* d = ::opendir(dir.c_str());
        if (!d) continue;
        bool found = false;
        while (const dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                found = true;
                break;
            }
        }
        ::closedir(d);
        if (found) return true;
    }
    return false;
}

SSL_CTX* build_tls_context() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    bool ok = ctx != nullptr;
    if (ok) {
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        // A server that closes without close_notify ends the link like a TCP
        // close; MQTT's own framing tells a cut packet apart.
        SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        ok = SSL_CTX_set_default_verify_paths(ctx) == 1 && has_trusted_roots(ctx);
    }
    ERR_clear_error();
    if (!ok) {
        if (ctx) SSL_CTX_free(ctx);
        VQT_ERROR("[CONN] building the TLS configuration failed (system certificates)");
        return nullptr;
    }
    return ctx;
}

// A socket BIO that never raises SIGPIPE (send with MSG_NOSIGNAL).
int bio_fd(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }

int bio_write(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    const auto n = ::send(bio_fd(b), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
    return static_cast<int>(n);
}

int bio_read(BIO* b, char* data, int len) {
    BIO_clear_retry_flags(b);
    const auto n = ::recv(bio_fd(b), data, static_cast<std::size_t>(len), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
    return static_cast<int>(n);
}

long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* socket_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "mqtt server socket");
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        return m;
    }();
    return method;
}

std::string tls_failure_text(SSL* ssl, int ret, int ssl_error, int err) {
    if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
        return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
    }
    if (const unsigned long e = ERR_get_error(); e != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        ERR_clear_error();
        return text;
    }
    if (ssl_error == SSL_ERROR_SYSCALL && err != 0) return os_error(err);
    if (ret == 0 || ssl_error == SSL_ERROR_ZERO_RETURN || ssl_error == SSL_ERROR_SYSCALL) {
        return "the server closed the connection during the TLS handshake";
    }
    return fmt::format("TLS error {}", ssl_error);
}

IoResult ssl_result(SSL* ssl, int ret) {
    const int err = errno;
    const int e = SSL_get_error(ssl, ret);
    switch (e) {
        case SSL_ERROR_WANT_READ: return {IoResult::Kind::WantRead};
        case SSL_ERROR_WANT_WRITE: return {IoResult::Kind::WantWrite};
        case SSL_ERROR_ZERO_RETURN: return {IoResult::Kind::Closed};
        case SSL_ERROR_SYSCALL:
            ERR_clear_error();
            if (err == 0) return {IoResult::Kind::Closed};
            return {IoResult::Kind::Failed, 0, err, os_error(err)};
        default: {
            char text[256] = "TLS error";
            if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
            ERR_clear_error();
            return {IoResult::Kind::Failed, 0, 0, text};
        }
    }
}

}  // namespace

// ---- incoming packets -------------------------------------------------------

std::optional<std::string_view> refused_text_property(std::string_view props) {
    for (std::size_t pos = 0; pos < props.size();) {
        const auto p = read_property(props, pos);
        if (!p) return std::nullopt;
        for (int i = 0; i < p->text_count; ++i) {
            if (!valid_text(p->texts[i])) return text_property_name(p->id);
        }
    }
    return std::nullopt;
}

std::expected<void, std::string> IncomingFramer::feed(const char* data, std::size_t size) {
    // Whole packets are cut straight from `data`; only a cut one is kept.
    std::string_view in(data, size);
    if (!pending_.empty()) {
        pending_.append(data, size);
        in = pending_;
    }
    std::size_t pos = 0;
    for (;;) {
        const std::size_t available = in.size() - pos;
        if (available < 2) break;
        std::size_t remaining = 0;
        std::size_t length_bytes = 0;
        bool complete = false;
        for (std::size_t i = 0; i < 4; ++i) {
            if (1 + i >= available) break;
            const auto byte = static_cast<unsigned char>(in[pos + 1 + i]);
            remaining += static_cast<std::size_t>(byte & 0x7F) << (7 * i);
            if ((byte & 0x80) == 0) {
                length_bytes = i + 1;
                complete = true;
                break;
            }
            if (i == 3) return std::unexpected(std::string("malformed packet: remaining length longer than 4 bytes"));
        }
        if (!complete) break;
        const std::size_t total = 1 + length_bytes + remaining;
        if (total > max_packet_) {
            return std::unexpected(fmt::format("incoming packet of {} bytes is larger than the maximum packet size of {}",
                                               total, max_packet_));
        }
        if (available < total) break;
        const std::string_view packet = in.substr(pos, total);
        pos += total;
        const auto checked = check_packet(packet, 1 + length_bytes);
        if (!checked) return std::unexpected(checked.error());
        if (checked->type == 2) {
            // libmosquitto would take another one as the start of a new link.
            if (connack_seen_) return std::unexpected(std::string("protocol error: the server sent a second CONNACK"));
            connack_seen_ = true;
        }
        if (checked->type == 3 && checked->qos == 2 && !qos2_held_.insert(checked->packet_id).second) {
            continue;  // its identifier waits for PUBREL: the same message again, delivered once
        }
        if (checked->type == 6) qos2_held_.erase(checked->packet_id);
        const std::size_t before = outbox_.size();
        if (checked->type == 3) {
            pass_publish(packet, 1 + length_bytes, *checked, outbox_, stand_ins_);
        } else if (checked->type == 2 && checked->assigned_client_id) {
            pass_connack_without_assigned_id(packet, 1 + length_bytes, outbox_);
        } else if (checked->type >= 4 && checked->type <= 7 && total > 1 + length_bytes + 3) {
            // libmosquitto loses the properties of a PUBACK, PUBREC, PUBREL or
            // PUBCOMP whose identifier it does not know (a server could grow
            // our memory with them), and the client reads none of them (its
            // publishes are QoS 1; a PUBREL's are not passed on): identifier
            // and reason code go on.
            outbox_.push_back(packet[0]);
            outbox_.push_back('\x03');
            outbox_.append(packet.substr(1 + length_bytes, 3));
        } else {
            outbox_.append(packet);
        }
        outbox_packets_.push_back(outbox_.size() - before);
    }
    if (in.data() == pending_.data()) {
        pending_.erase(0, pos);
    } else {
        pending_.assign(in.substr(pos));
    }
    return {};
}

std::size_t IncomingFramer::sent(std::size_t n) {
    outbox_.erase(0, n);
    std::size_t whole = 0;
    n += head_sent_;
    while (!outbox_packets_.empty() && n >= outbox_packets_.front()) {
        n -= outbox_packets_.front();
        outbox_packets_.pop_front();
        ++whole;
    }
    head_sent_ = n;
    return whole;
}

std::optional<StandIn> IncomingFramer::take_stand_in(int qos, int packet_id) {
    // libmosquitto delivers QoS 0 and 1 as they come, and QoS 2 at its
    // PUBREL, in whatever order those come.
    const auto it = std::find_if(stand_ins_.begin(), stand_ins_.end(), [&](const StandIn& s) {
        return qos == 2 ? s.qos == 2 && s.packet_id == packet_id : s.qos < 2;
    });
    if (it == stand_ins_.end()) return std::nullopt;
    auto stand_in = std::move(*it);
    stand_ins_.erase(it);
    return stand_in;
}

// ---- TLS --------------------------------------------------------------------

SSL_CTX* tls_context() {
    std::lock_guard lock(g_tls_mutex);
    if (!g_tls_built) {
        g_tls_built = true;
        g_tls_ctx = build_tls_context();
    }
    return g_tls_ctx;
}

#ifdef VQT_TEST_HOOKS
namespace testing {
void rebuild_tls_context() {
    std::lock_guard lock(g_tls_mutex);
    if (g_tls_ctx) SSL_CTX_free(g_tls_ctx);  // sessions hold their own reference
    g_tls_ctx = nullptr;
    g_tls_built = false;
}
}  // namespace testing
#endif

std::expected<SSL*, std::string> tls_session(SSL_CTX* ctx, int fd, const std::string& host) {
    SSL* ssl = SSL_new(ctx);
    if (!ssl) return std::unexpected(std::string("cannot create a TLS session"));
    BIO* bio = BIO_new(socket_method());
    if (!bio) {
        SSL_free(ssl);
        return std::unexpected(std::string("cannot create a TLS session"));
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    in6_addr address{};
    const bool ip = ::inet_pton(AF_INET, host.c_str(), &address) == 1 || ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
    bool ok = true;
    if (ip) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    } else {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
    }
    if (!ok) {
        SSL_free(ssl);
        ERR_clear_error();
        return std::unexpected(fmt::format("cannot set up TLS for host '{}'", host));
    }
    SSL_set_connect_state(ssl);
    return ssl;
}

IoResult tls_handshake(SSL* ssl) {
    ERR_clear_error();
    errno = 0;
    const int ret = SSL_do_handshake(ssl);
    if (ret == 1) return {IoResult::Kind::Done};
    const int err = errno;
    const int e = SSL_get_error(ssl, ret);
    if (e == SSL_ERROR_WANT_READ) return {IoResult::Kind::WantRead};
    if (e == SSL_ERROR_WANT_WRITE) return {IoResult::Kind::WantWrite};
    return {IoResult::Kind::Failed, 0, 0, tls_failure_text(ssl, ret, e, err)};
}

// ---- connecting -------------------------------------------------------------

std::expected<int, ConnectFailure> connect_tcp(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const auto service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        if (rc == EAI_SYSTEM && errno != 0) return std::unexpected(ConnectFailure{false, errno, os_error(errno)});
        return std::unexpected(ConnectFailure{true, 0, ::gai_strerror(rc)});
    }
    int last = ECONNREFUSED;
    int fd = -1;
    for (addrinfo* a = found; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = errno;
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        last = errno;
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(found);
    if (fd < 0) return std::unexpected(ConnectFailure{false, last, os_error(last)});
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

std::expected<LocalListener, std::string> LocalListener::open() {
    std::string base = "/tmp";
    std::error_code ec;
    if (auto tmp = std::filesystem::temp_directory_path(ec); !ec && tmp.string().size() < 60) base = tmp.string();
    std::string dir = base + "/kestrum-mqtt-XXXXXX";
    if (!::mkdtemp(dir.data())) {
        return std::unexpected(fmt::format("cannot create a local socket folder: {}", os_error(errno)));
    }
    LocalListener l;
    l.dir_ = dir;
    l.path_ = dir + "/s";
    l.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l.fd_ < 0) return std::unexpected(fmt::format("cannot create a local socket: {}", os_error(errno)));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (l.path_.size() >= sizeof address.sun_path) return std::unexpected(std::string("local socket path too long"));
    std::memcpy(address.sun_path, l.path_.c_str(), l.path_.size() + 1);
    if (::bind(l.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(l.fd_, 1) != 0) {
        return std::unexpected(fmt::format("cannot listen on a local socket: {}", os_error(errno)));
    }
    return l;
}

LocalListener::LocalListener(LocalListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), dir_(std::move(other.dir_)), path_(std::move(other.path_)) {
    other.dir_.clear();
    other.path_.clear();
}

LocalListener::~LocalListener() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
}

std::expected<int, std::string> LocalListener::accept_own() {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("cannot accept the local socket: {}", os_error(errno)));
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.pid != ::getpid()) {
        ::close(fd);
        return std::unexpected(std::string("the local socket was reached by another process"));
    }
    return fd;
}

// ---- I/O on the server's socket ---------------------------------------------

IoResult net_read(int fd, SSL* ssl, char* buf, std::size_t size) {
    if (ssl) {
        ERR_clear_error();
        errno = 0;
        const int n = SSL_read(ssl, buf, static_cast<int>(size));
        if (n > 0) return {IoResult::Kind::Done, static_cast<std::size_t>(n)};
        return ssl_result(ssl, n);
    }
    for (;;) {
        const auto n = ::recv(fd, buf, size, 0);
        if (n > 0) return {IoResult::Kind::Done, static_cast<std::size_t>(n)};
        if (n == 0) return {IoResult::Kind::Closed};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoResult::Kind::WantRead};
        return {IoResult::Kind::Failed, 0, errno, os_error(errno)};
    }
}

IoResult net_write(int fd, SSL* ssl, const char* buf, std::size_t size) {
    if (ssl) {
        ERR_clear_error();
        errno = 0;
        const int n = SSL_write(ssl, buf, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
        if (n > 0) return {IoResult::Kind::Done, static_cast<std::size_t>(n)};
        return ssl_result(ssl, n);
    }
    for (;;) {
        const auto n = ::send(fd, buf, size, MSG_NOSIGNAL);
        if (n >= 0) return {IoResult::Kind::Done, static_cast<std::size_t>(n)};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoResult::Kind::WantWrite};
        return {IoResult::Kind::Failed, 0, errno, os_error(errno)};
    }
}

}  // namespace vqt::mqtt::wire
