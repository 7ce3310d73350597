#pragma once
// A server that plays MQTT 5 byte by byte, for protocol edges the real
// broker never produces (a packet larger than the client allows, a topic
// that is not UTF-8). It listens on a free loopback port, accepts clients
// one after the other, answers each CONNECT with a CONNACK (success by
// default, or the refusal the test gave, with the properties the test gave,
// none by default) and then sends whatever the
// test gives it (it acknowledges nothing by itself); everything a client
// sends is kept as packets.
//
// Owned by one test. The methods are safe from the test's thread while the
// server's thread reads; every wait has a deadline.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vqt::test {

struct ScriptedPacket {
    std::uint8_t header = 0;  // the first byte (type and flags)
    std::string body;         // everything after the remaining length
    std::uint8_t type() const { return header >> 4; }
};

class ScriptedServer {
public:
    // `connack_properties`: the CONNACK's property block, without its length;
    // `connack_reason`: its reason code (0: the connection is accepted).
    static std::unique_ptr<ScriptedServer> start(std::string connack_properties = {},
                                                 std::uint8_t connack_reason = 0);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const { return port_; }

    // Waits until the `n`-th client (from 1) has sent CONNECT and got its CONNACK.
    bool wait_connected(int n = 1, std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Sends raw bytes to the current client.
    bool send(const std::string& bytes);
    // Waits until a packet from the current client satisfies `pred` and returns it.
    std::optional<ScriptedPacket> wait_packet(const std::function<bool(const ScriptedPacket&)>& pred,
                                              std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Waits until the current client has closed its connection.
    bool wait_closed(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // The packets of the current client so far.
    std::vector<ScriptedPacket> packets() const;
    int connections() const;

    // A PUBLISH (MQTT 5) with `topic` as raw bytes; `properties` is the raw
    // property block (without its length), none by default.
    static std::string publish(const std::string& topic, const std::string& payload, int qos = 1,
                               std::uint16_t packet_id = 1, const std::string& properties = {});
    // One property of a PUBLISH: a UTF-8-typed string (or binary data) with
    // identifier `id`, and a user property, each as raw bytes.
    static std::string string_property(std::uint8_t id, const std::string& value);
    static std::string user_property(const std::string& key, const std::string& value);
    // The topic of a PUBLISH packet sent by a client.
    static std::string topic_of(const ScriptedPacket& p);

private:
    ScriptedServer() = default;
    void run();

    std::string connack_properties_;
    std::uint8_t connack_reason_ = 0;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int client_fd_ = -1;  // guarded by mutex_
    int connections_ = 0;
    bool client_closed_ = false;
    bool stopping_ = false;
    std::vector<ScriptedPacket> packets_;
};

}  // namespace vqt::test
