/*
 * Keeps the one installed implementation in a mutex-guarded shared pointer; each forwarder calls
 * through its own copy, so replacing the implementation cannot destroy it in the middle of a call.
 */
#include "config/services.hpp"

#include <mutex>

namespace vqt::config::services {
namespace {
std::mutex g_mutex;
std::shared_ptr<CardServices> g_services;  // guarded by g_mutex
}  // namespace

void install(std::shared_ptr<CardServices> services) {
    std::lock_guard lock(g_mutex);
    g_services = std::move(services);
}

std::shared_ptr<CardServices> installed() {
    std::lock_guard lock(g_mutex);
    return g_services;
}

asio::awaitable<void> remove_connections(std::vector<std::string> client_ids) {
    // `s` lives in the coroutine frame and keeps the implementation alive while this coroutine is
    // suspended.
    if (auto s = installed()) co_await s->remove_connections(std::move(client_ids));
}

void disconnect_rack_card(const std::string& card_number) {
    if (auto s = installed()) s->disconnect_rack_card(card_number);
}

}  // namespace vqt::config::services
