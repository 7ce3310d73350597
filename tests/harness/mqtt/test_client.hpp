#pragma once
// The test side of the MQTT test server: a libmosquitto client with its own
// network thread that subscribes to from/# and drives the system's clients
// through the relay plugin (to/<id>/<topic>, kick/<id>). Once subscribed it
// tells the plugin so (tester/subscribed), which then publishes what it held
// back: a system client that reached a freshly (re)started broker before the
// tester is not lost to it.
//
// Thread safety: every method may be called from any thread; received
// messages are stored under one mutex. Every wait has a deadline.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct mosquitto;

namespace vqt::test {

struct ReceivedMessage {
    std::string topic;
    std::string payload;
    int qos = 0;
    std::vector<std::pair<std::string, std::string>> user_properties;
};

struct TestClientOptions {
    std::string client_id = "tester";
    std::optional<std::pair<std::string, std::string>> credentials;
    std::string subscription = "from/#";
};

class MqttTestClient {
public:
    static std::expected<std::unique_ptr<MqttTestClient>, std::string> connect(
        std::uint16_t port, TestClientOptions options = {},
        std::chrono::milliseconds deadline = std::chrono::seconds(10));
    ~MqttTestClient();
    MqttTestClient(const MqttTestClient&) = delete;
    MqttTestClient& operator=(const MqttTestClient&) = delete;

    // Publishes (QoS 1, or the broker's Maximum QoS when that is 0) and waits
    // until the broker acknowledged it (QoS 0: until it was written).
    bool publish(const std::string& topic, const std::string& payload,
                 std::vector<std::pair<std::string, std::string>> user_properties = {},
                 std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Delivers `payload` to client `client_id` on `topic`.
    bool send_to(const std::string& client_id, const std::string& topic, const std::string& payload,
                 std::vector<std::pair<std::string, std::string>> user_properties = {}) {
        return publish("to/" + client_id + "/" + topic, payload, std::move(user_properties));
    }
    bool kick(const std::string& client_id) { return publish("kick/" + client_id, ""); }
    // Delivers `payload(n)` to client `client_id` on `topic_prefix`<n> for n = first ..
    // first + count - 1, one at a time, each acknowledged before the next. The
    // milliseconds it took, or which one was not acknowledged.
    std::expected<std::int64_t, std::string> send_burst(const std::string& client_id, const std::string& topic_prefix,
                                                        long first, long count,
                                                        const std::function<std::string(long n)>& payload);

    // Waits for the first stored message on exactly `topic` (and takes it out).
    std::optional<ReceivedMessage> wait_message(const std::string& topic,
                                                std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Waits until `pred` holds over all stored messages.
    bool wait_until(const std::function<bool(const std::vector<ReceivedMessage>&)>& pred,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10));
    std::vector<ReceivedMessage> messages() const;
    std::size_t count(const std::string& topic) const;

private:
    MqttTestClient() = default;

    mosquitto* mosq_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ReceivedMessage> messages_;
    std::vector<int> acked_;
    int connack_ = -1;
    int max_qos_ = 1;  // the QoS of our publishes: 1, or the broker's Maximum QoS below it
    bool subscribed_ = false;
};

}  // namespace vqt::test
