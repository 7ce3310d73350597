// The slot lights at exit: the light-off jobs collected from the registered
// engines (the slots seen, in ascending order, within the slot count; an
// engine without an "off" template warned about and skipped, one with no
// slot seen skipped quietly, a stopped engine counted), and the writers of
// several racks run in parallel on their own ports.
#include <gtest/gtest.h>

#include "com_port/local/engine.hpp"
#include "com_port/local/shutdown.hpp"
#include "com_port_test_util.hpp"
#include "support/log_capture.hpp"

namespace vqt::com_port::local::shutdown {
namespace {

using namespace testutil;

std::string profile_json(bool off, int slots = 24) {
    return fmt::format(
        R"({{"version":1,"check":"sum8","status":{{"cmd":"A501005A","offset":3,"length":{},"len":{},)"
        R"("classes":{{"none":"00","free":"01","idle":"02","error":"0E0F"}}}},)"
        R"("slot":{{"idle_ms":40,"deadline_ms":400,"led":{{"served":"A506{{a}}02{{c}}"{}}}}}}})",
        slots, slots + 4, off ? R"(,"off":"A506{a}00{c}")" : "");
}

profile::SharedProfile parse(const std::string& text) {
    auto p = profile::Profile::parse(text);
    if (!p) throw std::runtime_error("test profile: " + p.error());
    return *p;
}

std::vector<std::string> hex_commands(const IndicatorShutdown& job) {
    std::vector<std::string> out;
    for (const auto& c : job.commands) out.push_back(hex(c.bytes));
    return out;
}

class IndicatorShutdownTest : public TransportTest {
protected:
    test::LogCapture log;
    rt::TaskHandle running;

    void SetUp() override {
        TransportTest::SetUp();
        running = runtime.spawn_task("engine", rt::sleep_for(std::chrono::hours(1)));
    }
    void TearDown() override {
        ENGINES().lock()->clear();
        running.abort();
        TransportTest::TearDown();
    }
    transport::SharedPort add(const std::string& rack_id, bool off, std::set<std::uint16_t> seen, bool task_runs = true,
                              int slots = 24) {
        auto rack = fake_rack();
        auto shutdown_slots = make_shutdown_slots();
        shutdown_slots->lock()->slots_seen = std::move(seen);
        const auto text = profile_json(off, slots);
        (*ENGINES().lock())[rack_id] =
            Engine{text, parse(text), rack.port, shutdown_slots, task_runs ? running : rt::TaskHandle{}, 1};
        return rack.port;
    }
};

TEST_F(IndicatorShutdownTest, OneJobPerEngineWithSomethingToSwitchOff) {
    const auto a = add("SC0001", true, {9, 1, 24, 25, 300});
    add("SC0002", false, {1, 2});
    add("SC0003", true, {});
    const auto d = add("SC0004", true, {3}, /*task_runs=*/false);

    auto jobs = prepare_indicator_shutdown();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].rack_id, "SC0001");
    // Ascending, slots beyond the 24-slot profile left out; sum8 check byte last.
    EXPECT_EQ(hex_commands(jobs[0]), (std::vector<std::string>{"A506010054", "A50609004C", "A50618003D"}));
    EXPECT_EQ(jobs[0].idle, 40ms);
    EXPECT_EQ(jobs[0].deadline, 400ms);
    EXPECT_EQ(jobs[0].port, a);
    EXPECT_EQ(jobs[1].rack_id, "SC0004");
    EXPECT_EQ(hex_commands(jobs[1]), (std::vector<std::string>{"A506030052"}));
    EXPECT_EQ(jobs[1].port, d);
    EXPECT_EQ(log.matching("[LED] phase=shutdown status=skipped").size(), 1u);
    EXPECT_TRUE(log.contains("RACK SC0002 | [LED] phase=shutdown status=skipped reason=no_off_template"));

    ENGINES().lock()->clear();
    EXPECT_TRUE(prepare_indicator_shutdown().empty());
}

TEST_F(IndicatorShutdownTest, WritersRunPerRackInParallelOnTheirOwnPorts) {
    // Two racks that answer every light command after 300 ms, three slots each.
    using Clock = std::chrono::steady_clock;
    std::vector<FakeRack> racks = {fake_rack(), fake_rack()};
    std::vector<std::shared_ptr<std::vector<Clock::time_point>>> written;
    std::vector<IndicatorShutdown> jobs;
    for (std::size_t i = 0; i < racks.size(); ++i) {
        auto& r = racks[i];
        auto times = std::make_shared<std::vector<Clock::time_point>>();
        written.push_back(times);
        transport::health::insert(r.port->key());
        r.fake->set_responder([times](test::FakeSerialPort& port, const Bytes& cmd) {
            times->push_back(Clock::now());  // one writer per port: no other thread touches it
            const std::uint8_t slot = cmd[2];
            port.arrive({0x5A, slot, 0x80, 0x00, static_cast<std::uint8_t>(0x100 - ((0x5A + slot + 0x80) & 0xFF))},
                        300ms);
        });
        auto p = parse(profile_json(true));
        jobs.push_back(IndicatorShutdown{fmt::format("SC000{}", i + 1),
                                         p->shutdown_commands(std::set<std::uint8_t>{1, 2, 3}), p->slot_idle,
                                         p->slot_deadline, r.port});
    }
    run(turn_off_indicators(std::move(jobs), 20s));
    for (auto& r : racks) {
        EXPECT_EQ(r.fake->write_count(), 3u);
        transport::health::remove(r.port->key());
    }
    // Each rack's writes span about 600 ms (this profile gives no completion
    // rule: each reply ends with its silence); the racks overlap instead of
    // waiting for each other.
    ASSERT_EQ(written[0]->size(), 3u);
    ASSERT_EQ(written[1]->size(), 3u);
    EXPECT_LT(written[0]->front(), written[1]->back());
    EXPECT_LT(written[1]->front(), written[0]->back());
    EXPECT_TRUE(log.contains("RACK SC0001 | [LED] phase=shutdown status=off_sent written=3 replies=3 framed=0"));
    EXPECT_TRUE(log.contains("RACK SC0002 | [LED] phase=shutdown status=off_sent written=3 replies=3 framed=0"));
}

}  // namespace
}  // namespace vqt::com_port::local::shutdown
