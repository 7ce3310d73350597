/*
 * Carries publishes and DISCONNECTs from the callers' threads to the connection's strand, then
 * tracks sent publishes by message id until their outcome is known. RequestQueue keeps atomic
 * counts beside its channel, so other threads can read its state without the lock. InFlight has to
 * be told before each library call that queues a publish, because the acknowledgement can arrive
 * ahead of the id.
 */
#include "mqtt/client_publishes.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

namespace vqt::mqtt::client {

// ---- the queue ----------------------------------------------------------------

std::expected<void, ClientError> RequestQueue::try_put(Request r) {
    const bool disconnect = r.kind == Request::Kind::Disconnect;
    std::lock_guard lock(mutex_);
    if (closed_ || !channel_.is_open()) return std::unexpected(ClientError{ClientError::Kind::Closed});
    // Counted before the send: the strand may take the request at once and subtract, and the
    // unsigned count would then wrap below zero.
    queued_.fetch_add(1);
    if (!channel_.try_send(asio::error_code{}, std::move(r))) {
        queued_.fetch_sub(1);
        return std::unexpected(ClientError{ClientError::Kind::QueueFull});
    }
    if (disconnect) in_queue_.fetch_add(1);
    return {};
}

asio::awaitable<std::expected<void, ClientError>> RequestQueue::put_within(Request r, asio::steady_timer& bound,
                                                                           std::function<void()> waiting) {
    using namespace asio::experimental::awaitable_operators;
    // Passes a copy, so that `r` is still whole for the waiting send when the queue is full.
    auto first = try_put(r);
    if (first || first.error().kind != ClientError::Kind::QueueFull) co_return first;

    const bool disconnect = r.kind == Request::Kind::Disconnect;
    // Counted while it waits, so that the connection can make room for it
    // when there is no link to take the requests ahead of it.
    struct Waiting {
        // Null for a publish, so only a caller that raised the count lowers it, also when the
        // coroutine is destroyed while waiting.
        std::atomic<std::size_t>* count;
        ~Waiting() {
            if (count) count->fetch_sub(1);
        }
    } counted{disconnect ? &waiting_room_ : nullptr};
    if (disconnect) {
        waiting_room_.fetch_add(1);
        if (waiting) waiting();
    }
    queued_.fetch_add(1);
    auto result = co_await (
        channel_.async_send(asio::error_code{}, std::move(r), asio::experimental::as_tuple(asio::use_awaitable)) ||
        bound.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    // Index 0 says the send ended first, but it may have ended with an error; that case falls
    // through to Closed.
    const bool sent = result.index() == 0 && !std::get<0>(std::get<0>(result));
    if (!sent) queued_.fetch_sub(1);
    // Counted in the queue before it stops counting as waiting.
    if (sent && disconnect) in_queue_.fetch_add(1);
    if (sent) co_return std::expected<void, ClientError>{};
    if (result.index() == 1) co_return std::unexpected(ClientError{ClientError::Kind::Timeout});
    co_return std::unexpected(ClientError{ClientError::Kind::Closed});
}

std::optional<Request> RequestQueue::take() {
    std::optional<Request> taken;
    channel_.try_receive([&](asio::error_code ec, Request r) {
        if (ec) return;
        taken = std::move(r);
        queued_.fetch_sub(1);
    });
    if (taken && taken->kind == Request::Kind::Disconnect) in_queue_.fetch_sub(1);
    return taken;
}

std::vector<Request> RequestQueue::close() {
    std::vector<Request> left;
    std::lock_guard lock(mutex_);
    closed_ = true;
    while (auto r = take()) left.push_back(std::move(*r));
    channel_.close();
    return left;
}

// ---- in flight ------------------------------------------------------------------

void InFlight::begin_call() {
    in_call_ = true;
    acked_in_call_.reset();
}

std::shared_ptr<Completion> InFlight::add_after_call(int mid, std::shared_ptr<Completion> done, bool at_qos0) {
    in_call_ = false;
    // Example: acknowledge(7) inside the call finds no entry and notes 7; with mid 7 here, a QoS 1
    // publish finishes as a success and never enters the map.
    if (acked_in_call_ == mid) {
        if (at_qos0) return done;
        if (done) done->finish(std::nullopt);
        return nullptr;
    }
    by_id_.emplace(mid, Entry{std::move(done), at_qos0});
    count_ = by_id_.size();
    return nullptr;
}

std::shared_ptr<Completion> InFlight::acknowledge(int mid, int reason) {
    auto it = by_id_.find(mid);
    if (it == by_id_.end()) {
        if (in_call_) acked_in_call_ = mid;
        return nullptr;
    }
    auto entry = std::move(it->second);
    by_id_.erase(it);
    count_ = by_id_.size();
    if (entry.at_qos0) return std::move(entry.done);
    if (entry.done) {
        // Reason 0x10 is still a success; 0x87 finishes as Refused with code 135.
        entry.done->finish(reason >= 0x80 ? std::optional<ClientError>(ClientError{ClientError::Kind::Refused, reason})
                                          : std::nullopt);
    }
    return nullptr;
}

void InFlight::fail_all(ClientError::Kind kind) {
    // Emptied before any finish(), which may run a caller's `delivered` at once: that callback
    // then finds no publish in flight and cannot disturb the loop.
    auto ended = std::move(by_id_);
    by_id_.clear();
    count_ = 0;
    for (auto& [mid, entry] : ended) {
        if (entry.done) entry.done->finish(ClientError{kind});
    }
}

}  // namespace vqt::mqtt::client
