#pragma once
// The publish queue of one MQTT connection (mqtt/client.hpp) and its window
// of publishes in flight.
//
// RequestQueue: the requests (publishes and DISCONNECTs) between the client
// handles and the connection, at most REQUEST_QUEUE_CAPACITY, plus callers
// of `put_within` that wait for room. Put from any thread (the handles);
// taken and closed on the connection's strand only. Never blocks a thread.
//
// InFlight: the publishes handed to libmosquitto and not yet acknowledged
// (QoS 1: no PUBACK yet; QoS 0: not yet written), at most
// IN_FLIGHT_CAPACITY, or the server's Receive Maximum when that is smaller,
// so that neither libmosquitto's own queue nor the sockets hold more (and
// libmosquitto never holds back a publish for want of the server's quota).
// Owned by the connection and used on its strand only, except `count()`,
// which any thread may read.

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mqtt/client.hpp"

namespace vqt::mqtt::client {

using Strand = asio::strand<asio::any_io_executor>;

// What a caller of publish_confirmed waits on: finished once, with the
// outcome (-1 for success, else a ClientError::Kind, and its code). The
// caller may have left already (`abandoned`): a publish not yet handed to
// libmosquitto is then never sent. Shared between the caller's thread and
// the connection's strand. A publish_tracked caller does not wait: its
// `delivered` hears the outcome instead, on the thread that finishes it.
struct Completion {
    explicit Completion(const asio::any_io_executor& ex, MqttClient::Delivery then = {})
        : signal(ex, 1), delivered(std::move(then)) {}
    std::atomic<bool> abandoned{false};
    std::atomic<bool> finished{false};
    asio::experimental::concurrent_channel<void(asio::error_code, int, int)> signal;
    MqttClient::Delivery delivered;  // called once, by the one finish() that wins `finished`

    void finish(std::optional<ClientError> error) {
        if (finished.exchange(true)) return;
        if (delivered) {
            auto tell = std::move(delivered);
            tell(error ? std::expected<void, ClientError>(std::unexpected(*error)) : std::expected<void, ClientError>{});
        }
        signal.try_send(asio::error_code{}, error ? static_cast<int>(error->kind) : -1, error ? error->code : 0);
    }
};

struct Request {
    enum class Kind : std::uint8_t { Publish, Disconnect };
    Kind kind = Kind::Publish;
    std::string topic;
    std::string payload;
    int qos = 1;
    bool retain = false;
    std::shared_ptr<Completion> done;  // null when nobody waits for the acknowledgement
    std::uint64_t link = 0;            // only on the link of this number; 0: any link
};

class RequestQueue {
public:
    explicit RequestQueue(const Strand& strand) : channel_(strand, REQUEST_QUEUE_CAPACITY) {}

    // Puts `r` in at once: QueueFull when there is no room, Closed once closed.
    std::expected<void, ClientError> try_put(Request r);
    // Puts `r` in, waiting for room until `bound` expires (Timeout), or
    // Closed. The caller checks its own cancellation afterwards. A
    // DISCONNECT that has to wait calls `waiting` first (any thread): while
    // it waits, `disconnect_asked()` holds.
    asio::awaitable<std::expected<void, ClientError>> put_within(Request r, asio::steady_timer& bound,
                                                                 std::function<void()> waiting = {});
    // The oldest request (strand only).
    std::optional<Request> take();
    // No request gets in any more; returns those left, for the caller to fail (strand only).
    std::vector<Request> close();
    // Requests in the queue, counting callers that wait for room (any thread).
    std::size_t queued() const { return queued_.load(); }
    // A DISCONNECT is in the queue, or waits for room in it (any thread;
    // exact on the strand for those in the queue, which only it takes).
    bool disconnect_asked() const { return in_queue_.load() > 0 || waiting_room_.load() > 0; }
    // DISCONNECTs in the queue (any thread; exact on the strand).
    bool disconnect_queued() const { return in_queue_.load() > 0; }

private:
    using Channel = asio::experimental::concurrent_channel<void(asio::error_code, Request)>;
    Channel channel_;  // thread-safe; the strand alone receives
    // Held to put a request into the channel and to close it, so that no
    // request slips in after close() has taken the ones left.
    std::mutex mutex_;
    bool closed_ = false;  // guarded by mutex_
    std::atomic<std::size_t> queued_{0};
    // DISCONNECTs put and not yet taken: counted once put, so that the count
    // never says one is there before it is (it may dip below zero for a
    // moment when the strand takes one before its putter counts it).
    std::atomic<std::int64_t> in_queue_{0};
    std::atomic<std::size_t> waiting_room_{0};  // callers of put_within waiting with a DISCONNECT
};

class InFlight {
public:
    bool full() const { return by_id_.size() >= limit_; }
    // The window of a new link: IN_FLIGHT_CAPACITY, or the server's Receive
    // Maximum (of its CONNACK) when that is smaller.
    void set_limit(std::size_t receive_maximum) { limit_ = std::clamp<std::size_t>(receive_maximum, 1, IN_FLIGHT_CAPACITY); }
    std::size_t limit() const { return limit_; }
    // Any thread.
    std::size_t count() const { return count_.load(); }

    // Around the libmosquitto call that queues a publish: a QoS 0 publish can
    // be written, and acknowledged, inside that call, before its id is known.
    void begin_call();
    // After the call queued publish `mid` (at QoS 0: `at_qos0`): in flight,
    // or done at once when it was acknowledged during the call.
    // Returns what `acknowledge` returns.
    std::shared_ptr<Completion> add_after_call(int mid, std::shared_ptr<Completion> done, bool at_qos0);
    void end_call() { in_call_ = false; }

    // libmosquitto reports publish `mid` acknowledged (reason >= 0x80:
    // refused): a QoS 1 publish is finished here (its PUBACK came). A QoS 0
    // publish is only written into libmosquitto's socket then: its
    // completion is returned, for the bridge to finish once its bytes have
    // gone to the server (null when nobody waits for it).
    std::shared_ptr<Completion> acknowledge(int mid, int reason);
    // The link ended: every publish in flight fails with `kind`, ours ended
    // by our own DISCONNECT included. None of them was acknowledged, and
    // bytes written ahead of the DISCONNECT may still wait in the bridge or
    // in a socket when the link closes: nothing says the server had them.
    void fail_all(ClientError::Kind kind);
    bool empty() const { return by_id_.empty(); }

private:
    struct Entry {
        std::shared_ptr<Completion> done;  // null: nobody waits for it
        bool at_qos0 = false;
    };
    std::map<int, Entry> by_id_;  // by message id
    std::atomic<std::size_t> count_{0};  // mirrors by_id_.size() for other threads
    std::size_t limit_ = IN_FLIGHT_CAPACITY;
    bool in_call_ = false;
    std::optional<int> acked_in_call_;
};

}  // namespace vqt::mqtt::client
