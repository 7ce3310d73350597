// The link monitor over a scripted port list: linking, presence counting,
// dead-port reopening, the guarded blocking call, and the routing of rack
// topics for linked and unknown racks.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <map>
#include <mutex>

#include "com_port/discovery.hpp"
#include "com_port/links.hpp"
#include "com_port/rack.hpp"
#include "com_port_test_util.hpp"
#include "logger/budget.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"

namespace vqt::com_port {
namespace {

using namespace testutil;
using platform::serial::PortListEntry;

// Only the path and the serial number vary. The USB ids and names are the same for each entry, and
// discovery has to accept them as a rack, or no test here would get a link.
PortListEntry chip(std::string port, std::string serial) {
    return PortListEntry{std::move(port), platform::serial::PortType::usb, 0x0403, 0x6015, "FTDI", "FT230X",
                         std::move(serial)};
}


// A fake port that records when it is closed (destroyed).
class ClosingPort final : public platform::serial::Port {
public:
    // The one scripted command lets a serial request get a reply, which a transaction needs before
    // it can go on holding the port.
    ClosingPort(std::string name, std::shared_ptr<std::atomic<std::int64_t>> closed_at)
        : fake_(std::move(name)), closed_at_(std::move(closed_at)) {
        fake_.set_responder(answer({{"A50100", "5A0001"}}));
    }
    // Runs when the last owner lets the port go, so the stored time tells when the port was really
    // closed and not merely unlinked. The tests start the value at 0 and read 0 as still open.
    ~ClosingPort() override {
        closed_at_->store(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    std::uint64_t key() const noexcept override { return fake_.key(); }
    const std::string& name() const noexcept override { return fake_.name(); }
    platform::serial::Expected<std::size_t> bytes_to_read() override { return fake_.bytes_to_read(); }
    platform::serial::Expected<std::size_t> read(std::span<std::uint8_t> buffer) override { return fake_.read(buffer); }
    platform::serial::Expected<void> set_timeout(std::chrono::milliseconds t) override { return fake_.set_timeout(t); }
    platform::serial::Expected<void> write_all(std::span<const std::uint8_t> bytes) override {
        return fake_.write_all(bytes);
    }
    platform::serial::Expected<void> flush() override { return fake_.flush(); }

private:
    test::FakeSerialPort fake_;
    // Shared with the test, which reads the time after this object is gone.
    std::shared_ptr<std::atomic<std::int64_t>> closed_at_;
};

// Runs the real monitor against a scripted port list and fake ports. A test changes the list with
// set_ports, and the monitor picks it up at its next scan on another thread, so results are
// awaited with eventually and not checked straight after the change.
class Links : public TransportTest {
protected:
    std::mutex mutex;
    std::vector<PortListEntry> ports;  // guarded by mutex
    // Tells a link that was kept from one that was closed and opened again.
    std::atomic<int> opens{0};
    std::shared_ptr<test::RecordingAppHandle> handle = std::make_shared<test::RecordingAppHandle>();
    // Both copies are taken while the fixture is constructed, before SetUp or a test changes the
    // originals, and TearDown puts them back.
    LinkTimings saved = link_timings();
    EngineHooks saved_hooks = engine_hooks();
    rt::TaskHandle monitor;
    std::unique_ptr<rt::BlockingPool> pool;  // the guarded calls' pool when a test puts one in

    // Puts in a pool that refuses its first `refusals` jobs (no thread could
    // be started for them) and then works as usual.
    // The first `refusals` starts are refused, from the `other_reason`-th on with another reason.
    void use_pool_refusing(int refusals, int other_reason = INT_MAX) {
        // The link code must stop using the old pool before the assignment below destroys it,
        // which matters when a test calls this twice.
        testing::use_link_pool(nullptr);
        auto starts = std::make_shared<std::atomic<int>>(0);
        pool = std::make_unique<rt::BlockingPool>(
            rt::BlockingTimings{}, "links-test", rt::BlockingLimits{},
            [starts, refusals, other_reason](std::move_only_function<void()> body) -> std::expected<void, std::string> {
                // fetch_add gives the number of starts before this one, counted from 0. With
                // refusals 6 and other_reason 5, starts 0 to 4 fail with the first reason, start 5
                // with the second, and start 6 gets a thread.
                if (const int n = starts->fetch_add(1); n < refusals)
                    return std::unexpected(std::string(n < other_reason ? "no thread left" : "thread limit reached"));
                std::thread(std::move(body)).detach();
                return {};
            });
        testing::use_link_pool(pool.get());
    }

    void SetUp() override {
        TransportTest::SetUp();
        discovery::testing::reset();
        global_app_handle::testing::reset();
        global_app_handle::set_app_handle(handle);
        rack::testing::reset_app_state();
        // Short waits, so that the several scans a test needs fit within its limits of a few
        // seconds.
        link_timings().poll = 50ms;
        link_timings().holder_wait = 200ms;
        install();
        // Called from the monitor's side while the test may be replacing the list, hence the lock
        // and the copy in the result.
        discovery::sources().list_ports = [this] {
            std::lock_guard lock(mutex);
            return std::expected<std::vector<PortListEntry>, std::string>(ports);
        };
        discovery::sources().open = [this](const std::string& name, const platform::serial::OpenOptions&)
            -> platform::serial::Expected<std::unique_ptr<platform::serial::Port>> {
            ++opens;
            return std::make_unique<test::FakeSerialPort>(name);
        };
    }
    void TearDown() override {
        // The monitor goes first, so that no new scan or open starts while the rest is taken down.
        // The order of the steps after it matters too: calls in flight, then the pool, then the
        // hooks, then the racks.
        monitor.abort();
        monitor.wait_for(5s);
        // The aborted monitor's scan or open may still run on the pool and
        // call the hooks put back below.
        EXPECT_TRUE(test::eventually([] { return testing::calls_in_flight() == 0; }, 5s));
        testing::use_link_pool(nullptr);
        // A test's hooks may capture its locals: they go before the racks stop.
        set_engine_hooks(saved_hooks);
        stop_all_racks();
        // An aborted monitor may not have cleared the flag itself, and with the flag still set the
        // next test's monitor would end at once as already running.
        MONITOR_RUNNING = false;
        link_timings() = saved;
        // The hooks set in SetUp capture this fixture, so they must not outlive it.
        discovery::sources() = discovery::Sources{};
        discovery::testing::reset();
        global_app_handle::testing::reset();
        TransportTest::TearDown();
    }
    void set_ports(std::vector<PortListEntry> p) {
        std::lock_guard lock(mutex);
        ports = std::move(p);
    }
    void start() { monitor = runtime.spawn_task("monitor", rack_connection()); }
    // A rack without a row counts as not connected. The test for the row comes first because
    // indexing a missing id would add an empty one to the snapshot.
    bool rack_row_connected(const std::string& id) {
        auto rows = global_app_handle::rack_states_snapshot();
        return rows.contains(id) && rows[id].connected;
    }
};

// Follows one rack through link, loss and return. A rack has to be absent from two scans in a row
// before it is unlinked, and the unlink has to reach the link table and the application's rack
// state alike.
TEST_F(Links, LinkMissingOnceThenUnlinkedAndLinkedAgain) {
    test::LogCapture logs;
    set_ports({chip("/dev/r1", "SC7")});
    start();
    ASSERT_TRUE(test::eventually([&] { return linked_rack("SC7").has_value(); }, 3s));
    // The link's last steps may still run when the table shows the rack.
    EXPECT_TRUE(test::eventually([&] { return rack_row_connected("SC7"); }, 3s));
    EXPECT_TRUE(test::eventually([&] { return active_rack_ports() == std::set<std::string>{"/dev/r1"}; }, 3s));
    EXPECT_TRUE(logs.contains("RACK SC7 | [LINK] phase=start"));
    // Offline application connection: the up announcement is deferred.
    EXPECT_TRUE(test::eventually(
        [&] { return logs.contains("RACK | [LINK] status=deferred reason=app_offline racks=1"); }, 3s));

    // The first scan without the rack only logs scans=1 need=2; the second one unlinks it. The log
    // line must therefore appear exactly once.
    set_ports({});
    ASSERT_TRUE(test::eventually([&] { return !linked_rack("SC7").has_value(); }, 3s));
    EXPECT_EQ(logs.matching("RACK SC7 | phase=presence status=missing scans=1 need=2").size(), 1u);
    EXPECT_TRUE(test::eventually(
        [&] { return logs.contains("RACK | phase=presence status=disconnected port=/dev/r1 serial=SC7"); }, 3s));
    EXPECT_TRUE(test::eventually([&] { return !rack_row_connected("SC7"); }, 3s));
    // The row stays after the unlink and only its connected flag drops, so the application still
    // knows the rack.
    EXPECT_TRUE(global_app_handle::rack_states_snapshot().contains("SC7"));

    set_ports({chip("/dev/r1", "SC7")});
    ASSERT_TRUE(test::eventually([&] { return linked_rack("SC7").has_value(); }, 3s));
    EXPECT_TRUE(test::eventually([&] { return rack_row_connected("SC7"); }, 3s));
    // One open for each of the two links: the scans in between did not open the port again.
    EXPECT_EQ(opens.load(), 2);
}

// A serial transaction held for 10 s does not keep an unlinked rack's port:
// the unlink ends the lease and the port is closed at once.
TEST_F(Links, UnlinkFreesAPortHeldByATransactionAtOnce) {
    auto closed_at = std::make_shared<std::atomic<std::int64_t>>(0);
    // The hook stays in place until TearDown, after this test's locals are gone, so it holds its
    // own share of closed_at.
    discovery::sources().open = [closed_at](const std::string& name, const platform::serial::OpenOptions&)
        -> platform::serial::Expected<std::unique_ptr<platform::serial::Port>> {
        return std::make_unique<ClosingPort>(name, closed_at);
    };
    set_ports({chip("/dev/r1", "SC7")});
    start();
    ASSERT_TRUE(test::eventually([&] { return linked_rack("SC7").has_value(); }, 3s));
    auto linked = *linked_rack("SC7");
    // The slot may be used only under the idempotency mutex. The guard lives to the end of the
    // coroutine, and the lease stays behind in the slot, so the port is still held for up to 10 s
    // after the request has its reply.
    auto held = run([&]() -> asio::awaitable<std::optional<std::pair<std::string, std::string>>> {
        auto guard = co_await linked.idempotency->mutex.lock();
        co_return co_await rack::run_serial_request("RACK SC7 |", "request/1",
                                                    R"({"serial_cmd":"A50100","serial_hold_ms":10000})", linked.port,
                                                    *linked.idempotency->slot, std::nullopt);
    }());
    ASSERT_TRUE(held);
    ASSERT_TRUE(linked.idempotency->slot->lease && linked.idempotency->slot->lease->is_live());
    // This copy shares ownership of the port. If it were kept, the port could not be destroyed by
    // the unlink and closed_at would stay 0.
    linked = LinkedRack{};  // the test keeps no handle of its own

    set_ports({});
    ASSERT_TRUE(test::eventually([&] { return !linked_rack("SC7").has_value(); }, 3s));
    // Read once the test sees the rack gone, which can be slightly after the port was closed. The
    // difference is then negative, and that passes the check below as well.
    const auto unlinked = std::chrono::steady_clock::now().time_since_epoch().count();
    // The limit of 5 s is shorter than the 10 s hold, so a port that came back only when the hold
    // ran out would fail here.
    ASSERT_TRUE(test::eventually([&] { return closed_at->load() != 0; }, 5s)) << "the port stayed open";
    const auto freed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::duration(closed_at->load() - unlinked))
                              .count();
    EXPECT_LT(freed_ms, 50) << "closed " << freed_ms << " ms after the unlink";
}

TEST_F(Links, ASingleMissedScanKeepsTheLink) {
    set_ports({chip("/dev/r1", "SC7")});
    start();
    ASSERT_TRUE(test::eventually([&] { return linked_rack("SC7").has_value(); }, 3s));
    const auto port = linked_rack("SC7")->port;
    test::LogCapture logs;
    // Alternate absent and present scans: never two misses in a row... but
    // the scan pace is not ours, so drop the rack for exactly one scan by
    // counting scans.
    std::atomic<int> scans{0};
    // Exactly the second scan after the hook is changed reports no rack. Waiting for five scans
    // makes sure that later ones have found it again, so the count of misses went back to zero
    // instead of reaching two.
    discovery::sources().list_ports = [&] {
        const int n = ++scans;
        std::vector<PortListEntry> list;
        if (n != 2) list.push_back(chip("/dev/r1", "SC7"));
        return std::expected<std::vector<PortListEntry>, std::string>(list);
    };
    ASSERT_TRUE(test::eventually([&] { return scans.load() >= 5; }, 3s));
    EXPECT_EQ(logs.matching("status=missing scans=1").size(), 1u);
    // The same port handle must still be the live one; a rack that had been unlinked and linked
    // again would have a new port.
    EXPECT_TRUE(rack_port_is_live("SC7", port));
}

TEST_F(Links, ADeadPortIsReopenedAtOnceThenDeferred) {
    set_ports({chip("/dev/r1", "SC7")});
    start();
    ASSERT_TRUE(test::eventually([&] { return linked_rack("SC7").has_value(); }, 3s));
    const auto first = linked_rack("SC7")->port;
    test::LogCapture logs;
    // Three operations that each end with a fault and no success are what health needs to call a
    // port dead. No real I/O is involved.
    auto kill = [](std::uint64_t key) {
        for (int i = 0; i < 3; ++i) {
            transport::health::note_io_fault(key);
            transport::health::finish_op(key);
        }
    };
    kill(first->key());
    // The table may be without the rack for a moment during the reopening, so the port is compared
    // only when there is an entry.
    ASSERT_TRUE(test::eventually([&] { auto r = linked_rack("SC7"); return r && r->port != first; }, 3s));
    EXPECT_TRUE(logs.contains("RACK SC7 | phase=presence status=port_dead failed_ops=3 action=reopen reopens=1 port=/dev/r1"));
    EXPECT_FALSE(rack_port_is_live("SC7", first));
    const auto second = linked_rack("SC7")->port;
    // The second port dies right after the first reopening, so the monitor puts the next one off:
    // reopens stays at 1 in the log, and the rack keeps its link and the dead port meanwhile.
    kill(second->key());
    ASSERT_TRUE(test::eventually([&] { return logs.contains("action=reopen_deferred reopens=1 wait_ms="); }, 3s));
    EXPECT_TRUE(rack_port_is_live("SC7", second));
}

TEST_F(Links, RestartKeepsThePortsAndEndsIdleLeases) {
    test::LogCapture logs;
    // With no rack linked a restart has nothing to do and logs nothing.
    restart_rack_links("credentials_changed");
    EXPECT_TRUE(logs.lines().empty());
    set_ports({chip("/dev/r1", "SC7")});
    start();
    ASSERT_TRUE(test::eventually([&] { return linked_rack("SC7").has_value(); }, 3s));
    auto before = *linked_rack("SC7");
    // Leaves a mark in the old slot, so that the check for an empty last_id further down shows a
    // fresh slot and not one that was never used.
    before.idempotency->slot->remember(9, "x", "y");
    std::vector<std::string> stops;
    EngineHooks hooks;
    hooks.local_stop = [&](const std::string& id, std::string_view reason) { stops.push_back(id + ":" + std::string(reason)); };
    set_engine_hooks(hooks);
    restart_rack_links("credentials_changed");
    EXPECT_TRUE(logs.contains("RACK | [LINK] phase=restart reason=credentials_changed racks=1"));
    auto after = *linked_rack("SC7");
    EXPECT_EQ(after.port, before.port);
    // The restart keeps the open port but replaces the idempotency state, so replies remembered
    // before it are not used after it. The local engine is stopped once, with a reason of its own.
    EXPECT_NE(after.idempotency, before.idempotency);
    EXPECT_FALSE(after.idempotency->slot->last_id());
    EXPECT_EQ(stops, std::vector<std::string>{"SC7:links_restarted"});
}

// The sleep suspends the job first, so the exception is thrown when the job is resumed and has to
// pass through the queue task that awaits it.
asio::awaitable<void> throwing_job() {
    co_await rt::sleep_for(1ms);
    throw std::runtime_error("job broke");
}

asio::awaitable<void> counting_job(std::atomic<int>* ran) {
    ++*ran;
    co_return;
}

TEST_F(Links, APanickingJobIsLoggedAndTheQueueGoesOn) {
    test::LogCapture logs;
    auto queue = std::make_shared<RackJobQueue>(RackJobQueue::Bounds{REQUEST_QUEUE_CAPACITY});
    auto sender = std::make_shared<RequestSender>(queue);
    std::atomic<int> ran{0};
    // Both jobs are queued before the queue task starts, so the failing one runs first. The second
    // can only count if the task survived the exception.
    ASSERT_EQ(sender->send([] { return throwing_job(); }, 0), JobPush::queued);
    ASSERT_EQ(sender->send([&ran] { return counting_job(&ran); }, 0), JobPush::queued);
    auto task = runtime.spawn_task("queue", rack::request_queue(queue));
    ASSERT_TRUE(test::eventually([&] { return ran.load() == 1; }, 2s));
    EXPECT_EQ(logs.matching("RACK | [MQTT] status=request_panicked err=").size(), 1u);
    // The last sender gone: the queue task ends.
    sender.reset();
    ASSERT_TRUE(task.wait_for(2s));
}

TEST_F(Links, TwoMonitorsAtOnceOneEnds) {
    set_ports({});
    start();
    // The first monitor must own the flag before the second one starts; otherwise the second could
    // take it, and run would then not return.
    ASSERT_TRUE(test::eventually([&] { return MONITOR_RUNNING.load(); }, 2s));
    test::LogCapture logs;
    run(rack_connection());
    EXPECT_TRUE(logs.contains("RACK | phase=rack_connection status=already_running"));
}

TEST_F(Links, ShutdownStopsTheMonitorAndClosesEveryRack) {
    set_ports({chip("/dev/r1", "SC7"), chip("/dev/r2", "SC8")});
    start();
    ASSERT_TRUE(test::eventually([&] { return linked_rack_ids().size() == 2; }, 3s));
    test::LogCapture logs;
    // The shutdown releases the racks itself, and the monitor is not aborted here: it has to
    // notice the shutdown and end on its own, clearing its flag.
    run(shutdown());
    EXPECT_TRUE(linked_rack_ids().empty());
    EXPECT_TRUE(logs.contains("RACK | phase=shutdown status=ports_released"));
    ASSERT_TRUE(monitor.wait_for(3s));
    EXPECT_TRUE(logs.contains("RACK | phase=rack_connection status=stopped reason=app_shutdown"));
    EXPECT_FALSE(MONITOR_RUNNING.load());
    // Only the first resume has a shutdown to undo; the second finds none and returns false.
    EXPECT_TRUE(resume());
    EXPECT_FALSE(resume());
}

TEST_F(Links, BoundedBlockingSkipsTimesOutAndReportsPanics) {
    test::LogCapture logs;
    std::atomic<bool> release{false};
    std::function<int()> slow = [&] {
        while (!release.load()) std::this_thread::sleep_for(5ms);
        return 1;
    };
    // The wait ends after 50 ms but the function itself goes on, blocked until release is set. Its
    // name stays taken until it returns, which keeps slow calls from piling up on the pool.
    EXPECT_EQ(run(bounded_blocking<int>("op", 50ms, slow)), std::nullopt);
    EXPECT_TRUE(logs.contains("RACK | phase=presence status=call_timeout op=op timeout_ms=50"));
    // Still in flight: the next call of that name is skipped.
    EXPECT_EQ(run(bounded_blocking<int>("op", 50ms, slow)), std::nullopt);
    EXPECT_TRUE(logs.contains("RACK | phase=presence status=skipped reason=previous_call_in_flight op=op"));
    release = true;
    std::function<int()> fast = [] { return 7; };
    // The slow call needs a moment to return after its release. Until then calls named op are
    // skipped and give no value, so this is tried again until the 7 comes through.
    ASSERT_TRUE(test::eventually([&] { return run(bounded_blocking<int>("op", 1s, fast)) == 7; }, 2s));
    std::function<int()> boom = []() -> int { throw std::runtime_error("boom"); };
    EXPECT_EQ(run(bounded_blocking<int>("bad", 1s, boom)), std::nullopt);
    EXPECT_TRUE(logs.contains("RACK | phase=presence status=call_failed reason=panic op=bad"));
}

// A guarded call that the pool refuses is an error the monitor survives: the
// name does not stay in flight, so the next open and the next pass run. A
// refusal that repeats is an error within the log's budget, beyond it
// counted, whatever its reason; the count is written when a call of that
// name gets through again.
TEST_F(Links, ACallThePoolRefusesLeavesNothingInFlight) {
    test::LogCapture logs;
    // A budget of one line per place and peer, so that a few refusals are held back.
    auto tight = logger::LogBudget::defaults();
    // With one line per place and peer, the first refusal is written and the repeats are counted,
    // so six refusals are enough to see both.
    tight.normal.place = tight.debug.place = {1, 1};
    logger::testing::reset_log_budget(tight);
    const std::string REFUSAL = "cannot start a thread for blocking work: no thread left";
    const std::string OTHER = "cannot start a thread for blocking work: thread limit reached";
    use_pool_refusing(6, 5);
    const discovery::RackInfo rack{"/dev/r1", "SC7", "Lisle Design Ltd", "Smart Card Rack", "chip",
                                   &discovery::LISLE_RACK, 0x0403, 0x6015};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(run(open_rack_blocking(rack)), nullptr);
    const auto open_refused = logs.matching("RACK | phase=presence status=call_refused op=open:/dev/r1 err=" + REFUSAL);
    ASSERT_EQ(open_refused.size(), 1u);
    EXPECT_NE(open_refused[0].find(" ERROR "), std::string::npos) << open_refused[0];
    EXPECT_FALSE(logs.contains("not written: call_refused"));
    // The seventh start is the first that the pool accepts. A port comes back only if the refused
    // calls gave up their name, and this success also makes the log write its held-back count.
    EXPECT_NE(run(open_rack_blocking(rack)), nullptr) << "the refused open stayed in flight";
    // Six refusals less the one written make five. The last of them had the other reason and is
    // still part of the same count, which is kept by place and name and not by text.
    const auto summary = logs.matching(" ERROR [com_port] open:/dev/r1 repeated 5 times in 0s, not written: "
                                       "call_refused; first: RACK | phase=presence status=call_refused op=open:/dev/r1 "
                                       "err=" + REFUSAL);
    ASSERT_EQ(summary.size(), 1u) << "the other reason was counted with the first";
    EXPECT_NE(summary[0].find("; last: RACK | phase=presence status=call_refused op=open:/dev/r1 err=" + OTHER),
              std::string::npos)
        << summary[0];
    logger::testing::reset_log_budget();
    EXPECT_FALSE(logs.contains("previous_call_in_flight"));

    // Now the refusal hits the monitor's own scan. The first pass fails and is logged, and a later
    // pass has to link the rack as usual.
    use_pool_refusing(1);
    set_ports({chip("/dev/r1", "SC7")});
    start();
    EXPECT_TRUE(test::eventually([&] { return linked_rack("SC7").has_value(); }, 3s))
        << "discovery stopped after the refused scan";
    const auto refused = logs.matching("RACK | phase=presence status=call_refused op=scan err=" + REFUSAL);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("ERROR"), std::string::npos) << refused[0];
    EXPECT_FALSE(logs.contains("reason=panic"));
}

// The return value tells whether the topic belongs to the racks. Only the exact, case-sensitive
// prefix "rack/" counts; under it even malformed topics and those of unknown racks are taken,
// logged and dropped, and only a linked rack's known topics become commands.
TEST_F(Links, RackTopicRouting) {
    set_ports({chip("/dev/r1", "SC1")});
    start();
    ASSERT_TRUE(test::eventually([&] { return linked_rack("SC1").has_value(); }, 3s));
    std::vector<std::string> stops;
    EngineHooks hooks;
    hooks.local_stop = [&](const std::string& id, std::string_view reason) {
        stops.push_back(id + ":" + std::string(reason));
    };
    set_engine_hooks(hooks);
    struct Case {
        const char* topic;
        bool taken;
        const char* log;  // "" for none
        bool stops_engine;
    };
    // A request with an empty id is still a command, while "requests" is an unknown topic. Request
    // and watch stop the local engine of the rack; profile does not.
    const Case cases[] = {
        {"racks/SC1/x", false, "", false},
        {"Rack/SC1/request/1", false, "", false},
        {"rack/", true, "RACK | [MQTT] status=ignored reason=malformed_rack_topic topic=rack/", false},
        {"rack/SC1", true, "reason=malformed_rack_topic topic=rack/SC1", false},
        {"rack/SC1/", true, "reason=malformed_rack_topic topic=rack/SC1/", false},
        {"rack//request/1", true, "reason=malformed_rack_topic topic=rack//request/1", false},
        {"rack/SC9/request/1", true, "RACK SC9 | [MQTT] status=ignored reason=rack_not_linked topic=rack/SC9/request/1", false},
        {"rack/SC1/requests", true, "RACK SC1 | [MQTT] status=ignored reason=unknown_topic topic=rack/SC1/requests", false},
        {"rack/SC1/foo", true, "RACK SC1 | [MQTT] status=ignored reason=unknown_topic topic=rack/SC1/foo", false},
        {"rack/SC1/request/", true, "RACK SC1 | [MQTT] event=command topic=rack/SC1/request/ bytes=2", true},
        {"rack/SC1/watch", true, "RACK SC1 | [MQTT] event=command topic=rack/SC1/watch", true},
        {"rack/SC1/profile", true, "RACK SC1 | [MQTT] event=command topic=rack/SC1/profile", false},
    };
    mqtt::client::MqttClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        stops.clear();
        test::LogCapture logs;
        // The payload has two characters, which is the bytes=2 expected in the log of the request
        // case.
        EXPECT_EQ(rack::handle_app_publish(client, c.topic, "{}", 1), c.taken);
        if (*c.log) {
            EXPECT_TRUE(logs.contains(c.log));
        } else {
            EXPECT_TRUE(logs.lines().empty());
        }
        EXPECT_EQ(stops.size(), c.stops_engine ? 1u : 0u);
    }
}

}  // namespace
}  // namespace vqt::com_port
