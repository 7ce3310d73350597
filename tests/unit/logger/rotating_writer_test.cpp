// The rotating writer: rotation only at line starts, detached generations,
// retry after a failed rotation, the rotation epoch.
#include <gtest/gtest.h>

#include <regex>

#include "logger/logger.hpp"
#include "logger/rotating_writer.hpp"
#include "logger_test_util.hpp"

namespace vqt::logger {
namespace {
using namespace test_util;
using namespace std::chrono_literals;

// Time source behind fake_now. The value outlives a test, so a test that depends on the clock sets
// it before opening its writer.
std::atomic<std::int64_t> g_fake_ms{0};
std::chrono::steady_clock::time_point fake_now() {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_fake_ms.load()));
}

// Opening comes before the size query, so log.txt exists by then and bytes from an earlier run
// count towards max_bytes. The check is an EXPECT because an ASSERT cannot be used in a function
// that returns a value.
std::unique_ptr<RotatingLogWriter> open_writer(const fs::path& dir, std::uint64_t max_bytes) {
    auto fd = open_log_file(dir);
    EXPECT_TRUE(fd.has_value());
    std::uint64_t size = fs::file_size(dir / "log.txt");
    return std::make_unique<RotatingLogWriter>(dir, *fd, size, max_bytes, KEEP_ARCHIVES, WriterTimings{}, fake_now);
}

// len counts the newline: line('a', 40) is 39 letters plus "\n", so the byte counts in the tests
// add up directly. len must be at least 1, since len - 1 is unsigned.
std::string line(char c, std::size_t len) { return std::string(len - 1, c) + "\n"; }

TEST(RotatingWriter, RotatesAtTheFirstLineStartPastTheLimitWithoutSplittingLines) {
    TempDir tmp;
    auto w = open_writer(tmp.path(), 100);
    // The epoch is shared by the whole process, so the tests compare against a value taken
    // beforehand instead of a fixed number.
    const auto epoch = ROTATION_EPOCH.load();

    ASSERT_TRUE(w->write_line(line('a', 40)));
    ASSERT_TRUE(w->write_line(line('b', 40)));
    // A line handed over in pieces: the piece that carries the count past the
    // limit does not rotate, nor does the rest of the same line.
    ASSERT_EQ(w->write("cccccccccccccccccccc").value(), 20u);
    // The count runs 40, 80, 100 and now 120. It passes the limit of 100 in the middle of a line,
    // which has to stay whole in one file.
    ASSERT_EQ(w->write("ccccccccccccccccccc\n").value(), 20u);
    EXPECT_EQ(w->written(), 120u);
    EXPECT_FALSE(fs::exists(tmp.path() / "log.1.txt"));
    EXPECT_EQ(ROTATION_EPOCH.load(), epoch);

    // This is the first line start with the count (120) past 100, so the rotation comes before the
    // write and the new line opens the fresh file.
    ASSERT_TRUE(w->write_line(line('d', 30)));
    EXPECT_EQ(ROTATION_EPOCH.load(), epoch + 2);
    EXPECT_EQ(read_file(tmp.path() / "log.1.txt"), line('a', 40) + line('b', 40) + line('c', 40));
    EXPECT_EQ(read_file(tmp.path() / "log.txt"), line('d', 30));
    EXPECT_EQ(w->written(), 30u);
    EXPECT_FALSE(w->failed_rotation_at());
    // No previous generation: nothing was detached and nothing archived.
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"log.1.txt", "log.txt"}));
}

TEST(RotatingWriter, StartsWithTheSizeOfAnExistingFile) {
    TempDir tmp;
    write_file(tmp.path() / "log.txt", line('o', 150));
    // The writer starts at 150 bytes, already past 100, so the first line rotates. Counting from
    // zero, the 10 bytes below would have been appended to the old file.
    auto w = open_writer(tmp.path(), 100);
    ASSERT_TRUE(w->write_line(line('n', 10)));
    EXPECT_EQ(read_file(tmp.path() / "log.1.txt"), line('o', 150));
    EXPECT_EQ(read_file(tmp.path() / "log.txt"), line('n', 10));
}

TEST(RotatingWriter, DetachesThePreviousGenerationAndArchivesIt) {
    TempDir tmp;
    write_file(tmp.path() / "log.1.txt", "older generation\n");
    auto w = open_writer(tmp.path(), 10);
    // Although 20 bytes exceed the limit of 10, this line does not rotate: the count is still 0
    // when it starts.
    ASSERT_TRUE(w->write_line(line('x', 20)));
    ASSERT_TRUE(w->write_line(line('y', 5)));  // rotates: log.1.txt is detached, log.txt becomes log.1.txt

    EXPECT_EQ(read_file(tmp.path() / "log.1.txt"), line('x', 20));
    EXPECT_EQ(read_file(tmp.path() / "log.txt"), line('y', 5));
    const fs::path archive = tmp.path() / "archive";
    // Archiving finishes in the background, so the test polls. It waits for the detached file to
    // go as well as for the zip, because one can be seen before the other.
    ASSERT_TRUE(wait_until([&] {
        auto names = names_in(archive);
        bool generation_gone = true;
        for (auto& n : names_in(tmp.path()))
            if (n.starts_with("log.1.archiving.")) generation_gone = false;
        return names.size() == 1 && names[0].ends_with(".zip") && generation_gone;
    }));
    auto zip = read_zip(archive / names_in(archive)[0]);
    ASSERT_TRUE(zip.ok);
    ASSERT_EQ(zip.entries.size(), 1u);
    EXPECT_EQ(zip.entries[0].data, "older generation\n");
}

TEST(RotatingWriter, DetachedNamesCarryTimeAndSequence) {
    TempDir tmp;
    // The counter is process-wide, so the expected numbers are relative to it. The time part has a
    // resolution of one second; the sequence is what keeps two names made within the same second
    // apart.
    const auto seq = DETACH_SEQ.load();
    fs::path first = detach_temp_path(tmp.path());
    fs::path second = detach_temp_path(tmp.path());
    EXPECT_EQ(first.parent_path(), tmp.path());
    std::smatch m;
    // The match results point into this string, so it has to be a named object that outlives them.
    const std::string name = first.filename().string();
    ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(log\.1\.archiving\.(\d{8}_\d{6})\.(\d+)\.txt)"))) << name;
    EXPECT_EQ(m[2].str(), std::to_string(seq));
    EXPECT_TRUE(second.filename().string().ends_with("." + std::to_string(seq + 1) + ".txt"));
}

TEST(RotatingWriter, AfterAFailedReopenDropsLinesAndRetriesAfterSixtySeconds) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "logs";
    fs::create_directory(dir);
    g_fake_ms = 1'000'000;
    auto w = open_writer(dir, 10);
    // With 20 bytes against a limit of 10, the next line start is due to rotate.
    ASSERT_TRUE(w->write_line(line('a', 20)));

    // The directory disappears and a regular file takes its place: no rename, no reopen.
    fs::remove_all(dir);
    write_file(dir, "not a directory");
    StderrCapture err;
    const auto epoch = ROTATION_EPOCH.load();
    ASSERT_TRUE(w->write_line(line('b', 20)));  // dropped, reported as accepted
    // A failed attempt moves the epoch by two, just as a successful one does.
    EXPECT_EQ(ROTATION_EPOCH.load(), epoch + 2);
    EXPECT_FALSE(w->has_file());
    ASSERT_TRUE(w->failed_rotation_at());
    EXPECT_EQ(*w->failed_rotation_at(), fake_now());
    const std::string text = err.text();
    EXPECT_NE(text.find("Failed to rotate log file: "), std::string::npos) << text;
    EXPECT_NE(text.find("Failed to reopen log file after rotation: Not a directory\n"), std::string::npos) << text;

    // The directory is usable again, but the writer waits a whole minute.
    fs::remove(dir);
    fs::create_directory(dir);
    // 1 ms short of the minute. The unchanged epoch shows that no attempt was made, not merely
    // that one failed.
    g_fake_ms += 59'999;
    ASSERT_TRUE(w->write_line(line('c', 20)));
    EXPECT_FALSE(w->has_file());
    EXPECT_EQ(ROTATION_EPOCH.load(), epoch + 2);

    // Exactly 60,000 ms after the failure, the retry is due.
    g_fake_ms += 1;
    ASSERT_TRUE(w->write_line(line('d', 20)));
    EXPECT_TRUE(w->has_file());
    EXPECT_FALSE(w->failed_rotation_at());
    EXPECT_EQ(ROTATION_EPOCH.load(), epoch + 4);
    // Lines 'b' and 'c' are gone for good: they were not kept for the reopened file.
    EXPECT_EQ(read_file(dir / "log.txt"), line('d', 20));
}

TEST(RotatingWriter, LogFileIsNotOpenedThroughASymlink) {
    TempDir tmp;
    write_file(tmp.path() / "elsewhere.txt", "keep me\n");
    fs::create_symlink(tmp.path() / "elsewhere.txt", tmp.path() / "log.txt");
    // The open has to fail outright. Following the link would let the log write into a file
    // outside its folder.
    auto fd = open_log_file(tmp.path());
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(read_file(tmp.path() / "elsewhere.txt"), "keep me\n");
}

}  // namespace
}  // namespace vqt::logger
