#include "server_link/commands/reply.hpp"

#include <deque>
#include <mutex>

#include "rt/rt.hpp"

namespace vqt::command_reply {
namespace {

struct Waiting {
    Queued reply;
    rt::Clock::time_point deadline;
};

struct ReplyQueue {
    std::mutex mutex;
    std::deque<Waiting> waiting;  // guarded by mutex
    bool answering = false;       // guarded by mutex; a task drains `waiting`
};

ReplyQueue& reply_queue() {
    static auto* q = new ReplyQueue();
    return *q;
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
            std::lock_guard lock(q.mutex);
            if (q.waiting.empty()) {
                q.answering = false;
                reset.armed = false;
                co_return;
            }
            next = std::move(q.waiting.front());
            q.waiting.pop_front();
        }
        // Everything is made before the co_await: GCC 12 destroys temporaries
        // written inside one twice.
        const auto left = std::max(
            std::chrono::duration_cast<std::chrono::milliseconds>(next.deadline - rt::Clock::now()),
            std::chrono::milliseconds(0));
        std::string payload = next.reply.payload ? next.reply.payload() : std::string();
        auto sent = co_await publish_bounded(std::move(next.reply.client), std::move(next.reply.topic),
                                             std::move(payload), left);
        if (next.reply.done) next.reply.done(sent);
    }
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> publish_bounded(mqtt::client::MqttClient client, std::string topic,
                                                                  std::string payload, std::chrono::milliseconds bound) {
    auto sent = co_await client.publish(std::move(topic), std::move(payload), 1, false, bound);
    if (sent) co_return std::expected<void, std::string>{};
    if (sent.error().kind == mqtt::client::ClientError::Kind::Timeout) co_return std::unexpected(std::string("timeout"));
    co_return std::unexpected(sent.error().describe());
}

void queue(Queued reply) {
    auto& q = reply_queue();
    const auto deadline = rt::Clock::now() + reply.bound;
    bool start = false;
    {
        std::lock_guard lock(q.mutex);
        q.waiting.push_back(Waiting{std::move(reply), deadline});
        if (!q.answering) {
            q.answering = true;
            start = true;
        }
    }
    if (start) rt::spawn_task("command_replies", answer_queued());
}

}  // namespace vqt::command_reply
