/*
 * Keeps the per-reader count of blocking card calls: a guard adds one while it lives, and the
 * query functions read the same map under its lock.
 */
#include "smart_card/reader_io.hpp"

#include <map>

#include "rt/poison_mutex.hpp"

namespace vqt::smart_card::reader_io {

namespace {
using Counts = std::map<std::string, std::size_t, std::less<>>;

rt::PoisonMutex<Counts>& READER_IO_IN_FLIGHT() {
    static rt::PoisonMutex<Counts> map;
    return map;
}
}  // namespace

ReaderIoGuard::ReaderIoGuard(SharedReaderName reader) : reader_(std::move(reader)) {
    // The name must not be null here, since it is dereferenced as the map key.
    auto guard = READER_IO_IN_FLIGHT().lock();
    ++(*guard)[*reader_];
}

ReaderIoGuard::~ReaderIoGuard() {
    // A moved-from guard holds null, so one call is not counted down twice.
    if (!reader_) return;
    auto guard = READER_IO_IN_FLIGHT().lock();
    auto it = guard->find(*reader_);
    if (it == guard->end()) return;
    // With two calls running, the first drop leaves 1 and the second erases the entry.
    if (it->second <= 1) guard->erase(it);
    else --it->second;
}

bool reader_io_in_flight(std::string_view reader) {
    auto guard = READER_IO_IN_FLIGHT().lock();
    return guard->find(reader) != guard->end();
}

bool reader_io_pending(std::string_view reader) {
    if (reader.find('\0') != std::string_view::npos) return false;
    return reader_io_in_flight(reader);
}

std::size_t reader_io_count(std::string_view reader) {
    auto guard = READER_IO_IN_FLIGHT().lock();
    auto it = guard->find(reader);
    return it == guard->end() ? 0 : it->second;
}

}  // namespace vqt::smart_card::reader_io
