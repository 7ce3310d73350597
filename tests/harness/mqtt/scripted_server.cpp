/*
 * Plays the server side of MQTT 5 on a loopback socket, one client at a time. A background thread
 * accepts a client, cuts its byte stream into packets, answers CONNECT and stores what came in.
 * The test's thread waits on changed_ for that state and writes raw bytes through send(). The
 * client descriptor, the flags and the packet list are shared under mutex_. The static builders
 * near the end only make bytes to pass to send() and touch no server state.
 */
#include "scripted_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vqt::test {
namespace {

// Writes MQTT's variable-length integer: seven bits per byte, lowest first, with the top bit set
// while more follow. 200 becomes C8 01 (200 % 128 = 72, plus 0x80, then 1). The loop tests at its
// end so that 0 still gives one byte.
void append_length(std::string& out, std::size_t n) {
    do {
        auto byte = static_cast<unsigned char>(n % 128);
        n /= 128;
        if (n > 0) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (n > 0);
}

// One packet from the start of `buf`, or none while it is incomplete.
std::optional<std::pair<ScriptedPacket, std::size_t>> take_packet(const std::string& buf) {
    if (buf.size() < 2) return std::nullopt;
    std::size_t remaining = 0;
    // The length takes one to four bytes, lowest seven bits first: C1 02 gives 65 + 2 * 128 = 321.
    // Running out of bytes here means the rest has not arrived yet.
    for (std::size_t i = 0; i < 4; ++i) {
        if (1 + i >= buf.size()) return std::nullopt;
        const auto byte = static_cast<unsigned char>(buf[1 + i]);
        remaining += static_cast<std::size_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            // One header byte, i + 1 length bytes and the body: with 321 in two length bytes (i =
            // 1) that is 324. The caller erases this many bytes from its buffer.
            const std::size_t total = 2 + i + remaining;
            if (buf.size() < total) return std::nullopt;
            ScriptedPacket p;
            p.header = static_cast<std::uint8_t>(buf[0]);
            p.body = buf.substr(2 + i, remaining);
            return std::pair{std::move(p), total};
        }
    }
    return std::nullopt;
}

}  // namespace

// Returns null on any failure; the destructor then closes whatever socket was already opened.
std::unique_ptr<ScriptedServer> ScriptedServer::start(std::string connack_properties, std::uint8_t connack_reason) {
    std::unique_ptr<ScriptedServer> s(new ScriptedServer());
    if (connack_properties.size() > 120) return nullptr;  // one length byte each below
    s->connack_properties_ = std::move(connack_properties);
    s->connack_reason_ = connack_reason;
    s->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s->listen_fd_ < 0) return nullptr;
    const int one = 1;
    ::setsockopt(s->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the kernel picks a free one; getsockname() below reads back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s->listen_fd_, 4) != 0 ||
        ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return nullptr;
    }
    s->port_ = ntohs(addr.sin_port);
    // Started last: run() reads the listening socket and the CONNACK settings without the lock, so
    // they must be set before the thread exists and stay unchanged afterwards. The raw pointer
    // holds because the destructor joins the thread.
    s->thread_ = std::thread([raw = s.get()] { raw->run(); });
    return s;
}

ScriptedServer::~ScriptedServer() {
    {
        // The lock must be released before join(), since run() takes the same mutex to see the
        // flag. The listening socket is closed only after the join because the thread polls it.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

void ScriptedServer::run() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        pollfd pl{listen_fd_, POLLIN, 0};
        // The 50 ms limit lets an idle thread look at stopping_ again; without it the destructor
        // could wait for a client that never comes.
        if (::poll(&pl, 1, 50) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            // Each new client starts with an empty packet list, while connections_ keeps counting
            // across clients.
            std::lock_guard lock(mutex_);
            client_fd_ = fd;
            client_closed_ = false;
            packets_.clear();
        }
        std::string buf;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) break;
            }
            pollfd pc{fd, POLLIN, 0};
            if (::poll(&pc, 1, 50) <= 0) continue;
            char chunk[16384];
            const auto n = ::recv(fd, chunk, sizeof chunk, 0);
            // 0 means the client closed its side, a negative value an error; both end this client
            // and lead back to accepting the next.
            if (n <= 0) break;
            buf.append(chunk, static_cast<std::size_t>(n));
            // TCP keeps no packet boundaries: one read may hold several packets or part of one, so
            // an incomplete tail stays in buf for the next read.
            while (auto taken = take_packet(buf)) {
                buf.erase(0, taken->second);
                if (taken->first.type() == 1) {  // CONNECT: the test's reason code and properties
                    const auto& props = connack_properties_;
                    // The 3 counts the acknowledge flags, the reason code and the property length
                    // byte. With 5 bytes of properties the packet starts 20 08 00, then the
                    // reason, then 05.
                    std::string connack{'\x20', static_cast<char>(3 + props.size()), '\0',
                                        static_cast<char>(connack_reason_), static_cast<char>(props.size())};
                    connack += props;
                    ::send(fd, connack.data(), connack.size(), MSG_NOSIGNAL);
                }
                // Recorded after the CONNACK went out, so a test woken by wait_connected() sends
                // its own bytes behind it.
                std::lock_guard lock(mutex_);
                if (taken->first.type() == 1) ++connections_;
                packets_.push_back(std::move(taken->first));
                changed_.notify_all();
            }
        }
        // Closing and resetting client_fd_ under one lock keeps send() from writing to a
        // descriptor number that is closed or already reused.
        std::lock_guard lock(mutex_);
        ::close(fd);
        client_fd_ = -1;
        client_closed_ = true;
        changed_.notify_all();
        if (stopping_) return;
    }
}

// A client that sent CONNECT but has already gone does not satisfy this, because client_fd_ is
// then -1.
bool ScriptedServer::wait_connected(int n, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return connections_ >= n && client_fd_ >= 0; });
}

// Loops because the kernel may take only part of the bytes. Holding mutex_ throughout keeps run()
// from closing the descriptor meanwhile.
bool ScriptedServer::send(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    if (client_fd_ < 0) return false;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto n = ::send(client_fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Looks through the stored packets from the oldest on, so one that arrived before the call counts
// too. The match is copied, not removed, and a second call can return it again. `pred` runs with
// mutex_ held and must not call methods that lock it, such as packets().
std::optional<ScriptedPacket> ScriptedServer::wait_packet(const std::function<bool(const ScriptedPacket&)>& pred,
                                                          std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    std::optional<ScriptedPacket> found;
    changed_.wait_for(lock, deadline, [&] {
        for (const auto& p : packets_) {
            if (pred(p)) {
                found = p;
                return true;
            }
        }
        return false;
    });
    return found;
}

// The flag is cleared when the next client is accepted.
bool ScriptedServer::wait_closed(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return client_closed_; });
}

std::vector<ScriptedPacket> ScriptedServer::packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
}

// Counts CONNECT packets, not accepted sockets.
int ScriptedServer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

// Topic "a", payload "hi", QoS 1, id 1 and no properties give 32 08, then 00 01 61 (topic), 00 01
// (id), 00 (property length) and 68 69. At QoS 0 the id is left out, as MQTT requires. The topic's
// length has two bytes, so it can be at most 65535 bytes long.
std::string ScriptedServer::publish(const std::string& topic, const std::string& payload, int qos,
                                    std::uint16_t packet_id, const std::string& properties) {
    std::string body;
    body.push_back(static_cast<char>(topic.size() >> 8));
    body.push_back(static_cast<char>(topic.size() & 0xFF));
    body += topic;
    if (qos > 0) {
        body.push_back(static_cast<char>(packet_id >> 8));
        body.push_back(static_cast<char>(packet_id & 0xFF));
    }
    append_length(body, properties.size());
    body += properties;
    body += payload;
    std::string out;
    out.push_back(static_cast<char>(0x30 | (qos << 1)));
    append_length(out, body.size());
    return out + body;
}

std::string ScriptedServer::string_property(std::uint8_t id, const std::string& value) {
    std::string out(1, static_cast<char>(id));
    out.push_back(static_cast<char>(value.size() >> 8));
    out.push_back(static_cast<char>(value.size() & 0xFF));
    return out + value;
}

// The identifier stands once before the pair, so substr(1) drops the second one: "k" and "v" give
// 26 00 01 6B 00 01 76.
std::string ScriptedServer::user_property(const std::string& key, const std::string& value) {
    return string_property(0x26, key) + string_property(0x26, value).substr(1);
}

// Does not check the packet type, so pass only a PUBLISH. A body under two bytes gives an empty
// string, and a length beyond the body is cut to what is there.
std::string ScriptedServer::topic_of(const ScriptedPacket& p) {
    if (p.body.size() < 2) return {};
    const std::size_t len = (static_cast<unsigned char>(p.body[0]) << 8) | static_cast<unsigned char>(p.body[1]);
    return p.body.substr(2, len);
}

}  // namespace vqt::test
