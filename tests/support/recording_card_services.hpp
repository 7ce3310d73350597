#pragma once
// A recording fake of the services the card registry calls in the server link
// and the rack engine (test builds only). Thread-safe; calls are recorded in
// order as "remove_connections:<id>,<id>" and "disconnect_rack_card:<card>".

#include <mutex>
#include <string>
#include <vector>

#include "config/services.hpp"

namespace vqt::test {

class RecordingCardServices final : public config::services::CardServices {
public:
    asio::awaitable<void> remove_connections(std::vector<std::string> client_ids) override;
    void disconnect_rack_card(const std::string& card_number) override;

    std::vector<std::string> calls() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace vqt::test
