// Per-reader counting of blocking PC/SC calls.
#include <gtest/gtest.h>

#include <thread>

#include "smart_card/reader_io.hpp"

namespace vqt::smart_card::reader_io {
namespace {

// Guards take a shared name, but the counts are asked for with plain strings, so readers are
// matched by text and not by pointer.
SharedReaderName name(std::string n) { return std::make_shared<const std::string>(std::move(n)); }

TEST(ReaderIo, CountsPerReaderUntilEveryGuardIsGone) {
    auto a = name("Reader A 00");
    auto prefix = name("Reader A");  // the start of the other name: counted apart
    // The optionals let the test end each guard at a chosen point instead of at the end of the
    // scope.
    std::optional<ReaderIoGuard> g1(std::in_place, a);
    std::optional<ReaderIoGuard> g2(std::in_place, a);
    EXPECT_EQ(reader_io_count("Reader A 00"), 2u);
    EXPECT_TRUE(reader_io_in_flight("Reader A 00"));
    EXPECT_FALSE(reader_io_in_flight("Reader A"));
    {
        ReaderIoGuard p(prefix);
        EXPECT_TRUE(reader_io_in_flight("Reader A"));
        EXPECT_EQ(reader_io_count("Reader A 00"), 2u);
    }
    EXPECT_FALSE(reader_io_in_flight("Reader A"));
    g1.reset();
    EXPECT_TRUE(reader_io_in_flight("Reader A 00"));
    // A guard moved away counts once, and is dropped on another thread.
    std::thread([g = std::move(*g2)]() mutable { auto done = std::move(g); }).join();
    // g2 still holds the moved-from guard. Destroying it must not count down a second time, or the
    // count would not end at 0.
    g2.reset();
    EXPECT_FALSE(reader_io_in_flight("Reader A 00"));
    EXPECT_EQ(reader_io_count("Reader A 00"), 0u);
}

TEST(ReaderIo, PendingRejectsNamesWithNul) {
    // The length is needed: without it the string would stop at the NUL and become "Reader".
    std::string with_nul("Reader\0B", 8);
    ReaderIoGuard g(name(with_nul));
    EXPECT_TRUE(reader_io_in_flight(with_nul));
    EXPECT_FALSE(reader_io_pending(with_nul));
    ReaderIoGuard h(name("Reader C"));
    EXPECT_TRUE(reader_io_pending("Reader C"));
    EXPECT_FALSE(reader_io_pending("Reader D"));
}

}  // namespace
}  // namespace vqt::smart_card::reader_io
