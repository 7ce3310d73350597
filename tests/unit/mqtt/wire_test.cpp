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
        EXPECT_FALSE(f.take_stand_in());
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
        auto stand_in = f.take_stand_in();
        ASSERT_TRUE(stand_in);
        EXPECT_EQ(stand_in->topic, c.topic);
        EXPECT_EQ(stand_in->refused_property, "");
    }
    EXPECT_FALSE(f.take_stand_in());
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
        auto s = f.take_stand_in();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->topic, topic);
        EXPECT_EQ(s->refused_property, property);
    }
    EXPECT_FALSE(f.take_stand_in());
}

}  // namespace
}  // namespace vqt::mqtt::wire
