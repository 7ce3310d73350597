// Port health: the failed-operation count behind the dead-port rule, the
// late-reply window, the stop test of released ports and of the shutdown,
// and the bounded list of unsolicited frames.
#include <thread>

#include "com_port_test_util.hpp"

namespace vqt::com_port::transport::health {
namespace {

using namespace testutil;

// A key that was never inserted leaves no trace: neither the faults nor the envelope mark creates
// an entry for it. Five faulty operations are more than the three that make a known port dead, so
// a count kept by mistake would show up in is_dead.
TEST(PortHealth, PortWithoutEntryIsNeverCountedNorDead) {
    auto rack = fake_rack();
    const auto key = rack.port->key();
    for (int i = 0; i < 5; ++i) {
        note_io_fault(key);
        finish_op(key);
    }
    mark_failed_envelope(key);
    EXPECT_FALSE(get(key).has_value());
    EXPECT_FALSE(is_dead(key));
    EXPECT_FALSE(late_reply_possible(key));
}

// Each step: 'F' an I/O fault, 'O' a read with bytes, 'E' the end of an operation.
TEST(PortHealth, CountsOperationsThatSawAFaultWithoutASuccessAfterIt) {
    // A fault only marks the running operation, and the end of the operation turns the mark into
    // one count. In "FEFEFOE" the count is 2 with a third fault pending when 'O' clears both, so
    // the last 'E' finds nothing to count and the result is 0.
    const struct {
        const char* name;
        const char* steps;
        std::uint32_t failed;
        bool pending;
    } cases[] = {
        {"three faulty operations", "FEFEFE", 3, false},
        {"two faulty operations", "FEFE", 2, false},
        {"a success inside the third resets the count", "FEFEFOE", 0, false},
        {"a success after the fault in the same operation", "FOE", 0, false},
        {"a fault after the success still marks the operation", "OFE", 1, false},
        {"several faults in one operation count once", "FFFE", 1, false},
        {"operations without faults do not count", "EEE", 0, false},
        {"a fault is pending until the operation ends", "FEF", 1, true},
        {"a success clears everything", "FEFEFO", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rack = fake_rack();
        const auto key = rack.port->key();
        insert(key);
        for (const char* s = c.steps; *s; ++s) {
            if (*s == 'F') note_io_fault(key);
            if (*s == 'O') note_io_ok(key);
            if (*s == 'E') finish_op(key);
        }
        auto h = get(key);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->failed_ops, c.failed);
        EXPECT_EQ(h->fault_pending, c.pending);
        // The third failed operation in a row makes the port dead; two do not.
        EXPECT_EQ(is_dead(key), c.failed > 2);
        remove(key);
        EXPECT_FALSE(get(key).has_value());
    }
}

TEST(PortHealth, LateReplyIsPossibleOnlyWithinTheWindowAfterAFailedEnvelope) {
    // The timings are shared by the whole process, so the copy is put back on the last line. The
    // checks in between are EXPECTs, which carry on after a failure, so that line is still
    // reached.
    auto saved = timings();
    timings().late_reply_window = 150ms;
    auto rack = fake_rack();
    const auto key = rack.port->key();
    insert(key);
    EXPECT_FALSE(late_reply_possible(key));
    mark_failed_envelope(key);
    EXPECT_TRUE(late_reply_possible(key));
    EXPECT_TRUE(test::eventually([&] { return !late_reply_possible(key); }, 2s));
    remove(key);
    timings() = saved;
}

TEST(PortHealth, StopTestFollowsTheReleasedHandleAndTheShutdown) {
    auto released = fake_rack();
    auto other = fake_rack();
    const auto key = released.port->key();
    EXPECT_FALSE(must_stop(key));
    add_released(released.port);
    EXPECT_TRUE(must_stop(key));
    EXPECT_FALSE(must_stop(other.port->key()));

    // Once the last holder lets the handle go, the entry no longer counts.
    released.port.reset();
    EXPECT_FALSE(must_stop(key));

    // The shutdown flag stops a port that was never released as well. It is global, so it has to
    // be cleared again before other tests run.
    SHUTTING_DOWN = true;
    EXPECT_TRUE(must_stop(other.port->key()));
    SHUTTING_DOWN = false;
    EXPECT_FALSE(must_stop(other.port->key()));
}

TEST(PortHealth, UnsolicitedFramesKeepTheNewest64OfAllPorts) {
    auto a = fake_rack(), b = fake_rack();
    const auto ka = a.port->key(), kb = b.port->key();
    // 65 frames, alternating ports: the first (a's frame 0) is dropped.
    for (int i = 0; i < 65; ++i) record_unsolicited(i % 2 == 0 ? ka : kb, Bytes{static_cast<std::uint8_t>(i)});
    // Port a recorded the even frames 0 to 64, 33 in all, and lost frame 0 to the shared limit of
    // 64, which leaves 32. Port b recorded the odd frames 1 to 63, also 32. Taking a's frames
    // empties a's share only.
    auto from_a = take_unsolicited(ka);
    ASSERT_EQ(from_a.size(), 32u);
    EXPECT_EQ(from_a.front(), Bytes{2});
    EXPECT_EQ(from_a.back(), Bytes{64});
    EXPECT_TRUE(take_unsolicited(ka).empty());
    // b's frames stayed, in order.
    auto from_b = take_unsolicited(kb);
    ASSERT_EQ(from_b.size(), 32u);
    EXPECT_EQ(from_b.front(), Bytes{1});
    EXPECT_EQ(from_b.back(), Bytes{63});

    record_unsolicited(kb, Bytes{9});
    remove_unsolicited(kb);
    EXPECT_TRUE(take_unsolicited(kb).empty());

    // With the ports interleaved, a take has to pick b's frames from both sides of a's and keep
    // their order.
    record_unsolicited(kb, Bytes{1});
    record_unsolicited(ka, Bytes{2});
    record_unsolicited(kb, Bytes{3});
    EXPECT_EQ(take_unsolicited(kb), (std::vector<Bytes>{{1}, {3}}));
    EXPECT_EQ(take_unsolicited(ka), (std::vector<Bytes>{{2}}));
}

}  // namespace
}  // namespace vqt::com_port::transport::health
