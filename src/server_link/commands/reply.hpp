#pragma once
// The one way the server's commands publish their replies and reports on the
// application connection: QoS 1 without retain, waiting a bounded time for
// room in the client's queue. Any task; never blocks a thread.
//
// Replies that need nothing else awaited go through one queue answered in
// order by one task, so a burst of commands waiting for room holds a few
// hundred bytes each, not a task each.
//
// The queue is bounded, far above real use (a server sends a handful of
// commands at a time): once `Limits::replies` replies wait, a command is not
// run but refused (`has_room`, `refuse`) with {"error": "too many commands
// waiting for their reply (N); try again later"} on its reply topic. The
// refusals have `Limits::refusals` places of their own behind those; a
// command refused when they are taken too goes unanswered. The racks'
// refusals of their own requests ("request_queue_full", `queue_rack_refusal`)
// wait in the same queue but have `Limits::rack_refusals` places apart: a
// rack flood never takes the places of the server's commands, nor the other
// way round. The first refusal
// of an overflow is logged at WARN, the others at DEBUG, and once the queue
// has run empty one line sums the overflow up:
// "{} [CONN] status=command_overflow_ended refused={} unanswered={}". After a
// queue that held more than `Limits::trim_after` replies has run empty, the
// allocator is asked to give freed memory back to the system (on the
// blocking pool), so that a burst leaves nothing behind.
//
// State: the queue and the overflow's figures, behind one mutex held for a
// few instructions. Any thread; nothing blocks.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "mqtt/client.hpp"

namespace vqt::command_reply {

// Told when a reply that was queued in the client is lost afterwards, with
// the client's description: the link ended before the server had it, or the
// connection was closed (a teardown that found no room for its DISCONNECT)
// with the reply still queued. Runs on the connection's strand; only logs.
using Dropped = std::move_only_function<void(const std::string& err)>;

// Queues the publish, waiting at most `bound` for room; the error text is
// "timeout" or the client's description. With `dropped`, a publish that was
// queued and then lost is told there (the caller does not wait for that).
asio::awaitable<std::expected<void, std::string>> publish_bounded(mqtt::client::MqttClient client, std::string topic,
                                                                  std::string payload, std::chrono::milliseconds bound,
                                                                  Dropped dropped = {});

// A reply waiting its turn. Its payload is made when its turn comes; it may
// wait for room at most `bound` from the moment it was queued; `done` hears
// how the publish went ("timeout" or the client's description), and
// `dropped`, when given, whether a reply queued in the client was lost later.
struct Queued {
    mqtt::client::MqttClient client;  // bound to the link the command came on
    std::string topic;
    std::move_only_function<std::string()> payload;
    std::chrono::milliseconds bound{60'000};
    std::move_only_function<void(const std::expected<void, std::string>&)> done;
    Dropped dropped = {};
};

struct Limits {
    // A waiting reply takes about 250 bytes: the bounds hold at most about
    // 2.5 MB. 10,240 places in all: a burst of 10,000 commands is still
    // answered, command by command or with a refusal.
    std::size_t replies = 8192;    // waiting replies at which commands are refused
    std::size_t refusals = 2048;   // further places, for the refusals only
    std::size_t trim_after = 1024;  // a queue that held more gives freed memory back once empty
    // Places of the racks' refusals, apart from the above: four racks' worth
    // of refusals on their way (PENDING_REFUSALS_CAPACITY each), about 1 MB.
    std::size_t rack_refusals = 4096;
};
// Process-wide; tests may change them while the queue is empty.
Limits& limits();

// Adds a reply to the queue, starting its task if none runs. False when
// `replies + refusals` replies wait already: the reply is not kept and its
// `done` hears "reply queue is full" at once. Any thread.
//
// Order: a reply's `done` is told once it was handed to its client (queued
// there) or given up, and every reply queued before it was so before it.
bool queue(Queued reply);

// Queues `reply` and waits for its turn to have come and gone: when it
// returns, the replies queued before it and then this one have been handed
// to their clients, in order (or given up), so that whatever the caller
// asks of the client next (a DISCONNECT) comes behind all of them. Returns
// what `done` is told (it is told as well). The wait is bounded by the
// reply's `bound` and a margin; past it, "timeout".
asio::awaitable<std::expected<void, std::string>> queue_and_wait(Queued reply);

// Adds a rack's refusal of one of its requests in a place of the racks'
// refusals (`Limits::rack_refusals`); false, with "reply queue is full" for
// its `done`, when those are all taken. Any thread.
bool queue_rack_refusal(Queued reply);

// Whether a command may run: fewer than `Limits::replies` replies of the
// server's commands wait (the racks' refusals do not count).
bool has_room();
// Answers a command that found no room with the error above on `topic`
// (bound to the link the command came on), or leaves it unanswered when the
// refusals' places are taken too; `label` is the connection's log label.
void refuse(mqtt::client::MqttClient client, const std::string& label, std::string topic);

// Replies waiting, the racks' refusals included (diagnostics and tests).
std::size_t waiting();

}  // namespace vqt::command_reply
