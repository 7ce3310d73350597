/*
 * Answers refused requests outside the session's own flow: `add` puts a reply topic and link into
 * a shared queue, and one task pops them and publishes a failure reply for each. That task starts
 * with the first accepted entry and holds its own shared_ptr to the queue.
 */
#include "com_port/cards/queue_full_replies.hpp"

#include "com_port/cards/serial_worker.hpp"
#include "com_port/rack.hpp"
#include "logger/logger.hpp"

namespace vqt::com_port::cards::session {

namespace {

constexpr std::string_view LOG_TARGET = "app_lib::com_port::cards::session";

asio::awaitable<void> publish_in_order(std::shared_ptr<rt::UnboundedQueue<QueueFullReplies::Owed>> owed,
                                       mqtt::client::MqttClient client, std::string label) {
    for (;;) {
        auto next = co_await owed->pop();
        if (!next) co_return;
        auto reply = rack::failure(next->reply_topic, QUEUE_FULL);
        // Bound anew for each entry, since neighbours in the queue may have arrived on different
        // links.
        auto bound = client.for_link(next->link);
        auto sent = co_await bound.publish(std::move(reply.first), std::move(reply.second), 1, false);
        // A reply whose link has ended was dropped and logged by the client.
        if (!sent && sent.error().kind != mqtt::client::ClientError::Kind::Lost)
            VQT_ERROR_FROM(label, "{} [MQTT] status=reply_publish_failed err={}", label, sent.error().describe());
    }
}

}  // namespace

QueueFullReplies::QueueFullReplies(mqtt::client::MqttClient client, std::string label)
    : client_(std::move(client)), label_(std::move(label)) {}

QueueFullReplies::~QueueFullReplies() {
    owed_->close();
    task_.abort();
}

bool QueueFullReplies::add(std::string reply_topic, std::uint64_t link) {
    // Checked before the push, so with 16384 entries waiting the next is refused. The one being
    // published has already been popped and does not count.
    if (owed_->size() >= REPLIES_WAITING) return false;
    if (!owed_->push(Owed{std::move(reply_topic), link})) return false;
    if (!task_) task_ = rt::spawn_task("rack_card_queue_full " + label_, publish_in_order(owed_, client_, label_));
    return true;
}

}  // namespace vqt::com_port::cards::session
