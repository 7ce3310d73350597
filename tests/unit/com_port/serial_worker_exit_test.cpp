// A rack card session's serial worker that ends while the process exits.
// The session aborts its worker without waiting for it, so in a process that
// returns from main (every test program) the worker may give up its slot
// lease on the runtime's thread while exit destroys the statics. Here that
// end is put, deterministically, after the statics first used from the
// runtime's time on have gone: it must still find the lease table.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "com_port/access.hpp"
#include "com_port/cards/serial_worker.hpp"
#include "com_port_test_util.hpp"
#include "mqtt/client.hpp"

namespace vqt::com_port::cards::session {
namespace {

using namespace std::chrono_literals;

// Aborts the worker when exit destroys it and waits until the worker has
// ended: constructed after the process runtime and before the lease table,
// it goes after the table and before the runtime.
struct EndWorkerAtExit {
    rt::TaskHandle worker;
    ~EndWorkerAtExit() {
        worker.abort();
        if (!worker.wait_for(10s)) std::_Exit(4);
    }
};

// The child's part: a worker waiting for jobs, the lease table first used
// after the runtime and the static above, then exit.
[[noreturn]] void exit_with_a_worker_waiting() {
    constexpr std::uint16_t SLOT = 3;
    constexpr std::uint64_t SESSION = 7;
    auto rack = testutil::fake_rack();
    // Never polled: it never connects.
    auto [client, loop] = mqtt::client::build_mqtt_client("DRV0000000000007", "127.0.0.1", 1);
    // The process runtime starts here, with the worker.
    auto [jobs, worker] = spawn_serial_worker(WorkerArgs{"0102030405060708", "DRV0000000000007", SLOT, SESSION,
                                                         rack.port, client,
                                                         std::make_shared<std::atomic<std::uint64_t>>(1),
                                                         std::make_shared<std::atomic<bool>>(false),
                                                         "RACKCARD DRV0000000000007 |"});
    static EndWorkerAtExit end_at_exit{worker.task()};
    // The card's authentication holds the slot; a link reset gives it up.
    // Once it has, the worker is running and waits for its next job.
    if (!access::slots(rack.port)->lock()->acquire(SLOT, access::LeaseKind::auth, access::Clock::now(), SESSION))
        std::_Exit(3);
    if (send_job(jobs, CardJob{CardJob::LinkReset{}}) != JobPush::queued) std::_Exit(3);
    if (!test::eventually([&] { return !access::auth_active(rack.port, SLOT); }, 10s)) std::_Exit(3);
    // The worker's sender lives on: the worker waits until exit ends it.
    std::exit(0);
}

TEST(SerialWorkerExitDeathTest, AWorkerEndingAsTheProcessExitsGivesUpItsLeaseCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_with_a_worker_waiting(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vqt::com_port::cards::session
