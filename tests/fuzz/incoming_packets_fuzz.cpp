// The server's bytes on their way to libmosquitto (`mqtt::wire::IncomingFramer`)
// and the property walk of a PUBLISH (`mqtt::wire::refused_text_property`).
// The input is the byte stream; its first byte says where to cut it into the
// reads the framer is fed. Checks that
//   - the stream is framed alike however it is cut (the same outbox, the same
//     error, the same stand-ins);
//   - the outbox is whole packets, none larger than the limit (a stand-in
//     publish by the stand-in topic's length at most), and sending it
//     in pieces counts each packet once;
//   - every PUBLISH in the outbox has a topic libmosquitto accepts and, where
//     its properties can be walked, no text property libmosquitto refuses
//     and at most one subscription identifier (libmosquitto refuses a
//     repeated one);
//   - no CONNACK in the outbox assigns a client identifier;
//   - each stand-in publish has exactly one record behind it, found as the
//     client finds it (QoS 0 and 1 in order, QoS 2 by packet identifier).

#include <mosquitto.h>

#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "mqtt/wire.hpp"

namespace wire = vqt::mqtt::wire;

namespace {

constexpr std::size_t LIMIT = 512;  // small, so that the limit is reached often

std::size_t varint(std::string_view s, std::size_t& pos, bool& ok);

// Calls `fn(first byte, body)` for each whole packet of `out`; a broken
// length or a cut packet in the outbox is a finding.
template <class Fn>
void for_each_packet(std::string_view out, Fn&& fn) {
    for (std::size_t pos = 0; pos < out.size();) {
        bool ok = true;
        std::size_t p = pos + 1;
        const std::size_t remaining = varint(out, p, ok);
        FUZZ_CHECK(ok, "a broken length in the outbox at {}", pos);
        FUZZ_CHECK(p + remaining <= out.size(), "a cut packet in the outbox at {}", pos);
        fn(static_cast<unsigned char>(out[pos]), out.substr(p, remaining));
        pos = p + remaining;
    }
}

struct Framed {
    std::string outbox;
    std::optional<std::string> error;
    std::vector<wire::StandIn> stand_ins;
    std::size_t whole = 0;  // packets counted by sent(), in pieces of `step`
};

Framed frame(std::string_view stream, std::size_t cut, std::size_t step) {
    wire::IncomingFramer f(LIMIT);
    Framed out;
    for (std::size_t pos = 0; pos < stream.size();) {
        const std::size_t n = std::min(cut, stream.size() - pos);
        if (auto r = f.feed(stream.data() + pos, n); !r) {
            out.error = r.error();
            break;
        }
        pos += n;
    }
    out.outbox = std::string(f.outbox());
    while (!f.outbox().empty()) out.whole += f.sent(std::min(step, f.outbox().size()));
    // Each stand-in publish in the outbox has its record, taken as the client
    // takes it (by QoS and packet identifier), and there is no other record.
    std::vector<std::uint16_t> qos2;
    for_each_packet(out.outbox, [&](unsigned char header, std::string_view body) {
        if ((header & 0xF0) != 0x30 || body.size() < 2) return;
        const std::size_t topic_len = (static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]);
        if (body.substr(2, topic_len) != wire::STAND_IN_TOPIC) return;
        const int qos = (header >> 1) & 0x03;
        const std::size_t at = 2 + topic_len;
        FUZZ_CHECK(qos == 0 || body.size() >= at + 2, "a stand-in without its packet identifier");
        const auto id = qos == 0 ? std::uint16_t{0}
                                 : static_cast<std::uint16_t>((static_cast<unsigned char>(body[at]) << 8) |
                                                              static_cast<unsigned char>(body[at + 1]));
        auto s = f.take_stand_in(qos, id);
        FUZZ_CHECK(s.has_value(), "a stand-in publish (QoS {}, identifier {}) without its record", qos, id);
        out.stand_ins.push_back(std::move(*s));
        if (qos == 2) qos2.push_back(id);
    });
    FUZZ_CHECK(!f.take_stand_in(1, 0), "a record without its stand-in publish");
    for (const auto id : qos2) FUZZ_CHECK(!f.take_stand_in(2, id), "two records for the QoS 2 identifier {}", id);
    return out;
}

std::size_t varint(std::string_view s, std::size_t& pos, bool& ok) {
    std::size_t value = 0;
    for (std::size_t i = 0; i < 4 && pos < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[pos++]);
        value += static_cast<std::size_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) return value;
    }
    ok = false;
    return 0;
}

// As libmosquitto judges a text: it checks a copy that ends in a NUL (its
// check may read past the length it is given).
bool accepted(std::string_view text) {
    const std::string copy(text);
    return mosquitto_validate_utf8(copy.c_str(), static_cast<int>(copy.size())) == MOSQ_ERR_SUCCESS;
}

// How many times the property `id` appears in the list `props`; none when
// the list cannot be walked. Written apart from the wire layer's walk.
std::optional<std::size_t> count_property(std::string_view props, unsigned char id) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < props.size();) {
        const auto p = static_cast<unsigned char>(props[pos++]);
        if (p == id) ++count;
        std::size_t skip = 0;
        switch (p) {
            case 0x01: case 0x17: case 0x19: case 0x24: case 0x25: case 0x28: case 0x29: case 0x2A: skip = 1; break;
            case 0x13: case 0x21: case 0x22: case 0x23: skip = 2; break;
            case 0x02: case 0x11: case 0x18: case 0x27: skip = 4; break;
            case 0x0B: {
                bool ok = true;
                varint(props, pos, ok);
                if (!ok) return std::nullopt;
                break;
            }
            case 0x03: case 0x08: case 0x09: case 0x12: case 0x15: case 0x16: case 0x1A: case 0x1C: case 0x1F:
            case 0x26:
                for (int field = p == 0x26 ? 2 : 1; field > 0; --field) {
                    if (props.size() - pos < 2) return std::nullopt;
                    pos += 2 + ((static_cast<unsigned char>(props[pos]) << 8) | static_cast<unsigned char>(props[pos + 1]));
                    if (pos > props.size()) return std::nullopt;
                }
                break;
            default: return std::nullopt;
        }
        if (props.size() - pos < skip) return std::nullopt;
        pos += skip;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vqt::fuzz::init();
    if (size == 0) return 0;
    const std::size_t cut = 1 + data[0] % 17;
    const std::string_view stream = vqt::fuzz::text(data + 1, size - 1);

    const Framed whole = frame(stream, stream.size() + 1, stream.size() + 1);
    const Framed pieces = frame(stream, cut, cut);
    FUZZ_CHECK(whole.outbox == pieces.outbox, "the outbox depends on the reads (cut {})", cut);
    FUZZ_CHECK(whole.error == pieces.error, "the error depends on the reads (cut {})", cut);
    FUZZ_CHECK(whole.stand_ins.size() == pieces.stand_ins.size(), "stand-ins depend on the reads (cut {})", cut);
    FUZZ_CHECK(whole.whole == pieces.whole, "sent() counts {} packets at once, {} in pieces", whole.whole,
               pieces.whole);

    // The outbox, packet by packet.
    const std::string_view out = whole.outbox;
    std::size_t pos = 0, packets = 0, stand_in_publishes = 0;
    while (pos < out.size()) {
        bool ok = true;
        std::size_t p = pos + 1;
        const std::size_t remaining = varint(out, p, ok);
        FUZZ_CHECK(ok, "a broken length in the outbox at {}", pos);
        const std::size_t total = (p - pos) + remaining;
        FUZZ_CHECK(pos + total <= out.size(), "a cut packet in the outbox at {}", pos);
        const auto header = static_cast<unsigned char>(out[pos]);
        const std::string_view body = out.substr(p, remaining);
        // A stand-in's topic can be longer than the one it stands for (of one
        // byte at least): the packet grows by the stand-in's length at most
        // (with one more length byte).
        const bool stand_in = (header & 0xF0) == 0x30 && body.size() >= 2 + wire::STAND_IN_TOPIC.size() &&
                              static_cast<unsigned char>(body[0]) == 0 &&
                              static_cast<unsigned char>(body[1]) == wire::STAND_IN_TOPIC.size() &&
                              body.substr(2, wire::STAND_IN_TOPIC.size()) == wire::STAND_IN_TOPIC;
        FUZZ_CHECK(total <= LIMIT + (stand_in ? wire::STAND_IN_TOPIC.size() : 0),
                   "a packet of {} bytes passed the limit of {}", total, LIMIT);
        if ((header & 0xF0) == 0x30 && body.size() >= 2) {
            const std::size_t topic_len = (static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]);
            if (2 + topic_len <= body.size()) {
                const std::string_view topic = body.substr(2, topic_len);
                FUZZ_CHECK(accepted(topic), "a topic libmosquitto refuses reached it");
                if (topic == wire::STAND_IN_TOPIC) ++stand_in_publishes;
                std::size_t at = 2 + topic_len + (((header >> 1) & 0x03) != 0 ? 2 : 0);
                bool walk = at < body.size();
                const std::size_t props_len = walk ? varint(body, at, walk) : 0;
                if (walk && props_len <= body.size() - at) {
                    const auto refused = wire::refused_text_property(body.substr(at, props_len));
                    FUZZ_CHECK(!refused, "a publish with a refused {} reached libmosquitto", *refused);
                    const auto ids = count_property(body.substr(at, props_len), 0x0B);
                    FUZZ_CHECK(ids.value_or(0) <= 1, "a publish with {} subscription identifiers reached libmosquitto",
                               *ids);
                }
            }
        }
        if (header == 0x20 && body.size() > 2) {
            std::size_t at = 2;
            bool walk = true;
            const std::size_t props_len = varint(body, at, walk);
            if (walk && props_len <= body.size() - at) {
                FUZZ_CHECK(count_property(body.substr(at, props_len), 0x12).value_or(0) == 0,
                           "a CONNACK that assigns a client identifier reached libmosquitto");
            }
        }
        pos += total;
        ++packets;
    }
    FUZZ_CHECK(packets == whole.whole, "the outbox holds {} packets, sent() counted {}", packets, whole.whole);
    FUZZ_CHECK(stand_in_publishes == whole.stand_ins.size(), "{} stand-in publishes, {} records", stand_in_publishes,
               whole.stand_ins.size());
    for (const auto& s : whole.stand_ins) {
        if (!s.refused_property.empty()) continue;
        FUZZ_CHECK(!accepted(s.topic) || s.topic == wire::STAND_IN_TOPIC,
                   "a topic libmosquitto accepts was replaced");
    }
    return 0;
}
