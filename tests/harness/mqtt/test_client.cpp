/*
 * Wraps a libmosquitto client so that a test can publish and wait for messages in plain blocking
 * calls. The library's network thread runs the callbacks, which record the CONNACK, the SUBACK,
 * acknowledged message ids and received messages under mutex_ and signal changed_. The test's
 * thread waits on that state, each wait with a deadline. connect() returns a client only once it
 * is accepted and, if it has a subscription, subscribed and announced to the relay plugin.
 */
#include "test_client.hpp"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>

namespace vqt::test {
namespace {

struct LibInit {
    LibInit() { mosquitto_lib_init(); }
};

}  // namespace

// The deadline applies to each wait (CONNACK, SUBACK, the plugin's notice) and not to the whole
// call. Every early return destroys the half-made client through its destructor.
std::expected<std::unique_ptr<MqttTestClient>, std::string> MqttTestClient::connect(std::uint16_t port,
                                                                                    TestClientOptions options,
                                                                                    std::chrono::milliseconds deadline) {
    // A function-local static runs the library's set-up once per process, before the first
    // mosquitto_new().
    static LibInit init;
    std::unique_ptr<MqttTestClient> c(new MqttTestClient());
    // The object's address goes to the library as the callbacks' `self`, so the object must stay
    // at this address until the library client is destroyed.
    c->mosq_ = mosquitto_new(options.client_id.c_str(), true, c.get());
    if (!c->mosq_) return std::unexpected("mosquitto_new failed");
    // Must come before connecting; user properties and Maximum QoS exist only in version 5.
    mosquitto_int_option(c->mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(c->mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    if (options.credentials) {
        mosquitto_username_pw_set(c->mosq_, options.credentials->first.c_str(), options.credentials->second.c_str());
    }
    // All callbacks are set before the network thread starts, so no early event is missed.
    mosquitto_connect_v5_callback_set(c->mosq_, [](mosquitto*, void* self, int rc, int, const mosquitto_property* props) {
        auto* me = static_cast<MqttTestClient*>(self);
        // A broker that leaves out Maximum QoS supports 2, and the read then leaves this value
        // alone. The result is capped at 1: absent gives 1, an announced 0 gives 0.
        std::uint8_t max_qos = 2;
        mosquitto_property_read_byte(props, MQTT_PROP_MAXIMUM_QOS, &max_qos, false);
        std::lock_guard lock(me->mutex_);
        me->max_qos_ = std::min<int>(1, max_qos);
        me->connack_ = rc;
        me->changed_.notify_all();
    });
    mosquitto_subscribe_v5_callback_set(
        c->mosq_, [](mosquitto*, void* self, int, int, const int*, const mosquitto_property*) {
            auto* me = static_cast<MqttTestClient*>(self);
            std::lock_guard lock(me->mutex_);
            me->subscribed_ = true;
            me->changed_.notify_all();
        });
    mosquitto_publish_v5_callback_set(c->mosq_, [](mosquitto*, void* self, int mid, int, const mosquitto_property*) {
        auto* me = static_cast<MqttTestClient*>(self);
        std::lock_guard lock(me->mutex_);
        // The id is kept in a list because the acknowledgement can arrive before publish() has
        // begun to wait for it.
        me->acked_.push_back(mid);
        me->changed_.notify_all();
    });
    mosquitto_message_v5_callback_set(
        c->mosq_, [](mosquitto*, void* self, const mosquitto_message* msg, const mosquitto_property* props) {
            auto* me = static_cast<MqttTestClient*>(self);
            ReceivedMessage m;
            m.topic = msg->topic;
            // Copied by length, so a payload with zero bytes in it stays whole.
            m.payload.assign(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
            m.qos = msg->qos;
            const mosquitto_property* p = props;
            bool skip = false;
            char* name = nullptr;
            char* value = nullptr;
            // The first read starts at the head of the list. Later ones pass skip = true to step
            // over the property just returned, otherwise the same pair would come back forever.
            // The library allocates both strings, so they are freed once copied.
            while ((p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, skip))) {
                m.user_properties.emplace_back(name, value);
                free(name);
                free(value);
                name = value = nullptr;
                skip = true;
            }
            std::lock_guard lock(me->mutex_);
            me->messages_.push_back(std::move(m));
            me->changed_.notify_all();
        });
    if (int rc = mosquitto_connect_bind_v5(c->mosq_, "127.0.0.1", port, 60, nullptr, nullptr); rc != MOSQ_ERR_SUCCESS) {
        return std::unexpected(std::string("connect: ") + mosquitto_strerror(rc));
    }
    // From here the library's own thread reads the socket; the CONNACK can only be seen after
    // this.
    if (int rc = mosquitto_loop_start(c->mosq_); rc != MOSQ_ERR_SUCCESS) {
        return std::unexpected(std::string("loop_start: ") + mosquitto_strerror(rc));
    }
    {
        std::unique_lock lock(c->mutex_);
        // A negative connack_ means no answer yet; 0 is acceptance and anything higher the
        // refusal's reason code.
        if (!c->changed_.wait_for(lock, deadline, [&] { return c->connack_ >= 0; }))
            return std::unexpected("no CONNACK");
        if (c->connack_ != 0) return std::unexpected("CONNACK refused: " + std::to_string(c->connack_));
    }
    // Without a subscription the plugin is not told either, so such a client does not release
    // messages meant for a test side that is still to come.
    if (!options.subscription.empty()) {
        mosquitto_subscribe_v5(c->mosq_, nullptr, options.subscription.c_str(), 1, 0, nullptr);
        std::unique_lock lock(c->mutex_);
        if (!c->changed_.wait_for(lock, deadline, [&] { return c->subscribed_; })) return std::unexpected("no SUBACK");
    }
    // Subscribed: the relay plugin lets out what it held back for us (what the
    // system's clients said before we were there, after a broker restart).
    if (!options.subscription.empty() && !c->publish("tester/subscribed", "", {}, deadline)) {
        return std::unexpected("tester/subscribed not acknowledged");
    }
    return c;
}

// The order matters: the disconnect lets the network thread end, loop_stop() without force waits
// for that end, and only then is the client freed. No callback can then reach a destroyed object.
// mosq_ is null when mosquitto_new() failed.
MqttTestClient::~MqttTestClient() {
    if (mosq_) {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
}

// Sends one message after the other and stops at the first that send_to() reports as failed. first
// = 5 and count = 3 use the topic endings 5, 6 and 7. The milliseconds returned include the time
// spent in `payload`.
std::expected<std::int64_t, std::string> MqttTestClient::send_burst(const std::string& client_id,
                                                                    const std::string& topic_prefix, long first,
                                                                    long count,
                                                                    const std::function<std::string(long n)>& payload) {
    const auto start = std::chrono::steady_clock::now();
    for (long n = first; n < first + count; ++n) {
        if (!send_to(client_id, topic_prefix + std::to_string(n), payload(n)))
            return std::unexpected(topic_prefix + std::to_string(n) + " not acknowledged");
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// At QoS 1 true means the broker's PUBACK came; when the broker allows only QoS 0, it means the
// library has sent the message. False covers both a rejected call and a missed deadline.
bool MqttTestClient::publish(const std::string& topic, const std::string& payload,
                             std::vector<std::pair<std::string, std::string>> user_properties,
                             std::chrono::milliseconds deadline) {
    mosquitto_property* props = nullptr;
    for (const auto& [k, v] : user_properties) {
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, k.c_str(), v.c_str());
    }
    int mid = 0;
    int qos = 1;
    {
        // Held only for the read: the callbacks need the same mutex, so the library is called
        // without it.
        std::lock_guard lock(mutex_);
        qos = max_qos_;
    }
    int rc = mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                                  false, props);
    // The library makes its own copy of the properties, so they are freed here whether or not the
    // publish succeeded.
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) return false;
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline,
                             [&] { return std::find(acked_.begin(), acked_.end(), mid) != acked_.end(); });
}

// Takes the oldest message with this topic out of the list, so repeated calls walk through
// repeated messages. Those on other topics stay for later calls.
std::optional<ReceivedMessage> MqttTestClient::wait_message(const std::string& topic,
                                                            std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    std::optional<ReceivedMessage> found;
    changed_.wait_for(lock, deadline, [&] {
        auto it = std::find_if(messages_.begin(), messages_.end(), [&](const auto& m) { return m.topic == topic; });
        if (it == messages_.end()) return false;
        found = *it;
        messages_.erase(it);
        return true;
    });
    return found;
}

// Removes nothing, and sees only what wait_message() has not taken. `pred` runs with mutex_ held,
// so calling messages() or count() from it would deadlock.
bool MqttTestClient::wait_until(const std::function<bool(const std::vector<ReceivedMessage>&)>& pred,
                                std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return pred(messages_); });
}

std::vector<ReceivedMessage> MqttTestClient::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

// Messages already taken by wait_message() are not counted.
std::size_t MqttTestClient::count(const std::string& topic) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(messages_.begin(), messages_.end(), [&](const auto& m) { return m.topic == topic; }));
}

}  // namespace vqt::test
