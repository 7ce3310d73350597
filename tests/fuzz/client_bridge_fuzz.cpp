// The bridge of `mqtt::client` through a link's whole life: the real client
// (its Shared and Link, the bridge, libmosquitto) on an io_context of its own,
// connected over loopback TCP to a server that the input plays. The input
// chooses bursts of server packets (publishes to unknown topics, commands,
// PINGRESP, PUBACK, QoS 1 and 2 publishes, any bytes), how long the
// connection's strand is served without the poller taking events (the event
// queue fills and libmosquitto stops reading), how many events the poller
// then takes (reading resumes), publishes and a DISCONNECT queued by the
// client's side, and the ends of a link (the server closes, resets, sends
// DISCONNECT or a malformed packet; the client disconnects or is closed) and
// new links after them, with what the server announces in their CONNACKs
// (Maximum QoS, Receive Maximum, Server Keep Alive). A lifetime fault of the
// bridge is a sanitizer report; what must hold of the events is checked too:
// each link's events come after its CONNACK and end with at most one
// connection error, a DISCONNECT that went out is told on its link and one
// done without a link only while none is up, and the server's publishes
// arrive in the order they were sent, each at most once; and of what the server reads: no publish of the
// client above the announced Maximum QoS, and no more of them unacknowledged
// than the announced Receive Maximum.
//
// Deterministic for an input: one thread runs the io_context, and it runs it
// only in bounded poll loops (no sleeps); the only wait is for the blocking
// connect job of a new link, until it has returned.
//
// Input: a sequence of operations, each a byte (its value modulo the number
// of operations), an argument byte (read by every operation, used by most)
// and, for a few, more argument bytes; missing bytes read as 0. The argument
// of a new link chooses the announcement of the CONNACKs from then on (0:
// none, as for the first link).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "fuzz_support.hpp"
#include "mqtt/client.hpp"
#include "mqtt/credentials.hpp"
#include "rt/blocking.hpp"

namespace client = vqt::mqtt::client;
using PollResult = std::expected<client::Event, client::ConnectionError>;

namespace {

constexpr const char* CLIENT_ID = "VQT1734000000001";
// Bounds of one input, so that every input stays fast.
constexpr int MAX_LINKS = 4;                       // connections made by one input
constexpr std::size_t MAX_SERVER_PUBLISHES = 512;  // publishes the server sends in one input
constexpr int POLL_LOOPS = 4096;                   // io_context polls for one step before it counts as stuck
constexpr auto CONNECT_DEADLINE = std::chrono::seconds(5);

// ---- MQTT pieces the server writes ----------------------------------------------------

std::string varint(std::size_t n) {
    std::string out;
    do {
        auto byte = static_cast<char>(n % 128);
        n /= 128;
        if (n) byte = static_cast<char>(byte | 0x80);
        out += byte;
    } while (n);
    return out;
}

std::string field(std::string_view s) {
    std::string out;
    out += static_cast<char>(s.size() >> 8);
    out += static_cast<char>(s.size() & 0xFF);
    out += s;
    return out;
}

std::string packet(std::uint8_t first, const std::string& body) {
    return std::string(1, static_cast<char>(first)) + varint(body.size()) + body;
}

// Appends a PUBLISH without properties to `out` (a burst is built in place).
void append_publish(std::string& out, std::string_view topic, std::string_view payload, int qos = 0,
                    std::uint16_t id = 0) {
    const std::size_t length = 2 + topic.size() + (qos > 0 ? 2 : 0) + 1 + payload.size();
    out += static_cast<char>(0x30 | (qos << 1));
    out += varint(length);
    out += field(topic);
    if (qos > 0) {
        out += static_cast<char>(id >> 8);
        out += static_cast<char>(id & 0xFF);
    }
    out += '\0';  // no properties
    out += payload;
}

std::string with_id(std::uint8_t first, std::uint16_t id, std::string_view rest = {}) {
    std::string body;
    body += static_cast<char>(id >> 8);
    body += static_cast<char>(id & 0xFF);
    body += rest;
    return packet(first, body);
}

// Packets that end a link in the wire layer or in libmosquitto.
std::string malformed(std::uint8_t which) {
    switch (which % 5) {
        case 0: return packet(0x30, field("request/1") + std::string("\x01\x00{}", 4));  // property 0x00
        case 1: return std::string("\x30") + varint(20000);  // larger than the client takes
        case 2: return std::string("\x00\x00", 2);           // reserved packet type
        case 3: return packet(0x40, std::string("\x00", 1)); // PUBACK without its identifier
        default: return std::string("\x30\xff\xff\xff\xff", 5);  // a length of five bytes
    }
}

// ---- the input --------------------------------------------------------------------------

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return pos_ >= size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::string_view bytes(std::size_t n) {
        n = std::min(n, size_ - pos_);
        std::string_view out(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// ---- the server's listening socket, opened once ------------------------------------------

struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
};

const Listener& listener() {
    static const Listener l = [] {
        Listener out;
        out.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (out.fd < 0 || ::bind(out.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(out.fd, 16) != 0 || ::getsockname(out.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            vqt::fuzz::fail(__FILE__, __LINE__, "listener", std::strerror(errno));
        }
        out.port = ntohs(addr.sin_port);
        return out;
    }();
    return l;
}

// ---- one input's run ----------------------------------------------------------------------

class Run {
public:
    Run() = default;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    ~Run() {
        // The client goes first (its close is posted to the strand), then
        // the server's socket; what is left of the io_context's work is
        // destroyed with it.
        client_.reset();
        loop_.reset();
        poll_io();
        close_server();
        poll_io();
    }

    void play(Input& in) {
        connect();
        while (!in.done()) {
            const std::uint8_t op = in.byte();
            // Argument bytes are read in order here (a call's arguments are not).
            const std::uint8_t arg = in.byte();
            switch (op % 17) {
                case 0: burst(arg, in.byte(), false); break;
                case 1: burst(arg, 0, true); break;
                case 2: send(std::string("\xd0\x00", 2)); break;  // PINGRESP
                case 3: puback(arg); break;
                case 4: server_publish(arg); break;
                case 5:
                    raw_sent_ = true;
                    send(std::string(in.bytes(arg)));
                    break;
                case 6: server_disconnect(arg); break;
                case 7: server_close(); break;
                case 8: server_reset(); break;
                case 9: send(malformed(arg)); break;
                case 10: serve(1 + arg % 16); break;
                case 11: take(arg); break;
                case 12: client_publishes(arg, in.byte()); break;
                case 13:
                    if (client_) (void)client_->try_disconnect();
                    break;
                case 14: close_client(); break;
                case 15:
                    announce(arg);
                    connect();
                    break;
                default: reading_ = !reading_; break;
            }
        }
        // Whatever is still on its way is moved, and every event taken.
        serve(8);
        take(255);
        serve(8);
    }

private:
    // ---- the server's side --------------------------------------------------

    // Bytes for the client, written as its socket takes them (only while the
    // server's side of the link is open and not closing).
    void send(std::string bytes) {
        if (conn_ < 0 || closing_) return;
        out_ += bytes;
        flush();
    }

    void burst(std::uint8_t count, std::uint8_t payload_size, bool commands) {
        if (conn_ < 0 || closing_) return;
        const std::string filler(payload_size, 'p');
        char topic[32];
        for (int i = 0; i <= count && sent_publishes_ < MAX_SERVER_PUBLISHES; ++i) {
            ++sent_publishes_;
            const auto n = fmt::format_to_n(topic, sizeof topic, "{}/{}", commands ? "request" : "unknown", ++seq_).size;
            append_publish(out_, std::string_view(topic, n), commands ? R"({"name":"get_settings"})" : filler);
        }
        flush();
    }

    void server_publish(std::uint8_t arg) {
        if (conn_ < 0 || closing_ || sent_publishes_ >= MAX_SERVER_PUBLISHES) return;
        ++sent_publishes_;
        const int qos = 1 + (arg & 1);
        append_publish(out_, "request/" + std::to_string(++seq_), "{}", qos, static_cast<std::uint16_t>(1 + (arg >> 1)));
        flush();
    }

    // The PUBACK of the oldest QoS 1 publish of the client not yet
    // acknowledged (a success, or a refusal with reason 0x80), or of an
    // identifier never used.
    void puback(std::uint8_t arg) {
        std::uint16_t id = 0x7fff;
        if (!unacked_.empty() && arg != 0xff) {
            id = unacked_.front();
            unacked_.pop_front();
        }
        send(arg & 1 ? with_id(0x40, id, std::string("\x80\x00", 2)) : with_id(0x40, id));
    }

    // What the server announces in the CONNACKs it sends from now on, from a
    // new link's argument: its lowest two bits Maximum QoS (none, 0, 1, 0),
    // the next three Receive Maximum (none or a value), the highest three
    // Server Keep Alive (none, 0: no keep-alive, or a value). 0 announces
    // nothing. Only values MQTT 5 allows: libmosquitto ends the link on a
    // Maximum QoS of 2 or a Receive Maximum of 0, and every link here must
    // come up. The keep-alives are 30 s and more: no check of one comes due
    // while an input runs, or the timer would make two runs of an input part
    // ways.
    void announce(std::uint8_t arg) {
        static constexpr std::array<int, 4> MAXIMUM_QOS = {-1, 0, 1, 0};
        static constexpr std::array<int, 8> RECEIVE_MAXIMUM = {-1, 1, 2, 3, 9, 10, 11, 65535};
        static constexpr std::array<int, 8> KEEP_ALIVE = {-1, 0, 30, 45, 60, 61, 300, 65535};
        const auto two_bytes = [](int v) {
            return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
        };
        announcement_.clear();
        next_maximum_qos_ = 2;
        next_receive_maximum_ = 65535;
        if (const int qos = MAXIMUM_QOS[arg & 3]; qos >= 0) {
            announcement_ += '\x24';
            announcement_ += static_cast<char>(qos);
            next_maximum_qos_ = qos;
        }
        if (const int receive = RECEIVE_MAXIMUM[(arg >> 2) & 7]; receive >= 0) {
            announcement_ += '\x21' + two_bytes(receive);
            next_receive_maximum_ = static_cast<std::size_t>(receive);
        }
        if (const int keep_alive = KEEP_ALIVE[arg >> 5]; keep_alive >= 0) announcement_ += '\x13' + two_bytes(keep_alive);
    }

    void server_disconnect(std::uint8_t reason) {
        send(packet(0xE0, std::string(1, static_cast<char>(reason)) + std::string(1, '\0')));
        server_close();
    }

    // The server closes its side once what it wrote has gone out.
    void server_close() {
        if (conn_ < 0) return;
        closing_ = true;
        flush();
    }

    // The server drops the connection at once (a reset; unsent bytes are lost).
    void server_reset() {
        if (conn_ < 0) return;
        const linger hard{1, 0};
        ::setsockopt(conn_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close_server();
    }

    void close_server() {
        if (conn_ >= 0) ::close(conn_);
        conn_ = -1;
        out_.clear();
        in_.clear();
        unacked_.clear();
        closing_ = false;
        shut_ = false;
    }

    void flush() {
        while (conn_ >= 0 && !out_.empty()) {
            const auto n = ::send(conn_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                out_.erase(0, static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            } else {
                close_server();  // the client is gone
                return;
            }
        }
        if (conn_ >= 0 && closing_ && !shut_ && out_.empty()) {
            ::shutdown(conn_, SHUT_WR);
            shut_ = true;
        }
    }

    // Takes a new connection; reads and answers what the client wrote.
    void serve_socket() {
        if (accepting_) {
            if (const int fd = ::accept4(listener().fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); fd >= 0) {
                close_server();  // a new link replaces the old one
                conn_ = fd;
                accepting_ = false;
            }
        }
        if (conn_ < 0 || (!reading_ && connected_once_)) return;
        char buf[16 * 1024];
        for (;;) {
            const auto n = ::recv(conn_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                in_.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                close_server();  // the client closed its side
                return;
            }
            break;
        }
        parse_client();
        flush();
    }

    void parse_client() {
        for (;;) {
            if (in_.size() < 2) return;
            std::size_t length = 0, shift = 0, i = 1;
            for (;; ++i) {
                if (i >= in_.size()) return;
                const auto b = static_cast<std::uint8_t>(in_[i]);
                length |= static_cast<std::size_t>(b & 0x7F) << shift;
                shift += 7;
                if (!(b & 0x80)) break;
                FUZZ_CHECK(i < 4, "the client wrote a remaining length of more than four bytes");
            }
            ++i;
            if (in_.size() < i + length) return;
            const auto first = static_cast<std::uint8_t>(in_[0]);
            const std::string body = in_.substr(i, length);
            in_.erase(0, i + length);
            switch (first >> 4) {
                case 1:  // CONNECT: a CONNACK with the announcement in force
                    out_ += packet(0x20, std::string("\x00\x00", 2) + varint(announcement_.size()) + announcement_);
                    maximum_qos_ = next_maximum_qos_;
                    receive_maximum_ = next_receive_maximum_;
                    connected_once_ = true;
                    break;
                case 3: {  // PUBLISH
                    const int qos = (first >> 1) & 3;
                    FUZZ_CHECK(qos <= maximum_qos_, "a publish at QoS {} to a server that announced Maximum QoS {}", qos,
                               maximum_qos_);
                    if (qos == 1 && body.size() >= 2) {
                        const std::size_t topic = (static_cast<std::uint8_t>(body[0]) << 8) |
                                                  static_cast<std::uint8_t>(body[1]);
                        if (body.size() >= 4 + topic) {
                            unacked_.push_back(static_cast<std::uint16_t>(
                                (static_cast<std::uint8_t>(body[2 + topic]) << 8) |
                                static_cast<std::uint8_t>(body[3 + topic])));
                        }
                        // Only the server's own PUBACKs count here (bytes of the
                        // input's own may acknowledge what it does not know of).
                        FUZZ_CHECK(raw_sent_ || unacked_.size() <= receive_maximum_,
                                   "{} publishes of the client unacknowledged, the server announced Receive Maximum {}",
                                   unacked_.size(), receive_maximum_);
                    }
                    break;
                }
                default: break;  // PUBACK, PUBREC, PUBREL, PUBCOMP, PINGREQ, DISCONNECT: read and dropped
            }
        }
    }

    // ---- the client's side ----------------------------------------------------

    // One round: the server's socket, then every handler that is ready.
    std::size_t round() {
        serve_socket();
        flush();
        return io_.poll();
    }

    // Serves until nothing more is ready (bounded).
    void poll_io() {
        for (int i = 0; i < POLL_LOOPS; ++i) {
            if (round() == 0 && io_.poll() == 0) return;
        }
    }

    void serve(int rounds) {
        for (int i = 0; i < rounds; ++i) round();
    }

    // The poller takes up to `count` events that are waiting, one after the
    // other without a turn of the strand between them (a poll that would
    // wait for an event is never started here).
    void take(int count) {
        if (!loop_ || loop_->pending_events() == 0) return;
        std::vector<PollResult> taken;
        bool done = false;
        asio::co_spawn(io_, take_some(*loop_, count, taken), [&done](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
            done = true;
        });
        for (int n = 0; !done && n < POLL_LOOPS; ++n) round();
        FUZZ_CHECK(done, "a poll with {} events waiting did not return", loop_->pending_events());
        for (const auto& r : taken) check(r);
    }

    static asio::awaitable<void> take_some(client::EventLoop& loop, int count, std::vector<PollResult>& out) {
        for (int i = 0; i < count && loop.pending_events() > 0; ++i) out.push_back(co_await loop.poll());
    }

    // Takes every event until none comes any more.
    void take_all() {
        for (int i = 0; i < POLL_LOOPS; ++i) {
            take(1 << 20);
            if (round() == 0 && loop_->pending_events() == 0) return;
        }
    }

    void check(const PollResult& r) {
        if (!r) {
            FUZZ_CHECK(link_ != 0 && !link_ended_, "a connection error outside a link: {}", r.error().description);
            link_ended_ = true;
            return;
        }
        if (const auto* ack = std::get_if<client::ConnAck>(&*r)) {
            // A second CONNACK on a link (bytes of the input's own may send
            // one) ends that link as a protocol error first.
            FUZZ_CHECK(link_ == 0 || link_ended_, "CONNACK of link {} before link {} ended", ack->link, link_);
            link_ = ack->link;
            link_ended_ = false;
            return;
        }
        if (const auto* out = std::get_if<client::OutgoingDisconnect>(&*r)) {
            // Sent: on the link it ends, before its error. Done without being
            // sent: only while no link is up.
            if (out->sent) {
                FUZZ_CHECK(link_ != 0 && !link_ended_, "a DISCONNECT sent outside a link (link {}, ended: {})", link_,
                           link_ended_);
            } else {
                FUZZ_CHECK(link_ == 0 || link_ended_, "a DISCONNECT done without a link while link {} was up", link_);
            }
            return;
        }
        if (const auto* p = std::get_if<client::Publish>(&*r)) {
            FUZZ_CHECK(!link_ended_ && p->link == link_, "a publish of link {} in link {} (ended: {})", p->link,
                       link_, link_ended_);
            // Bytes of the input's own may carry any topic, and a publish again.
            if (raw_sent_) return;
            const auto slash = p->topic.find('/');
            std::uint64_t seq = 0;
            const bool numbered =
                slash != std::string::npos &&
                std::from_chars(p->topic.data() + slash + 1, p->topic.data() + p->topic.size(), seq).ec == std::errc();
            FUZZ_CHECK(numbered, "a publish the server never sent: {}", p->topic);
            FUZZ_CHECK(seq > last_seq_, "publish {} arrived after {}", seq, last_seq_);
            last_seq_ = seq;
        }
    }

    // A new client when the last was closed; then, when its link is down, a
    // new link: the events still waiting are taken, and a poll connects.
    void connect() {
        if (links_ >= MAX_LINKS) return;
        if (!loop_) {
            auto [c, l] = client::build_mqtt_client(io_.get_executor(), CLIENT_ID, "127.0.0.1", listener().port);
            client_.emplace(std::move(c));
            loop_.emplace(std::move(l));
            link_ = 0;
            link_ended_ = false;
        }
        take_all();
        if (loop_->connected()) return;
        ++links_;
        connected_once_ = false;
        accepting_ = true;
        std::optional<PollResult> result;
        asio::co_spawn(io_, loop_->poll(), [&result](std::exception_ptr e, PollResult r) {
            if (e) std::rethrow_exception(e);
            result = std::move(r);
        });
        // The connect job runs on the blocking pool: the only wait there is.
        const auto deadline = std::chrono::steady_clock::now() + CONNECT_DEADLINE;
        while (!result && std::chrono::steady_clock::now() < deadline) {
            io_.run_one_for(std::chrono::milliseconds(1));
            round();
        }
        FUZZ_CHECK(result.has_value(), "no CONNACK within {} s", CONNECT_DEADLINE.count());
        FUZZ_CHECK(!accepting_, "a CONNACK without a connection");
        // The connect job has posted its result; its closure, which holds the
        // client's state and the link, goes once the job returns. Waiting for
        // that keeps every reference on this thread, so that the input alone
        // decides where the last one goes (and none outlives this io_context).
        const auto& pool = vqt::rt::BlockingPool::process();
        while ((pool.running_count() > 0 || pool.queued_count() > 0) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        FUZZ_CHECK(pool.running_count() == 0 && pool.queued_count() == 0, "the connect job did not return");
        FUZZ_CHECK(result->has_value() && std::holds_alternative<client::ConnAck>(**result), "the link did not come up: {}",
                   result->has_value() ? "another event" : (*result).error().description);
        check(*result);
    }

    void close_client() {
        client_.reset();
        loop_.reset();
        poll_io();
    }

    void client_publishes(std::uint8_t count, std::uint8_t arg) {
        if (!client_) return;
        const int qos = arg & 1;
        const std::string payload(arg >> 1, 'c');
        for (int i = 0; i <= count % 16; ++i) {
            (void)client_->try_publish("settings/" + std::to_string(i) + "/done", payload, qos);
        }
    }

    asio::io_context io_;
    // The io_context never stops for want of work: it is only ever polled.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::optional<client::MqttClient> client_;
    std::optional<client::EventLoop> loop_;

    int conn_ = -1;             // the server's end of the current connection
    std::string out_;           // bytes for the client, not yet taken by its socket
    std::string in_;            // what the client wrote, not yet a whole packet
    bool closing_ = false;      // the server closes once out_ has gone
    bool shut_ = false;         // ... and has done so
    bool reading_ = true;       // the server reads what the client writes
    bool connected_once_ = false;  // the CONNECT of the current link was answered
    bool accepting_ = false;       // a new link is on its way: the listener takes it
    std::deque<std::uint16_t> unacked_;  // QoS 1 publishes of the client, oldest first
    std::string announcement_;           // the properties of the CONNACKs the server sends from now on
    int next_maximum_qos_ = 2;           // ... what they announce
    std::size_t next_receive_maximum_ = 65535;
    int maximum_qos_ = 2;                // what the CONNACK of the current connection announced
    std::size_t receive_maximum_ = 65535;

    int links_ = 0;
    std::size_t sent_publishes_ = 0;
    bool raw_sent_ = false;       // the input wrote bytes of its own to the client
    std::uint64_t seq_ = 0;       // the number of the server's last publish
    std::uint64_t last_seq_ = 0;  // the number of the last publish the poller took
    std::uint64_t link_ = 0;      // the link whose CONNACK the poller took last
    bool link_ended_ = false;     // ... and its connection error too
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vqt::fuzz::init();
    static const bool initialised = [] {
        vqt::mqtt::credentials::set_config_reads({[] { return false; }, [] { return std::nullopt; }});
        // A DISCONNECT waits for the acknowledgements of what is in flight;
        // its bound never comes due while an input runs (as the keep-alive
        // above), or the timer would make two runs of an input part ways.
        client::timings().disconnect_defer = std::chrono::seconds(30);
        return true;
    }();
    (void)initialised;
    Input in(data, size);
    Run run;
    run.play(in);
    return 0;
}
