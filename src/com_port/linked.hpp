#pragma once
// The value kept per linked rack, and the seam through which the rack link
// reaches the rack engine and the rack card sessions (installed by the
// composition; each function left empty does nothing or gives nothing).
//
// Thread safety: a LinkedRack is a bundle of shared handles, copied freely;
// its request queue is safe from any thread (see com_port/job_queue.hpp).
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

#include "com_port/job_queue.hpp"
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
// a full queue holds well under 1 MiB, and its bytes count against the
// budget of all rack queues (com_port/job_queue.hpp).
inline constexpr std::size_t REQUEST_QUEUE_CAPACITY = 64;

// One rack's request queue and its sending end: the queue closes when the
// last copy of the (shared) sender is gone, so the queue task ends after its
// last job. Refusals of the rack waiting to be published at once are bounded
// by PENDING_REFUSALS_CAPACITY (the queue's default).
using RackJobQueue = JobQueue<RackJob>;
using RequestSender = JobSender<RackJob>;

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
    std::function<void(std::string_view peer)> log_sessions_snapshot;
};
void set_engine_hooks(EngineHooks hooks);
const EngineHooks& engine_hooks();

}  // namespace vqt::com_port
