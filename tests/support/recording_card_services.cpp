/*
 * Notes calls in one list under a mutex and does nothing else.
 */
#include "support/recording_card_services.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vqt::test {

asio::awaitable<void> RecordingCardServices::remove_connections(std::vector<std::string> client_ids) {
    {
        std::lock_guard lock(mutex_);
        // Runs once the coroutine is started, not when it is created; ids a and b give
        // "remove_connections:a,b", no ids leave nothing after the colon.
        calls_.push_back(fmt::format("remove_connections:{}", fmt::join(client_ids, ",")));
    }
    co_return;
}

void RecordingCardServices::disconnect_rack_card(const std::string& card_number) {
    std::lock_guard lock(mutex_);
    calls_.push_back("disconnect_rack_card:" + card_number);
}

std::vector<std::string> RecordingCardServices::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace vqt::test
