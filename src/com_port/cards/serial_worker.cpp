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
        VQT_WARN("{} [MQTT] status=reply_dropped reason=connection_replaced topic={}", a.label, reply->first);
        co_return;
    }
    auto sent = co_await a.client.publish(std::move(reply->first), std::move(reply->second), 1, false);
    if (!sent) VQT_ERROR("{} [MQTT] status=reply_publish_failed err={}", a.label, sent.error().describe());
}

asio::awaitable<void> worker_loop(WorkerArgs a, std::shared_ptr<JobQueue> queue) {
    CloseOnExit close_queue{queue};
    AuthCleanup cleanup{a.port, a.session, a.slot};
    // This worker's alone (no lock). Declared after the cleanup so it goes
    // first: a held transaction frees its port, then the slot lease is given up.
    rack::IdempotencySlot memory;
    for (;;) {
        auto next = co_await queue->pop();
        if (!next) break;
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

std::pair<JobSender, AbortOnDrop> spawn_serial_worker(WorkerArgs args) {
    auto queue = std::make_shared<JobQueue>();
    auto name = "rack_card_worker:" + args.card_number;
    auto task = rt::spawn_task(std::move(name), worker_loop(std::move(args), queue));
    return {JobSender(std::move(queue)), AbortOnDrop(std::move(task))};
}

}  // namespace vqt::com_port::cards::session
