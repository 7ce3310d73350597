#pragma once
// The serial worker of one rack card session: it takes the session's jobs
// one at a time, in arrival order, from its queue. A `Request` is one
// request/<id> message of the card's MQTT connection, run through the shared
// rack request procedure (com_port::rack::run_serial_request) with the card's
// authentication context, its reply published on the card's own connection,
// on the link the request came in on and never on a later one; a `LinkReset`
// (every CONNACK and every connection error) forgets the replay memory, frees
// a held serial transaction and gives up the card's slot access lease.
// Requests of a connection that is gone when their turn comes are dropped
// without touching the port (one log line per run of them, with the count).
//
//   auto [jobs, worker] = spawn_serial_worker({iccid, card, slot, session_no, port, client, generation, busy, label});
//   send_job(jobs, CardJob{CardJob::Request{topic, payload, generation->load(), publish.link}});  // queued / full / closed
//
// The queue holds at most JOB_QUEUE_REQUESTS requests and JOB_QUEUE_BYTES of
// their topics and payloads, far above what one card's authentication has in
// flight (the server waits for each reply), and counts them against the
// budget of all rack queues together (com_port/job_queue.hpp); a request
// beyond that is refused at once (`JobPush::full`) and its sender answers it
// with "request_queue_full". A `LinkReset` is always taken.
//
// Ownership: the worker task owns its replay memory (`IdempotencySlot`, no
// lock: nobody else touches it) and the release of the card's authentication
// lease (`AuthCleanup`, run when the task ends or is aborted). It shares with
// its session only the atomics `busy` and `link_generation` and the client.
// The queue is closed when the session lets its sender go (the worker then
// ends) and when the worker ends (the session's next push then fails). The
// queue is safe from any thread.
// Nothing here blocks a thread: serial I/O runs on the blocking pool inside
// the request procedure.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "com_port/job_queue.hpp"
#include "com_port/rack.hpp"
#include "com_port/transport/port_handle.hpp"
#include "mqtt/client.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"

namespace vqt::com_port::cards::session {

// One entry of the worker queue.
struct CardJob {
    struct Request {
        std::string topic;                  // the request topic as received
        std::string payload;                // the payload bytes as received
        std::uint64_t link_generation = 0;  // the session's link generation when it arrived
        std::uint64_t link = 0;             // the number of the client's link it arrived on (0: none known)
    };
    struct LinkReset {};
    std::variant<Request, LinkReset> job;
};

inline constexpr std::size_t JOB_QUEUE_REQUESTS = 128;
inline constexpr std::size_t JOB_QUEUE_BYTES = 1024 * 1024;
// The error code of a request that did not fit: the same as a rack's own
// request queue gives (one list of error codes for both kinds of request).
inline constexpr std::string_view QUEUE_FULL = rack::code::REQUEST_QUEUE_FULL;

// The worker queue: in arrival order, with the requests waiting in it (not
// the one being worked on) counted against the bounds above.
using JobQueue = com_port::JobQueue<CardJob>;
// The sending end of the worker queue: the queue closes when the sender goes.
using JobSender = com_port::JobSender<CardJob>;

// Queues a job: a request counted by its topic and payload, a `LinkReset`
// always. `closed` when the worker has gone; `full` when a request does not fit.
JobPush send_job(JobSender& jobs, CardJob job);

// A task handle that aborts its task when it goes (the session's hold on its worker).
class AbortOnDrop {
public:
    AbortOnDrop() = default;
    explicit AbortOnDrop(rt::TaskHandle task) : task_(std::move(task)) {}
    AbortOnDrop(AbortOnDrop&&) noexcept = default;
    AbortOnDrop& operator=(AbortOnDrop&& other) noexcept {
        if (this != &other) {
            task_.abort();
            task_ = std::move(other.task_);
            other.task_ = rt::TaskHandle{};
        }
        return *this;
    }
    AbortOnDrop(const AbortOnDrop&) = delete;
    AbortOnDrop& operator=(const AbortOnDrop&) = delete;
    ~AbortOnDrop() { task_.abort(); }
    const rt::TaskHandle& task() const noexcept { return task_; }

private:
    rt::TaskHandle task_;
};

struct WorkerArgs {
    std::string iccid;
    std::string card_number;
    std::uint16_t slot = 0;
    std::uint64_t session = 0;  // the token of the card's authentication lease
    transport::SharedPort port;
    mqtt::client::MqttClient client;
    std::shared_ptr<std::atomic<std::uint64_t>> link_generation;
    std::shared_ptr<std::atomic<bool>> busy;
    std::string label;  // "RACKCARD <card number> |"
};

// Makes the queue, starts the worker task and returns the sender and the task.
std::pair<JobSender, AbortOnDrop> spawn_serial_worker(WorkerArgs args);

}  // namespace vqt::com_port::cards::session
