/*
 * Listens on a Unix socket and, on a background thread, accepts connections and discards what they
 * send until the object is destroyed.
 */
#pragma once
// Benchmarks that run kestrum-headless: the socket its shell reports to.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vqt::bench {

// The headless shell's socket: every line it reports is read and dropped
// (the shell gives up on a reader that never reads).
class ShellSink {
public:
    explicit ShellSink(const std::string& path) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // A path as long as sun_path is refused too, so the zeroed address keeps a terminating NUL
        // after the copy.
        if (listener_ < 0 || path.size() >= sizeof address.sun_path) {
            if (listener_ >= 0) ::close(listener_);
            throw std::runtime_error("cannot make the shell's socket " + path);
        }
        std::copy(path.begin(), path.end(), address.sun_path);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0) {
            ::close(listener_);
            throw std::runtime_error("cannot listen on the shell's socket " + path);
        }
        // Started only once the socket is listening, so a client can connect as soon as the
        // constructor returns.
        reader_ = std::thread([this] { drain(); });
    }
    ~ShellSink() {
        stop_ = true;
        // Joined before the listener is closed, because drain() still polls that descriptor; the
        // wait is normally at most one 100 ms poll timeout.
        reader_.join();
        ::close(listener_);
    }

private:
    void drain() {
        std::vector<int> connections;
        char buffer[65536];
        while (!stop_) {
            // Rebuilt each round as a snapshot: a connection accepted below is first polled in the
            // next round, and erasing from connections leaves the indexes into fds valid.
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (int c : connections) fds.push_back({c, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                if (int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) connections.push_back(c);
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                // Any event leads to a read, so a hang-up without POLLIN also ends in read
                // returning 0 and the descriptor being closed.
                if (!fds[i].revents) continue;
                if (::read(fds[i].fd, buffer, sizeof buffer) <= 0) {
                    ::close(fds[i].fd);
                    connections.erase(std::find(connections.begin(), connections.end(), fds[i].fd));
                }
            }
        }
        for (int c : connections) ::close(c);
    }
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

}  // namespace vqt::bench
