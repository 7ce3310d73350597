#pragma once
// One card operation under its deadline (30 s), with the time-out line in the
// log. The reader sweep and the reader-card sessions run every card
// operation through it. The operation is dropped where it stands when the
// deadline passes first; its blocking work runs on and owns what it holds.
// Any task.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "rt/deadline.hpp"

namespace vqt::mqtt::card_session {

struct CardIoTimings {
    std::chrono::milliseconds card_operation{30'000};  // deadline of one card operation
    unsigned card_operation_quoted_s = 30;             // the number in the time-out line
};
CardIoTimings& card_io_timings();

// Logs a card operation that ran out of time.
void log_card_timeout(std::string_view label, std::string_view operation);

// Runs `op` until `deadline`; none when the deadline passed first (the
// operation is dropped where it stands; its blocking work runs on).
template <class T>
asio::awaitable<std::optional<T>> card_io_by(std::chrono::steady_clock::time_point deadline, std::string label,
                                             std::string operation, asio::awaitable<T> op) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left < std::chrono::steady_clock::duration::zero()) left = std::chrono::steady_clock::duration::zero();
    auto r = co_await rt::with_deadline(std::move(op), left);
    if (!r) log_card_timeout(label, operation);
    co_return r;
}
// The same for operations without a value: true when it completed in time.
asio::awaitable<bool> card_io_by(std::chrono::steady_clock::time_point deadline, std::string label,
                                 std::string operation, asio::awaitable<void> op);

template <class T>
asio::awaitable<std::optional<T>> card_io(std::string label, std::string operation, asio::awaitable<T> op) {
    return card_io_by(std::chrono::steady_clock::now() + card_io_timings().card_operation, std::move(label),
                      std::move(operation), std::move(op));
}
asio::awaitable<bool> card_io(std::string label, std::string operation, asio::awaitable<void> op);

}  // namespace vqt::mqtt::card_session
