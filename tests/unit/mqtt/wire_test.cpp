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

// PUBLISH QoS 1, packet id 0x0102, one user property, then the payload.
std::string publish(const std::string& topic, const std::string& payload) {
    std::string body;
    body.push_back(static_cast<char>(topic.size() >> 8));
    body.push_back(static_cast<char>(topic.size() & 0xFF));
    body += topic;
    body += "\x01\x02";
    const std::string props = std::string("\x26\x00\x01k\x00\x01v", 7);
    body += length(props.size()) + props;
    body += payload;
    return "\x32" + length(body.size()) + body;
}

std::string packet(char header, const std::string& body) { return header + length(body.size()) + body; }

// Feeds `stream` in pieces of `step` bytes; the packets passed on, or the error.
std::expected<std::string, std::string> feed_in_steps(IncomingFramer& f, const std::string& stream, std::size_t step) {
    std::string out;
    for (std::size_t i = 0; i < stream.size(); i += step) {
        auto r = f.feed(stream.data() + i, std::min(step, stream.size() - i), out);
        if (!r) return std::unexpected(r.error());
    }
    return out;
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
        EXPECT_FALSE(f.take_raw_topic());
    }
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
        std::string out;
        auto r = f.feed(c.start.data(), c.start.size(), out);
        EXPECT_EQ(!r, c.refused);
        if (c.refused) {
            EXPECT_NE(r.error().find("larger than the maximum packet size of 10240"), std::string::npos) << r.error();
            EXPECT_TRUE(out.empty());
        } else {
            EXPECT_EQ(at_limit.size(), 10240u);
            EXPECT_EQ(out, at_limit);
        }
    }
    IncomingFramer f(10240);
    std::string out;
    const std::string five_length_bytes("\x30\xFF\xFF\xFF\xFF\x01", 6);
    EXPECT_FALSE(f.feed(five_length_bytes.data(), five_length_bytes.size(), out));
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
        auto raw = f.take_raw_topic();
        ASSERT_TRUE(raw);
        EXPECT_EQ(*raw, c.topic);
    }
    EXPECT_FALSE(f.take_raw_topic());
}

}  // namespace
}  // namespace vqt::mqtt::wire
