#pragma once
// The replies the owner of an MQTT connection still owes the server
// (mqtt/client.hpp: `ReplyOwed`), and the DISCONNECT that waits for them.
//
// A DISCONNECT asked for through the handle while a reply is owed, or while
// publishes handed to libmosquitto have no acknowledgement yet, waits until
// neither holds (or `Timings::disconnect_defer` has run out), so that the
// reply to a request in progress goes out before it instead of being lost
// behind it, and what went out before it reaches the server: after our
// DISCONNECT no PUBACK is read any more. Publishes keep going out meanwhile.
//
// Owned by the connection. `add()` and `release()` are safe from any thread
// (the tokens); everything else runs on the connection's strand. Never blocks.

#include <asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <functional>

namespace vqt::mqtt::client {

class OwedReplies {
public:
    explicit OwedReplies(const asio::any_io_executor& strand) : timer_(strand) {}

    void add() { owed_.fetch_add(1); }
    // True when this was the last reply owed (a DISCONNECT may wait for it).
    bool release() { return owed_.fetch_sub(1) == 1; }

    // A DISCONNECT was taken from the queue: true when it may go now
    // (`unacknowledged`: publishes in flight have no acknowledgement yet).
    // Otherwise it waits; `recheck` runs on the strand when the wait has run
    // out (a released reply, or an acknowledgement read, rechecks through
    // the connection itself).
    bool disconnect_may_go(bool unacknowledged, std::function<void()> recheck);
    // A DISCONNECT waits and may go now (no reply owed and nothing
    // unacknowledged, or the wait ran out).
    bool waiting_disconnect_may_go(bool unacknowledged) const {
        return waiting_ && ((owed_.load() == 0 && !unacknowledged) || expired_);
    }
    // A DISCONNECT was taken and waits.
    bool waiting() const { return waiting_; }
    // The DISCONNECT went, or the link or the connection ended: nothing waits any more.
    void reset();

private:
    std::atomic<std::size_t> owed_{0};
    bool waiting_ = false;  // a DISCONNECT was taken and waits
    bool expired_ = false;  // its wait ran out
    asio::steady_timer timer_;
};

}  // namespace vqt::mqtt::client
