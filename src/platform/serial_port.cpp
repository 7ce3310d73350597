/*
 * Opens a serial device for exclusive use and moves bytes through it with time-outs. open_port()
 * checks the baud rate, opens the descriptor without blocking, locks it, marks it exclusive and
 * sets raw mode, in that order, and only then hands it to a PosixPort, which owns it until
 * destruction. Reads and writes rely on that non-blocking descriptor: they wait in poll() against
 * a deadline fixed at the start of the call. Failures travel as Error values built from an errno
 * or as a separate timed-out kind.
 */
#include "platform/serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace vqt::platform::serial {

namespace {

using Clock = std::chrono::steady_clock;

// Starts at 1, so 0 is not handed out as a key. Relaxed order is enough because only the
// uniqueness of the number matters and no other data is published with it.
std::atomic<std::uint64_t> NEXT_KEY{1};

// termios takes speed constants whose values need not equal the rate, so a requested number has to
// be looked up.
struct BaudCode {
    std::uint32_t baud;
    speed_t code;
};

// The size must match the number of rows. A larger one would leave zero-filled rows, and a
// requested baud of 0 would then match.
constexpr std::array<BaudCode, 13> BAUD_RATES{{
    {1200, B1200},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
    {460800, B460800},
    {500000, B500000},
    {921600, B921600},
    {1000000, B1000000},
}};

// Milliseconds left until `end` for poll(): at least 0, at most INT_MAX.
int poll_ms(Clock::time_point end) {
    // Rounded up so that a wait does not end early: 0.4 ms left gives 1, where rounding down would
    // give 0 and report a time-out before the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return 0;
    if (left > 0x7fffffff) return 0x7fffffff;
    return static_cast<int>(left);
}

class PosixPort final : public Port {
public:
    // Takes over `fd`, which must already be non-blocking, locked and in raw mode.
    PosixPort(int fd, std::string name, std::chrono::milliseconds timeout)
        : fd_(fd), key_(next_port_key()), name_(std::move(name)), timeout_(timeout) {}

    // TIOCNXCL needs the descriptor still open, so it comes before close(). Closing also gives up
    // the flock taken in open_port(), which needs no unlock of its own.
    ~PosixPort() override {
        // A pseudo-terminal keeps TIOCEXCL while its other side holds it
        // open, which would refuse our own next opening.
        ::ioctl(fd_, TIOCNXCL);
        ::close(fd_);
    }

    // A copy would close the same descriptor twice, and the second close could hit an unrelated
    // file that had since received the number.
    PosixPort(const PosixPort&) = delete;
    PosixPort& operator=(const PosixPort&) = delete;

    std::uint64_t key() const noexcept override { return key_; }
    const std::string& name() const noexcept override { return name_; }

    Expected<std::size_t> bytes_to_read() override {
        int waiting = 0;
        if (::ioctl(fd_, FIONREAD, &waiting) != 0) return std::unexpected(error_from_errno("bytes_to_read", errno));
        // A negative count is clamped before the cast, as -1 would turn into a huge size_t.
        return static_cast<std::size_t>(waiting < 0 ? 0 : waiting);
    }

    Expected<std::size_t> read(std::span<std::uint8_t> buffer) override {
        if (buffer.empty()) return 0;
        // Fixed once, so retries share one time-out: with 100 ms set and a signal after 30 ms, the
        // next poll() gets about 70. A time-out of 0 polls once without waiting.
        const auto end = Clock::now() + timeout_;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, poll_ms(end));
            if (r < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(error_from_errno("read: poll", errno));
            }
            if (r == 0) return std::unexpected(timed_out_error("read"));
            // poll() reports a bad descriptor through revents and leaves errno alone, so the code
            // is supplied here. A hang-up or line error goes on to read(), which gives the actual
            // result.
            if (p.revents & POLLNVAL) return std::unexpected(error_from_errno("read: poll", EBADF));
            ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            // May be fewer bytes than the buffer holds; the caller loops if it needs an exact
            // count.
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Woken without data (another reader was quicker): wait on.
                if (Clock::now() >= end) return std::unexpected(timed_out_error("read"));
                continue;
            }
            return std::unexpected(error_from_errno("read", errno));
        }
    }

    Expected<void> set_timeout(std::chrono::milliseconds timeout) override {
        if (timeout.count() < 0) return std::unexpected(error_from_errno("set_timeout", EINVAL));
        timeout_ = timeout;
        return {};
    }

    Expected<void> write_all(std::span<const std::uint8_t> bytes) override {
        // Consulted only when the output buffer is full, so a write that keeps progressing is not
        // cut off by it. On an error, some leading bytes may already have been sent, and their
        // number is not returned.
        const auto end = Clock::now() + timeout_;
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                // A partial write moves the start: if 6 of 10 bytes are taken, the next call
                // offers the last 4.
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(error_from_errno("write", errno));
            // The output buffer is full: wait until it takes more.
            pollfd p{fd_, POLLOUT, 0};
            int r = ::poll(&p, 1, poll_ms(end));
            if (r < 0 && errno != EINTR) return std::unexpected(error_from_errno("write: poll", errno));
            if (r == 0) return std::unexpected(timed_out_error("write"));
            // With no POLLOUT the port will not take more, and looping would spin. When POLLOUT is
            // set as well, the next write() reports the precise error.
            if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT))
                return std::unexpected(error_from_errno("write", EIO));
        }
        return {};
    }

    Expected<void> flush() override {
        // tcdrain() waits until the queued output has been transmitted. The port's time-out does
        // not apply here.
        while (::tcdrain(fd_) != 0) {
            if (errno != EINTR) return std::unexpected(error_from_errno("flush", errno));
        }
        return {};
    }

private:
    int fd_;                               // owned; closed by the destructor
    std::uint64_t key_;                    // fixed at opening
    std::string name_;                     // fixed at opening
    std::chrono::milliseconds timeout_;    // used by the one thread that holds the port
};

Expected<void> make_raw(int fd, speed_t speed, const std::string& name) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return std::unexpected(error_from_errno(fmt::format("tcgetattr {}", name), errno));
    ::cfmakeraw(&t);
    // cfmakeraw() leaves stop bits and hardware flow control as they were, so they are cleared
    // here for 8 data bits, no parity and one stop bit. CSIZE is a multi-bit field and must be
    // cleared before CS8 is set. CLOCAL ignores the modem lines, so a missing carrier does not
    // matter.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    // With software flow control on, the bytes 0x11 and 0x13 in binary data would be taken as
    // start and stop signals.
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // The terminal layer does no waiting of its own; poll() in read() does it.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0)
        return std::unexpected(error_from_errno(fmt::format("cfsetspeed {}", name), errno));
    if (::tcsetattr(fd, TCSANOW, &t) != 0)
        return std::unexpected(error_from_errno(fmt::format("tcsetattr {}", name), errno));
    return {};
}

}  // namespace

Error error_from_errno(std::string_view what, int err) {
    Error e;
    e.code = err;
    e.kind = (err == EACCES || err == EPERM) ? Error::Kind::permission_denied : Error::Kind::other;
    e.text = fmt::format("{}: {}", what, std::strerror(err));
    return e;
}

Error timed_out_error(std::string_view what) {
    // The code is 0 because no errno belongs to a time-out; callers tell it by the kind.
    return Error{Error::Kind::timed_out, 0, fmt::format("{}: timed out", what)};
}

std::uint64_t next_port_key() noexcept { return NEXT_KEY.fetch_add(1, std::memory_order_relaxed); }

Expected<std::unique_ptr<Port>> open_port(const std::string& name, const OpenOptions& options) {
    speed_t speed = 0;
    // Kept apart from `speed`, whose 0 is itself a valid termios constant (B0, hang up).
    bool known = false;
    for (const auto& b : BAUD_RATES) {
        if (b.baud == options.baud) {
            speed = b.code;
            known = true;
        }
    }
    if (!known) return std::unexpected(error_from_errno(fmt::format("open {}: baud {}", name, options.baud), EINVAL));

    // O_NONBLOCK keeps open() from waiting for a carrier and stays set for read() and write_all().
    // O_NOCTTY stops the device from becoming the controlling terminal, and O_CLOEXEC keeps an
    // executed child from inheriting the descriptor and its lock.
    int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(error_from_errno(fmt::format("open {}", name), errno));
    // Until the port is ours, a failure closes the descriptor without
    // touching TIOCEXCL: that flag may belong to the port's current owner.
    auto fail = [&](std::string_view what, int err) {
        auto e = error_from_errno(fmt::format("{} {}", what, name), err);
        ::close(fd);
        return std::unexpected(std::move(e));
    };
    if (!::isatty(fd)) return fail("open", ENOTTY);
    // The lock is tried before any setting is changed, so a port held by another user of flock()
    // keeps its line settings. It binds only programs that also lock; TIOCEXCL below makes the
    // kernel refuse later openings by unprivileged ones.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EWOULDBLOCK) {
            auto e = Error{Error::Kind::other, err, fmt::format("lock {}: port is in use by another process", name)};
            ::close(fd);
            return std::unexpected(std::move(e));
        }
        return fail("lock", err);
    }
    if (::ioctl(fd, TIOCEXCL) != 0) return fail("TIOCEXCL", errno);
    if (auto raw = make_raw(fd, speed, name); !raw) {
        // From here the exclusive flag is our own, so this path clears it before closing, which
        // `fail` must not do.
        auto e = raw.error();
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        return std::unexpected(std::move(e));
    }
    return std::unique_ptr<Port>(std::make_unique<PosixPort>(fd, name, options.timeout));
}

}  // namespace vqt::platform::serial
