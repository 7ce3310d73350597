/*
 * Races a card operation against a deadline and logs it when time runs out. card_io turns the
 * configured duration into a point in time and leaves the rest to card_io_by, which waits for what
 * remains.
 */
#include "smart_card/card_io.hpp"

#include "logger/logger.hpp"

namespace vqt::mqtt::card_session {

namespace {
constexpr std::string_view LOG_TARGET = "app_lib::mqtt::card_session";
}

CardIoTimings& card_io_timings() {
    static CardIoTimings t;
    return t;
}

void log_card_timeout(std::string_view label, std::string_view operation) {
    VQT_ERROR_FROM(label, "{} card operation {} timed out after {}s", label, operation,
                   card_io_timings().card_operation_quoted_s);
}

asio::awaitable<bool> card_io_by(std::chrono::steady_clock::time_point deadline, std::string label,
                                 std::string operation, asio::awaitable<void> op) {
    auto left = deadline - std::chrono::steady_clock::now();
    // A deadline already in the past becomes a wait of zero, not a negative one.
    if (left < std::chrono::steady_clock::duration::zero()) left = std::chrono::steady_clock::duration::zero();
    const bool done = co_await rt::with_deadline(std::move(op), left);
    if (!done) log_card_timeout(label, operation);
    co_return done;
}

asio::awaitable<bool> card_io(std::string label, std::string operation, asio::awaitable<void> op) {
    // card_io is no coroutine itself, so the time counts from this call, not from the later
    // co_await.
    return card_io_by(std::chrono::steady_clock::now() + card_io_timings().card_operation, std::move(label),
                      std::move(operation), std::move(op));
}

}  // namespace vqt::mqtt::card_session
