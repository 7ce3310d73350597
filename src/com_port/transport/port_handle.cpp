/*
 * Pairs a guard on the handle's async mutex with a share of the handle, after an unlimited wait, a
 * wait up to a deadline, or a single try.
 */
#include "com_port/transport/port_handle.hpp"

namespace vqt::com_port::transport {

asio::awaitable<PortLock> lock_port(SharedPort port) {
    auto guard = co_await port->mutex().lock();
    co_return PortLock(std::move(port), std::move(guard));
}

// Taking port by value keeps the handle alive during the wait.
asio::awaitable<std::optional<PortLock>> lock_port_until(SharedPort port, rt::Deadline deadline) {
    auto guard = co_await port->mutex().lock_until(deadline);
    if (!guard) co_return std::nullopt;
    co_return PortLock(std::move(port), std::move(*guard));
}

std::optional<PortLock> try_lock_port(const SharedPort& port) {
    auto guard = port->mutex().try_lock();
    if (!guard) return std::nullopt;
    return PortLock(port, std::move(*guard));
}

}  // namespace vqt::com_port::transport
