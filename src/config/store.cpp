/*
 * Saving turns the configuration into text, checks it against the size the reader accepts, writes
 * it to a temporary file and renames that over the real one. Loading goes the other way: a bounded
 * read, a UTF-8 check, then the YAML parser. The process-wide state is the write lock with its
 * poisoned flag, a replaceable file system object, and a gate that counts saves in flight so that
 * the exit can wait for them. The gate and the lock are independent: save_config enters the gate
 * itself but doesn't take the lock, which its caller must already hold around the load, the change
 * and the save.
 */
#include "config/store.hpp"

#include "base/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "logger/logger.hpp"

namespace vqt::config::store {
namespace {

constexpr std::string_view LOG_TARGET = "app_lib::config::store";

// A function-local static is built on first use, so code that runs during the start-up of another
// source file can take the lock without depending on initialisation order.
rt::AsyncMutex& write_lock() {
    static rt::AsyncMutex lock;  // CONFIG_WRITE_LOCK
    return lock;
}
// Set when a holder panicked; the lock stays marked: every later taking warns.
std::atomic<bool> g_write_lock_poisoned{false};

// Called just after the lock has been taken, so a poisoning by the holder that was waited for is
// reported as well.
void warn_when_poisoned() {
    if (g_write_lock_poisoned.load()) VQT_WARN("CONFIG_WRITE_LOCK was poisoned — recovering");
}

// Guards the pointer, not the file operations. file_system() hands out a shared_ptr copy, so a
// save that is under way keeps its object alive when another one is put in the slot.
std::mutex g_fs_mutex;
std::shared_ptr<FileSystem>& fs_slot() {
    static std::shared_ptr<FileSystem> fs = std::make_shared<FileSystem>();
    return fs;
}

// Must come directly after the failing call: another library call in between may overwrite errno.
IoError last_errno() { return IoError::from_errno(errno); }

// Saves in flight, and whether saving is closed (at the final exit).
struct SaveGate {
    // Covers both in_flight and closed, so a save is either counted before the closing or refused
    // after it.
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t in_flight = 0;
    bool closed = false;
};
SaveGate& save_gate() {
    // Never freed, so a save still running on another thread while statics are destroyed finds a
    // live mutex.
    static auto* gate = new SaveGate();
    return *gate;
}
// One save in flight while it lives; false when saving is closed.
class SaveSlot {
public:
    SaveSlot() {
        auto& g = save_gate();
        std::lock_guard lock(g.mutex);
        // held_ stays false here, so the destructor doesn't lower a count that this slot never
        // raised.
        if (g.closed) return;
        ++g.in_flight;
        held_ = true;
    }
    ~SaveSlot() {
        if (!held_) return;
        auto& g = save_gate();
        std::lock_guard lock(g.mutex);
        // Wakes close_saves when the last save ends; the earlier ones only lower the count.
        if (--g.in_flight == 0) g.idle.notify_all();
    }
    SaveSlot(const SaveSlot&) = delete;
    SaveSlot& operator=(const SaveSlot&) = delete;
    explicit operator bool() const { return held_; }

private:
    bool held_ = false;
};

// Symbolic links need no case: the modes passed in come from stat and fstat, which report the
// target of a link.
std::string_view file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

// Refuses what a read could block on or never finish: only a regular file is read.
std::expected<void, IoError> regular_file(const std::filesystem::path& path, mode_t mode) {
    if (S_ISREG(mode)) return {};
    // A folder gets the error that read itself would give for it, so callers see the system's
    // usual text.
    if (S_ISDIR(mode)) return std::unexpected(IoError::from_errno(EISDIR));
    return std::unexpected(
        IoError::other(fmt::format("not a regular file: {} is {}", logger::quoted(path), file_kind(mode))));
}


}  // namespace

// ---- real file system ----------------------------------------------------------

std::expected<int, IoError> FileSystem::open_for_write(const std::filesystem::path& path) {
    // O_CREAT with O_EXCL makes an existing name, even a dangling link, fail with EEXIST instead
    // of being opened.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(last_errno());
    return fd;
}

std::expected<void, IoError> FileSystem::set_owner_only(int fd) {
    // The umask can only take bits away from the mode given to open. With a umask of 0277 the new
    // file would be 0400; this call brings it back to 0600.
    if (::fchmod(fd, 0600) != 0) return std::unexpected(last_errno());
    return {};
}

std::expected<void, IoError> FileSystem::write_all(int fd, std::string_view data) {
    // write may take only part of the data: if it accepts 4 of 10 bytes, the view shrinks to the
    // other 6 and the loop goes on. Empty data succeeds without a call.
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_errno());
        }
        // Taken as a failure, since retrying a write that makes no progress could loop without
        // end.
        if (n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, IoError> FileSystem::sync(int fd) {
    if (::fsync(fd) != 0) return std::unexpected(last_errno());
    return {};
}

std::expected<void, IoError> FileSystem::close(int fd) {
    // EINTR counts as closed. On Linux the descriptor is already free by then, and a second close
    // could hit a file that another thread has just opened under the same number.
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_errno());
    return {};
}

std::expected<void, IoError> FileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Replaces the target in one step: whoever opens the path gets the whole old file or the whole
    // new one.
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_errno());
    return {};
}

std::expected<void, IoError> FileSystem::sync_dir(const std::filesystem::path& dir) {
    // The parent of a bare name such as "config.yaml" is an empty path, which here means the
    // current folder.
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_errno());
    int rc = ::fsync(fd);
    // Kept before the close below, which may change errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(IoError::from_errno(err));
    return {};
}

// The outcome is ignored on purpose of the interface: it returns nothing, and a name that doesn't
// exist is the ordinary case before a save.
void FileSystem::remove(const std::filesystem::path& path) { ::unlink(path.c_str()); }

std::expected<void, IoError> FileSystem::copy_owner_only(const std::filesystem::path& from,
                                                         const std::filesystem::path& to) {
    // O_NONBLOCK keeps the open from waiting for a writer if the source is a FIFO.
    int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (in < 0) return std::unexpected(last_errno());
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        auto e = last_errno();
        ::close(in);
        return std::unexpected(e);
    }
    // Starts as success. From here on the first error is kept, and both descriptors are closed
    // whatever happens.
    std::expected<void, IoError> result;
    if (::fchmod(out, 0600) != 0) result = std::unexpected(last_errno());
    char buf[64 * 1024];
    while (result) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = std::unexpected(last_errno());
            break;
        }
        if (n == 0) break;
        // A virtual call, so a subclass that overrides write_all also affects the copy; the other
        // steps here go to the system directly. An error ends the loop through its condition.
        result = write_all(out, std::string_view(buf, static_cast<std::size_t>(n)));
    }
    if (result && ::fsync(out) != 0) result = std::unexpected(last_errno());
    ::close(in);
    // Runs even after an earlier failure to release the descriptor, but then doesn't replace the
    // first error.
    if (::close(out) != 0 && result && errno != EINTR) result = std::unexpected(last_errno());
    // The copy was created here (exclusively): a partial one goes.
    if (!result) ::unlink(to.c_str());
    return result;
}

std::shared_ptr<FileSystem> file_system() {
    std::lock_guard lock(g_fs_mutex);
    return fs_slot();
}

// ---- UTF-8 -------------------------------------------------------------------------

std::optional<std::string> utf8_error(std::string_view bytes) {
    // Stops at the first bad sequence and gives its byte offset, not a character count: after two
    // valid two-byte characters the index is 4.
    for (std::size_t i = 0; i < bytes.size();) {
        bool incomplete = false;
        std::size_t n = utf8::sequence_length(bytes, i, incomplete);
        if (n == 0) {
            if (incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
        }
        i += n;
    }
    return std::nullopt;
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        bool incomplete = false;
        std::size_t n = utf8::sequence_length(bytes, i, incomplete);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte only, so a three-byte character cut after two bytes gives two
            // replacement characters. Each takes three bytes, so the result can outgrow the
            // reserved size.
            ++i;
            continue;
        }
        out.append(bytes.substr(i, n));
        i += n;
    }
    return out;
}

// ---- path, load, save -------------------------------------------------------------

std::expected<std::filesystem::path, IoError> get_config_path() {
    const char* home = std::getenv("HOME");
    std::optional<std::string> reason;
    // The exact reason goes to the log only; the returned error has one text for both cases.
    if (!home) reason = "environment variable not found";
    else if (utf8_error(home)) reason = "environment variable was not valid unicode";
    if (reason) {
        VQT_ERROR("Failed to get home directory environment variable: {}", *reason);
        return std::unexpected(IoError::other("Failed to get home directory environment variable"));
    }
    VQT_DEBUG("Home directory found: {}", home);
    std::filesystem::path dir = std::filesystem::path(home) / "Documents" / "vqt";
    VQT_DEBUG("Config directory path resolved to: {}", logger::quoted(dir));
    std::error_code ec;
    // A folder that already exists is no error, so repeated calls succeed.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        auto err = IoError::from_code(ec);
        VQT_ERROR("Failed to create config directory {}: {}", logger::quoted(dir), err);
        return std::unexpected(err);
    }
    auto path = dir / "config.yaml";
    VQT_DEBUG("Final config file path: {}", logger::quoted(path));
    return path;
}

std::expected<FileBytes, IoError> read_config_file(const std::filesystem::path& path) {
    // Look before opening: opening a device or a FIFO can block or act.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_errno());
    if (auto regular = regular_file(path, st.st_mode); !regular) return std::unexpected(regular.error());
    // Without blocking, in case the path was replaced since.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_errno());
    // Judges the file that was really opened; the earlier stat spoke only of what stood at the
    // path at that moment.
    if (::fstat(fd, &st) != 0) {
        auto e = last_errno();
        ::close(fd);
        return std::unexpected(e);
    }
    if (auto regular = regular_file(path, st.st_mode); !regular) {
        ::close(fd);
        return std::unexpected(regular.error());
    }
    FileBytes out;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto e = last_errno();
            ::close(fd);
            return std::unexpected(e);
        }
        if (n == 0) break;
        out.bytes.append(buf, static_cast<std::size_t>(n));
        // Tested after the append, so memory use passes the limit by at most one 64 KiB block. A
        // file of exactly 4194304 bytes is accepted; one more byte sets too_large and the text is
        // cut back to the limit.
        if (out.bytes.size() > MAX_CONFIG_BYTES) {
            out.bytes.resize(MAX_CONFIG_BYTES);
            out.too_large = true;
            break;
        }
    }
    ::close(fd);
    return out;
}

std::filesystem::path temporary_path(const std::filesystem::path& path) {
    // In the same folder, because rename can't move a file across file systems.
    return path.parent_path() / (path.filename().string() + ".tmp");
}

std::expected<types::ConfigurationFile, IoError> load_config(const std::filesystem::path& path) {
    auto read = read_config_file(path);
    if (!read) return std::unexpected(read.error());
    // Must come before the UTF-8 check: the cut at the limit may split a character, and the file
    // would then be reported as badly encoded instead of too large.
    if (read->too_large)
        return std::unexpected(IoError::other(fmt::format("file larger than {} bytes", MAX_CONFIG_BYTES)));
    const std::string& bytes = read->bytes;
    if (utf8_error(bytes))
        return std::unexpected(IoError{std::make_error_code(std::errc::illegal_byte_sequence),
                                       "stream did not contain valid UTF-8"});
    auto parsed = types::config_from_yaml(bytes);
    if (!parsed) return std::unexpected(IoError::other(parsed.error()));
    return std::move(*parsed);
}

std::expected<std::string, IoError> config_text(const types::ConfigurationFile& config) {
    auto text = types::config_to_yaml(config);
    if (!text) return std::unexpected(IoError::other(text.error()));
    // The same bound as in load_config, both inclusive, so a text that passes here isn't refused
    // for its size on the next load.
    if (text->size() > MAX_CONFIG_BYTES)
        return std::unexpected(IoError::other(fmt::format(
            "the configuration would take {} bytes, larger than the {} bytes the reader takes", text->size(),
            MAX_CONFIG_BYTES)));
    return std::move(*text);
}

std::expected<void, IoError> save_config(const std::filesystem::path& path, const types::ConfigurationFile& config) {
    // Declared first and so destroyed last: close_saves doesn't see this save as ended until the
    // rename or the clean-up is done.
    SaveSlot slot;
    if (!slot) return std::unexpected(IoError::other("configuration saves are closed: the application is exiting"));
    // Made before the disk is touched, so a configuration that can't be written leaves no
    // temporary file.
    auto text = config_text(config);
    if (!text) return std::unexpected(text.error());
    if (path.empty() || path == path.root_path())
        return std::unexpected(IoError::other("config path has no parent directory"));
    // Catches a path that ends in a slash, such as "dir/", for which the temporary name would be
    // just ".tmp".
    if (!path.has_filename()) return std::unexpected(IoError::other("config path has no file name"));
    std::filesystem::path dir = path.parent_path();
    std::filesystem::path tmp = temporary_path(path);

    // Fetched once, so all steps of this save use the same object even if the slot changes
    // meanwhile.
    auto fs = file_system();
    std::expected<void, IoError> result;
    // A leftover of an interrupted save (or anything planted under its name,
    // a symbolic link included) goes; the new one is created exclusively.
    fs->remove(tmp);
    auto fd = fs->open_for_write(tmp);
    if (!fd) {
        result = std::unexpected(fd.error());
    } else {
        result = fs->set_owner_only(*fd);
        if (result) result = fs->write_all(*fd, *text);
        // Must precede the rename. Otherwise a crash could leave the final name pointing at data
        // that never reached the disk.
        if (result) result = fs->sync(*fd);
        // Runs after a failed step too, so the descriptor doesn't leak; its own error counts only
        // when there was none before.
        auto closed = fs->close(*fd);
        if (result && !closed) result = closed;
        if (result) result = fs->rename(tmp, path);
    }
    if (!result) {
        fs->remove(tmp);
        return result;
    }
    (void)fs->sync_dir(dir);
    // A failed flush of the folder isn't reported: the new file is already in place, and only its
    // survival of a power loss is in doubt.
    return {};
}

bool close_saves(std::chrono::milliseconds wait) {
    auto& g = save_gate();
    std::unique_lock lock(g.mutex);
    // Set before waiting, so the count can only fall from here. The wait releases the mutex, which
    // lets finishing saves lower it. On a timeout the result is false and the saves still running
    // go on.
    g.closed = true;
    return g.idle.wait_for(lock, wait, [&] { return g.in_flight == 0; });
}

WriteGuard::WriteGuard(rt::AsyncMutex::Guard guard)
    : guard_(std::move(guard)), exceptions_at_entry_(std::uncaught_exceptions()) {}

// The count is taken afresh because std::uncaught_exceptions is per thread, and the guard may have
// moved to a pool thread.
WriteGuard::WriteGuard(WriteGuard&& other) noexcept
    : guard_(std::move(other.guard_)), exceptions_at_entry_(std::uncaught_exceptions()) {}

// Compares with the count at construction, so a guard created and ended normally while an older
// exception unwinds doesn't poison the lock. The body runs before guard_ is destroyed, so the flag
// is set before the next holder gets in.
WriteGuard::~WriteGuard() {
    if (guard_ && std::uncaught_exceptions() > exceptions_at_entry_) g_write_lock_poisoned.store(true);
}

WriteGuard config_write_guard() {
    WriteGuard guard(write_lock().lock_blocking());
    warn_when_poisoned();
    return guard;
}

asio::awaitable<WriteGuard> config_write_guard_async() {
    WriteGuard guard(co_await write_lock().lock());
    warn_when_poisoned();
    co_return std::move(guard);
}

#ifdef VQT_TEST_HOOKS
namespace testing {
void set_file_system(std::shared_ptr<FileSystem> fs) {
    std::lock_guard lock(g_fs_mutex);
    fs_slot() = fs ? std::move(fs) : std::make_shared<FileSystem>();
}
void reset_write_lock() { g_write_lock_poisoned.store(false); }
void reopen_saves() {
    auto& g = save_gate();
    std::lock_guard lock(g.mutex);
    // in_flight is left alone: a save that is still running lowers it itself.
    g.closed = false;
}
std::size_t write_lock_waiters() { return write_lock().waiter_count(); }
}  // namespace testing
#endif

}  // namespace vqt::config::store
