#pragma once
// Awaits an operation under a deadline. When the deadline passes first, the
// operation is abandoned where it stands (its coroutine frame is dropped);
// blocking work it had started runs on by itself (see blocking.hpp).
//
// Safe from any coroutine; the timer runs on the caller's executor.

#include <chrono>
#include <optional>
#include <type_traits>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vqt::smart_card {

// The operation's value, or none when the deadline passed first.
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> op, std::chrono::steady_clock::duration deadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

// For operations without a value: true when it finished before the deadline.
inline asio::awaitable<bool> with_deadline(asio::awaitable<void> op, std::chrono::steady_clock::duration deadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
}

}  // namespace vqt::smart_card
