#pragma once
// Counts, per reader, the blocking PC/SC calls on card handles that are in
// progress. A call that hangs in a stuck reader outlives its caller's
// time-out; the count keeps the sweep and the connection teardown away from
// such a reader until the call returns.
//
// State: `READER_IO_IN_FLIGHT`, a process-wide map reader name -> count
// behind a plain mutex (a leaf lock, held only for one lookup or update; a
// poisoned lock is used as it is). An entry exists only while its count is at
// least 1. Everything here is safe from any thread and never blocks beyond
// that lock.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vqt::smart_card::reader_io {

// A reader name as PC/SC lists it, shared between a card, its cell and the guards.
using SharedReaderName = std::shared_ptr<const std::string>;

// One counted call: adds 1 to its reader's count when made, takes 1 away when dropped.
class ReaderIoGuard {
public:
    explicit ReaderIoGuard(SharedReaderName reader);
    ~ReaderIoGuard();
    ReaderIoGuard(ReaderIoGuard&& other) noexcept : reader_(std::move(other.reader_)) {}
    ReaderIoGuard& operator=(ReaderIoGuard&&) = delete;
    ReaderIoGuard(const ReaderIoGuard&) = delete;
    ReaderIoGuard& operator=(const ReaderIoGuard&) = delete;

    const SharedReaderName& reader() const noexcept { return reader_; }

private:
    SharedReaderName reader_;  // null after a move
};

// True while the reader (compared by its bytes) has a counted call in progress.
bool reader_io_in_flight(std::string_view reader);
// The same for a name given as text; a text containing a NUL character gives false.
bool reader_io_pending(std::string_view reader);
// The reader's count (0 without an entry). For diagnostics and tests.
std::size_t reader_io_count(std::string_view reader);

}  // namespace vqt::smart_card::reader_io
