#pragma once
// The value kept per linked rack, and the seam through which the rack link
// reaches the rack engine and the rack card sessions (installed by the
// composition; each function left empty does nothing or gives nothing).
//
// Thread safety: a LinkedRack is a bundle of shared handles, copied freely;
// its request queue is safe from any thread (see JobQueue).
// The hooks are set before the rack link starts and only read afterwards.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "com_port/transport/port_handle.hpp"
#include "mqtt/client.hpp"
#include "rt/async_mutex.hpp"
#include "rt/queue.hpp"

namespace vqt::com_port {

namespace rack {
class IdempotencySlot;
}

// A queued rack job.
using RackJob = std::function<asio::awaitable<void>()>;

// Jobs that may wait in one rack's request queue (the running job does not
// count). The server runs a rack's requests one after another and waits for
// each reply; a few dozen waiting jobs are already far more than it sends
// itself. Each job holds its payload (at most one MQTT packet, 10 KiB), so
// a full queue holds well under 1 MiB.
inline constexpr std::size_t REQUEST_QUEUE_CAPACITY = 64;
// Refusals of one rack waiting to be published at once; beyond that a
// refusal is dropped (counted), so a flood faster than the connection takes
// the refusals cannot grow their backlog without bound.
inline constexpr std::size_t PENDING_REFUSALS_CAPACITY = 1024;

// One rack's request queue: the jobs in arrival order, at most `capacity`
// waiting, and the bookkeeping of what did not fit.
//
// Owned (shared) by the rack's RequestSender and its request queue task.
// Every member is safe from any thread and never blocks; `pop` waits as a
// task.
class JobQueue {
public:
    enum class Push : std::uint8_t { queued, full, closed };

    explicit JobQueue(std::size_t capacity = REQUEST_QUEUE_CAPACITY) : capacity_(capacity) {}
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // Queues the job unless the queue is closed or `capacity` jobs wait.
    Push push(RackJob job);
    // The next job, or closed once the queue is closed and empty.
    asio::awaitable<std::expected<RackJob, rt::PopError>> pop();
    void close() { jobs_.close(); }
    std::size_t waiting() const noexcept { return waiting_.load(); }

    // What did not fit. An overflow runs from the first refused job until
    // a job is queued into a queue that has run empty (a flood that goes on
    // while the queue works off its jobs is one overflow): `note_refused`
    // counts a refusal and gives its number in the overflow (1: the first),
    // `note_unanswered` a refusal that could not be published; `end_overflow`
    // gives the counts of the overflow that ended (refused 0: there was none).
    struct Overflow {
        std::size_t refused = 0;
        std::size_t unanswered = 0;
    };
    std::size_t note_refused() noexcept { return overflow_refused_.fetch_add(1) + 1; }
    void note_unanswered() noexcept { overflow_unanswered_.fetch_add(1); }
    Overflow end_overflow() noexcept { return {overflow_refused_.exchange(0), overflow_unanswered_.exchange(0)}; }
    // A refusal's place until it is published or given up: false when
    // PENDING_REFUSALS_CAPACITY are waiting already.
    bool begin_refusal() noexcept;
    void end_refusal() noexcept { refusals_pending_.fetch_sub(1); }

private:
    const std::size_t capacity_;
    std::atomic<std::size_t> waiting_{0};  // jobs in `jobs_`, counted before they enter
    std::atomic<std::size_t> overflow_refused_{0};
    std::atomic<std::size_t> overflow_unanswered_{0};
    std::atomic<std::size_t> refusals_pending_{0};
    rt::UnboundedQueue<RackJob> jobs_;  // bounded by `waiting_`
};

// The sending end of a rack's request queue: the queue closes when the last
// copy of the sender is gone, so the queue task ends after its last job.
class RequestSender {
public:
    explicit RequestSender(std::shared_ptr<JobQueue> queue) : queue_(std::move(queue)) {}
    RequestSender(const RequestSender&) = delete;
    RequestSender& operator=(const RequestSender&) = delete;
    ~RequestSender() { queue_->close(); }
    JobQueue::Push send(RackJob job) { return queue_->push(std::move(job)); }
    const std::shared_ptr<JobQueue>& queue() const noexcept { return queue_; }

private:
    std::shared_ptr<JobQueue> queue_;
};

// The rack's IdempotencySlot behind its async mutex.
struct SharedIdempotency {
    rt::AsyncMutex mutex;
    std::unique_ptr<rack::IdempotencySlot> slot;  // used only under mutex
    SharedIdempotency();
    ~SharedIdempotency();
};

struct LinkedRack {
    transport::SharedPort port;
    std::uint64_t port_key = 0;
    std::shared_ptr<SharedIdempotency> idempotency;
    std::shared_ptr<RequestSender> requests;
};

// The rack engine and rack card sessions as the rack link calls them.
struct EngineHooks {
    // The local slot engine: start from a profile; stop with a reason.
    std::function<void(const std::string& payload, const std::string& rack_id, const LinkedRack& rack,
                       const std::string& label)>
        local_start;
    std::function<void(const std::string& rack_id, std::string_view reason)> local_stop;
    // Ends every slot engine at shutdown.
    std::function<void()> stop_all_engines;
    // The server's watch.
    std::function<void(const std::string& payload, std::uint64_t generation, const std::string& rack_id,
                       transport::SharedPort port, mqtt::client::MqttClient client, const std::string& label)>
        start_rack_watch;
    std::function<void(const std::string& rack_id)> stop_rack_watch;
    std::function<void()> stop_all_rack_watches;
    // A server card set: parse it (an error text when invalid), bump the
    // rack's card-set epoch and apply it in a task of its own.
    std::function<std::expected<void, std::string>(const std::string& payload, const std::string& rack_id,
                                                   transport::SharedPort port, const std::string& label)>
        card_set;
    // Rack card sessions.
    std::function<void(const std::string& rack_id)> stop_rack_cards;
    std::function<void()> stop_all_rack_cards;
    // (ICCID, slot) of the rack's live card sessions, sorted by slot.
    std::function<std::vector<std::pair<std::string, std::uint16_t>>(const std::string& rack_id)> inventory;
    // (indicator-off commands, budget ms); empty: (0, 500).
    std::function<std::pair<std::uint64_t, std::uint64_t>()> shutdown_estimate;
    // Takes the indicator-off jobs before the racks stop; the returned
    // function runs the writers (empty: no light to switch off).
    std::function<std::function<asio::awaitable<void>()>()> prepare_indicator_shutdown;
    std::function<void()> log_sessions_snapshot;
};
void set_engine_hooks(EngineHooks hooks);
const EngineHooks& engine_hooks();

}  // namespace vqt::com_port
