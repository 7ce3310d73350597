/*
 * Keeps queue, byte count and flags in step under one mutex, so each take decides event, resume
 * and connect from a single consistent state.
 */
#include "mqtt/client_events.hpp"

#include <utility>

namespace vqt::mqtt::client {

namespace {

// What a waiting event holds of the server's bytes.
std::size_t bytes_of(const EventQueue::Result& r) {
    if (!r) return 0;
    const auto* p = std::get_if<Publish>(&*r);
    return p ? p->topic.size() + p->payload.size() : 0;
}

}  // namespace

void EventQueue::push(Result r, bool link_ended) {
    {
        std::lock_guard lock(mutex_);
        // Counted before the move, which empties the strings; otherwise take would subtract more
        // than was added.
        bytes_ += bytes_of(r);
        events_.push_back(std::move(r));
        pending_ = events_.size();
        if (link_ended) no_link_ = true;
    }
    notify_.notify_one();
}

bool EventQueue::pause_if_full() {
    std::lock_guard lock(mutex_);
    if (events_.size() < EVENT_QUEUE_CAPACITY && bytes_ < EVENT_QUEUE_BYTES) return false;
    // Set under the lock that saw the queue full, so no take can slip between and leave reading
    // stopped.
    paused_ = true;
    return true;
}

void EventQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    notify_.notify_one();
}

EventQueue::Taken EventQueue::take() {
    std::lock_guard lock(mutex_);
    Taken taken;
    // Events queued before close still come out first; closed shows only once none are left.
    if (events_.empty()) {
        taken.closed = closed_;
        taken.connect = !closed_ && std::exchange(no_link_, false);
        return taken;
    }
    taken.result = std::move(events_.front());
    events_.pop_front();
    bytes_ -= bytes_of(*taken.result);
    pending_ = events_.size();
    // Paused at 65536 bytes, reading resumes only below 32768, and only if the event count is
    // under half too.
    if (paused_ && events_.size() < EVENT_QUEUE_CAPACITY / 2 && bytes_ < EVENT_QUEUE_BYTES / 2) {
        paused_ = false;
        taken.resume = true;
    }
    return taken;
}

}  // namespace vqt::mqtt::client
