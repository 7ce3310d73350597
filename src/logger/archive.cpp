// Archives of old log generations: one deflate ZIP per generation in the
// "archive" folder of the log directory, the newest ones kept. Runs on short
// background threads; never logs (failures go to standard error).
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/local_time.hpp"
#include "logger/logger.hpp"
#include "logger/rotating_writer.hpp"

namespace vqt::logger {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t STREAM_BUFFER = 8192;
constexpr int MAX_NAME_TRIES = 1000;

std::error_code last_error() { return {errno, std::generic_category()}; }

// 1980-01-01 00:00:00 local time: the earliest time a ZIP entry can carry.
std::time_t zip_epoch() {
    std::tm tm{};
    tm.tm_year = 80;
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Closes a descriptor and frees a libarchive writer on every path.
struct ZipWriter {
    struct archive* a = archive_write_new();
    ~ZipWriter() {
        if (a) archive_write_free(a);
    }
    std::string error() const {
        const char* text = a ? archive_error_string(a) : nullptr;
        return text ? text : "ZIP writer failed";
    }
};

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

    ZipWriter zip;
    if (!zip.a) return std::unexpected(std::string("cannot allocate the ZIP writer"));
    if (archive_write_set_format_zip(zip.a) != ARCHIVE_OK || archive_write_zip_set_compression_deflate(zip.a) != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(zip.a, static_cast<int>(STREAM_BUFFER)) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(zip.a, 1) != ARCHIVE_OK || archive_write_open_fd(zip.a, out) != ARCHIVE_OK)
        return std::unexpected(zip.error());

    struct archive_entry* entry = archive_entry_new();
    if (!entry) return std::unexpected(std::string("cannot allocate the ZIP entry"));
    archive_entry_set_pathname(entry, "log.txt");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, st.st_size);
    archive_entry_set_mtime(entry, zip_epoch(), 0);
    int rc = archive_write_header(zip.a, entry);
    archive_entry_free(entry);
    if (rc != ARCHIVE_OK) return std::unexpected(zip.error());

    char buf[STREAM_BUFFER];
    std::int64_t total = 0;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error().message());
        if (n == 0) break;
        total += n;
        if (total > st.st_size) return std::unexpected(std::string("the generation grew while it was archived"));
        if (archive_write_data(zip.a, buf, static_cast<std::size_t>(n)) != n) return std::unexpected(zip.error());
    }
    if (total != st.st_size) return std::unexpected(std::string("the generation shrank while it was archived"));
    if (archive_write_finish_entry(zip.a) != ARCHIVE_OK) return std::unexpected(zip.error());
    if (archive_write_close(zip.a) != ARCHIVE_OK) return std::unexpected(zip.error());
    return {};
}

bool is_archive_name(std::string_view name) {
    return is_valid_utf8(name) && name.starts_with("log_") && name.ends_with(".zip");
}

bool is_partial_name(std::string_view name) {
    return is_valid_utf8(name) && name.starts_with("log_") && name.ends_with(".zip.part");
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
        if (fs::exists(fs::symlink_status(candidate, ec))) continue;
        fs::path part = archive_dir / (name + ".part");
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
    if (::close(out.fd) != 0) {
        out.fd = -1;
        auto err = last_error();
        std::error_code ignored;
        fs::remove(part_path, ignored);
        return std::unexpected(err.message());
    }
    out.fd = -1;

    fs::rename(part_path, final_path, ec);
    if (ec) return std::unexpected(ec.message());

    prune_archives(archive_dir, keep);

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
    if (archives.size() <= keep) return;
    std::sort(archives.begin(), archives.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    for (std::size_t i = 0; i < archives.size() - keep; ++i) {
        fs::remove(archives[i], ec);
        if (ec) write_stderr(fmt::format("Failed to prune log archive {}: {}\n", quoted(archives[i]), ec.message()));
    }
}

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
