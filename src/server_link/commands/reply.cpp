#include "server_link/commands/reply.hpp"


#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "logger/logger.hpp"
#include "rt/rt.hpp"

namespace vqt::command_reply {
namespace {
constexpr std::string_view LOG_TARGET = "app_lib::command_reply";

struct Waiting {
    Queued reply;
    rt::Clock::time_point deadline;
    bool rack_refusal = false;  // in a place of the racks' refusals
};

// Commands refused since the queue was last empty.
struct Overflow {
    std::string label;  // the connection's, at the first refusal
    std::uint64_t refused = 0;
    std::uint64_t unanswered = 0;
};

struct ReplyQueue {
    std::mutex mutex;
    std::deque<Waiting> waiting;      // guarded by mutex
    std::size_t rack_refusals = 0;    // guarded by mutex; of `waiting`, the racks' refusals
    bool answering = false;           // guarded by mutex; a task drains `waiting`
    std::size_t peak = 0;             // guarded by mutex; most replies waiting since it was last empty
    std::optional<Overflow> overflow;  // guarded by mutex
};

ReplyQueue& reply_queue() {
    static auto* q = new ReplyQueue();
    return *q;
}

asio::awaitable<void> answer_queued();

// Replies of the server's commands waiting (the lock held).
std::size_t commands_locked(const ReplyQueue& q) { return q.waiting.size() - q.rack_refusals; }

// Adds `reply` (the lock held); true when a task must be started for it.
bool push_locked(ReplyQueue& q, Queued reply, bool rack_refusal = false) {
    const auto deadline = rt::Clock::now() + reply.bound;
    q.waiting.push_back(Waiting{std::move(reply), deadline, rack_refusal});
    if (rack_refusal) ++q.rack_refusals;
    q.peak = std::max(q.peak, q.waiting.size());
    return !std::exchange(q.answering, true);
}

// The queue ran empty: what it leaves to do outside the lock.
struct Drained {
    std::optional<Overflow> overflow;
    bool trim = false;
};

void finish_drain(Drained drained) {
    if (drained.overflow) {
        VQT_WARN_FROM(drained.overflow->label, "{} [CONN] status=command_overflow_ended refused={} unanswered={}",
                      drained.overflow->label, drained.overflow->refused, drained.overflow->unanswered);
    }
    if (drained.trim) rt::return_freed_memory();
}

asio::awaitable<void> answer_queued() {
    auto& q = reply_queue();
    // Should this task end by a panic, the next reply starts a new one.
    struct Reset {
        ReplyQueue& q;
        bool armed = true;
        ~Reset() {
            if (!armed) return;
            std::lock_guard lock(q.mutex);
            q.answering = false;
        }
    } reset{q};
    for (;;) {
        Waiting next;
        {
            std::unique_lock lock(q.mutex);
            if (q.waiting.empty()) {
                q.answering = false;
                reset.armed = false;
                Drained drained{std::exchange(q.overflow, std::nullopt),
                                std::exchange(q.peak, 0) > limits().trim_after};
                // A deque keeps its block map at its largest size.
                if (drained.trim) std::deque<Waiting>().swap(q.waiting);
                lock.unlock();
                finish_drain(std::move(drained));
                co_return;
            }
            next = std::move(q.waiting.front());
            q.waiting.pop_front();
            if (next.rack_refusal) --q.rack_refusals;
        }
        // Everything is made before the co_await: GCC 12 destroys temporaries
        // written inside one twice.
        const auto left = std::max(
            std::chrono::duration_cast<std::chrono::milliseconds>(next.deadline - rt::Clock::now()),
            std::chrono::milliseconds(0));
        std::string payload = next.reply.payload ? next.reply.payload() : std::string();
        auto sent = co_await publish_bounded(std::move(next.reply.client), std::move(next.reply.topic),
                                             std::move(payload), left, std::move(next.reply.dropped));
        if (next.reply.done) next.reply.done(sent);
    }
}

}  // namespace

Limits& limits() {
    static Limits l;
    return l;
}

asio::awaitable<std::expected<void, std::string>> publish_bounded(mqtt::client::MqttClient client, std::string topic,
                                                                  std::string payload, std::chrono::milliseconds bound,
                                                                  Dropped dropped) {
    std::expected<void, mqtt::client::ClientError> sent;
    if (dropped) {
        mqtt::client::MqttClient::Delivery delivered =
            [dropped = std::move(dropped)](const std::expected<void, mqtt::client::ClientError>& outcome) mutable {
                if (!outcome) dropped(outcome.error().describe());
            };
        sent = co_await client.publish_tracked(std::move(topic), std::move(payload), std::move(delivered), 1, false,
                                               bound);
    } else {
        sent = co_await client.publish(std::move(topic), std::move(payload), 1, false, bound);
    }
    if (sent) co_return std::expected<void, std::string>{};
    if (sent.error().kind == mqtt::client::ClientError::Kind::Timeout) co_return std::unexpected(std::string("timeout"));
    co_return std::unexpected(sent.error().describe());
}

namespace {
bool queue_in(Queued reply, bool rack_refusal) {
    auto& q = reply_queue();
    const auto l = limits();
    bool kept = false;
    bool start = false;
    {
        std::lock_guard lock(q.mutex);
        kept = rack_refusal ? q.rack_refusals < l.rack_refusals : commands_locked(q) < l.replies + l.refusals;
        if (kept) start = push_locked(q, std::move(reply), rack_refusal);
    }
    if (!kept) {
        // Told outside the lock: `done` may queue again.
        if (reply.done) reply.done(std::unexpected(std::string("reply queue is full")));
        return false;
    }
    if (start) rt::spawn_task("command_replies", answer_queued());
    return true;
}
}  // namespace

bool queue(Queued reply) { return queue_in(std::move(reply), false); }

namespace {
// How a reply's turn went, told by the queue's task and awaited by the caller.
struct Turn {
    rt::Notify told;
    std::mutex mutex;
    std::optional<std::expected<void, std::string>> outcome;  // guarded by mutex
};

// Past its bound a reply's turn ends at once (no room is waited for); the
// margin covers making the payloads of the replies ahead of it.
constexpr std::chrono::seconds TURN_MARGIN{5};
}  // namespace

asio::awaitable<std::expected<void, std::string>> queue_and_wait(Queued reply) {
    auto turn = std::make_shared<Turn>();
    const auto deadline = rt::Clock::now() + reply.bound + TURN_MARGIN;
    auto done = std::move(reply.done);
    reply.done = [turn, done = std::move(done)](const std::expected<void, std::string>& sent) mutable {
        if (done) done(sent);
        {
            std::lock_guard lock(turn->mutex);
            turn->outcome = sent;
        }
        turn->told.notify_one();
    };
    queue(std::move(reply));
    const bool told = co_await turn->told.wait_until(deadline);
    std::lock_guard lock(turn->mutex);
    if (!told || !turn->outcome) co_return std::unexpected(std::string("timeout"));
    co_return *turn->outcome;
}

bool queue_rack_refusal(Queued reply) { return queue_in(std::move(reply), true); }

bool has_room() {
    auto& q = reply_queue();
    const auto l = limits();
    std::lock_guard lock(q.mutex);
    return commands_locked(q) < l.replies;
}

void refuse(mqtt::client::MqttClient client, const std::string& label, std::string topic) {
    auto& q = reply_queue();
    const auto l = limits();
    bool first = false;
    bool kept = false;
    bool start = false;
    std::size_t waiting = 0;
    {
        std::lock_guard lock(q.mutex);
        if (!q.overflow) {
            q.overflow.emplace();
            q.overflow->label = label;
            first = true;
        }
        waiting = commands_locked(q);
        kept = waiting < l.replies + l.refusals;
        if (kept) {
            ++q.overflow->refused;
            const auto limit = l.replies;
            start = push_locked(
                q, Queued{std::move(client), topic,
                          [limit] {
                              return fmt::format(
                                  R"({{"error":"too many commands waiting for their reply ({}); try again later"}})",
                                  limit);
                          },
                          std::chrono::milliseconds(60'000),
                          [label, topic](const std::expected<void, std::string>& sent) {
                              if (!sent)
                                  VQT_DEBUG_FROM(label, "{} [CONN] status=reply_failed topic={} err={}", label, topic,
                                                 sent.error());
                          },
                          [label, topic](const std::string& err) {
                              VQT_DEBUG_FROM(label, "{} [CONN] status=reply_failed topic={} err={}", label, topic, err);
                          }});
        } else {
            ++q.overflow->unanswered;
        }
    }
    if (first) {
        VQT_WARN_FROM(label, "{} [CONN] status=command_refused reason=reply_queue_full waiting={} reply_topic={}",
                      label, waiting, topic);
    } else if (kept) {
        VQT_DEBUG_FROM(label, "{} [CONN] status=command_refused reason=reply_queue_full reply_topic={}", label, topic);
    }
    if (!kept)
        VQT_DEBUG_FROM(label, "{} [CONN] status=command_unanswered reason=refusals_full reply_topic={}", label, topic);
    if (start) rt::spawn_task("command_replies", answer_queued());
}

std::size_t waiting() {
    auto& q = reply_queue();
    std::lock_guard lock(q.mutex);
    return q.waiting.size();
}

}  // namespace vqt::command_reply
