#pragma once
// What the card registry needs of the server link and of the rack engine,
// as interfaces of the core: the owning modules install their
// implementation at start-up; tests install recording fakes. With nothing
// installed a call does nothing (the serving subsystem is not running).
//
// The installed implementation is read under a small lock and called
// without it; install before the tasks that use it start. Safe from any
// thread.

#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

namespace vqt::config::services {

class CardServices {
public:
    virtual ~CardServices() = default;
    // Ends the MQTT sessions of these client ids (the server link's
    // teardown with the reason "removed_by_request") and returns once they
    // are down. Never fails.
    virtual asio::awaitable<void> remove_connections(std::vector<std::string> client_ids) = 0;
    // Ends every rack card session of this card number without waiting and
    // refreshes the card's rack rows for the window.
    virtual void disconnect_rack_card(const std::string& card_number) = 0;
};

// Installs (or, with nullptr, removes) the implementation.
void install(std::shared_ptr<CardServices> services);
std::shared_ptr<CardServices> installed();

// Forwarders: do nothing when no implementation is installed.
asio::awaitable<void> remove_connections(std::vector<std::string> client_ids);
void disconnect_rack_card(const std::string& card_number);

}  // namespace vqt::config::services
