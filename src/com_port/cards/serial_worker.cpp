#include "com_port/cards/serial_worker.hpp"

#include "com_port/access.hpp"
#include "com_port/rack.hpp"
#include "logger/logger.hpp"

namespace vqt::com_port::cards::session {

namespace {

constexpr std::string_view LOG_TARGET = "app_lib::com_port::cards::serial_worker";

// Gives up the card's authentication lease (this session's token only) when
// the worker ends, however it ends.
struct AuthCleanup {
    transport::SharedPort port;
    std::uint64_t session = 0;
    std::uint16_t slot = 0;
    ~AuthCleanup() {
        if (port) access::release(port, slot, access::LeaseKind::auth, session);
    }
};

// Closes the queue when the worker ends, so the session's next push fails.
struct CloseOnExit {
    std::shared_ptr<JobQueue> queue;
    ~CloseOnExit() { queue->close(); }
};

asio::awaitable<void> run_request(WorkerArgs& a, rack::IdempotencySlot& memory, CardJob::Request request) {
    a.busy->store(true);
    rack::AuthContext auth{a.iccid, a.card_number, a.slot, a.session};
    auto reply = co_await rack::run_serial_request(a.label, request.topic, std::move(request.payload), a.port, memory,
                                                   std::move(auth));
    a.busy->store(false);
    if (!reply) co_return;
    if (a.link_generation->load() != request.link_generation) {
        VQT_WARN_FROM(a.label, "{} [MQTT] status=reply_dropped reason=connection_replaced topic={}", a.label,
                      reply->first);
        co_return;
    }
    // Bound to the request's link: should that link end before the reply is
    // handed over (it may wait for room), the client drops it instead of
    // sending it on the next one.
    auto client = a.client.for_link(request.link);
    auto sent = co_await client.publish(std::move(reply->first), std::move(reply->second), 1, false);
    if (!sent)
        VQT_ERROR_FROM(a.label, "{} [MQTT] status=reply_publish_failed err={}", a.label, sent.error().describe());
}

// A request whose connection has been lost or replaced since it arrived.
bool of_a_gone_connection(const CardJob& job, const WorkerArgs& a) {
    const auto* request = std::get_if<CardJob::Request>(&job.job);
    return request && request->link_generation != a.link_generation->load();
}

asio::awaitable<void> worker_loop(WorkerArgs a, std::shared_ptr<JobQueue> queue) {
    CloseOnExit close_queue{queue};
    AuthCleanup cleanup{a.port, a.session, a.slot};
    // This worker's alone (no lock). Declared after the cleanup so it goes
    // first: a held transaction frees its port, then the slot lease is given up.
    rack::IdempotencySlot memory;
    for (;;) {
        auto next = co_await queue->pop();
        // Requests of a connection that is gone are dropped without touching
        // the port; a run of them (at most the queue's bound) in one pass.
        std::uint64_t dropped = 0;
        while (next && of_a_gone_connection(*next, a)) {
            ++dropped;
            next = queue->try_pop();
        }
        if (dropped > 0)
            VQT_WARN_FROM(a.label, "{} [MQTT] status=requests_dropped reason=connection_replaced count={}", a.label,
                          dropped);
        if (!next) {
            if (next.error() == rt::PopError::closed) break;
            continue;
        }
        if (auto* request = std::get_if<CardJob::Request>(&next->job)) {
            co_await run_request(a, memory, std::move(*request));
        } else {
            memory.reset();
            access::release(a.port, a.slot, access::LeaseKind::auth, a.session);
        }
    }
    memory.reset();
}

}  // namespace

JobPush send_job(JobSender& jobs, CardJob job) {
    if (const auto* request = std::get_if<CardJob::Request>(&job.job)) {
        const auto bytes = request->topic.size() + request->payload.size();
        return jobs.send(std::move(job), bytes);
    }
    return jobs.send_unbounded(std::move(job));
}

std::pair<JobSender, AbortOnDrop> spawn_serial_worker(WorkerArgs args) {
    auto queue = std::make_shared<JobQueue>(JobQueue::Bounds{JOB_QUEUE_REQUESTS, JOB_QUEUE_BYTES});
    auto name = "rack_card_worker:" + args.card_number;
    auto task = rt::spawn_task(std::move(name), worker_loop(std::move(args), queue));
    return {JobSender(std::move(queue)), AbortOnDrop(std::move(task))};
}

}  // namespace vqt::com_port::cards::session
