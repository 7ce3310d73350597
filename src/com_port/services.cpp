/*
 * Keeps one process-wide rack link and passes the shell's calls on to it. Each forwarder takes its
 * own shared_ptr copy under g_mutex and calls the link after the lock is released. With a null
 * link the forwarders do nothing or give a neutral result.
 */
#include "com_port/services.hpp"

#include <mutex>

namespace vqt::services {
namespace {

std::mutex g_mutex;
std::shared_ptr<RackLink> g_rack;  // guarded by g_mutex

}  // namespace

void register_rack_link(std::shared_ptr<RackLink> link) {
    std::lock_guard lock(g_mutex);
    g_rack = std::move(link);
}

std::shared_ptr<RackLink> rack_link() {
    std::lock_guard lock(g_mutex);
    return g_rack;
}

std::pair<std::uint64_t, std::uint64_t> rack_shutdown_estimate() {
    auto link = rack_link();
    return link ? link->shutdown_estimate() : NO_RACK_ESTIMATE;
}

asio::awaitable<void> rack_shutdown() {
    // The local copy lives in the coroutine frame, so the link outlasts the awaited call even if
    // another one is registered meanwhile.
    auto link = rack_link();
    if (!link) co_return;
    co_await link->shutdown();
}

void rack_resume() {
    if (auto link = rack_link()) link->resume();
}

asio::awaitable<void> rack_connection() {
    auto link = rack_link();
    if (!link) co_return;
    co_await link->rack_connection();
}

void replay_port_busy() {
    if (auto link = rack_link()) link->replay_port_busy();
}

void log_rack_state_snapshot(std::string_view peer) {
    if (auto link = rack_link()) link->log_state_snapshot(peer);
}

void restart_rack_links(const std::string& reason) {
    if (auto link = rack_link()) link->restart_rack_links(reason);
}

bool any_rack_card_authenticating() {
    auto link = rack_link();
    return link && link->any_card_authenticating();
}

}  // namespace vqt::services
