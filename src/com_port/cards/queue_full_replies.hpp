#pragma once
// The answers of a rack card session to the requests that did not fit in its
// serial worker's queue: {"serial_err":"request_queue_full","serial_resp":""}
// on each request's reply topic, in arrival order, each on the link its
// request came in on (dropped by the client when that link has ended). They
// are published by a task of their own, because the session's event loop
// must never wait for room in the client's queue: while it does not poll,
// the client reads no acknowledgements and room never comes. At most
// REPLIES_WAITING answers wait (a reply topic and a link number each); a
// request beyond that gets no answer, and `add` says so.
//
//   QueueFullReplies replies(client, label);
//   if (!replies.add(request_to_response_topic(topic), publish.link)) ... // not answered
//
// Ownership: belongs to the session task, which alone calls `add`; its task
// (started with the first answer, aborted when the object goes) owns the
// publishing. The waiting answers sit in an rt::UnboundedQueue (safe from any
// thread). Nothing here blocks a thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "mqtt/client.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"

namespace vqt::com_port::cards::session {

class QueueFullReplies {
public:
    static constexpr std::size_t REPLIES_WAITING = 16384;

    QueueFullReplies(mqtt::client::MqttClient client, std::string label);
    ~QueueFullReplies();
    QueueFullReplies(const QueueFullReplies&) = delete;
    QueueFullReplies& operator=(const QueueFullReplies&) = delete;

    // Queues the answer for the reply topic; false when REPLIES_WAITING wait already.
    bool add(std::string reply_topic, std::uint64_t link);

    struct Owed {
        std::string reply_topic;
        std::uint64_t link = 0;
    };

private:
    mqtt::client::MqttClient client_;
    std::string label_;
    std::shared_ptr<rt::UnboundedQueue<Owed>> owed_ = std::make_shared<rt::UnboundedQueue<Owed>>();
    rt::TaskHandle task_;  // started with the first answer
};

}  // namespace vqt::com_port::cards::session
