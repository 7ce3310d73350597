#pragma once
// The events of one MQTT connection that wait for its poller
// (mqtt/client.hpp: `EventLoop::poll`).
//
// Owned by the connection and used on its strand only, except `pending()`,
// which any thread may read. Never blocks: the poller waits with `wait()`, a
// coroutine on the strand, which `push()` and `wake()` end.
//
// The queue is bounded by the connection, not here: at `full()` the
// connection lets libmosquitto read no more, and it reads again once the
// poller has taken half (`resumable()`), so a server that sends faster than
// the owner polls is held back by TCP.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <expected>

#include "mqtt/client.hpp"

namespace vqt::mqtt::client {

class EventQueue {
public:
    using Result = std::expected<Event, ConnectionError>;

    explicit EventQueue(const asio::any_io_executor& strand) : wakeup_(strand) {}

    // Appends one event or connection error and wakes the poller.
    void push(Result r);
    // The oldest; only when not empty().
    Result pop();
    bool empty() const { return events_.empty(); }
    bool full() const { return events_.size() >= EVENT_QUEUE_CAPACITY; }
    bool resumable() const { return events_.size() < EVENT_QUEUE_CAPACITY / 2; }
    // Events waiting (any thread; diagnostics and tests).
    std::size_t pending() const { return pending_.load(); }

    // Waits until push() or wake(). Throws operation_aborted when the waiting
    // coroutine is cancelled.
    asio::awaitable<void> wait();
    // Ends a wait without an event (the connection was closed).
    void wake() { wakeup_.cancel(); }

private:
    std::deque<Result> events_;
    std::atomic<std::size_t> pending_{0};  // mirrors events_.size() for other threads
    asio::steady_timer wakeup_;
};

}  // namespace vqt::mqtt::client
