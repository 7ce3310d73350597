// The events of one connection waiting for its poller: reading stops at a
// count of events or at a size of the publishes' topics and payloads,
// whichever comes first, and goes on once the poller has taken them below
// half of both.
#include "mqtt/client_events.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vqt::mqtt::client {
namespace {

EventQueue::Result publish(std::size_t payload_bytes) {
    Publish p;
    p.topic = "request/1";
    p.payload.assign(payload_bytes, 'x');
    return p;
}

TEST(EventQueueBackPressure, StopsAtACountOfEventsOrAtASizeOfPublishes) {
    struct Case {
        const char* name;
        std::size_t payload;   // bytes of each publish
        std::size_t paused_at;  // events waiting when reading stops
        std::size_t resumed_at;  // events left when it may go on
    };
    constexpr std::size_t BIG = 9000;
    const std::size_t big_each = BIG + std::string("request/1").size();
    const std::size_t big_full = (EVENT_QUEUE_BYTES + big_each - 1) / big_each;
    const Case cases[] = {
        {"small publishes: the count", 10, EVENT_QUEUE_CAPACITY, EVENT_QUEUE_CAPACITY / 2 - 1},
        {"9 KB publishes: the size", BIG, big_full, (EVENT_QUEUE_BYTES / 2 - 1) / big_each},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventQueue events;
        std::size_t pushed = 0;
        while (!events.pause_if_full()) {
            ASSERT_LE(pushed, EVENT_QUEUE_CAPACITY);
            events.push(publish(c.payload));
            ++pushed;
        }
        EXPECT_EQ(pushed, c.paused_at);
        std::size_t left = pushed;
        for (;;) {
            auto taken = events.take();
            ASSERT_TRUE(taken.result);
            --left;
            if (taken.resume) break;
            ASSERT_GT(left, 0u) << "never resumed";
        }
        EXPECT_EQ(left, c.resumed_at);
        EXPECT_FALSE(events.pause_if_full());
    }
}

}  // namespace
}  // namespace vqt::mqtt::client
