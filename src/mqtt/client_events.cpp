#include "mqtt/client_events.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vqt::mqtt::client {

void EventQueue::push(Result r) {
    events_.push_back(std::move(r));
    pending_ = events_.size();
    wake();
}

EventQueue::Result EventQueue::pop() {
    auto r = std::move(events_.front());
    events_.pop_front();
    pending_ = events_.size();
    return r;
}

asio::awaitable<void> EventQueue::wait() {
    wakeup_.expires_at(asio::steady_timer::time_point::max());
    [[maybe_unused]] auto [ec] = co_await wakeup_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
}

}  // namespace vqt::mqtt::client
