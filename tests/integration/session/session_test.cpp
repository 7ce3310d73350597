// A card inserted into a reader of the private pcscd is found by the monitor's
// sweep, identified, and served over its own MQTT connection at the test
// broker; removal, removal by request and a stuck card end the session.

#include <functional>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "broker_fixture.hpp"
#include "config/cache.hpp"
#include "config/init.hpp"
#include "config/services.hpp"
#include "ui_state/global_app_handle.hpp"
#include "server_link/teardown.hpp"
#include "pcsc_rig.hpp"
#include "rt/rt.hpp"
#include "smart_card/monitor.hpp"
#include "smart_card/reader_io.hpp"
#include "smart_card/smart_card.hpp"
#include "smart_card/sweep.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"
#include "test_client.hpp"
#include "support/eventually.hpp"

namespace vqt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::LogCapture;
using test::MqttBroker;
using test::MqttTestClient;
using test::PcscRig;
using test::VirtualCardControl;

// Key of the card in the written config, and also its MQTT client name: the tests find its traffic
// under from/DRV0000000000001/.
constexpr const char* CARD = "DRV0000000000001";
// Sixteen hex digits, so eight bytes: the length that the card read 00B0000108 asks for in its
// last byte.
constexpr const char* ICCID = "0102030405060708";
// Left out of the config that SetUp writes, so a card carrying it can be identified but matches no
// registered card number.
constexpr const char* OTHER_ICCID = "0A0B0C0D0E0F1011";

// The shared poll, with this file's default deadline.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline = 15s) {
    // The full qualification matters: a plain eventually(cond, deadline) would pick this wrapper
    // and recurse.
    return vqt::test::eventually(cond, deadline);
}

// A longer prefix narrows the match, since an event line holds the command and then the response.
// The trailing space in "apdu " keeps "apdu-held" lines out of the count.
std::size_t count_prefix(const std::vector<std::string>& events, const std::string& prefix) {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const std::string& e) { return e.starts_with(prefix); }));
}

// Runs a coroutine on the process runtime and waits for it.
void run_on_runtime(asio::awaitable<void> op, std::chrono::milliseconds deadline = 30s) {
    // A timeout and a task that ended without completing both throw, so the code after a call can
    // rely on the operation having run to its end.
    auto task = rt::spawn_task("test", std::move(op));
    auto outcome = task.wait_for(deadline);
    if (!outcome || !outcome->completed()) throw std::runtime_error("task did not complete");
}

// Reads the size with the pool mutex held: g lives until the return value has been computed. The
// loop has no deadline, so a lock that is never released would hang the test here.
std::size_t pool_size() {
    auto& pool = smart_card::TASK_POOL();
    for (;;) {
        if (auto g = pool.mutex.try_lock()) return pool.entries.size();
        std::this_thread::sleep_for(1ms);
    }
}

class SessionTest : public ::testing::Test {
protected:
    // The order matters. The broker comes first because its port goes into the config, the config
    // must exist before init_config reads it, and the monitor thread starts last, when the app
    // handle, rig and hooks it depends on are in place. A failed ASSERT leaves SetUp early, and
    // gtest then skips the test body but still runs TearDown.
    void SetUp() override {
        auto broker = MqttBroker::start();
        ASSERT_TRUE(broker) << broker.error();
        broker_ = std::move(*broker);
        auto tester = MqttTestClient::connect(broker_->port());
        ASSERT_TRUE(tester) << tester.error();
        tester_ = std::move(*tester);

        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/vqt-session-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        std::filesystem::create_directories(home_ / "Documents" / "vqt");
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file before init_config loads it.
        std::ofstream(home_ / "Documents" / "vqt" / "config.yaml")
            << "name: Kestrum\nversion: \"0.8.2\"\ndescription: \"\"\nident: VQT1734000000001\n"
            << "server:\n  host: \"127.0.0.1:" << broker_->port() << "\"\n"
            << "cards:\n  " << CARD << ":\n    iccid: \"" << ICCID << "\"\n    name: First\n";
        ::setenv("HOME", home_.c_str(), 1);
        // The config state belongs to the process, so it is reset for each test before loading
        // from the new HOME.
        config::init::testing::reset();
        config::cache::testing::reset();
        ASSERT_TRUE(config::init::init_config().has_value());

        global_app_handle::testing::reset();
        handle_ = std::make_shared<test::RecordingAppHandle>();
        global_app_handle::set_app_handle(handle_);
        smart_card::sweep::testing::reset();

        rig_ = std::make_unique<PcscRig>();
        mqtt::teardown::install_card_services();
        smart_card::sweep::install();
        // Set before the monitor thread exists, so the write cannot race with run().
        smart_card::monitor::timings().wait_timeout_ms = 1000;
        monitor_ = std::make_unique<smart_card::monitor::Monitor>();
        // The test's own monitor borrows the hooks of the process monitor, which is why they are
        // fetched only after sweep::install().
        monitor_->set_sweep_hooks(smart_card::monitor::process_monitor().sweep_hooks());
        // The thread holds a plain pointer to the monitor, so monitor_ must stay alive until the
        // thread is joined.
        monitor_thread_ = std::jthread([m = monitor_.get()](std::stop_token stop) { m->run(stop); });
    }

    // The monitor stops first, so no sweep can open a new session while the existing ones are
    // being removed. Connections are then closed while the broker and rig still exist, and the
    // card controls go before the rig that handed them out.
    void TearDown() override {
        // Not joinable when SetUp failed before starting the thread.
        if (monitor_thread_.joinable()) {
            monitor_thread_.request_stop();
            monitor_thread_.join();
        }
        run_on_runtime(mqtt::teardown::remove_connections_all());
        cards_.clear();
        rig_.reset();
        global_app_handle::testing::reset();
        // With an error code, remove_all reports a failed cleanup without throwing out of
        // TearDown.
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }

    // The returned reference stays valid when later calls grow cards_, because the vector moves
    // the owning pointers and not the controls. The ICCID is set here, before the caller inserts
    // the card.
    VirtualCardControl& card(int slot, const std::string& iccid) {
        cards_.push_back(rig_->card(slot));
        cards_.back()->set_iccid(iccid);
        return *cards_.back();
    }
    std::string reader(int slot) const { return rig_->reader_name(slot); }

    // Copies the payloads in the order the handle returns them; the tests treat back() as the
    // reader's latest state.
    std::vector<nlohmann::ordered_json> rows_for(const std::string& reader_name) const {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& e : handle_->events_named("global-cards-sync"))
            if (e.payload["reader_name"] == reader_name) out.push_back(e.payload);
        return out;
    }

    std::unique_ptr<MqttBroker> broker_;
    std::unique_ptr<MqttTestClient> tester_;
    std::filesystem::path home_;
    std::shared_ptr<test::RecordingAppHandle> handle_;
    std::unique_ptr<PcscRig> rig_;
    std::vector<std::unique_ptr<VirtualCardControl>> cards_;
    std::unique_ptr<smart_card::monitor::Monitor> monitor_;
    // Declared after monitor_ and therefore destroyed before it; the jthread destructor requests
    // stop and joins, so run() never outlives its monitor.
    std::jthread monitor_thread_;
};

TEST_F(SessionTest, RegisteredCardIsServedAnsweredAndEndedOnRemoval) {
    LogCapture log;
    auto& vcard = card(0, ICCID);
    vcard.insert();

    // One MQTT client named after the card number asks the status question.
    auto connected = tester_->wait_message(std::string("from/") + CARD + "/$connected", 20s);
    ASSERT_TRUE(connected) << "no connect at the broker";
    auto status = tester_->wait_message(std::string("from/") + CARD + "/status", 10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->payload, "{}");
    EXPECT_EQ(status->qos, 1);
    EXPECT_TRUE(log.contains(std::string("INFO  [smart_card::sweep] ICCID: ") + ICCID));
    EXPECT_EQ(pool_size(), 1u);

    // The sweep's reader row, then the session's online row.
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : rows_for(reader(0)))
            if (r["online"] == true) return true;
        return false;
    }));
    auto rows = rows_for(reader(0));
    // Takes the first row with an ICCID, skipping rows sent while the reader had none. This is the
    // sweep's row, not the later one with online true.
    auto probed = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r["iccid"] != ""; });
    ASSERT_NE(probed, rows.end());
    EXPECT_EQ((*probed)["iccid"], ICCID);
    EXPECT_EQ((*probed)["card_number"], CARD);
    EXPECT_EQ((*probed)["card_state"], "State(CHANGED | PRESENT)");
    // JSON null, as distinct from false: the sweep's row makes no statement about the connection.
    EXPECT_EQ((*probed)["online"], nullptr);

    // The ATR 3b80800101 is conclusive for T=1: stored in the registry.
    ASSERT_TRUE(eventually([] {
        auto c = config::cache::get_card_config_from_cache(CARD);
        return c && c->t_protocol == std::optional<std::string>("T1");
    }));
    // The card saw exactly the two APDUs of the ICCID read.
    auto events = vcard.events();
    // A total of two, with one match for each command below, rules out any further or repeated
    // exchange.
    EXPECT_EQ(count_prefix(events, "apdu "), 2u);
    EXPECT_EQ(count_prefix(events, "apdu 00A4020C020002 9000"), 1u);
    EXPECT_EQ(count_prefix(events, std::string("apdu 00B0000108 ") + ICCID + "9000"), 1u);

    // A session start answers from the stored ATR without touching the card.
    vcard.clear_events();
    ASSERT_TRUE(tester_->send_to(CARD, "request/7", R"({"finish":false,"payload":""})"));
    auto start = tester_->wait_message(std::string("from/") + CARD + "/response/7");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->payload, R"({"payload":"3b80800101","protocol":"T1"})");
    EXPECT_EQ(count_prefix(vcard.events(), "apdu "), 0u);

    // An exchange reaches the card; the same request id again is answered from the cache.
    ASSERT_TRUE(tester_->send_to(CARD, "request/8", R"({"finish":false,"payload":"00A4020C020002"})"));
    auto first = tester_->wait_message(std::string("from/") + CARD + "/response/8");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, R"({"payload":"9000"})");
    // The body is deliberately not JSON: the stored answer can only come back if the request id is
    // looked up without needing a valid body.
    ASSERT_TRUE(tester_->send_to(CARD, "request/8", "not even json"));
    auto again = tester_->wait_message(std::string("from/") + CARD + "/response/8");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->payload, first->payload);
    EXPECT_EQ(count_prefix(vcard.events(), "apdu 00A4020C020002"), 1u);

    // Removal: the sweep ends the session and the client leaves the broker.
    vcard.remove();
    const auto removed_at = Clock::now();
    auto gone = tester_->wait_message(std::string("from/") + CARD + "/$disconnected", 10s);
    ASSERT_TRUE(gone);
    // Stricter than the 10 s wait above, so a late disconnect fails here as slow while a missing
    // one fails at the wait.
    EXPECT_LT(Clock::now() - removed_at, 5s);
    ASSERT_TRUE(eventually([&] {
        return log.contains(std::string(CARD) + " | [CONN] phase=shutdown status=closed_cleanly reason=card_removed");
    }));
    EXPECT_TRUE(log.contains(std::string("Removed stale ProcessingCard for reader ") + reader(0) +
                             " with old ATR 3b80800101"));
    // Checked without polling: by the time the closing lines are logged, the entry must already be
    // gone.
    EXPECT_EQ(pool_size(), 0u);
    ASSERT_TRUE(eventually([&] {
        auto r = rows_for(reader(0));
        return !r.empty() && r.back()["iccid"] == "" && r.back()["card_number"] == "";
    }));
}

TEST_F(SessionTest, UnregisteredCardIsProbedOncePerInsertionAndNotServed) {
    LogCapture log;
    auto& unknown = card(0, OTHER_ICCID);
    unknown.insert();
    ASSERT_TRUE(eventually([&] { return log.contains(std::string("[smart_card::sweep] ICCID: ") + OTHER_ICCID); }));
    ASSERT_TRUE(eventually([&] {
        auto r = rows_for(reader(0));
        return !r.empty() && r.back()["iccid"] == OTHER_ICCID;
    }));
    EXPECT_EQ(rows_for(reader(0)).back()["card_number"], "");
    EXPECT_TRUE(log.contains("ClientID is empty. Cannot ensure connection."));

    // A change in the other reader sweeps reader 0 again: the memo skips it.
    auto& served = card(1, ICCID);
    served.insert();
    // The second card's connect proves that a sweep ran after its insertion, which gives the
    // counts below their meaning.
    ASSERT_TRUE(tester_->wait_message(std::string("from/") + CARD + "/$connected", 20s));
    EXPECT_EQ(log.matching(std::string("[smart_card::sweep] ICCID: ") + OTHER_ICCID).size(), 1u);
    EXPECT_TRUE(log.contains("card already probed and unserved, skipping"));
    // The events were never cleared, so this covers the card's whole time in the reader: one ICCID
    // read across all sweeps.
    EXPECT_EQ(count_prefix(unknown.events(), "apdu 00B0000108"), 1u);
    EXPECT_EQ(pool_size(), 1u);

    // Taken out and put back: a new insertion is probed again.
    unknown.remove();
    // Waits until the reader is reported empty; otherwise the new insert could follow so closely
    // that the removal goes unnoticed.
    ASSERT_TRUE(rig_->wait_for_card(reader(0), false));
    unknown.insert();
    ASSERT_TRUE(eventually([&] { return log.matching(std::string("[smart_card::sweep] ICCID: ") + OTHER_ICCID).size() == 2u; }));
    EXPECT_EQ(tester_->count(std::string("from/") + OTHER_ICCID + "/$connected"), 0u);
}

TEST_F(SessionTest, RemovalByRequestNeverWaitsForAStuckCardCall) {
    LogCapture log;
    auto& vcard = card(0, ICCID);
    vcard.insert();
    ASSERT_TRUE(tester_->wait_message(std::string("from/") + CARD + "/status", 20s));

    // An exchange that hangs in the card: the session sits in its card call.
    vcard.rule("0084000008", "hang");
    ASSERT_TRUE(tester_->send_to(CARD, "request/1", R"({"finish":false,"payload":"0084000008"})"));
    // Removal may begin only once the card is holding the call; otherwise the test could time an
    // idle session and pass without meeting the stuck case.
    ASSERT_TRUE(vcard.wait_event("apdu-held 0084000008"));
    ASSERT_TRUE(smart_card::reader_io::reader_io_in_flight(reader(0)));

    const auto begun = Clock::now();
    run_on_runtime(config::services::remove_connections({CARD}));
    const auto took = Clock::now() - begun;
    // 2000 ms clean-close wait, then at most 2 s for the reader: never the card's 30 s.
    EXPECT_LT(took, 8s);
    EXPECT_TRUE(log.contains(std::string(CARD) +
                             " | [CONN] phase=shutdown status=force_abort reason=flush_timeout_2000ms"));
    EXPECT_TRUE(log.contains("[CONN] phase=shutdown status=handle_close_timeout reason=removed_by_request readers=[\"" +
                             reader(0) + "\"]"));
    EXPECT_EQ(pool_size(), 0u);
    ASSERT_TRUE(tester_->wait_message(std::string("from/") + CARD + "/$disconnected", 10s));
    // The PC/SC call still runs and keeps its reader counted until the card answers.
    EXPECT_TRUE(smart_card::reader_io::reader_io_in_flight(reader(0)));
    // Lets the held call return. The in-flight count drops some time after that, hence the polling
    // below.
    vcard.release();
    EXPECT_TRUE(eventually([&] { return !smart_card::reader_io::reader_io_in_flight(reader(0)); }));
}

}  // namespace
}  // namespace vqt
