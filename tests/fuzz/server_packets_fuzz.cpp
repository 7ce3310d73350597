// The server's bytes through the wire layer into libmosquitto itself. A
// libmosquitto client, set up as `mqtt::client` sets it up (MQTT 5, Maximum
// Packet Size 10,240), is connected to a local socket of ours; it gets a valid
// CONNACK, then the fuzzer's bytes cut and checked by
// `mqtt::wire::IncomingFramer`, and reads them as the bridge has it read
// them: one mosquitto_loop_read per packet that became whole in its socket,
// and the end of the stream once the framer refused the rest. An assertion
// in libmosquitto, a crash or a sanitizer report is a finding, and so is
// libmosquitto refusing what the wire layer keeps from it: a repeated
// property in any packet, a text it refuses in a PUBLISH (each packet is
// written and read on its own, so that an error code belongs to it). Other
// refusals (an error code that ends its link) are not.
//
// Input: a byte whose lowest bit says whether our CONNACK comes first (set)
// or the input brings its own first packet, then the server's bytes.

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "fuzz_support.hpp"
#include "mqtt/client.hpp"
#include "mqtt/client_link.hpp"
#include "mqtt/wire.hpp"

namespace wire = vqt::mqtt::wire;

namespace {

// The callbacks the client sets, reading what it reads.
// What the client reads from a CONNACK (mqtt/client_link.hpp): what binds the
// link, and the Server Reference of a refusal as it is logged (bounded).
void on_connect(mosquitto*, void*, int, int, const mosquitto_property* props) {
    const auto announced = vqt::mqtt::client::Announced::from_connack(props, std::chrono::seconds(60));
    FUZZ_CHECK(announced.keep_alive.count() >= 0 && announced.keep_alive.count() <= 65535,
               "a keep-alive out of range");
    if (auto reference = vqt::mqtt::client::server_reference_for_log(props)) {
        // Each byte shown quoted takes at most 6 (a control character as \u{1f}).
        FUZZ_CHECK(reference->size() <= 2 + 6 * vqt::quote::PEER_TEXT_SHOWN + 32,
                   "a Server Reference logged beyond its bound");
        FUZZ_CHECK(vqt::utf8::is_valid(*reference), "a Server Reference logged cut inside a character");
    }
}
void on_disconnect(mosquitto*, void*, int, const mosquitto_property*) {}
void on_publish(mosquitto*, void*, int, int, const mosquitto_property*) {}
void on_message(mosquitto*, void*, const mosquitto_message* msg, const mosquitto_property* props) {
    FUZZ_CHECK(msg && msg->topic, "a message without a topic");
    FUZZ_CHECK(msg->payloadlen >= 0 && (msg->payloadlen == 0 || msg->payload), "a message with a broken payload");
    const mosquitto_property* cur = props;
    char* name = nullptr;
    char* value = nullptr;
    bool skip = false;
    while ((cur = mosquitto_property_read_string_pair(cur, MQTT_PROP_USER_PROPERTY, &name, &value, skip))) {
        std::free(name);
        std::free(value);
        name = value = nullptr;
        skip = true;
    }
}
void on_log(mosquitto*, void*, int, const char* text) { FUZZ_CHECK(text, "a log line without text"); }

// The listening socket libmosquitto connects to, opened once.
wire::LocalListener& listener() {
    static auto l = [] {
        auto opened = wire::LocalListener::open();
        if (!opened) vqt::fuzz::fail(__FILE__, __LINE__, "LocalListener::open", opened.error());
        return std::move(*opened);
    }();
    return l;
}

// Reads and drops what libmosquitto wrote (CONNECT, its answers).
void drain(int fd) {
    char buf[16 * 1024];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

// Writes all of `bytes` (a few kilobytes at most: the socket takes them).
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vqt::fuzz::init();
    static const bool initialised = (mosquitto_lib_init(), true);
    (void)initialised;
    if (size == 0) return 0;
    const bool our_connack = (data[0] & 1) != 0;
    const std::string_view server = vqt::fuzz::text(data + 1, size - 1);

    mosquitto* mosq = mosquitto_new("VQT1734000000001", true, nullptr);
    FUZZ_CHECK(mosq, "mosquitto_new failed");
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(mosq, on_connect);
    mosquitto_disconnect_v5_callback_set(mosq, on_disconnect);
    mosquitto_message_v5_callback_set(mosq, on_message);
    mosquitto_publish_v5_callback_set(mosq, on_publish);
    mosquitto_log_callback_set(mosq, on_log);
    mosquitto_property* props = nullptr;
    mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE, vqt::mqtt::client::MAXIMUM_PACKET_SIZE);
    const int rc = mosquitto_connect_bind_v5(mosq, listener().path().c_str(), 0, 60, nullptr, props);
    mosquitto_property_free_all(&props);
    FUZZ_CHECK(rc == MOSQ_ERR_SUCCESS, "libmosquitto cannot reach its local socket: {}", mosquitto_strerror(rc));
    auto accepted = listener().accept_own();
    FUZZ_CHECK(accepted, "accept: {}", accepted ? std::string() : accepted.error());
    const int fd = *accepted;

    wire::IncomingFramer framer(vqt::mqtt::client::MAXIMUM_PACKET_SIZE);
    static constexpr char CONNACK[] = {0x20, 0x03, 0x00, 0x00, 0x00};
    bool refused = false;
    if (our_connack) refused = !framer.feed(CONNACK, sizeof CONNACK);
    if (!refused) refused = !framer.feed(server.data(), server.size());
    // Each whole packet is written and read on its own call; then the end,
    // when the framer refused the rest (the bridge shows libmosquitto the end
    // of the link).
    const std::string outbox(framer.outbox());
    bool open = true;
    for (std::size_t pos = 0; open && pos < outbox.size();) {
        std::size_t at = pos + 1;
        std::size_t remaining = 0;
        for (int shift = 0; at < outbox.size(); shift += 7) {
            const auto b = static_cast<unsigned char>(outbox[at++]);
            remaining += static_cast<std::size_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) break;
        }
        const std::string_view packet = std::string_view(outbox).substr(pos, at - pos + remaining);
        pos += packet.size();
        if (!write_all(fd, packet)) break;
        FUZZ_CHECK(framer.sent(packet.size()) == 1, "a packet of the outbox is not whole");
        errno = 0;
        const int read = mosquitto_loop_read(mosq, 1);
        drain(fd);
        const auto type = static_cast<unsigned char>(packet[0]) >> 4;
        FUZZ_CHECK(read != MOSQ_ERR_DUPLICATE_PROPERTY, "libmosquitto refused a repeated property in packet type {}",
                   type);
        FUZZ_CHECK(type != 3 || read != MOSQ_ERR_MALFORMED_UTF8, "libmosquitto refused a text of a PUBLISH");
        open = read == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq) != -1;
    }
    if (open && refused) {
        ::shutdown(fd, SHUT_WR);
        errno = 0;
        mosquitto_loop_read(mosq, 1);
    }
    mosquitto_destroy(mosq);
    ::close(fd);
    return 0;
}
