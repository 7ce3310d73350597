#pragma once
// The port handle: one open rack port behind an async mutex, shared by
// reference counting (the rack link owns one; serial jobs, leases and the
// indicator-off writer hold copies while they work). Holding the lock gives
// exclusive use of the port; the port closes when the last holder lets go.
//
//   SharedPort port = make_port_handle(std::move(open_port));
//   PortLock held = co_await lock_port(port);                  // arrival order
//   std::optional<PortLock> h = co_await lock_port_until(port, deadline);
//   held.port().write_all(bytes);                              // only while held
//
// A `PortLock` owns a share of the handle as well as the lock, so it can be
// handed to a job on the blocking pool: the job keeps the port open and
// releases the lock itself when it ends, whatever happened to the task that
// started it. The lock hands over in arrival order and is never lost when a
// timed waiter gives up at the moment of hand-over (rt::AsyncMutex).
//
// Thread safety: `PortHandle` is shared between threads; `key()` may be read
// anywhere, the port only by the holder of the lock. A `PortLock` is used by
// one thread at a time and may be moved between threads. Nothing blocks but
// the port's own operations.

#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "platform/serial_port.hpp"
#include "rt/async_mutex.hpp"

namespace vqt::com_port::transport {

class PortHandle {
public:
    explicit PortHandle(std::unique_ptr<platform::serial::Port> port)
        : port_(std::move(port)), key_(port_->key()) {}
    PortHandle(const PortHandle&) = delete;
    PortHandle& operator=(const PortHandle&) = delete;

    // The port key (platform::serial::Port::key), fixed for the handle's life.
    std::uint64_t key() const noexcept { return key_; }
    rt::AsyncMutex& mutex() noexcept { return mutex_; }

private:
    friend class PortLock;
    rt::AsyncMutex mutex_;
    std::unique_ptr<platform::serial::Port> port_;  // used only under mutex_
    std::uint64_t key_;                             // immutable
};

using SharedPort = std::shared_ptr<PortHandle>;

inline SharedPort make_port_handle(std::unique_ptr<platform::serial::Port> port) {
    return std::make_shared<PortHandle>(std::move(port));
}

// The held lock of a port handle (see the top of this file). Move-only; an
// empty PortLock (default or moved-from) holds nothing.
class PortLock {
public:
    PortLock() = default;
    PortLock(SharedPort handle, rt::AsyncMutex::Guard guard)
        : handle_(std::move(handle)), guard_(std::move(guard)) {}
    PortLock(PortLock&&) noexcept = default;
    PortLock& operator=(PortLock&& other) noexcept {
        if (this != &other) {
            release();
            handle_ = std::move(other.handle_);
            guard_ = std::move(other.guard_);
        }
        return *this;
    }
    ~PortLock() { release(); }

    bool holds() const noexcept { return guard_.owns_lock(); }
    explicit operator bool() const noexcept { return holds(); }

    platform::serial::Port& port() const noexcept { return *handle_->port_; }
    const SharedPort& handle() const noexcept { return handle_; }
    std::uint64_t key() const noexcept { return handle_->key(); }

    // Releases the lock, then the share of the handle.
    void release() noexcept {
        guard_.unlock();
        handle_.reset();
    }

private:
    SharedPort handle_;
    rt::AsyncMutex::Guard guard_;  // released before handle_ goes
};

asio::awaitable<PortLock> lock_port(SharedPort port);
asio::awaitable<std::optional<PortLock>> lock_port_until(SharedPort port, rt::Deadline deadline);
std::optional<PortLock> try_lock_port(const SharedPort& port);

}  // namespace vqt::com_port::transport
