#pragma once
// A private mosquitto broker for tests, with the relay plugin loaded
// (to/<id>/<topic> delivers to one client, kick/<id> disconnects it, every
// other publish is mirrored to from/<id>/<topic>, connects and disconnects
// show on from/<id>/$connected and from/<id>/$disconnected).
//
// The broker listens on a free loopback port; optionally also with TLS on
// 127.0.0.1:8883 (only when that port is free) with a test CA made with the
// openssl command at start, and optionally with a password file made with
// mosquitto_passwd. Everything lives in a temporary folder removed by the
// destructor.
//
// Owned by one test; not safe to share between threads. Every call that
// waits has a deadline.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vqt::test {

struct BrokerOptions {
    // Users written to a password file; with any user, anonymous clients are refused.
    std::vector<std::pair<std::string, std::string>> users;
    // Adds the TLS listener on 127.0.0.1:8883 (start fails when the port is taken).
    bool tls = false;
    // Adds a plain (not TLS) listener on 127.0.0.1:8883 instead: a server
    // where a client that fell back to plain TCP would get in.
    bool plain_on_tls_port = false;
    // The name in the TLS listener's certificate (a name other than
    // "localhost" makes the host-name check fail).
    std::string tls_server_name = "localhost";
    // QoS 1 messages the broker queues per client beyond those in flight;
    // past that it drops them. -1 keeps the broker's default (1000); 0 is no
    // limit (a burst of commands reaches a slow reader whole).
    int max_queued_messages = -1;
    // What the broker announces in its CONNACK, each from its own setting;
    // -1 keeps the broker's default (and announces nothing).
    // max_keepalive: a client asking for more gets Server Keep Alive of this.
    int max_keepalive = -1;
    // max_qos: Maximum QoS (0 or 1).
    int max_qos = -1;
    // max_packet_size: Maximum Packet Size, in bytes.
    long max_packet_size = -1;
    // max_inflight_messages: Receive Maximum (QoS 1 and 2 publishes in flight to the broker).
    int max_inflight_messages = -1;
};

class MqttBroker {
public:
    static std::expected<std::unique_ptr<MqttBroker>, std::string> start(BrokerOptions options = {});
    ~MqttBroker();
    MqttBroker(const MqttBroker&) = delete;
    MqttBroker& operator=(const MqttBroker&) = delete;

    std::uint16_t port() const { return port_; }
    static constexpr std::uint16_t TLS_PORT = 8883;
    // PEM file of the test CA that signed the TLS listener's certificate
    // (made for `tls` and `plain_on_tls_port`).
    std::filesystem::path ca_file() const { return dir_ / "ca.crt"; }
    // PEM file of a second CA that signed nothing this broker uses (as ca_file).
    std::filesystem::path other_ca_file() const { return dir_ / "other-ca.crt"; }
    const std::filesystem::path& dir() const { return dir_; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    // SIGSTOP / SIGCONT: the broker keeps its sockets but answers nothing.
    void pause();
    void resume();
    // SIGKILL: the listening socket goes away, so new connections are refused.
    void kill();
    // SIGTERM, then SIGKILL after `grace`.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    // Starts the broker again on the same port(s) and waits until it accepts.
    std::expected<void, std::string> restart();

    // The broker's own log.
    std::string log() const;

    // True when 127.0.0.1:`port` can be bound right now.
    static bool port_free(std::uint16_t port);

private:
    MqttBroker() = default;
    std::expected<void, std::string> write_config();
    std::expected<void, std::string> launch();

    BrokerOptions options_;
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool paused_ = false;
};

// Runs a program (argv[0] is searched in PATH) and waits for it; stdout and
// stderr go to `log`. Returns the exit status or an error text.
std::expected<int, std::string> run_program(const std::vector<std::string>& argv, const std::filesystem::path& log);

// Ends a child process of this one: SIGTERM, then SIGKILL when it has not
// ended within `grace`; reaped either way.
void stop_child(pid_t pid, std::chrono::milliseconds grace);

// Raises the open-file soft limit to the hard limit (tests with many sockets).
void raise_fd_limit();

}  // namespace vqt::test
