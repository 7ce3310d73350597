#include "mqtt/client_link.hpp"

#include <mqtt_protocol.h>
#include <openssl/err.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include "base/quote.hpp"
#include "logger/logger.hpp"
#include "rt/blocking.hpp"

namespace vqt::mqtt::client {
namespace {
constexpr std::string_view LOG_TARGET = "app_lib::mqtt::client";

// Rounds of the pump on one turn of the strand before it lets other work run.
constexpr int PUMP_ROUNDS = 64;

// How long after it is due the keep-alive check runs (see arm_misc).
constexpr std::chrono::milliseconds CHECK_MARGIN{50};


#ifdef VQT_TEST_HOOKS
std::atomic<std::uint64_t> KEEP_ALIVE_CHECKS{0};
#endif

}  // namespace

#ifdef VQT_TEST_HOOKS
namespace testing {
std::uint64_t keep_alive_checks() { return KEEP_ALIVE_CHECKS.load(); }
}  // namespace testing
#endif

Announced Announced::from_connack(const mosquitto_property* props, std::chrono::seconds own_keep_alive) {
    Announced a;
    a.keep_alive = own_keep_alive;
    std::uint16_t server_keep_alive = 0;
    if (mosquitto_property_read_int16(props, MQTT_PROP_SERVER_KEEP_ALIVE, &server_keep_alive, false)) {
        a.keep_alive = std::chrono::seconds(server_keep_alive);
    }
    mosquitto_property_read_byte(props, MQTT_PROP_MAXIMUM_QOS, &a.maximum_qos, false);
    std::uint8_t retain = 1;
    mosquitto_property_read_byte(props, MQTT_PROP_RETAIN_AVAILABLE, &retain, false);
    a.retain_available = retain != 0;
    mosquitto_property_read_int16(props, MQTT_PROP_RECEIVE_MAXIMUM, &a.receive_maximum, false);
    return a;
}

std::optional<std::string> server_reference_for_log(const mosquitto_property* props) {
    char* reference = nullptr;
    if (!mosquitto_property_read_string(props, MQTT_PROP_SERVER_REFERENCE, &reference, false) || !reference) {
        std::free(reference);
        return std::nullopt;
    }
    std::string out = quote::text(quote::cut(reference));
    std::free(reference);
    return out;
}

Link::~Link() {
    if (mosq) mosquitto_destroy(mosq);
    if (ssl) SSL_free(ssl);
    if (local >= 0) ::close(local);
}

Shared::Shared(const asio::any_io_executor& ex, std::string id, std::string h, std::uint16_t p)
    : client_id(std::move(id)),
      host(std::move(h)),
      port(p),
      strand(asio::make_strand(ex)),
      requests(strand),
      owed(strand) {}

void Shared::post_drain() {
    auto drain = [w = weak_from_this()] {
        if (auto self = w.lock()) self->drain_requests();
    };
    // Never inline when already on the strand: that would nest inside
    // drain_requests or a libmosquitto call.
    if (strand.running_in_this_thread()) {
        asio::post(strand, std::move(drain));
    } else {
        asio::dispatch(strand, std::move(drain));
    }
}

void Shared::connect_soon() {
    asio::post(strand, [w = weak_from_this()] {
        auto self = w.lock();
        if (self && !self->link && !self->closed) self->start_connect();
    });
}

void Shared::resume_reading() {
    asio::post(strand, [w = weak_from_this()] {
        auto self = w.lock();
        if (!self || !self->link || !self->link->current || self->link->connecting) return;
        // A copy: what pump reads may end the link, and fail() resets `link`.
        auto l = self->link;
        self->pump(l);
    });
}

// ---- libmosquitto callbacks ---------------------------------------------------------

void Shared::on_connect(mosquitto*, void* obj, int rc, int flags, const mosquitto_property* props) {
    Link* l = static_cast<Link*>(obj);
    if (!l->owner) return;
    if (rc == 0) {
        l->connack_received = true;
        l->number = ++l->owner->links;
        l->connect_timer.cancel();
        const auto own_keep_alive = l->announced.keep_alive;
        l->announced = Announced::from_connack(props, own_keep_alive);
        l->keep_alive_changed = l->announced.keep_alive != own_keep_alive;
        l->owner->in_flight.set_limit(l->announced.receive_maximum);
        if (l->announced.maximum_qos == 0) {
            VQT_WARN_FROM(l->owner->client_id,
                          "{} | [MQTT] status=qos_limited maximum_qos=0: the server takes QoS 0 only; "
                          "reports and replies go unacknowledged on this connection",
                          l->owner->client_id);
        }
        l->owner->link_up = true;
        l->owner->events.push(Event{ConnAck{0, (flags & 1) != 0, l->number}});
    } else {
        l->connack_refused = static_cast<std::uint8_t>(rc);
        // Where the server points (UseAnotherServer, ServerMoved): logged for
        // the operator, never followed (the configured address stays).
        if (auto reference = server_reference_for_log(props)) {
            const auto name = connack_reason_name(static_cast<std::uint8_t>(rc));
            VQT_WARN_FROM(l->owner->client_id, "{} | [MQTT] status=connection_refused code={} server_reference={}",
                          l->owner->client_id, name.empty() ? std::to_string(rc) : std::string(name), *reference);
        }
    }
}

void Shared::on_disconnect(mosquitto*, void* obj, int rc, const mosquitto_property*) {
    Link* l = static_cast<Link*>(obj);
    if (!l->owner) return;
    // Inside our own mosquitto_disconnect_v5 (or later, once it was queued):
    // the DISCONNECT was written.
    if (l->disconnect_called && rc == 0) {
        l->own_disconnect = true;
        l->owner->events.push(Event{OutgoingDisconnect{}});
    }
}

void Shared::on_message(mosquitto*, void* obj, const mosquitto_message* msg, const mosquitto_property* props) {
    Link* l = static_cast<Link*>(obj);
    if (!l->owner) return;
    Publish p;
    p.topic = msg->topic ? msg->topic : "";
    // The bridge gave libmosquitto a stand-in for a publish it would refuse.
    if (p.topic == wire::STAND_IN_TOPIC) {
        if (auto stand_in = l->framer.take_stand_in(msg->qos, msg->mid)) {
            if (!stand_in->refused_property.empty()) {
                VQT_WARN_FROM(l->owner->client_id,
                              "{} | [MQTT] status=publish_dropped reason=property_not_utf8 property={} topic={}",
                              l->owner->client_id, stand_in->refused_property, quote::cut(stand_in->topic));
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
    l->owner->events.push(Event{std::move(p)});
}

void Shared::on_publish(mosquitto*, void* obj, int mid, int reason, const mosquitto_property*) {
    Link* l = static_cast<Link*>(obj);
    if (!l->owner) return;
    if (auto written = l->owner->in_flight.acknowledge(mid, reason)) finish_when_written(*l, std::move(written));
    l->owner->events.push(Event{PubAck{mid}});
}

void Shared::on_log(mosquitto*, void* obj, int level, const char* text) {
    Link* l = static_cast<Link*>(obj);
    std::string_view line = text ? text : "";
    // During the blocking connect the Link is not to be touched.
    if (level != MOSQ_LOG_DEBUG || l->connecting) return;
    // Every packet libmosquitto sends is logged "Client <id> sending <packet>"
    // as it is written to its socket: the bridge reads that socket only then.
    if (line.find(" sending ") != std::string_view::npos) l->may_have_written = true;
    // libmosquitto has no callback for PINGRESP or an incoming DISCONNECT;
    // both are read from its fixed debug lines ("Client <id> received
    // PINGRESP", "Received DISCONNECT (<reason code>)").
    if (line.ends_with(" sending PINGREQ")) {
        l->last_in = std::chrono::steady_clock::now();
        return;
    }
    if (line.ends_with(" received PINGRESP")) {
        if (l->owner) l->owner->events.push(Event{PingResp{}});
        return;
    }
    if (auto pos = line.find("eceived DISCONNECT ("); pos != std::string_view::npos) {
        int code = std::atoi(std::string(line.substr(pos + 20)).c_str());
        l->server_disconnect = static_cast<std::uint8_t>(code);
    }
}

// ---- connecting ---------------------------------------------------------------------

void Shared::start_connect() {
    auto l = std::make_shared<Link>(strand);
    l->owner = this;
    link = l;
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
    l->announced.keep_alive = timings().keep_alive;

    l->connect_timer.expires_after(timings().connect_timeout);
    l->connect_timer.async_wait([self = shared_from_this(), l](asio::error_code ec) {
        if (ec || !l->current || l->connack_received) return;
        self->fail(l, ConnectionError{ConnectionError::Kind::Timeout, 0, "connection attempt timed out"});
    });

    const int keep_alive = static_cast<int>(l->announced.keep_alive.count());
    // DNS and the TCP connect block: they run on the blocking pool, and so
    // does libmosquitto's connect to its local socket (which only writes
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
        if (auto listener = wire::LocalListener::open(); !listener) {
            problem = listener.error();
        } else {
            mosquitto_property* props = nullptr;
            mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE, MAXIMUM_PACKET_SIZE);
            const int rc = mosquitto_connect_bind_v5(l->mosq, listener->path().c_str(), 0, keep_alive, nullptr, props);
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

void Shared::on_connect_failed(const std::shared_ptr<Link>& l, const wire::ConnectFailure& failure) {
    l->connecting = false;
    if (!l->current) return;
    if (failure.dns) {
        fail(l, ConnectionError{ConnectionError::Kind::Io, 0,
                                fmt::format("failed to lookup address information for {}: dns error", host)});
    } else {
        fail(l, ConnectionError{ConnectionError::Kind::Io, failure.error, failure.description});
    }
}

void Shared::on_connect_done(const std::shared_ptr<Link>& l, int server_fd, int local_fd, const std::string& problem,
                             SSL_CTX* tls) {
    l->connecting = false;
    asio::error_code ec;
    l->net.assign(server_fd, ec);
    l->local = local_fd;
    if (!l->current) {  // timed out or closed meanwhile
        close_bridge(l);
        return;
    }
    if (!problem.empty()) {
        fail(l, ConnectionError{ConnectionError::Kind::Unhandled, 0, problem});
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
void Shared::handshake(const std::shared_ptr<Link>& l) {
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

// The server is reached: CONNECT (already in libmosquitto's socket) goes out.
void Shared::start_link(const std::shared_ptr<Link>& l) {
    l->last_out = l->last_in = std::chrono::steady_clock::now();
    l->may_have_written = true;
    pump(l);
    if (l->current) arm_misc(l);
}

// ---- the bridge and libmosquitto ----------------------------------------------------

// Moves everything that can move without waiting, in rounds, then waits for
// the server's socket if it has to. One round: the server's bytes into the
// bridge, whole packets into libmosquitto's socket, libmosquitto reads them,
// queued requests go to libmosquitto, what it wrote comes out of its socket
// and goes to the server. Called again from inside (a libmosquitto callback
// path, a failing link), it only asks for another round.
void Shared::pump(const std::shared_ptr<Link>& l, bool answers_later) {
    if (l->pumping) {
        l->pump_again = true;
        return;
    }
    l->pumping = true;
    int rounds = 0;
    bool more = true;
    while (more && l->bridge_open && rounds++ < PUMP_ROUNDS) {
        l->pump_again = false;
        more = pump_round(l, answers_later) || l->pump_again;
    }
    l->pumping = false;
    if (!l->bridge_open) return;
    // libmosquitto closed its socket and its last bytes went out: done.
    if (l->local_ended && (l->to_net.empty() || l->net_ended)) {
        close_bridge(l);
        return;
    }
    if (!l->current && l->net_ended) {
        close_bridge(l);
        return;
    }
    // Much to move, or answers to send: let other work run (the owner, woken
    // for what arrived, first), then go on.
    if (more || l->answer_pending) {
        if (!l->pump_posted) {
            l->pump_posted = true;
            asio::post(strand, [self = shared_from_this(), l] {
                l->pump_posted = false;
                self->pump(l);
            });
        }
        return;
    }
    wait_server(l);
}

bool Shared::pump_round(const std::shared_ptr<Link>& l, bool answers_later) {
    bool progress = false;
    read_server(l, progress);
    feed_libmosquitto(l, progress);
    // What libmosquitto answered stays in its socket until the posted round.
    if (answers_later && l->answer_pending) return progress;
    l->answer_pending = false;
    collect_libmosquitto(l, progress);
    write_server(l, progress);
    return progress;
}

// Server -> bridge. On plain TCP a read that does not fill the buffer took
// all there was: the next one waits for the reactor (the wait re-arms the
// socket, so bytes that came meanwhile are reported at once).
void Shared::read_server(const std::shared_ptr<Link>& l, bool& progress) {
    using K = wire::IoResult::Kind;
    if (!l->current || l->net_ended || l->handshaking || l->net_in != K::Done ||
        l->framer.outbox().size() >= BRIDGE_BUFFER) {
        return;
    }
    char buf[16 * 1024];
    auto r = wire::net_read(l->net.native_handle(), l->ssl, buf, sizeof buf);
    l->net_in = r.kind;
    switch (r.kind) {
        case K::Done:
            progress = true;
            if (!l->ssl && r.n < sizeof buf) l->net_in = K::WantRead;
            if (auto fed = l->framer.feed(buf, r.n); !fed) {
                end_net(l, 0, ConnectionError{ConnectionError::Kind::Unhandled, 0, fed.error()});
            }
            break;
        case K::Closed:
            progress = true;
            end_net(l, 0, std::nullopt);
            break;
        case K::Failed: {
            progress = true;
            std::optional<ConnectionError> failure;
            if (r.error == 0) failure = ConnectionError{ConnectionError::Kind::Unhandled, 0, "TLS error: " + r.text};
            end_net(l, r.error, std::move(failure));
            break;
        }
        case K::WantRead:
        case K::WantWrite: break;
    }
}

// Bridge -> libmosquitto: the checked packets go into its socket and it
// reads those that are whole there, one call per packet, while the poller
// keeps up (back-pressure: at a full event queue it reads no more, its
// socket fills, the bridge's buffer fills, and the server's socket is no
// longer read). While publishes are in flight one call may read several
// packets; the calls left over then find its socket empty, which costs one
// read each and nothing else. Then the queued requests are handed over.
void Shared::feed_libmosquitto(const std::shared_ptr<Link>& l, bool& progress) {
    if (!l->framer.outbox().empty()) {
        const auto out = l->framer.outbox();
        const auto n = l->local_unwritable ? -1 : ::send(l->local, out.data(), out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            l->unread += l->framer.sent(static_cast<std::size_t>(n));
            l->last_in = std::chrono::steady_clock::now();
            progress = true;
        } else if (l->local_unwritable || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            // libmosquitto closed its socket: what it wrote last is still read.
            l->framer.sent(out.size());
            l->local_unwritable = true;
            progress = true;
        }
    }
    // The server's side is over and libmosquitto has everything: show it the end.
    if (l->net_ended && l->framer.outbox().empty() && !l->local_eof_sent && !l->local_unwritable && !l->local_ended) {
        ::shutdown(l->local, SHUT_WR);
        l->local_eof_sent = true;
        l->eof_unread = true;
    }
    if (!l->current || l->connecting) return;
    while ((l->unread > 0 || l->eof_unread) && l->current) {
        if (events.pause_if_full()) return;  // the poller's take() lets it read again
        if (l->unread > 0) {
            --l->unread;
        } else {
            l->eof_unread = false;
        }
        errno = 0;
        const int rc = mosquitto_loop_read(l->mosq, 1);
        if (!checked(l, rc, errno)) return;
        progress = true;
        l->answer_pending = true;
    }
    // The CONNACK brought a Server Keep Alive: the check follows it from now on.
    if (l->keep_alive_changed && l->current) {
        l->keep_alive_changed = false;
        arm_misc(l);
    }
    if (l->connack_received) drain_requests();
}

// libmosquitto -> bridge: what it wrote during the calls made since its
// socket was last read empty. When it could not write everything (its
// socket was full while the server's side was blocked), it writes the rest
// now that there is room.
void Shared::collect_libmosquitto(const std::shared_ptr<Link>& l, bool& progress) {
    char buf[16 * 1024];
    for (bool wrote_rest = false;;) {
        while (!l->local_ended && l->may_have_written && l->to_net.size() < BRIDGE_BUFFER) {
            const auto n = ::recv(l->local, buf, sizeof buf, 0);
            if (n > 0) {
                l->last_out = std::chrono::steady_clock::now();
                l->to_net.append(buf, static_cast<std::size_t>(n));
                l->from_local += static_cast<std::uint64_t>(n);
                progress = true;
                // A read that does not fill the buffer took all there was;
                // once the link is over, read on to the end of the socket.
                if (static_cast<std::size_t>(n) < sizeof buf && l->current) l->may_have_written = false;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                l->may_have_written = false;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                l->local_ended = true;  // libmosquitto closed its socket (our DISCONNECT went) or it broke
                progress = true;
            }
        }
        if (wrote_rest || l->may_have_written || l->local_ended || !l->current || l->connecting ||
            !mosquitto_want_write(l->mosq)) {
            return;
        }
        wrote_rest = true;
        l->may_have_written = true;  // the rest of packets whose sending was logged before
        errno = 0;
        const int rc = mosquitto_loop_write(l->mosq, 1);
        checked(l, rc, errno);
    }
}

// Bridge -> server.
void Shared::write_server(const std::shared_ptr<Link>& l, bool& progress) {
    using K = wire::IoResult::Kind;
    if (l->to_net.empty() || l->net_ended || l->handshaking || l->net_out != K::Done) return;
    auto r = wire::net_write(l->net.native_handle(), l->ssl, l->to_net.data(), l->to_net.size());
    l->net_out = r.kind;
    switch (r.kind) {
        case K::Done:
            if (!l->ssl && r.n < l->to_net.size()) l->net_out = K::WantWrite;  // its buffer is full
            l->to_net.erase(0, r.n);
            l->to_server += r.n;
            finish_written(*l);
            progress = progress || r.n > 0;
            break;
        case K::Closed:
        case K::Failed:
            progress = true;
            end_net(l, r.error, std::nullopt);
            break;
        case K::WantRead:
        case K::WantWrite: break;
    }
}

// Waits for the server's socket where the bridge is blocked on it.
void Shared::wait_server(const std::shared_ptr<Link>& l) {
    using K = wire::IoResult::Kind;
    if (l->net_ended || l->handshaking) return;
    const bool reading = l->current && l->framer.outbox().size() < BRIDGE_BUFFER;
    const bool writing = !l->to_net.empty();
    const bool want_read = (reading && l->net_in == K::WantRead) || (writing && l->net_out == K::WantRead);
    const bool want_write = (reading && l->net_in == K::WantWrite) || (writing && l->net_out == K::WantWrite);
    auto wait = [&](asio::posix::stream_descriptor::wait_type what, bool& armed) {
        if (armed) return;
        armed = true;
        const K ready = what == asio::posix::stream_descriptor::wait_read ? K::WantRead : K::WantWrite;
        l->net.async_wait(what, [self = shared_from_this(), l, &armed, ready](asio::error_code ec) {
            armed = false;
            if (ec) return;
            // Each direction that waited for this readiness tries again (with
            // TLS a read can wait for the socket to take a write, and the
            // other way round).
            if (l->net_in == ready) l->net_in = K::Done;
            if (l->net_out == ready) l->net_out = K::Done;
            self->pump(l, /*answers_later=*/true);
        });
    };
    if (want_read) wait(asio::posix::stream_descriptor::wait_read, l->net_read_armed);
    if (want_write) wait(asio::posix::stream_descriptor::wait_write, l->net_write_armed);
}

// The server's side is over: nothing more is read from or written to it.
void Shared::end_net(const std::shared_ptr<Link>& l, int err, std::optional<ConnectionError> failure) {
    if (l->net_ended) return;
    l->net_ended = true;
    l->net_errno = err;
    l->net_failure = std::move(failure);
    l->to_net.clear();
    fail_unwritten(*l);
}

void Shared::finish_when_written(Link& l, std::shared_ptr<Completion> done) {
    if (!l.bridge_open || l.net_ended) {
        done->finish(ClientError{ClientError::Kind::Lost});  // nothing goes to the server any more
        return;
    }
    // libmosquitto wrote the whole packet into its socket within the call
    // that reports it: what waits there, on top of what the bridge took
    // already, ends with its last byte.
    int waiting = 0;
    if (l.local < 0 || ::ioctl(l.local, SIOCINQ, &waiting) != 0) waiting = 0;
    l.unwritten.emplace_back(l.from_local + static_cast<std::uint64_t>(std::max(waiting, 0)), std::move(done));
    finish_written(l);
}

void Shared::finish_written(Link& l) {
    while (!l.unwritten.empty() && l.unwritten.front().first <= l.to_server) {
        auto done = std::move(l.unwritten.front().second);
        l.unwritten.pop_front();
        done->finish(std::nullopt);
    }
}

void Shared::fail_unwritten(Link& l) {
    auto left = std::move(l.unwritten);
    l.unwritten.clear();
    for (auto& [end, done] : left) done->finish(ClientError{ClientError::Kind::Lost});
}

void Shared::close_bridge(const std::shared_ptr<Link>& l) {
    if (l->ssl && l->bridge_open && !l->net_ended) {
        ERR_clear_error();
        SSL_shutdown(l->ssl);  // best effort: one close_notify, no wait
        ERR_clear_error();
    }
    l->bridge_open = false;
    l->linger_timer.cancel();
    // What the bridge still held never reached the server.
    fail_unwritten(*l);
    asio::error_code ec;
    if (l->net.is_open()) l->net.close(ec);
    if (l->local >= 0) {
        ::close(l->local);
        l->local = -1;
    }
}

// The link is over. Our own DISCONNECT still goes out to the server
// (bounded by DISCONNECT_LINGER); otherwise the server's socket closes now.
void Shared::end_bridge(const std::shared_ptr<Link>& l) {
    if (!l->bridge_open || !l->own_disconnect || l->net_ended) {
        close_bridge(l);
        return;
    }
    l->may_have_written = true;  // read libmosquitto's socket to its end
    l->linger_timer.expires_after(DISCONNECT_LINGER);
    l->linger_timer.async_wait([self = shared_from_this(), l](asio::error_code ec) {
        if (!ec) self->close_bridge(l);
    });
    pump(l);
}

// libmosquitto's keep-alive acts (a PINGREQ, or the end of a link whose
// PINGREQ went unanswered) once a keep-alive has passed since its last write
// or since its last read or PINGREQ, counted in whole seconds of the
// monotonic clock (the one steady_clock reads): a keep-alive after an
// instant, its seconds have always moved on by the keep-alive. The bridge
// notes each instant just after libmosquitto's (`last_out` when it takes
// what libmosquitto wrote, `last_in` when it hands over what libmosquitto
// reads on the same turn), so the check is due a keep-alive and a small
// margin after the older of the two, and it wakes then, however soon that
// is: with a Server Keep Alive of 1 or 2 s a check that finds nothing to do
// shortly before that instant must not leave the next one for later (a
// PINGREQ a whole tick late is past the server's one and a half keep-alives).
// A check at that instant that still finds nothing to do (libmosquitto read
// later than the bridge handed over, while the poller was behind) looks
// again at the younger instant's deadline, or after `misc_interval` once
// both have passed: it never waits for a deadline that has gone, so it
// never spins. The keep-alive is the one in force on the link: ours, or the
// Server Keep Alive of the CONNACK. Without one (a Server Keep Alive of 0)
// libmosquitto checks nothing, and the timer still reads its socket once per
// our own keep-alive. An idle link wakes about once per keep-alive, not once
// a second: with hundreds of card sessions that is the difference between
// an idle process and one that never sleeps.
void Shared::arm_misc(const std::shared_ptr<Link>& l) {
    using Duration = std::chrono::steady_clock::duration;
    const auto now = std::chrono::steady_clock::now();
    const auto own = std::chrono::duration_cast<Duration>(timings().keep_alive);
    Duration wait = own;
    if (l->announced.keep_alive.count() > 0) {
        const auto keep_alive = std::chrono::duration_cast<Duration>(l->announced.keep_alive);
        const auto first = std::min(l->last_out, l->last_in) + keep_alive + CHECK_MARGIN;
        const auto second = std::max(l->last_out, l->last_in) + keep_alive + CHECK_MARGIN;
        if (first > now) {
            wait = first - now;
        } else if (second > now) {
            wait = std::min<Duration>(second - now, timings().misc_interval);
        } else {
            wait = timings().misc_interval;
        }
        wait = std::min(wait, keep_alive);
    }
    if (wait <= Duration::zero()) wait = timings().misc_interval;
    l->misc_timer.expires_after(wait);
    l->misc_timer.async_wait([self = shared_from_this(), l](asio::error_code ec) {
        if (ec || !l->current) return;
#ifdef VQT_TEST_HOOKS
        KEEP_ALIVE_CHECKS.fetch_add(1);
#endif
        l->may_have_written = true;  // whatever libmosquitto wrote, it is read at least once per check
        errno = 0;
        const int rc = mosquitto_loop_misc(l->mosq);
        if (self->checked(l, rc, errno)) {
            self->pump(l);
            if (l->current) self->arm_misc(l);
        }
    });
}

// After every libmosquitto call: a failed call or a closed socket ends the
// link (false).
bool Shared::checked(const std::shared_ptr<Link>& l, int rc, int err) {
    if (!l->current) return false;
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(l->mosq) != -1) return true;
    if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN) {
        // The socket was closed inside libmosquitto: our DISCONNECT went
        // out, or the server sent one, or the keep-alive gave up.
        if (l->own_disconnect && !l->server_disconnect) {
            fail(l, ConnectionError{ConnectionError::Kind::Io, ENOTCONN, "not connected: the client sent DISCONNECT"});
            return false;
        }
        if (!l->server_disconnect && !l->connack_refused) {
            fail(l, error_from_rc(*l, MOSQ_ERR_CONN_LOST, 0));
            return false;
        }
    }
    fail(l, error_from_rc(*l, rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : rc, err));
    return false;
}

ConnectionError Shared::error_from_rc(Link& l, int rc, int err) {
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
        case MOSQ_ERR_EAI: return {K::Io, 0, fmt::format("failed to lookup address information for {}: dns error", host)};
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

void Shared::fail(const std::shared_ptr<Link>& l, ConnectionError error) {
    if (!l->current) return;
    // No PUBACK comes for what is in flight any more, after our own
    // DISCONNECT too: the bridge lingers to write what it holds, but nothing
    // says that the server read it before the link closed.
    in_flight.fail_all(ClientError::Kind::Lost);
    // A DISCONNECT taken from the queue that waited for replies or
    // acknowledgements: the link it was to close has ended.
    const bool disconnect_waited = owed.waiting();
    owed.reset();
    l->current = false;
    l->owner = nullptr;
    l->connect_timer.cancel();
    l->misc_timer.cancel();
    if (link == l) link.reset();
    link_up = false;
    end_bridge(l);
    events.push(std::unexpected(std::move(error)), /*link_ended=*/true);
    if (disconnect_waited) events.push(Event{OutgoingDisconnect{false}});
    // Asked for and still queued: nothing is left to close.
    disconnect_offline();
}

// ---- requests -----------------------------------------------------------------------

void Shared::drain_requests() {
    auto l = link;
    if (!(l && l->current && l->connack_received)) {
        disconnect_offline();
        return;
    }
    bool handed = false;
    while (l->current && !in_flight.full()) {
        auto r = requests.take();
        if (!r) break;
        if (r->done && r->done->abandoned) continue;  // its caller gave up: never sent
        if (for_another_link(*l, *r)) continue;
        if (r->kind == Request::Kind::Disconnect) {
            // While the owner is still answering a request, its reply goes
            // out first, and what is in flight is acknowledged first
            // (publishes keep draining meanwhile).
            if (!owed.disconnect_may_go(!in_flight.empty(), [w = weak_from_this()] {
                    if (auto self = w.lock()) self->drain_requests();
                })) {
                continue;
            }
            disconnect_now(l);
            return;
        }
        send_publish(l, std::move(*r));
        handed = true;
    }
    if (l->current && owed.waiting_disconnect_may_go(!in_flight.empty())) {
        disconnect_now(l);
        return;
    }
    // What libmosquitto wrote goes on to the server on this turn.
    if (handed && l->bridge_open) pump(l);
}

void Shared::disconnect_now(const std::shared_ptr<Link>& l) {
    owed.reset();
    // Publishes already handed over go out before the DISCONNECT: the owner
    // may have queued its last reply just after someone else asked for the
    // disconnect (a card session answering the request whose card check
    // ended it). No PUBACK comes for them: a tracked one hears Lost.
    flush_publishes(l);
    if (!l->current) return;
    l->disconnect_called = true;
    errno = 0;
    const int rc = mosquitto_disconnect_v5(l->mosq, 0, nullptr);
    const int err = errno;
    // Only a DISCONNECT that libmosquitto queued or wrote is ours to linger for.
    if (rc == MOSQ_ERR_SUCCESS) l->own_disconnect = true;
    checked(l, rc, err);
    if (l->bridge_open) pump(l);
}

void Shared::disconnect_offline() {
    if (closed || !requests.disconnect_asked()) return;
    auto l = link;
    if (l && l->current && l->connack_received) return;  // the link takes it in turn
    // The requests ahead of the last DISCONNECT in the queue are done with:
    // they were to go out before it, and no link is there to take them. When
    // a DISCONNECT waits for room instead, those in the queue are all ahead
    // of it: taken out, they make room for it (it comes back here).
    const bool waits_for_room = !requests.disconnect_queued();
    bool taken = false;
    std::size_t dropped = 0;
    while (waits_for_room || requests.disconnect_queued()) {
        auto r = requests.take();
        if (!r) break;
        if (r->kind == Request::Kind::Disconnect) {
            taken = true;
            continue;
        }
        ++dropped;
        if (r->done) r->done->finish(ClientError{ClientError::Kind::Lost});
    }
    if (!taken) return;
    if (dropped > 0) {
        VQT_DEBUG_FROM(client_id, "{} | [MQTT] status=disconnect_offline dropped={}", client_id, dropped);
    }
    events.push(Event{OutgoingDisconnect{false}});
    if (l && l->current) {
        // An attempt without its CONNACK: given up. The blocking connect job,
        // should it still run, closes what it opened when it finds it so.
        l->current = false;
        l->owner = nullptr;
        l->connect_timer.cancel();
        l->misc_timer.cancel();
        if (!l->connecting) close_bridge(l);
        link.reset();
        link_up = false;
        events.push(std::unexpected(ConnectionError{ConnectionError::Kind::Io, ENOTCONN,
                                                    "not connected: the client disconnected before the CONNACK"}),
                    /*link_ended=*/true);
    }
}

// A publish bound to a link that has ended (a reply to a request of the
// previous connection) is dropped here, never sent on the current link.
bool Shared::for_another_link(const Link& l, Request& r) {
    if (r.kind != Request::Kind::Publish || r.link == 0 || r.link == l.number) return false;
    VQT_WARN_FROM(client_id, "{} | [MQTT] status=reply_dropped reason=connection_replaced topic={}", client_id,
                  r.topic);
    if (r.done) r.done->finish(ClientError{ClientError::Kind::Lost});
    return true;
}

// A publish goes at the lower of its QoS and the server's Maximum QoS; at
// QoS 0 it counts as acknowledged once written (libmosquitto reports it
// then), so nothing waits for a PUBACK that will not come. It carries no
// property (no topic alias). With the retain flag, on a server without
// Retain Available, it is refused here and never sent (no caller of the
// system sets the flag).
void Shared::send_publish(const std::shared_ptr<Link>& l, Request r) {
    int mid = 0;
    const int qos = std::min<int>(r.qos, l->announced.maximum_qos);
    in_flight.begin_call();
    errno = 0;
    const int rc = r.retain && !l->announced.retain_available
                       ? MOSQ_ERR_RETAIN_NOT_SUPPORTED
                       : mosquitto_publish_v5(l->mosq, &mid, r.topic.c_str(), static_cast<int>(r.payload.size()),
                                              r.payload.data(), qos, r.retain, nullptr);
    const int err = errno;
    if (rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_INVAL ||
        rc == MOSQ_ERR_MALFORMED_UTF8 || rc == MOSQ_ERR_QOS_NOT_SUPPORTED || rc == MOSQ_ERR_RETAIN_NOT_SUPPORTED) {
        in_flight.end_call();
        VQT_WARN_FROM(client_id, "{} [MQTT] publish dropped topic={} err={}", client_id, r.topic,
                      mosquitto_strerror(rc));
        if (r.done) r.done->finish(ClientError{ClientError::Kind::Refused, rc});
        return;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        in_flight.end_call();
        if (r.done) r.done->finish(ClientError{ClientError::Kind::Lost});
    } else if (auto written = in_flight.add_after_call(mid, std::move(r.done), qos == 0)) {
        finish_when_written(*l, std::move(written));
    }
    checked(l, rc, err);
}

// Sends the publishes waiting in the queue now, whatever is in flight (a
// DISCONNECT follows them); a further DISCONNECT among them adds nothing.
void Shared::flush_publishes(const std::shared_ptr<Link>& l) {
    while (l->current) {
        auto r = requests.take();
        if (!r) return;
        if (r->done && r->done->abandoned) continue;
        if (for_another_link(*l, *r)) continue;
        if (r->kind == Request::Kind::Publish) send_publish(l, std::move(*r));
    }
}

void Shared::close() {
    closed = true;
    owed.reset();
    for (auto& r : requests.close()) {
        if (r.done) r.done->finish(ClientError{ClientError::Kind::Closed});
    }
    if (link) {
        auto l = link;
        in_flight.fail_all(ClientError::Kind::Closed);
        l->current = false;
        l->owner = nullptr;
        l->connect_timer.cancel();
        l->misc_timer.cancel();
        close_bridge(l);
        link.reset();
    }
    events.close();
}

}  // namespace vqt::mqtt::client
