#pragma once
// The events of one MQTT connection that wait for its poller
// (mqtt/client.hpp: `EventLoop::poll`).
//
// The connection pushes on its strand; the one task that polls takes them
// from its own executor, without a hop to the connection's strand: an event
// that is already waiting is returned at once, and a push wakes a waiting
// poller straight away (rt::Notify, which keeps a wake-up that comes while
// nobody waits).
//
// Back-pressure: at EVENT_QUEUE_CAPACITY events, or once the waiting
// publishes hold EVENT_QUEUE_BYTES of topics and payloads, the connection
// lets libmosquitto read no more (`pause_if_full`); once the poller has taken
// them below half of both, `take` says so and the connection reads again, so
// a server that sends faster than the owner polls is held back by TCP.
//
// Connecting: the poll that finds no event while there is no link asks for
// a connection attempt; the error that ends a link and that request are
// decided under one lock, so a poller never asks for an attempt before it
// has taken the error of the link that ended.
//
// Thread safety: push, pause_if_full and close run on the connection's
// strand; take and wait in the polling task; pending anywhere.
// State is guarded by a mutex held for a few instructions; nothing blocks.
// Owned by the connection, which outlives every poll.

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>

#include "mqtt/client.hpp"
#include "rt/notify.hpp"

namespace vqt::mqtt::client {

// The bytes of topics and payloads of waiting publishes at which the socket
// is no longer read either (a few large publishes hold as much as a full
// queue of small ones).
constexpr std::size_t EVENT_QUEUE_BYTES = 64 * 1024;

class EventQueue {
public:
    using Result = std::expected<Event, ConnectionError>;

    // Appends one event or connection error and wakes the poller. With
    // `link_ended` (the connection error that ends a link), the next poll
    // that finds no event asks for a new connection attempt.
    void push(Result r, bool link_ended = false);
    // True at capacity: libmosquitto is to read no more until `take` says otherwise.
    bool pause_if_full();
    // No event comes any more; a waiting poller wakes.
    void close();

    struct Taken {
        std::optional<Result> result;  // the oldest event, or none
        bool resume = false;   // the queue was full and has room again: reading may go on
        bool connect = false;  // no event, and no link since the last one ended: connect (said once)
        bool closed = false;   // no event, and none will come
    };
    Taken take();
    // Until the next push or close (at once when one came since the last wait).
    // Throws operation_aborted when the polling task is aborted.
    asio::awaitable<void> wait() { return notify_.wait(); }
    // The same until `deadline`: false when it passed first.
    asio::awaitable<bool> wait_until(rt::Deadline deadline) { return notify_.wait_until(deadline); }

    // Events waiting (diagnostics and tests).
    std::size_t pending() const { return pending_.load(); }

private:
    mutable std::mutex mutex_;
    std::deque<Result> events_;  // guarded by mutex_
    std::size_t bytes_ = 0;      // guarded by mutex_; topics and payloads of the publishes in events_
    bool paused_ = false;        // guarded by mutex_
    bool closed_ = false;        // guarded by mutex_
    bool no_link_ = true;        // guarded by mutex_; no link and no attempt asked for since the last ended
    std::atomic<std::size_t> pending_{0};  // mirrors events_.size()
    rt::Notify notify_;
};

}  // namespace vqt::mqtt::client
