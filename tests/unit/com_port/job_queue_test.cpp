// The job queue of the rack side: each queue's own bounds, the budget that
// all queues share (with the one job an idle queue always takes), the
// charges given back however a job leaves, and the heap given back once a
// flood has drained.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "com_port/job_queue.hpp"
#include "com_port_test_util.hpp"

namespace vqt::com_port {
namespace {

using namespace testutil;
using Queue = JobQueue<std::string>;

std::atomic<int> g_drained{0};
void count_drain() { ++g_drained; }

struct JobQueues : TransportTest {
    void SetUp() override {
        TransportTest::SetUp();
        g_drained = 0;
    }
    // The next job of `queue` without waiting; "" when there is none.
    static std::string next(Queue& queue) {
        auto job = queue.try_pop();
        return job ? *job : std::string();
    }
};

TEST_F(JobQueues, EachQueueKeepsItsOwnBoundsAndItsOrder) {
    JobBudget budget(1 << 20, 1 << 20, nullptr);
    Queue queue(Queue::Bounds{3, 100}, budget);
    EXPECT_EQ(queue.push("a", 40), JobPush::queued);
    EXPECT_EQ(queue.push("b", 61), JobPush::full);  // 101 bytes
    EXPECT_EQ(queue.push("b", 60), JobPush::queued);
    EXPECT_EQ(queue.push("c", 0), JobPush::queued);
    EXPECT_EQ(queue.push("d", 0), JobPush::full);  // three jobs
    // Outside the bounds: taken even now.
    EXPECT_EQ(queue.push_unbounded("reset"), JobPush::queued);
    EXPECT_EQ(queue.waiting(), 3u);
    EXPECT_EQ(budget.used(), 100 + 3 * JOB_OVERHEAD);

    // Taking a job out makes room for one of its size.
    EXPECT_EQ(next(queue), "a");
    EXPECT_EQ(queue.push("d", 40), JobPush::queued);
    EXPECT_EQ(queue.push("e", 0), JobPush::full);
    std::vector<std::string> order;
    for (auto job = next(queue); !job.empty(); job = next(queue)) order.push_back(job);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "reset", "d"}));
    EXPECT_EQ(queue.waiting(), 0u);
    EXPECT_EQ(budget.used(), 0u);

    // Closed: nothing gets in, what waits still comes out, then `closed`.
    EXPECT_EQ(queue.push("f", 1), JobPush::queued);
    queue.close();
    EXPECT_EQ(queue.push("g", 1), JobPush::closed);
    EXPECT_EQ(queue.push_unbounded("reset"), JobPush::closed);
    using Popped = std::expected<std::string, rt::PopError>;
    EXPECT_EQ(run(queue.pop()), Popped("f"));
    EXPECT_EQ(run(queue.pop()), Popped(std::unexpected(rt::PopError::closed)));
    EXPECT_EQ(budget.used(), 0u);
}

// Queues share one budget: a flooded queue fills it and is refused while
// another queue, idle until then, still takes one job (and no more), so the
// budget is passed by at most a job per queue. What the flooded queue gives
// back, by its worker or by going away with jobs in it, is room for all.
TEST_F(JobQueues, QueuesShareOneBudgetAndAnIdleQueueAlwaysTakesOneJob) {
    constexpr std::size_t JOB = 1000;
    JobBudget budget(4 * (JOB + JOB_OVERHEAD), 1 << 30, nullptr);
    auto flooded = std::make_unique<Queue>(Queue::Bounds{100}, budget);
    Queue idle(Queue::Bounds{100}, budget);
    int queued = 0;
    while (flooded->push("flood", JOB) == JobPush::queued) ++queued;
    EXPECT_EQ(queued, 4);
    EXPECT_EQ(flooded->push("small", 0), JobPush::full);

    EXPECT_EQ(idle.push("normal", JOB), JobPush::queued);
    EXPECT_EQ(idle.push("second", 0), JobPush::full);
    EXPECT_EQ(budget.used(), 5 * (JOB + JOB_OVERHEAD));

    // The flooded queue's worker takes two jobs: room for one more job.
    EXPECT_EQ(next(*flooded), "flood");
    EXPECT_EQ(next(*flooded), "flood");
    EXPECT_EQ(idle.push("second", JOB), JobPush::queued);
    EXPECT_EQ(idle.push("third", JOB), JobPush::full);

    // A queue that goes with jobs in it (a card session that ends) gives their share back.
    flooded.reset();
    EXPECT_EQ(budget.used(), 2 * (JOB + JOB_OVERHEAD));
    EXPECT_EQ(idle.push("third", JOB), JobPush::queued);
    EXPECT_EQ(idle.waiting(), 3u);
}

// Once the budget runs empty after having held more than its threshold (a
// flood has drained), the drain hook runs once; ordinary use, which never
// holds that much, never runs it.
TEST_F(JobQueues, AFloodThatHasDrainedGivesTheHeapBackOnce) {
    constexpr std::size_t JOB = 1000;
    JobBudget budget(1 << 20, 3 * (JOB + JOB_OVERHEAD), &count_drain);
    Queue queue(Queue::Bounds{100}, budget);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(queue.push("request", JOB), JobPush::queued);
        EXPECT_EQ(next(queue), "request");
    }
    EXPECT_EQ(g_drained.load(), 0);

    for (int i = 0; i < 4; ++i) ASSERT_EQ(queue.push("flood", JOB), JobPush::queued);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(next(queue), "flood");
    EXPECT_EQ(g_drained.load(), 0);  // not empty yet
    EXPECT_EQ(next(queue), "flood");
    EXPECT_EQ(g_drained.load(), 1);

    ASSERT_EQ(queue.push("request", JOB), JobPush::queued);
    EXPECT_EQ(next(queue), "request");
    EXPECT_EQ(g_drained.load(), 1);
}

}  // namespace
}  // namespace vqt::com_port
