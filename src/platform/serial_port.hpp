#pragma once
// A serial port, opened exclusively, with a fully raw 8N1 line.
//
// `Port` is the raw call surface, one virtual per operation the rack
// transport uses: bytes waiting, read with the port's time-out, set that
// time-out, write everything, flush (wait until sent) and the port's key.
// `open_port` is our own POSIX code (libserialport cannot open a
// pseudo-terminal and does not open exclusively); the tests have a scripted
// fake of the same interface (tests/support/fake_serial_port.hpp) for results
// a device will not give on demand.
//
// Opening: open(O_RDWR|O_NOCTTY|O_NONBLOCK|O_CLOEXEC), flock(LOCK_EX|LOCK_NB)
// (root ignores TIOCEXCL), TIOCEXCL, then cfmakeraw at the requested baud
// rate with CS8, CLOCAL|CREAD, no parity, one stop bit, no CRTSCTS and no
// IXON/IXOFF. A second opener of the same device fails. Every byte 00..FF
// passes unchanged in both directions. Closing clears TIOCEXCL again (a
// pseudo-terminal keeps the flag while its other side holds it open).
//
// After a hang-up (a USB adapter unplugged, the far side of a pseudo-terminal
// closed) reads return 0 bytes and `bytes_to_read` fails: the port is dead
// and must be reopened.
//
// Keys: every successful opening gets a key of its own from one process-wide
// counter (fakes take theirs from `next_port_key` too); a key is never
// reused, so it names one open port object for as long as it lives.
//
// Thread safety: a `Port` is used by one thread at a time (its owner
// serialises, the rack transport through the port's async lock); `key()` and
// `name()` may be read from any thread. Every operation but `key`/`name` may
// block: `read` and `write_all` up to the port's time-out, `flush` until the
// driver has sent what was written. Nothing here logs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace vqt::platform::serial {

// A failed port operation. `text` says what failed and carries the text of
// errno ("open /dev/ttyUSB0: Permission denied").
struct Error {
    enum class Kind : unsigned char {
        permission_denied,  // EACCES or EPERM: the user may not open the device
        timed_out,          // nothing arrived, or could not be written, within the time-out
        other,              // everything else (busy device, missing device, I/O error)
    };
    Kind kind = Kind::other;
    int code = 0;  // errno; 0 for a time-out
    std::string text;

    bool permission_denied() const noexcept { return kind == Kind::permission_denied; }
    bool timed_out() const noexcept { return kind == Kind::timed_out; }
};

// The error for `what` failing with errno `err` (its kind follows from `err`).
Error error_from_errno(std::string_view what, int err);
// The time-out error of `what` ("read: timed out").
Error timed_out_error(std::string_view what);

template <class T>
using Expected = std::expected<T, Error>;

class Port {
public:
    virtual ~Port() = default;

    // The key of this opening (see above).
    virtual std::uint64_t key() const noexcept = 0;
    // The name the port was opened with.
    virtual const std::string& name() const noexcept = 0;

    // Bytes waiting in the input buffer (FIONREAD).
    virtual Expected<std::size_t> bytes_to_read() = 0;
    // Reads what is there, at most `buffer.size()` bytes, waiting up to the
    // port's time-out for the first byte. 0 bytes: the port hung up. Nothing
    // within the time-out: an error of kind timed_out.
    virtual Expected<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
    // The time-out of `read` and `write_all`.
    virtual Expected<void> set_timeout(std::chrono::milliseconds timeout) = 0;
    // Writes every byte within the port's time-out (a time-out error otherwise).
    virtual Expected<void> write_all(std::span<const std::uint8_t> bytes) = 0;
    // Waits until everything written has left (tcdrain). Never discards input.
    virtual Expected<void> flush() = 0;
};

struct OpenOptions {
    std::uint32_t baud = 115200;
    std::chrono::milliseconds timeout{800};  // the first time-out of read and write_all
};

// Opens `name` as described at the top of this file.
Expected<std::unique_ptr<Port>> open_port(const std::string& name, const OpenOptions& options = {});

// A new port key (starts at 1, never repeats in this process).
std::uint64_t next_port_key() noexcept;

}  // namespace vqt::platform::serial
