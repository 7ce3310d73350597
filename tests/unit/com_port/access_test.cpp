// Slot access leases: authentication against discovery on one slot, tokens,
// the 65 s life on an injected clock, and the server-discovery cancel.
#include <atomic>

#include "com_port_test_util.hpp"
#include "support/log_capture.hpp"

namespace vqt::com_port::access {
namespace {

using namespace testutil;
constexpr auto AUTH = LeaseKind::auth;
constexpr auto DISC = LeaseKind::discovery;

// Drives the slot table directly with explicit times, so neither a port nor a coroutine is
// involved.
TEST(SlotsTable, AcquireAndReleaseRules) {
    const auto t0 = Clock::time_point{} + std::chrono::hours(1);
    // One call on the table. An acquire step must carry a token, since the loop dereferences it;
    // in a release step nullopt means any owner. `at` is an offset from t0 and reaches acquire
    // only, as release takes no time.
    struct Step {
        enum { acquire, release } what;
        std::uint16_t slot;
        LeaseKind kind;
        std::chrono::seconds at;
        std::optional<std::uint64_t> token;
        bool result;
    };
    // The steps of a case run in order on one table, so each result depends on those before it.
    // The rows at 64 s (refused) and 65 s (granted) pin the limit: a lease blocks the other kind
    // only while it is younger than 65 s. In the token case the ignored release by token 1 leaves
    // token 2's lease in place, which is why discovery is still refused right after it.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"auth on 5 refuses discovery on 5, grants discovery on 6",
         {{Step::acquire, 5, AUTH, 0s, 1, true}, {Step::acquire, 5, DISC, 1s, 77, false},
          {Step::acquire, 6, DISC, 1s, 77, true}}},
        {"discovery on 5 refuses auth on 5",
         {{Step::acquire, 5, DISC, 0s, 77, true}, {Step::acquire, 5, AUTH, 64s, 1, false}}},
        {"a lease of the other kind no longer counts after 65 s",
         {{Step::acquire, 5, DISC, 0s, 77, true}, {Step::acquire, 5, AUTH, 65s, 1, true}}},
        {"a second auth replaces the token; the first owner's release is ignored",
         {{Step::acquire, 5, AUTH, 0s, 1, true}, {Step::acquire, 5, AUTH, 1s, 2, true},
          {Step::release, 5, AUTH, 2s, 1, false}, {Step::acquire, 5, DISC, 2s, 77, false},
          {Step::release, 5, AUTH, 2s, 2, true}, {Step::acquire, 5, DISC, 2s, 77, true}}},
        {"a discovery takes over a discovery lease",
         {{Step::acquire, 3, DISC, 0s, 10, true}, {Step::acquire, 3, DISC, 1s, 11, true},
          {Step::release, 3, DISC, 1s, 10, false}, {Step::release, 3, DISC, 1s, 11, true}}},
        {"release without token removes the lease of that kind, whoever owns it",
         {{Step::acquire, 9, AUTH, 0s, 4, true}, {Step::release, 9, DISC, 0s, std::nullopt, false},
          {Step::release, 9, AUTH, 0s, std::nullopt, true}, {Step::release, 9, AUTH, 0s, std::nullopt, false}}},
        {"an expired lease is still released by its owner",
         {{Step::acquire, 2, AUTH, 0s, 4, true}, {Step::release, 2, AUTH, 100s, 4, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Slots slots;
        int i = 0;
        for (const auto& s : c.steps) {
            SCOPED_TRACE(i++);
            if (s.what == Step::acquire) {
                EXPECT_EQ(slots.acquire(s.slot, s.kind, t0 + s.at, *s.token), s.result);
            } else {
                EXPECT_EQ(slots.release(s.slot, s.kind, s.token), s.result);
            }
        }
    }
}

// Gives each test a fake rack and a lease clock that moves only through advance(). Sleeps,
// wait_for and direct Clock::now() calls still run on real time.
struct Access : TransportTest {
    FakeRack rack = fake_rack();
    // The lease clock: starts now, moved by the test.
    Clock::time_point base = Clock::now();
    // Atomic because the test changes it while a spawned task may be reading the clock, and shared
    // so that the clock function keeps it alive by itself.
    std::shared_ptr<std::atomic<std::int64_t>> offset_ms = std::make_shared<std::atomic<std::int64_t>>(0);
    void SetUp() override {
        TransportTest::SetUp();
        // Captures copies of the base and the pointer instead of `this`, so the function doesn't
        // depend on the fixture's lifetime.
        timings().now = [base = base, offset = offset_ms] { return base + std::chrono::milliseconds(offset->load()); };
    }
    // Steps add up: 60 s and then 5 s put the lease clock 65 s past where it was.
    void advance(std::chrono::milliseconds d) { *offset_ms += d.count(); }
};

TEST_F(Access, DiscoveryIsRefusedAtOnceAndAuthWinsItsSlotBack) {
    test::LogCapture logs;
    EXPECT_TRUE(run(acquire(rack.port, 5, AUTH, 1)));
    EXPECT_TRUE(auth_active(rack.port, 5));
    // Real time, not the lease clock: this shows that a refused discovery returns without waiting,
    // whereas an auth would wait for the slot.
    const auto start = Clock::now();
    EXPECT_FALSE(run(acquire(rack.port, 5, DISC, 900)));
    EXPECT_LT(Clock::now() - start, 100ms);
    EXPECT_TRUE(logs.contains("SLOT 5 owner=discovery token=900 status=refused waited_ms=0"));
    EXPECT_TRUE(run(acquire(rack.port, 6, DISC, 900)));
    EXPECT_FALSE(auth_active(rack.port, 6));

    // Token 2 doesn't own the lease taken with token 1, so this release must change nothing.
    release(rack.port, 5, AUTH, 2);
    EXPECT_TRUE(logs.contains("SLOT 5 owner=auth token=2 status=release_ignored"));
    EXPECT_TRUE(auth_active(rack.port, 5));
    release(rack.port, 5, AUTH, std::nullopt);
    EXPECT_TRUE(logs.contains("SLOT 5 owner=auth token=any status=released"));
    EXPECT_FALSE(auth_active(rack.port, 5));
}

TEST_F(Access, AuthWaitsForADiscoveryLeaseToBeReleased) {
    EXPECT_TRUE(run(acquire(rack.port, 3, DISC, 42)));
    std::atomic<int> granted{-1};
    // The lambda captures nothing and takes the port and result as parameters. Parameters are kept
    // in the coroutine's frame, while captures would die with the temporary lambda at the end of
    // this statement. `granted` is passed by reference and must outlive the task; -1 means no
    // answer yet.
    auto task = runtime.spawn_task("auth", [](transport::SharedPort p, std::atomic<int>& g) -> asio::awaitable<void> {
        g = co_await acquire(p, 3, AUTH, 1) ? 1 : 0;
    }(rack.port, granted));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(granted.load(), -1);  // still waiting
    // The lease clock never moves in this test, so the grant can only come from this release and
    // not from expiry.
    release(rack.port, 3, DISC, 42);
    ASSERT_TRUE(task.wait_for(2s));
    EXPECT_EQ(granted.load(), 1);
    EXPECT_TRUE(auth_active(rack.port, 3));
}

TEST_F(Access, AuthIsGrantedWhenTheDiscoveryLeaseExpiresAndRefusedAfter65sOtherwise) {
    for (bool refreshed : {false, true}) {
        SCOPED_TRACE(refreshed ? "discovery refreshed at 60 s" : "discovery left to expire");
        auto rack2 = fake_rack();
        EXPECT_TRUE(run(acquire(rack2.port, 4, DISC, 42)));
        std::atomic<int> granted{-1};
        test::LogCapture logs;
        auto task = runtime.spawn_task("auth", [](transport::SharedPort p, std::atomic<int>& g) -> asio::awaitable<void> {
            g = co_await acquire(p, 4, AUTH, 1) ? 1 : 0;
        }(rack2.port, granted));
        // Real time for the task to begin its wait before the clock jumps. If it began after the
        // jump, its wait would be counted from 60 s and waited_ms would not be 65000.
        std::this_thread::sleep_for(60ms);
        advance(60s);
        if (refreshed) {
            // Succeeds although an auth is waiting, since a waiter doesn't reserve the slot. Token
            // 43 replaces 42 and the life starts again, so this lease lasts until 125 s after the
            // first one was taken.
            EXPECT_TRUE(run(acquire(rack2.port, 4, DISC, 43)));
        }
        // Gives the waiter a chance to look at the slot at 60 s, when neither variant may have
        // answered.
        std::this_thread::sleep_for(60ms);
        EXPECT_EQ(granted.load(), -1);
        advance(5s);  // 65 s after the start: the first lease has expired, the refreshed one has not
        ASSERT_TRUE(task.wait_for(2s));
        // At 65 s the old lease ends at the same moment as the auth's longest wait. A slot that is
        // free by then is granted; one still held is refused.
        if (!refreshed) {
            EXPECT_EQ(granted.load(), 1);
            EXPECT_TRUE(logs.contains("SLOT 4 owner=auth token=1 status=acquired waited_ms=65000"));
        } else {
            EXPECT_EQ(granted.load(), 0);
            EXPECT_TRUE(logs.contains("SLOT 4 owner=auth token=1 status=refused waited_ms=65000"));
        }
    }
}

TEST_F(Access, CancelDiscoveryDropsServerLeasesOnly) {
    auto other = fake_rack();
    EXPECT_TRUE(run(acquire(rack.port, 1, DISC, LOCAL_TOKEN_BASE - 1)));
    EXPECT_TRUE(run(acquire(rack.port, 2, DISC, LOCAL_TOKEN_BASE)));
    EXPECT_TRUE(run(acquire(other.port, 1, DISC, 7)));
    EXPECT_TRUE(run(acquire(other.port, 2, AUTH, 7)));
    // Takes no port: it has to reach the leases of both racks.
    cancel_discovery();
    // A server discovery lease is gone: an auth gets the slot at once.
    EXPECT_TRUE(run(acquire(rack.port, 1, AUTH, 1)));
    // The lease clock stands still, so these grants can't be due to expiry.
    EXPECT_TRUE(run(acquire(other.port, 1, AUTH, 1)));
    // The engine's lease and the auth lease stay.
    {
        auto held = slots(rack.port)->lock();
        // Must stop the test on failure, because the lookups below need the entry to exist.
        ASSERT_EQ(held->leases().count(2), 1u);
        EXPECT_EQ(held->leases().at(2).kind, DISC);
        EXPECT_EQ(held->leases().at(2).token, LOCAL_TOKEN_BASE);
    }
    EXPECT_TRUE(auth_active(other.port, 2));
}

// Server request ids are 64-bit: a lease taken for a server request is
// cancelled by its origin, whatever its id, and an engine lease never is.
TEST_F(Access, CancelDiscoveryGoesByOriginNotByTokenSize) {
    // `cancelled` is true when the lease must be gone after cancel_discovery().
    struct Case {
        const char* name;
        std::uint64_t token;
        Origin origin;
        bool cancelled;
    };
    // The second row uses the same token that survives in the test above, where no origin is
    // passed. Here Origin::server is given and the lease must go, so the stated origin outweighs
    // the number.
    const Case cases[] = {
        {"server id below 2^40", 7, Origin::server, true},
        {"server id of 2^40", LOCAL_TOKEN_BASE, Origin::server, true},
        {"largest server id", UINT64_MAX, Origin::server, true},
        {"engine token", LOCAL_TOKEN_BASE + 3, Origin::local, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = fake_rack();
        EXPECT_TRUE(run(acquire(r.port, 9, DISC, c.token, c.origin)));
        cancel_discovery();
        auto held = slots(r.port)->lock();
        EXPECT_EQ(held->leases().count(9) == 0, c.cancelled);
    }
}

// Leases belong to the port object, not to the slot number: the first rack still holds slot 5 for
// auth while discovery gets slot 5 on the second.
TEST_F(Access, AReopenedPortStartsWithoutLeases) {
    EXPECT_TRUE(run(acquire(rack.port, 5, AUTH, 1)));
    auto reopened = fake_rack();
    EXPECT_FALSE(auth_active(reopened.port, 5));
    EXPECT_TRUE(run(acquire(reopened.port, 5, DISC, 3)));
}

TEST_F(Access, SnapshotListsLiveLeasesSorted) {
    EXPECT_TRUE(run(acquire(rack.port, 12, AUTH, 3)));
    EXPECT_TRUE(run(acquire(rack.port, 2, DISC, 9)));
    // Both leases are now 1.5 s old, so each has 65000 - 1500 = 63500 ms left.
    advance(1500ms);
    test::LogCapture logs;
    log_leases_snapshot();
    const auto id = fmt::format("{}", rack.port->key());
    const auto lines = logs.matching("[DEBUG] snapshot=slot_leases count=");
    ASSERT_EQ(lines.size(), 1u);
    // The order is that of text, not of numbers: "/12" comes before "/2". Searching for a part of
    // the line leaves the text around the list open.
    EXPECT_NE(lines[0].find(fmt::format("{0}/12:auth:token=3:left_ms=63500,{0}/2:discovery:token=9:left_ms=63500", id)),
              std::string::npos)
        << lines[0];
}

}  // namespace
}  // namespace vqt::com_port::access
