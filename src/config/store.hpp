#pragma once
// The configuration file on disk: where it lives, reading it, and saving it
// so that a crash or a full disk never leaves a half-written file and the
// server password never becomes readable by other users (owner-only files,
// temporary file, fsync, rename, fsync of the folder).
//
// CONFIG_WRITE_LOCK: one lock, with no data, under which every
// load-modify-save of the file runs (from before the load to after the cache
// reload and the window event that follow the save). Lock order: this lock,
// then the configuration cache; never taken while the cache is held. Its
// holders block on file I/O, so the work under it runs on the pool for
// blocking work (or in the single start-up initialisation on the main
// thread). The lock itself is an rt::AsyncMutex, FIFO, with two ways in:
//   - tasks take it with `config_write_guard_async` (usually through
//     `run_with_write_lock`): waiting holds no thread, and the file work
//     goes to the pool only once the lock is held, moving the guard along;
//   - other threads (the main thread, pool jobs) take it with
//     `config_write_guard`, which blocks; a pool job that waits there gives
//     up its place in the pool's limit. Never on the runtime's thread.
// A holder that panics (an exception unwinds through its guard) marks the
// lock poisoned; every later taking then logs a warning and proceeds.
//
// The file system operations of a save go through `FileSystem`, so that
// tests can make any single step fail. Files are created exclusively and
// never through a symbolic link (a planted config.yaml.tmp or backup link
// cannot redirect the configuration, password included, elsewhere).
//
// Saving can be closed for good (`close_saves`, at the final exit): a save
// cut off by the end of the process would leave its temporary file behind.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "config/io_error.hpp"
#include "config/types.hpp"
#include "rt/async_mutex.hpp"
#include "rt/blocking.hpp"

namespace vqt::config::store {

// The file system steps that saving and backing up use. The real one works
// on POSIX descriptors; each call may block.
class FileSystem {
public:
    virtual ~FileSystem() = default;
    // Creates a new file for writing with mode 0600 (fails when anything,
    // a symbolic link included, exists at `path`); returns the descriptor.
    virtual std::expected<int, IoError> open_for_write(const std::filesystem::path& path);
    // Narrows the open file to 0600.
    virtual std::expected<void, IoError> set_owner_only(int fd);
    virtual std::expected<void, IoError> write_all(int fd, std::string_view data);
    // Flushes the file to stable storage.
    virtual std::expected<void, IoError> sync(int fd);
    virtual std::expected<void, IoError> close(int fd);
    virtual std::expected<void, IoError> rename(const std::filesystem::path& from, const std::filesystem::path& to);
    // Flushes a folder (so a rename in it is durable).
    virtual std::expected<void, IoError> sync_dir(const std::filesystem::path& dir);
    virtual void remove(const std::filesystem::path& path);
    // Copies `from` to `to`; `to` is created with mode 0600 and must not exist
    // (nor be a symbolic link). A partial copy is removed.
    virtual std::expected<void, IoError> copy_owner_only(const std::filesystem::path& from,
                                                         const std::filesystem::path& to);
};

// The file system in use (the real one unless a test replaced it).
std::shared_ptr<FileSystem> file_system();

// The path of config.yaml ($HOME/Documents/vqt/config.yaml). Creates the
// folder and its parents as a side effect. HOME is read at every call.
std::expected<std::filesystem::path, IoError> get_config_path();

// The largest config.yaml that is read (a registry of ten thousand cards
// takes under 3 MB).
inline constexpr std::size_t MAX_CONFIG_BYTES = 4 * 1024 * 1024;

struct FileBytes {
    std::string bytes;       // the file, or its first MAX_CONFIG_BYTES when too_large
    bool too_large = false;  // the file holds more than MAX_CONFIG_BYTES
};
// Reads the file whole, at most MAX_CONFIG_BYTES. Anything but a regular file
// is refused without being read: a folder with the system's is-a-directory
// error, a FIFO, device or socket with "not a regular file: ..." (none of
// them can block or run without end). A symbolic link is followed.
std::expected<FileBytes, IoError> read_config_file(const std::filesystem::path& path);

// The temporary file of a save: `<name>.tmp` beside the file.
std::filesystem::path temporary_path(const std::filesystem::path& path);

// Reads and parses the file. No repair: callers that get an error change nothing.
std::expected<types::ConfigurationFile, IoError> load_config(const std::filesystem::path& path);

// The text a save of `config` writes, or the error when the reader would
// not take it back (past the YAML reader's limits, or larger than
// MAX_CONFIG_BYTES): whatever is saved reads back.
std::expected<std::string, IoError> config_text(const types::ConfigurationFile& config);

// Saves through `<name>.tmp` (0600; a leftover is removed first and the file
// created exclusively), fsync, rename, fsync of the folder. On failure the
// file on disk is untouched and the temporary file removed; a configuration
// that would not read back (`config_text`) is refused before anything is
// written. The caller holds the write lock. Fails at once once saving is closed.
std::expected<void, IoError> save_config(const std::filesystem::path& path, const types::ConfigurationFile& config);

// Closes saving for the rest of the process: every later save fails with
// "configuration saves are closed: the application is exiting", and the call
// waits, at most `wait`, until the saves in flight have ended. Returns whether
// none was left. Blocking; called by the final exit.
bool close_saves(std::chrono::milliseconds wait);

// A holding of CONFIG_WRITE_LOCK. Move-only; may move to another thread
// (the pool job that does the file work) and is released where it ends.
// Functions that must run under the lock take a `const WriteGuard&`.
class WriteGuard {
public:
    WriteGuard(WriteGuard&& other) noexcept;
    WriteGuard& operator=(WriteGuard&&) = delete;
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    // Marks the lock poisoned when an exception unwinds through it.
    ~WriteGuard();

private:
    friend WriteGuard config_write_guard();
    friend asio::awaitable<WriteGuard> config_write_guard_async();
    explicit WriteGuard(rt::AsyncMutex::Guard guard);

    rt::AsyncMutex::Guard guard_;
    int exceptions_at_entry_;
};

// Takes CONFIG_WRITE_LOCK, blocking the calling thread (see above). Once a
// holder has panicked, every taking logs "CONFIG_WRITE_LOCK was poisoned —
// recovering" and proceeds.
WriteGuard config_write_guard();
// The same for a task: the wait suspends the task, never a thread.
asio::awaitable<WriteGuard> config_write_guard_async();

// Takes CONFIG_WRITE_LOCK from the calling task, then runs `work(guard)` on
// the pool for blocking work. The job owns the guard and releases it when
// `work` returns; a job the pool refused releases it at once.
template <class F, class R = std::invoke_result_t<F&, const WriteGuard&>>
asio::awaitable<rt::BlockingResult<R>> run_with_write_lock(F work) {
    auto guard = co_await config_write_guard_async();
    auto job = [guard = std::move(guard), work = std::move(work)]() mutable -> R {
        WriteGuard held = std::move(guard);  // released on the pool thread, poisoned if `work` throws
        return work(static_cast<const WriteGuard&>(held));
    };
    co_return co_await rt::spawn_blocking(std::move(job));
}

// UTF-8 check of file text: nullopt when valid, else the decoding error.
std::optional<std::string> utf8_error(std::string_view bytes);
// The bytes decoded as UTF-8 with U+FFFD in place of each invalid sequence.
std::string decode_lossy(std::string_view bytes);

#ifdef VQT_TEST_HOOKS
namespace testing {
// Replaces the file system (nullptr restores the real one).
void set_file_system(std::shared_ptr<FileSystem> fs);
// Forgets that the write lock was ever poisoned.
void reset_write_lock();
// Opens saving again after close_saves.
void reopen_saves();
// How many wait for the write lock now.
std::size_t write_lock_waiters();
}  // namespace testing
#endif

}  // namespace vqt::config::store
