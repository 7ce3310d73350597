#pragma once
// RotatingLogWriter: the byte sink behind the dispatcher. It appends to
// log.txt in the log directory, and at the first line start at or after
// `max_bytes` moves log.txt to log.1.txt (detaching an existing log.1.txt
// for archiving on a background thread) and starts a new log.txt. After a
// failed rotation it tries again at most once per `retry_after`.
//
// Ownership: one instance, owned by the dispatcher for the rest of the run.
// Not safe across threads on its own: the dispatcher calls it under its
// output lock. It blocks on file-system calls (writes, renames, open) only;
// compression runs on the archiving threads, never here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "logger/logger.hpp"

namespace vqt::logger {

// Timings of the writer (tests shorten them).
struct WriterTimings {
    std::chrono::steady_clock::duration retry_after = std::chrono::seconds(60);
};

// Opens `dir`/log.txt for appending (created 0666 before the umask, never
// through a symlink). Returns the descriptor or the error.
std::expected<int, std::error_code> open_log_file(const std::filesystem::path& dir);

class RotatingLogWriter final : public LineSink {
public:
    using Clock = std::chrono::steady_clock::time_point (*)();

    // Takes over `fd` (the open log.txt, or -1 for none) holding `written` bytes.
    RotatingLogWriter(std::filesystem::path dir, int fd, std::uint64_t written,
                      std::uint64_t max_bytes = MAX_LOG_BYTES, std::size_t keep_archives = KEEP_ARCHIVES,
                      WriterTimings timings = {}, Clock clock = nullptr);
    ~RotatingLogWriter() override;
    RotatingLogWriter(const RotatingLogWriter&) = delete;
    RotatingLogWriter& operator=(const RotatingLogWriter&) = delete;

    // Hands over a run of bytes: rotates first when due, then writes them in
    // one write call. Returns the count accepted (all of them while there is
    // no file) or the I/O error.
    std::expected<std::size_t, std::error_code> write(std::string_view bytes);
    // Nothing is buffered: always succeeds.
    std::expected<void, std::error_code> flush() { return {}; }

    // LineSink: writes the whole line, piece after piece.
    std::expected<void, std::string> write_line(std::string_view line) override;

    // State, for tests and the benchmark.
    bool has_file() const noexcept { return fd_ >= 0; }
    std::uint64_t written() const noexcept { return written_; }
    std::optional<std::chrono::steady_clock::time_point> failed_rotation_at() const noexcept {
        return failed_rotation_at_;
    }
    const std::filesystem::path& dir() const noexcept { return dir_; }

private:
    void rotate_files();
    std::chrono::steady_clock::time_point now() const;

    std::filesystem::path dir_;
    std::optional<std::chrono::steady_clock::time_point> failed_rotation_at_;
    std::uint64_t written_;
    std::uint64_t max_bytes_;
    std::size_t keep_archives_;
    int fd_;  // -1: no file
    bool at_line_start_ = true;
    WriterTimings timings_;
    Clock clock_;
};

// Starts one detached, unnamed thread that archives `generations`; writes
// "Failed to start log archiving: {}" when the thread cannot be started.
void start_archiving_thread(std::filesystem::path dir, std::vector<std::filesystem::path> generations,
                            std::size_t keep);

// Writes `text` to standard error as it stands.
void write_stderr(std::string_view text) noexcept;

}  // namespace vqt::logger
