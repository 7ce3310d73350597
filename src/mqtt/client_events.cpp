#include "mqtt/client_events.hpp"

#include <utility>

namespace vqt::mqtt::client {

void EventQueue::push(Result r, bool link_ended) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(r));
        pending_ = events_.size();
        if (link_ended) no_link_ = true;
    }
    notify_.notify_one();
}

bool EventQueue::pause_if_full() {
    std::lock_guard lock(mutex_);
    if (events_.size() < EVENT_QUEUE_CAPACITY) return false;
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
    if (events_.empty()) {
        taken.closed = closed_;
        taken.connect = !closed_ && std::exchange(no_link_, false);
        return taken;
    }
    taken.result = std::move(events_.front());
    events_.pop_front();
    pending_ = events_.size();
    if (paused_ && events_.size() < EVENT_QUEUE_CAPACITY / 2) {
        paused_ = false;
        taken.resume = true;
    }
    return taken;
}

}  // namespace vqt::mqtt::client
