// Archives of old log generations: one deflate ZIP per generation in the
// "archive" folder of the log directory, the newest ones kept. Runs on short
// background threads; never logs (failures go to standard error).
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/local_time.hpp"
#include "platform/zip.hpp"
#include "base/utf8.hpp"
#include "logger/logger.hpp"
#include "logger/rotating_writer.hpp"

namespace vqt::logger {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t STREAM_BUFFER = 8192;
// Bounds the search for a free name: the plain name is tried first, then the suffixes _1 to _999.
constexpr int MAX_NAME_TRIES = 1000;

std::error_code last_error() { return {errno, std::generic_category()}; }

// 1980-01-01 00:00:00 local time: the earliest time a ZIP entry can carry.
std::time_t zip_epoch() {
    // tm_year counts from 1900, so 80 means 1980, and tm_mon counts from 0. The -1 in tm_isdst
    // lets mktime work out whether summer time applied.
    std::tm tm{};
    tm.tm_year = 80;
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Closes its descriptor on every way out of a scope. Code that closes the descriptor by hand must
// set fd to -1, or the destructor would close the same number again.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Writes the ZIP of `generation` (open as `in`) into `out`. Returns the error text on failure.
std::expected<void, std::string> write_zip(int in, int out) {
    struct stat st {};
    if (::fstat(in, &st) != 0) return std::unexpected(last_error().message());

    platform::zip::ZipWriter zip;
    // The entry's size is declared before any data is read, so the loop below has to deliver
    // exactly st_size bytes.
    if (auto started = zip.start_file(out, "log.txt", st.st_size, zip_epoch(), STREAM_BUFFER); !started)
        return std::unexpected(started.error());

    char buf[STREAM_BUFFER];
    std::int64_t total = 0;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error().message());
        if (n == 0) break;
        total += n;
        // Checked before the chunk is written: with 100 bytes declared, a read that brings the
        // total to 101 fails here and that chunk never reaches the ZIP.
        if (total > st.st_size) return std::unexpected(std::string("the generation grew while it was archived"));
        if (auto w = zip.write(std::string_view(buf, static_cast<std::size_t>(n))); !w) return std::unexpected(w.error());
    }
    if (total != st.st_size) return std::unexpected(std::string("the generation shrank while it was archived"));
    if (auto done = zip.finish(); !done) return std::unexpected(done.error());
    return {};
}

bool is_archive_name(std::string_view name) {
    return utf8::is_valid(name) && name.starts_with("log_") && name.ends_with(".zip");
}

// The two name tests exclude each other: "log_x.zip.part" does not end in ".zip", so pruning
// neither counts nor deletes an unfinished archive.
bool is_partial_name(std::string_view name) {
    return utf8::is_valid(name) && name.starts_with("log_") && name.ends_with(".zip.part");
}

// Archives one generation; returns the error text on failure (the generation stays).
std::expected<void, std::string> archive_one(const fs::path& archive_dir, const fs::path& generation,
                                             std::size_t keep) {
    std::error_code ec;
    fs::create_directories(archive_dir, ec);
    if (ec) return std::unexpected(ec.message());

    const std::string ts = platform::local_time_text("%Y%m%d_%H%M%S");
    fs::path final_path;
    fs::path part_path;
    Fd out;
    for (int n = 0; n < MAX_NAME_TRIES; ++n) {
        std::string name = n == 0 ? fmt::format("log_{}.zip", ts) : fmt::format("log_{}_{}.zip", ts, n);
        fs::path candidate = archive_dir / name;
        // symlink_status looks at the link itself, so even a dangling symlink counts as a taken
        // name.
        if (fs::exists(fs::symlink_status(candidate, ec))) continue;
        fs::path part = archive_dir / (name + ".part");
        // O_EXCL makes creating the .part file the claim on the name: of two threads archiving
        // within the same second, one gets EEXIST and moves on to the next suffix.
        int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            out.fd = fd;
            final_path = std::move(candidate);
            part_path = std::move(part);
            break;
        }
        if (errno != EEXIST || n + 1 == MAX_NAME_TRIES) return std::unexpected(last_error().message());
    }
    if (out.fd < 0) return std::unexpected(std::string("no free archive name"));

    // Uses its own error code, and callers save theirs first, because close and remove may
    // overwrite errno.
    auto discard_part = [&] {
        ::close(out.fd);
        out.fd = -1;
        std::error_code ignored;
        fs::remove(part_path, ignored);
    };

    Fd in;
    in.fd = ::open(generation.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in.fd < 0) {
        auto err = last_error();
        discard_part();
        return std::unexpected(err.message());
    }
    if (auto written = write_zip(in.fd, out.fd); !written) {
        discard_part();
        return std::unexpected(written.error());
    }
    // Some file systems report a failed write only at close, so the result decides whether the
    // archive counts. The descriptor is given up either way.
    if (::close(out.fd) != 0) {
        out.fd = -1;
        auto err = last_error();
        std::error_code ignored;
        fs::remove(part_path, ignored);
        return std::unexpected(err.message());
    }
    out.fd = -1;

    // Source and target share a directory, so the rename is atomic and the final name appears only
    // on a finished ZIP.
    fs::rename(part_path, final_path, ec);
    if (ec) return std::unexpected(ec.message());

    prune_archives(archive_dir, keep);

    // The generation goes only once its archive has its final name. A failed removal is reported
    // but still counts as success.
    fs::remove(generation, ec);
    if (ec)
        write_stderr(
            fmt::format("Failed to remove archived log generation {}: {}\n", quoted(generation), ec.message()));
    return {};
}

}  // namespace

void archive_detached_generations(const fs::path& log_dir, const std::vector<fs::path>& generations,
                                  std::size_t keep) {
    const fs::path archive_dir = log_dir / "archive";
    // Each failure is reported and the loop goes on, so one bad generation does not hold up the
    // rest.
    for (const auto& generation : generations) {
        if (auto r = archive_one(archive_dir, generation, keep); !r)
            write_stderr(fmt::format("Failed to archive log generation {}: {}\n", quoted(generation), r.error()));
    }
}

void prune_archives(const fs::path& archive_dir, std::size_t keep) {
    std::error_code ec;
    fs::directory_iterator it(archive_dir, ec);
    if (ec) return;
    std::vector<fs::path> archives;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (is_archive_name(it->path().filename().native())) archives.push_back(it->path());
    }
    // Also keeps the unsigned subtraction below from wrapping.
    if (archives.size() <= keep) return;
    // The timestamp has a fixed width with the year first, so byte order puts earlier local times
    // first.
    std::sort(archives.begin(), archives.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    // With 12 archives and keep at 10, indexes 0 and 1 are removed.
    for (std::size_t i = 0; i < archives.size() - keep; ++i) {
        fs::remove(archives[i], ec);
        if (ec) write_stderr(fmt::format("Failed to prune log archive {}: {}\n", quoted(archives[i]), ec.message()));
    }
}

// Cannot tell a leftover from a .part still being written, so it must run while no archiving is
// under way; otherwise the rename in archive_one would find its file gone.
void remove_partial_archives(const fs::path& log_dir) {
    std::error_code ec;
    fs::directory_iterator it(log_dir / "archive", ec);
    if (ec) return;
    std::vector<fs::path> leftovers;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (is_partial_name(it->path().filename().native())) leftovers.push_back(it->path());
    }
    for (const auto& path : leftovers) {
        fs::remove(path, ec);
        if (ec)
            write_stderr(fmt::format("Failed to remove partial log archive {}: {}\n", quoted(path), ec.message()));
    }
}

}  // namespace vqt::logger
