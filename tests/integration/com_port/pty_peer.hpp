#pragma once
// The far end of a pseudo-terminal for the serial port tests: plays a rack
// from a script on its own thread, byte by byte with real gaps. Shares no code
// with the application's port layer: plain openpty, poll, read and write.
//
// The peer keeps the slave side open itself (with the terminal defaults), so the master never sees a
// hang-up while the port under test is closed and reopened; `hang_up()`
// closes the master, which hangs up every open slave.
//
// Thread safety: `start`, `hang_up`, `received` and the destructor are for
// the test thread; the script runs on the peer thread and uses `expect`,
// `send`, `pause` and `stopping`. `send` may also be used from the test
// thread while no script runs.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vqt::test {

class PtyPeer {
public:
    using Clock = std::chrono::steady_clock;
    using Bytes = std::vector<std::uint8_t>;

    PtyPeer() {
        char name[256] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        path_ = name;
        // No termios call here: on a pseudo-terminal even a tcsetattr on the
        // master sets the slave's modes. The slave keeps the terminal defaults
        // (canonical input, echo, CR/LF mapping, XON/XOFF), so a port that does
        // not make its line fully raw fails the tests; the master's own side
        // passes bytes unchanged by default.
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~PtyPeer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        hang_up();
        ::close(slave_);
    }
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    const std::string& path() const { return path_; }

    void start(std::function<void(PtyPeer&)> script) {
        thread_ = std::thread([this, script = std::move(script)] { script(*this); });
    }
    // Waits for the script to end (it should end by itself).
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    void stop() {
        stop_ = true;
        join();
    }
    bool stopping() const { return stop_.load(); }

    // Closes the master: the slave side hangs up.
    void hang_up() {
        std::lock_guard l(fd_mutex_);
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

    // Reads exactly `n` bytes from the master within `timeout` (none on time-out).
    std::optional<Bytes> expect(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto end = Clock::now() + timeout;
        Bytes got;
        while (got.size() < n) {
            auto chunk = read_some(n - got.size(), end);
            if (chunk.empty() && Clock::now() >= end) return std::nullopt;
            got.insert(got.end(), chunk.begin(), chunk.end());
            if (stopping()) return std::nullopt;
        }
        return got;
    }
    // Everything the master receives within `wait`.
    Bytes drain(std::chrono::milliseconds wait) {
        const auto end = Clock::now() + wait;
        Bytes got;
        while (Clock::now() < end) {
            auto chunk = read_some(4096, end);
            got.insert(got.end(), chunk.begin(), chunk.end());
        }
        return got;
    }

    // Writes every byte, waiting while the pty buffer is full.
    void send(std::span<const std::uint8_t> bytes) {
        std::size_t done = 0;
        while (done < bytes.size() && !stopping()) {
            int fd = master();
            if (fd < 0) return;
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 50);
        }
    }
    void send(const Bytes& bytes) { send(std::span<const std::uint8_t>(bytes)); }
    void pause(std::chrono::milliseconds d) {
        const auto end = Clock::now() + d;
        while (Clock::now() < end && !stopping()) std::this_thread::sleep_for(std::min<Clock::duration>(end - Clock::now(), std::chrono::milliseconds(5)));
    }

    // Every byte read from the master so far.
    Bytes received() const {
        std::lock_guard l(rx_mutex_);
        return received_;
    }

private:
    int master() {
        std::lock_guard l(fd_mutex_);
        return master_;
    }

    Bytes read_some(std::size_t max, Clock::time_point end) {
        int fd = master();
        if (fd < 0) return {};
        pollfd p{fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left < 0) left = 0;
        if (::poll(&p, 1, static_cast<int>(std::min<long>(left, 50))) <= 0 || !(p.revents & POLLIN)) return {};
        Bytes buf(max);
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) return {};
        buf.resize(static_cast<std::size_t>(n));
        std::lock_guard l(rx_mutex_);
        received_.insert(received_.end(), buf.begin(), buf.end());
        return buf;
    }

    std::string path_;
    std::mutex fd_mutex_;
    int master_ = -1;  // guarded by fd_mutex_ (closed by hang_up)
    int slave_ = -1;   // kept open for the peer's life
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex rx_mutex_;
    Bytes received_;  // guarded by rx_mutex_
};

}  // namespace vqt::test
