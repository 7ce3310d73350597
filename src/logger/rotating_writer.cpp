/*
 * Appends log text to an open file and swaps that file out once it is full. write_line loops over
 * write, which first calls rotate_files when a rotation is due; that closes the descriptor,
 * renames the files and opens log.txt again. Rename and open failures go to standard error. While
 * no descriptor is open, bytes are accepted and dropped, and a later line start tries to open the
 * file again.
 */
#include "logger/rotating_writer.hpp"

#include <cerrno>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "rt/panic.hpp"

namespace vqt::logger {
namespace fs = std::filesystem;

void write_stderr(std::string_view text) noexcept {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::expected<int, std::error_code> open_log_file(const fs::path& dir) {
    fs::path file = dir / "log.txt";
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    return fd;
}

namespace {

std::uint64_t size_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

void start_archiving_thread(fs::path dir, std::vector<fs::path> generations, std::size_t keep) {
    try {
        // The lambda owns its path and list, because the detached thread can outlive this call.
        std::thread([dir = std::move(dir), generations = std::move(generations), keep] {
            rt::install_thread_signal_stack();
            archive_detached_generations(dir, generations, keep);
        }).detach();
    } catch (const std::system_error& e) {
        write_stderr(fmt::format("Failed to start log archiving: {}\n", e.code().message()));
    }
}

RotatingLogWriter::RotatingLogWriter(fs::path dir, int fd, std::uint64_t written, std::uint64_t max_bytes,
                                     std::size_t keep_archives, WriterTimings timings, Clock clock)
    : dir_(std::move(dir)),
      written_(written),
      max_bytes_(max_bytes),
      keep_archives_(keep_archives),
      fd_(fd),
      timings_(timings),
      clock_(clock) {}

RotatingLogWriter::~RotatingLogWriter() {
    if (fd_ >= 0) ::close(fd_);
}

std::chrono::steady_clock::time_point RotatingLogWriter::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::expected<std::size_t, std::error_code> RotatingLogWriter::write(std::string_view bytes) {
    // Rotating only at a line start keeps a line from being split over two files. With a limit of
    // 100 and 99 bytes written, a 10-byte line still goes in whole and the next line rotates.
    if (at_line_start_ && (fd_ < 0 || written_ >= max_bytes_) &&
        (!failed_rotation_at_ || now() - *failed_rotation_at_ >= timings_.retry_after)) {
        rotate_files();
    }
    if (fd_ < 0) {
        if (!bytes.empty()) at_line_start_ = bytes.back() == '\n';
        return bytes.size();
    }
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    auto count = static_cast<std::size_t>(n);
    written_ += count;
    // Judged by the bytes that really went out: after a short write the rest still belongs to the
    // same line.
    if (count > 0) at_line_start_ = bytes[count - 1] == '\n';
    return count;
}

std::expected<void, std::string> RotatingLogWriter::write_line(std::string_view line) {
    while (!line.empty()) {
        auto r = write(line);
        if (!r) {
            if (r.error() == std::errc::interrupted) continue;
            return std::unexpected(r.error().message());
        }
        // A count of zero would make this loop spin for ever on the same bytes.
        if (*r == 0) return std::unexpected(std::string("failed to write whole buffer"));
        line.remove_prefix(*r);
    }
    return {};
}

void RotatingLogWriter::rotate_files() {
    ROTATION_EPOCH.fetch_add(1);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }

    const fs::path current = dir_ / "log.txt";
    const fs::path previous = dir_ / "log.1.txt";
    bool rename_current = true;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link named log.1.txt counts as present
    // too.
    if (fs::exists(fs::symlink_status(previous, ec))) {
        fs::path detached = detach_temp_path(dir_);
        fs::rename(previous, detached, ec);
        if (ec) {
            write_stderr(fmt::format("Failed to detach {} for archiving: {}\n", quoted(previous), ec.message()));
            write_stderr(fmt::format("Skipping rotation: {} is still in place\n", quoted(previous)));
            // Renaming log.txt now would replace the log.1.txt that could not be moved away, so
            // log.txt stays and grows on.
            rename_current = false;
        } else {
            start_archiving_thread(dir_, {detached}, keep_archives_);
        }
    }
    if (rename_current) {
        fs::rename(current, previous, ec);
        if (ec) write_stderr(fmt::format("Failed to rotate log file: {}\n", ec.message()));
    }

    auto opened = open_log_file(dir_);
    if (!opened) {
        write_stderr(fmt::format("Failed to reopen log file after rotation: {}\n", opened.error().message()));
        failed_rotation_at_ = now();
    } else {
        fd_ = *opened;
        // Read from the file, not set to 0: after a skipped or failed rename log.txt still holds
        // its old content.
        written_ = size_of(fd_);
        // A file that is still full counts as a failed rotation; otherwise each following line
        // would rotate again.
        if (written_ >= max_bytes_) failed_rotation_at_ = now();
        else failed_rotation_at_.reset();
    }
    ROTATION_EPOCH.fetch_add(1);
}

}  // namespace vqt::logger
