#pragma once
// The serial worker of one rack card session: it takes the session's jobs
// one at a time, in arrival order, from an unbounded queue. A `Request` is one
// request/<id> message of the card's MQTT connection, run through the shared
// rack request procedure (com_port::rack::run_serial_request) with the card's
// authentication context, its reply published on the card's own connection;
// a `LinkReset` (every CONNACK and every connection error) forgets the replay
// memory, frees a held serial transaction and gives up the card's slot
// access lease.
//
//   auto [jobs, worker] = spawn_serial_worker({iccid, card, slot, session_no, port, client, generation, busy, label});
//   jobs.push(CardJob{CardJob::Request{topic, payload, generation->load()}});
//
// Ownership: the worker task owns its replay memory (`IdempotencySlot`, no
// lock: nobody else touches it) and the release of the card's authentication
// lease (`AuthCleanup`, run when the task ends or is aborted). It shares with
// its session only the atomics `busy` and `link_generation` and the client.
// The queue is closed when the session lets its sender go (the worker then
// ends) and when the worker ends (the session's next push then fails).
// Nothing here blocks a thread: serial I/O runs on the blocking pool inside
// the request procedure.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "com_port/transport/port_handle.hpp"
#include "mqtt/client.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"

namespace vqt::com_port::cards::session {

// One entry of the worker queue.
struct CardJob {
    struct Request {
        std::string topic;               // the request topic as received
        std::string payload;             // the payload bytes as received
        std::uint64_t link_generation = 0;  // the session's link generation when it arrived
    };
    struct LinkReset {};
    std::variant<Request, LinkReset> job;
};

using JobQueue = rt::UnboundedQueue<CardJob>;

// The sending end of the worker queue: the queue closes when the sender goes.
class JobSender {
public:
    explicit JobSender(std::shared_ptr<JobQueue> queue) : queue_(std::move(queue)) {}
    JobSender(JobSender&&) noexcept = default;
    JobSender& operator=(JobSender&&) noexcept = default;
    JobSender(const JobSender&) = delete;
    JobSender& operator=(const JobSender&) = delete;
    ~JobSender() {
        if (queue_) queue_->close();
    }
    // False when the worker has gone (the queue is closed).
    bool send(CardJob job) { return queue_ && queue_->push(std::move(job)); }

private:
    std::shared_ptr<JobQueue> queue_;
};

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
