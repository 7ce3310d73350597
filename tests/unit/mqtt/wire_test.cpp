// The incoming side of the bridge between the server and libmosquitto:
// packets cut out of a byte stream however it is split, the size limit
// applied as soon as a length is known, and the stand-in topic.
#include <gtest/gtest.h>

#include "mqtt/wire.hpp"

namespace vqt::mqtt::wire {
namespace {

std::string length(std::size_t n) {
    std::string out;
    do {
        auto byte = static_cast<unsigned char>(n % 128);
        n /= 128;
        if (n > 0) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (n > 0);
    return out;
}

const std::string ONE_USER_PROPERTY("\x26\x00\x01k\x00\x01v", 7);

// PUBLISH QoS 1 (QoS 0: no packet id), packet id 0x0102, the properties, then the payload.
std::string publish(const std::string& topic, const std::string& payload, const std::string& props = ONE_USER_PROPERTY,
                    int qos = 1) {
    std::string body;
    body.push_back(static_cast<char>(topic.size() >> 8));
    body.push_back(static_cast<char>(topic.size() & 0xFF));
    body += topic;
    if (qos > 0) body += "\x01\x02";
    body += length(props.size()) + props;
    body += payload;
    return static_cast<char>(0x30 | (qos << 1)) + length(body.size()) + body;
}

// A text-valued property (or binary data) with a two-byte length.
std::string field(char id, const std::string& value) {
    return std::string(1, id) + static_cast<char>(value.size() >> 8) + static_cast<char>(value.size() & 0xFF) + value;
}

std::string packet(char header, const std::string& body) { return header + length(body.size()) + body; }

// Feeds `stream` in pieces of `step` bytes; the packets passed on (the
// outbox), or the error.
std::expected<std::string, std::string> feed_in_steps(IncomingFramer& f, const std::string& stream, std::size_t step) {
    for (std::size_t i = 0; i < stream.size(); i += step) {
        auto r = f.feed(stream.data() + i, std::min(step, stream.size() - i));
        if (!r) return std::unexpected(r.error());
    }
    return std::string(f.outbox());
}

// Feeds `before`, `packet` and `after` to `f` in steps of `step`. With an
// `error`, the packet must be refused with it and only `before` be passed
// on; else all three must be passed on, the packet as `passed`. True when
// it passed as it should.
bool expect_passed_or_refused(IncomingFramer& f, const std::string& before, const std::string& packet,
                              const std::string& after, const std::string& passed, const char* error,
                              std::size_t step) {
    SCOPED_TRACE(::testing::Message() << "in steps of " << step);
    auto out = feed_in_steps(f, before + packet + after, step);
    if (error) {
        EXPECT_FALSE(out) << "passed";
        if (out) return false;
        EXPECT_NE(out.error().find(error), std::string::npos) << out.error();
        EXPECT_EQ(f.outbox(), before);
        return false;
    }
    EXPECT_TRUE(out) << out.error();
    if (!out) return false;
    EXPECT_EQ(*out, before + passed + after);
    return true;
}

TEST(IncomingFramer, PassesWholePacketsHoweverTheStreamIsSplit) {
    const std::string stream = packet('\x20', std::string("\x00\x00\x00", 3)) +  // CONNACK
                               publish("request/1", "{}") +                        // PUBLISH
                               packet('\xD0', "") +                                // PINGRESP
                               publish("request/2", std::string(300, 'x'));        // two length bytes
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, stream.size()}) {
        SCOPED_TRACE(step);
        IncomingFramer f(10240);
        auto out = feed_in_steps(f, stream, step);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(*out, stream);
        EXPECT_FALSE(f.take_stand_in(1, 0));
    }
}

// The outbox leaves as libmosquitto's socket takes it, and each packet is
// counted once, when its last byte has gone.
TEST(IncomingFramer, CountsThePacketsThatBecameWholeOnLibmosquittosSide) {
    const std::string a = packet('\x20', std::string("\x00\x00\x00", 3));  // 5 bytes
    const std::string b = packet('\xD0', "");                             // 2 bytes
    const std::string c = publish("request/1", "{}");
    IncomingFramer f(10240);
    ASSERT_TRUE(f.feed((a + b + c).data(), (a + b + c).size()));
    struct Step {
        std::size_t bytes;
        std::size_t whole;
    };
    const std::vector<Step> steps = {{3, 0}, {2, 1}, {1, 0}, {2, 1}, {c.size() - 1, 1}};
    std::size_t left = a.size() + b.size() + c.size();
    for (const auto& step : steps) {
        SCOPED_TRACE(left);
        EXPECT_EQ(f.sent(step.bytes), step.whole);
        left -= step.bytes;
        EXPECT_EQ(f.outbox().size(), left);
    }
    EXPECT_TRUE(f.outbox().empty());
    // A packet cut by the read waits in the framer, not in the outbox.
    ASSERT_TRUE(f.feed(c.data(), 4));
    EXPECT_TRUE(f.outbox().empty());
    ASSERT_TRUE(f.feed(c.data() + 4, c.size() - 4));
    EXPECT_EQ(f.outbox(), c);
    EXPECT_EQ(f.sent(c.size()), 1u);
}

TEST(IncomingFramer, RefusesAPacketOverTheLimitAsSoonAsItsLengthIsKnown) {
    struct Case {
        const char* name;
        std::string start;  // the first bytes of the stream
        bool refused;
    };
    const std::string at_limit = publish("request/1", std::string(10240 - publish("request/1", "").size() - 1, 'x'));
    const std::vector<Case> cases = {
        {"exactly the limit, whole", at_limit, false},
        // A fixed header that announces 10,239 bytes after 3 header bytes: 10,242 in all.
        {"two over, header only", std::string("\x30\xFF\x4F", 3), true},
        // 268,435,455 bytes announced: refused with no body read.
        {"largest length, header only", std::string("\x30\xFF\xFF\xFF\x7F", 5), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IncomingFramer f(10240);
        auto r = f.feed(c.start.data(), c.start.size());
        EXPECT_EQ(!r, c.refused);
        if (c.refused) {
            EXPECT_NE(r.error().find("larger than the maximum packet size of 10240"), std::string::npos) << r.error();
            EXPECT_TRUE(f.outbox().empty());
        } else {
            EXPECT_EQ(at_limit.size(), 10240u);
            EXPECT_EQ(f.outbox(), at_limit);
        }
    }
    IncomingFramer f(10240);
    const std::string five_length_bytes("\x30\xFF\xFF\xFF\xFF\x01", 6);
    EXPECT_FALSE(f.feed(five_length_bytes.data(), five_length_bytes.size()));
}

// A topic libmosquitto refuses becomes the stand-in; packet id, properties
// and payload stay as they were, and the original topic comes back in order.
TEST(IncomingFramer, ATopicLibmosquittoRefusesIsReplacedAndKept) {
    struct Case {
        std::string topic;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"request/5", false},
        {"r\xC3\xA9quest/5", false},  // valid UTF-8
        {"request/\xff", true},
        {"request/\xE2\x82", true},
        {"request/\x01", true},  // a control character
        {std::string("request/\0", 9), true},
        {std::string(STAND_IN_TOPIC), true},  // the stand-in itself is passed the same way
    };
    IncomingFramer f(10240);
    std::string stream;
    std::string expected;
    for (const auto& c : cases) {
        stream += publish(c.topic, "{\"finish\":true}");
        expected += publish(c.replaced ? std::string(STAND_IN_TOPIC) : c.topic, "{\"finish\":true}");
    }
    auto out = feed_in_steps(f, stream, 3);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, expected);
    for (const auto& c : cases) {
        if (!c.replaced) continue;
        auto stand_in = f.take_stand_in(1, 0x0102);
        ASSERT_TRUE(stand_in);
        EXPECT_EQ(stand_in->topic, c.topic);
        EXPECT_EQ(stand_in->refused_property, "");
    }
    EXPECT_FALSE(f.take_stand_in(1, 0));
}

// Every property type is walked to reach the text ones; the first text that
// libmosquitto would refuse is named. A list that cannot be walked is left
// to libmosquitto.
TEST(IncomingFramer, NamesTheFirstTextPropertyLibmosquittoWouldRefuse) {
    const std::string numbers = std::string("\x01\x01", 2) +               // payload format (1 byte)
                                std::string("\x23\x00\x05", 3) +           // topic alias (2 bytes)
                                std::string("\x02\x00\x00\x00\x3C", 5) +   // message expiry (4 bytes)
                                std::string("\x0B\x81\x01", 3) +           // subscription id (varint)
                                field('\x09', std::string("\xff\x00", 2));   // correlation data: any bytes
    const std::string user_ok = field('\x26', "k") + field('\x26', "v").substr(1);
    struct Case {
        std::string props;
        std::optional<std::string_view> refused;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {numbers + user_ok + field('\x03', "application/json") + field('\x08', "reply/#"), std::nullopt},
        {numbers + field('\x26', "k\xff") + field('\x26', "v").substr(1), "user_property"},
        {user_ok + field('\x26', "k") + field('\x26', "\xC0\xAF").substr(1), "user_property"},  // overlong
        {numbers + field('\x03', "text/\x7f"), "content_type"},
        {field('\x08', "reply/\xed\xa0\x80"), "response_topic"},  // a surrogate
        {field('\x1F', std::string("why\0", 4)), "reason_string"},
        {field('\x03', "a\xff").substr(0, 3), std::nullopt},            // cut short
        {std::string("\x7E\x00", 2) + field('\x03', "\xff"), std::nullopt},  // unknown identifier first
        {std::string("\x0B\xFF\xFF\xFF\xFF\x01", 6), std::nullopt},       // a varint of five bytes
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(refused_text_property(cases[i].props), cases[i].refused);
    }
}

// A publish with a refused text property reaches libmosquitto as an empty
// stand-in with its flags and packet id (so that it is still acknowledged),
// whatever its topic; its record comes back in order with the others.
TEST(IncomingFramer, APublishWithARefusedPropertyBecomesAnEmptyStandIn) {
    const std::string bad = field('\x26', "k") + field('\x26', "\xff").substr(1);
    const std::string stand_in = std::string("\x00", 1) + static_cast<char>(STAND_IN_TOPIC.size()) +
                                 std::string(STAND_IN_TOPIC);
    const std::string stream = publish("request/1", "{}", bad) + publish("request/\xff", "{}") +
                               publish("request/3", "{}", bad, 0) + publish("request/\xfe", "{}", bad) +
                               publish("request/5", "{}");
    const std::string expected = "\x32" + length(stand_in.size() + 3) + stand_in + std::string("\x01\x02\x00", 3) +
                                 publish(std::string(STAND_IN_TOPIC), "{}") +
                                 "\x30" + length(stand_in.size() + 1) + stand_in + std::string("\x00", 1) +
                                 "\x32" + length(stand_in.size() + 3) + stand_in + std::string("\x01\x02\x00", 3) +
                                 publish("request/5", "{}");
    IncomingFramer f(10240);
    auto out = feed_in_steps(f, stream, 5);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, expected);
    const std::vector<std::pair<std::string, std::string>> records = {
        {"request/1", "user_property"}, {"request/\xff", ""}, {"request/3", "user_property"},
        {"request/\xfe", "user_property"}};
    for (const auto& [topic, property] : records) {
        auto s = f.take_stand_in(1, 0x0102);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->topic, topic);
        EXPECT_EQ(s->refused_property, property);
    }
    EXPECT_FALSE(f.take_stand_in(1, 0));
}

// A text is judged by its own bytes. libmosquitto checks a copy that ends in
// a NUL; a text that ends inside a multi-byte sequence must be refused even
// where the bytes after it in the packet (the next field, the payload, the
// next packet) would complete the sequence.
TEST(IncomingFramer, ATextIsJudgedByItsOwnBytesNotByWhatFollowsIt) {
    struct Case {
        const char* name;
        std::string packet;
        int packet_id;
        std::string topic;    // of the record behind the stand-in
        std::string refused;  // its property; empty: only the topic was replaced
    };
    const std::string user_e4 = field('\x26', "a") + field('\x26', "\xE4").substr(1);
    const std::vector<Case> cases = {
        // The publish CI's fuzz run found: payload format, topic alias, message
        // expiry, subscription identifier, response topic, then a user property
        // whose value is the single byte 0xE4, and a payload of continuation bytes.
        {"user property value",
         publish("request/5", "\x86\x86\x86",
                 std::string("\x01\x01\x23\x00\x05\x02\x00\x00\x00\x3C\x0B\x81\x01", 13) +
                     field('\x08', "reply/#") + user_e4),
         0x0102, "request/5", "user_property"},
        {"four-byte sequence cut", publish("request/6", "\x80\x80", field('\x26', "k") + field('\x26', "\xF0\x90").substr(1)),
         0x0102, "request/6", "user_property"},
        {"content type before the payload", publish("request/7", "\x90\x80\x80", field('\x03', "\xF0")), 0x0102,
         "request/7", "content_type"},
        {"response topic last in the packet", publish("request/8", "", field('\x08', "reply/\xE4")), 0x0102,
         "request/8", "response_topic"},
        // The topic, followed by a packet identifier of continuation bytes.
        {"topic", packet('\x32', std::string("\x00\x01\xE4\x86\x86\x00{}", 8)), 0x8686, "\xE4", ""},
    };
    // Followed by a packet whose first bytes are continuation bytes (UNSUBACK,
    // remaining length 128: B0 80 01): fed whole, they lie right after a text
    // that ends its packet.
    const std::string next = packet('\xB0', std::string("\x00\x01\x00", 3) + std::string(125, '\x00'));
    ASSERT_EQ(next.substr(0, 2), "\xB0\x80");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = c.packet + next;
        IncomingFramer f(10240);
        ASSERT_TRUE(f.feed(stream.data(), stream.size()));
        const std::string_view out = f.outbox();
        EXPECT_NE(out.find(STAND_IN_TOPIC), std::string_view::npos) << "passed as it came";
        const auto s = f.take_stand_in((static_cast<unsigned char>(c.packet[0]) >> 1) & 0x03, c.packet_id);
        EXPECT_TRUE(s) << "no record";
        if (s) {
            EXPECT_EQ(s->topic, c.topic);
            EXPECT_EQ(s->refused_property, c.refused);
        }
    }
    // The property walk alone, on a view into a longer buffer.
    const std::string buffer = user_e4 + "\x86\x86";
    EXPECT_EQ(refused_text_property(std::string_view(buffer).substr(0, user_e4.size())), "user_property");
}

// MQTT 5 lets a PUBLISH carry several Subscription Identifiers (one for each
// subscription it matched); libmosquitto refuses a repeated one and ends the
// link. The publish goes on with the first one: the property block and the
// lengths are written anew, all else as it came.
TEST(IncomingFramer, APublishWithSeveralSubscriptionIdentifiersKeepsTheFirst) {
    const std::string user = field('\x26', "k") + field('\x26', "v").substr(1);
    const std::string id1("\x0B\x01", 2), id2("\x0B\x81\x01", 3), id3("\x0B\xFF\xFF\xFF\x7F", 5);
    const std::string expiry("\x02\x00\x00\x00\x3C", 5);
    struct Case {
        const char* name;
        std::string packet;
        std::string passed;
    };
    const std::vector<Case> cases = {
        {"one passes unchanged", publish("request/1", "{}", user + id2), publish("request/1", "{}", user + id2)},
        {"two", publish("request/1", "{}", id1 + id2), publish("request/1", "{}", id1)},
        {"three among others", publish("request/1", "{}", user + id2 + expiry + id1 + user + id3, 2),
         publish("request/1", "{}", user + id2 + expiry + user, 2)},
        {"qos 0", publish("request/1", "{}", id3 + id1, 0), publish("request/1", "{}", id3, 0)},
        // The remaining length shrinks from two bytes to one.
        {"shorter length", publish("request/1", std::string(111, 'x'), id1 + id3 + id3),
         publish("request/1", std::string(111, 'x'), id1)},
        // A topic that is not UTF-8 gets the stand-in as well.
        {"stand-in topic", publish("request/\xFF", "{}", id1 + id2), publish(std::string(STAND_IN_TOPIC), "{}", id1)},
        // A refused text: the empty stand-in, no properties at all.
        {"refused text", publish("request/1", "{}", id1 + id2 + field('\x03', "\xFF"), 0),
         packet('\x30', std::string("\x00", 1) + static_cast<char>(STAND_IN_TOPIC.size()) +
                            std::string(STAND_IN_TOPIC) + std::string("\x00", 1))},
    };
    ASSERT_GE(cases[4].packet.size(), 2 + 128u);
    ASSERT_EQ(static_cast<unsigned char>(cases[4].packet[1]) & 0x80, 0x80);
    ASSERT_EQ(static_cast<unsigned char>(cases[4].passed[1]) & 0x80, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IncomingFramer f(10240);
        auto out = feed_in_steps(f, c.packet + packet('\xD0', ""), 3);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(*out, c.passed + packet('\xD0', ""));
        EXPECT_EQ(f.sent(out->size()), 2u);
    }
}

// Every packet is checked against MQTT 5's rules for what libmosquitto reads
// of it before it reaches libmosquitto (which asserts on an identifier it
// does not know, and can misread a packet cut short). A packet that breaks
// them is refused with an error that names it; one that keeps them passes
// unchanged.
TEST(IncomingFramer, ChecksEveryPacketsPropertyBlockAgainstItsType) {
    const std::string unknown("\x01\x00", 2);         // property length 1, identifier 0x00
    const std::string expiry("\x02\x00\x00\x00\x3C", 5);  // message expiry interval (4 bytes)
    const std::string user = field('\x26', "k") + field('\x26', "v").substr(1);
    const std::string reason = field('\x1F', "why");
    const auto props = [](const std::string& list) { return length(list.size()) + list; };
    struct Case {
        const char* name;
        std::string packet;
        const char* error;  // a part of the error text; nullptr: passes
    };
    const std::vector<Case> cases = {
        // CONNACK: flags, reason code, properties.
        {"connack unknown", packet('\x20', std::string("\x00\x00", 2) + unknown),
         "malformed packet: CONNACK property 0x00 is not defined"},
        {"connack not allowed", packet('\x20', std::string("\x00\x00", 2) + props(std::string("\x01\x01", 2))),
         "malformed packet: CONNACK property 0x01 is not allowed in it"},
        {"connack twice", packet('\x20', std::string("\x00\x00", 2) + props(std::string("\x24\x01\x24\x00", 4))),
         "malformed packet: CONNACK property 0x24 appears twice"},
        {"connack past", packet('\x20', std::string("\x00\x00\x05\x24\x01", 5)),
         "malformed packet: CONNACK properties of 5 bytes run past the packet"},
        {"connack short", packet('\x20', std::string("\x00", 1)), "malformed packet: CONNACK is too short"},
        {"connack of 3.1.1", packet('\x20', std::string("\x00\x01", 2)), nullptr},
        // A server assigns a client identifier only when the client sent an
        // empty one, which ours never is; libmosquitto refuses the connection.
        {"connack assigns a client identifier",
         packet('\x20', std::string("\x00\x00", 2) + props(reason + field('\x12', "auto-1"))),
         "protocol error: CONNACK carries assigned_client_identifier (property 0x12)"},
        {"connack full", packet('\x20', std::string("\x01\x00", 2) +
                                            props(std::string("\x11\x00\x00\x00\x0A\x13\x00\x3C\x21\x00\x14"
                                                              "\x22\x00\x0A\x24\x01\x25\x01\x27\x00\x01\x00\x00"
                                                              "\x28\x01\x29\x01\x2A\x01", 29) +
                                                  field('\x1A', "info") +
                                                  field('\x1C', "other") + reason + user + user)),
         nullptr},
        // PUBLISH: topic, packet identifier (QoS 1 and 2), properties, payload.
        {"publish unknown", publish("request/307", "{}", std::string("\x00", 1)),
         "malformed packet: PUBLISH property 0x00 is not defined"},
        {"publish identifier of two bytes", publish("request/1", "{}", std::string("\x81\x00", 2)),
         "malformed packet: PUBLISH property 0x81 is not defined"},
        {"publish not allowed", publish("request/1", "{}", reason),
         "malformed packet: PUBLISH property 0x1F is not allowed in it"},
        {"publish twice", publish("request/1", "{}", std::string("\x01\x01\x01\x00", 4)),
         "malformed packet: PUBLISH property 0x01 appears twice"},
        {"publish cut value", publish("request/1", "", expiry.substr(0, 3)),
         "malformed packet: PUBLISH property 0x02 is cut short"},
        {"publish past", packet('\x30', std::string("\x00\x01t\x40{}", 6)),
         "malformed packet: PUBLISH properties of 64 bytes run past the packet"},
        {"publish no property length", packet('\x32', std::string("\x00\x01t\x00\x01", 5)),
         "malformed packet: PUBLISH property length is cut short"},
        {"publish topic past", packet('\x30', std::string("\x00\x09topic", 7)),
         "malformed packet: PUBLISH topic runs past the packet"},
        {"publish identifier cut", packet('\x32', std::string("\x00\x01t\x00", 4)),
         "malformed packet: PUBLISH packet identifier is cut short"},
        {"publish qos 3", packet('\x36', std::string("\x00\x01t\x00\x01\x00", 6)), "malformed packet: PUBLISH has QoS 3"},
        {"publish repeats what may repeat", publish("request/1", "{}", user + user + std::string("\x0B\x01", 2) +
                                                                      expiry + field('\x09', "\xff")),
         nullptr},
        // PUBACK to PUBCOMP: packet identifier, then reason code and properties when there is room.
        {"puback unknown", packet('\x40', std::string("\x7f\xff\x00", 3) + unknown),
         "malformed packet: PUBACK property 0x00 is not defined"},
        {"pubrec not allowed", packet('\x50', std::string("\x00\x01\x00", 3) + props(expiry)),
         "malformed packet: PUBREC property 0x02 is not allowed in it"},
        {"pubrel cut pair", packet('\x62', std::string("\x00\x01\x00", 3) + props(user.substr(0, 5))),
         "malformed packet: PUBREL property 0x26 is cut short"},
        {"pubcomp twice", packet('\x70', std::string("\x00\x01\x00", 3) + props(reason + reason)),
         "malformed packet: PUBCOMP property 0x1F appears twice"},
        {"puback short", packet('\x40', std::string("\x00", 1)), "malformed packet: PUBACK is too short"},
        {"puback identifier only", packet('\x40', std::string("\x00\x01", 2)), nullptr},
        {"puback reason only", packet('\x40', std::string("\x00\x01\x10", 3)), nullptr},
        {"puback properties", packet('\x40', std::string("\x00\x01\x00", 3) + props(reason + user)), nullptr},
        {"pubrec properties", packet('\x50', std::string("\x00\x01\x10", 3) + props(reason + user)), nullptr},
        {"pubrel properties", packet('\x62', std::string("\x00\x03\x00", 3) + props(reason)), nullptr},
        {"pubcomp properties", packet('\x70', std::string("\x00\x01\x00", 3) + props(user)), nullptr},
        // SUBACK and UNSUBACK: packet identifier, properties, reason codes.
        {"suback no property length", packet('\x90', std::string("\x00\x01", 2)),
         "malformed packet: SUBACK property length is cut short"},
        {"unsuback unknown", packet('\xB0', std::string("\x00\x01", 2) + unknown + "\x00"),
         "malformed packet: UNSUBACK property 0x00 is not defined"},
        {"suback", packet('\x90', std::string("\x00\x01", 2) + props(reason) + std::string("\x00", 1)), nullptr},
        // DISCONNECT: reason code and properties when there is room.
        {"disconnect unknown", packet('\xE0', std::string("\x00", 1) + unknown),
         "malformed packet: DISCONNECT property 0x00 is not defined"},
        {"disconnect twice", packet('\xE0', std::string("\x9C", 1) + props(field('\x1C', "a") + field('\x1C', "b"))),
         "malformed packet: DISCONNECT property 0x1C appears twice"},
        {"disconnect empty", packet('\xE0', ""), nullptr},
        {"disconnect reason only", packet('\xE0', std::string("\x8B", 1)), nullptr},
        {"disconnect properties",
         packet('\xE0', std::string("\x04", 1) + props(std::string("\x11\x00\x00\x00\x00", 5) + reason + user)),
         nullptr},
        {"pingresp", packet('\xD0', ""), nullptr},
        // What no server sends to a client.
        {"connect", packet('\x10', std::string("\x00\x04MQTT\x05\x02\x00\x3C\x00\x00\x00", 13)),
         "protocol error: the server sent CONNECT"},
        {"subscribe", packet('\x82', std::string("\x00\x01\x00\x00\x01t\x00", 7)), "protocol error: the server sent SUBSCRIBE"},
        {"unsubscribe", packet('\xA2', std::string("\x00\x01\x00\x00\x01t", 6)), "protocol error: the server sent UNSUBSCRIBE"},
        {"pingreq", packet('\xC0', ""), "protocol error: the server sent PINGREQ"},
        {"auth", packet('\xF0', ""), "protocol error: the server sent AUTH"},
        {"type 0", packet('\x00', ""), "protocol error: the server sent reserved type 0"},
    };
    const auto passed_as = [](const Case& c) {
        // PUBACK, PUBREC, PUBREL and PUBCOMP go on without their properties
        // (libmosquitto loses them for an unknown identifier).
        const auto type = static_cast<unsigned char>(c.packet[0]) >> 4;
        if (type >= 4 && type <= 7 && c.packet.size() > 5) return c.packet.substr(0, 1) + "\x03" + c.packet.substr(2, 3);
        return c.packet;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A packet before it is passed on however the check ends; nothing after it is.
        const std::string before = packet('\xD0', "");
        const std::string after = publish("request/9", "{}");
        IncomingFramer f(10240);
        expect_passed_or_refused(f, before, c.packet, after, passed_as(c), c.error, 3);
    }
}

// A refusal's reason comes first: a CONNACK that refuses the connection and
// assigns a client identifier goes on without the identifier (flags, reason
// code and the other properties as they were), since libmosquitto refuses the
// packet for it before it reads the reason; one that accepts the connection
// is still the protocol error.
TEST(IncomingFramer, ARefusalThatAssignsAClientIdentifierGoesOnWithoutIt) {
    const std::string assigned = field('\x12', "auto-1");
    const std::string reference = field('\x1C', "other.example:1883");
    const std::string why = field('\x1F', "why");
    const std::string user = field('\x26', "k") + field('\x26', std::string(115, 'v')).substr(1);
    const auto connack = [](char flags, char reason, const std::string& props) {
        return packet('\x20', std::string(1, flags) + reason + length(props.size()) + props);
    };
    struct Case {
        const char* name;
        std::string in;
        std::string out;    // what goes on to libmosquitto
        const char* error;  // a part of the error text; nullptr: passes
    };
    const std::vector<Case> cases = {
        {"0x85 client identifier not valid", connack(0, '\x85', assigned), connack(0, '\x85', ""), nullptr},
        {"0x87 not authorized, between other properties", connack(0, '\x87', why + assigned + user),
         connack(0, '\x87', why + user), nullptr},
        {"0x9C use another server, its reference kept", connack(0, '\x9C', assigned + reference),
         connack(0, '\x9C', reference), nullptr},
        // 130 bytes of properties (two length bytes) become 121 (one).
        {"0x80 with a property block that shrinks", connack(0, '\x80', user + assigned), connack(0, '\x80', user),
         nullptr},
        {"0x00 accepted", connack(0, '\x00', assigned), "",
         "protocol error: CONNACK carries assigned_client_identifier (property 0x12)"},
        {"0x00 accepted with a session", connack(1, '\x00', reference + assigned), "",
         "protocol error: CONNACK carries assigned_client_identifier (property 0x12)"},
        {"a refusal without one", connack(0, '\x86', why), connack(0, '\x86', why), nullptr},
    };
    ASSERT_GT((user + assigned).size(), 127u);
    ASSERT_LT(user.size(), 128u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = packet('\xD0', "");
        const std::string after = publish("request/9", "{}");
        for (const std::size_t step : {std::size_t{1}, std::size_t{4}, std::size_t{4096}}) {
            IncomingFramer f(10240);
            if (expect_passed_or_refused(f, before, c.in, after, c.out, c.error, step)) {
                EXPECT_EQ(f.sent(f.outbox().size()), 3u) << "the packets in the outbox";
            }
        }
    }
}

// A server answers CONNECT once. libmosquitto would take a second CONNACK as
// the start of a new link (the owner's replies bound to the link in force
// would be dropped as if it had been replaced, its status asked again) with
// no error in between; the link ends as a protocol error instead.
TEST(IncomingFramer, ASecondConnackEndsTheLink) {
    const std::string connack = packet('\x20', std::string("\x00\x00\x00", 3));
    const std::string ping = packet('\xD0', "");
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
        SCOPED_TRACE(step);
        IncomingFramer f(10240);
        auto first = feed_in_steps(f, connack + ping, step);
        ASSERT_TRUE(first.has_value()) << first.error();
        EXPECT_EQ(*first, connack + ping);
        auto second = feed_in_steps(f, connack, step);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error(), "protocol error: the server sent a second CONNACK");
        EXPECT_EQ(f.outbox(), connack + ping) << "nothing of the second CONNACK went on";
    }
}

// QoS 2 is exactly once: a PUBLISH that comes again while its identifier
// waits for PUBREL (the server sent it again, with DUP or without) never
// reaches libmosquitto, which would keep it as a second message. The PUBREL
// frees the identifier: a later PUBLISH on it is a new message. QoS 1 is
// at-least-once and passes as it comes.
TEST(IncomingFramer, AQos2PublishIsPassedOnceUntilItsPubrel) {
    const auto q2 = [](std::uint16_t id, const std::string& payload, bool dup) {
        const std::string ident{static_cast<char>(id >> 8), static_cast<char>(id & 0xFF)};
        return packet(dup ? '\x3C' : '\x34', std::string("\x00\x01t", 3) + ident + std::string(1, '\0') + payload);
    };
    const auto pubrel = [](std::uint16_t id) {
        return packet('\x62', std::string{static_cast<char>(id >> 8), static_cast<char>(id & 0xFF)});
    };
    const std::string first = q2(5, "first", false), again = q2(5, "first", true), other = q2(6, "other", false),
                      next = q2(5, "second", false), q1 = publish("request/1", "{}");
    const std::string stream = first + again + other + q2(6, "other", false) + q1 + q1 + pubrel(5) + pubrel(5) +
                               again + next + pubrel(6) + pubrel(5);
    IncomingFramer f(10240);
    auto out = feed_in_steps(f, stream, 4);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, first + other + q1 + q1 + pubrel(5) + pubrel(5) + again + pubrel(6) + pubrel(5));
    EXPECT_EQ(f.sent(out->size()), 9u) << "a packet left out is not counted";
}

}  // namespace
}  // namespace vqt::mqtt::wire
