// Start-up of the process log: directory choice, writer, dispatcher, VQT_LOG
// and the launch banners; the module's statics and path helpers.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/app_version.hpp"
#include "base/utf8.hpp"
#include "platform/local_time.hpp"
#include "logger/logger.hpp"
#include "logger/rotating_writer.hpp"
#include "platform/sysinfo.hpp"

namespace vqt::logger {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view LOG_TARGET = "app_lib::logger";
}

// Becomes true when no directory could be opened, and also when logging works but in a fallback
// directory.
std::atomic<bool> LOG_ACCESS_FAILED{false};
std::atomic<std::uint64_t> ROTATION_EPOCH{0};
// Unset until setup_logging has opened a log file; until then log_file_paths answers with the
// preferred directory.
SetOnce<fs::path> ACTIVE_LOG_DIR;
SetOnce<Level> BASELINE_LEVEL;
std::atomic<std::uint64_t> DETACH_SEQ{0};

namespace {

std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// A set, valid UTF-8 environment variable.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !utf8::is_valid(v)) return std::nullopt;
    return std::string(v);
}

// A directory that exists, is no symlink, belongs to us and is closed to others.
bool is_private_dir(const fs::path& dir) {
    struct stat st {};
    // lstat looks at a link itself, so a link to a directory fails S_ISDIR. Mode 0700 passes the
    // last test, while 0750 fails it, as 0750 & 077 leaves 050.
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

// Creates the private fallback folder (0700) and checks that it is ours.
std::error_code create_private_dir(const fs::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) {
        // Missing parents get the default permissions; only the last folder is held to 0700.
        fs::create_directories(dir.parent_path(), ec);
        if (ec) return ec;
    }
    // An entry that already exists is no error yet; the checks below decide whether it can be
    // used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return {errno, std::generic_category()};
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    if (st.st_uid != ::geteuid()) return std::make_error_code(std::errc::permission_denied);
    // A folder of ours that is too open is tightened, say from 0755 to 0700. chmod follows links,
    // so it comes after the type and owner checks.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return {errno, std::generic_category()};
    return {};
}

struct Candidate {
    fs::path dir;
    bool is_private;
};

struct Opened {
    fs::path dir;
    int fd;
    std::uint64_t size;
};

// Creates the directory and then opens log.txt in it. Either failure is printed and gives nullopt,
// which sends setup_logging on to the next candidate. On success the descriptor belongs to the
// caller.
std::optional<Opened> try_candidate(const Candidate& c) {
    std::error_code ec;
    if (c.is_private) {
        ec = create_private_dir(c.dir);
    } else {
        fs::create_directories(c.dir, ec);
    }
    if (ec) {
        write_stderr(fmt::format("Failed to create log directory {}: {}\n", quoted(c.dir), ec.message()));
        return std::nullopt;
    }
    auto fd = open_log_file(c.dir);
    if (!fd) {
        write_stderr(fmt::format("Failed to create log file in {}: {}\n", quoted(c.dir), fd.error().message()));
        return std::nullopt;
    }
    struct stat st {};
    // Becomes the writer's starting count, so a log.txt left full by an earlier run is rotated at
    // the first line. An unknown size counts as 0.
    std::uint64_t size = ::fstat(*fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return Opened{c.dir, *fd, size};
}

// Leftover generations of earlier runs plus an oversized log.1.txt, detached.
std::vector<fs::path> detach_oversized_generation(const fs::path& dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    // A directory that cannot be listed yields no leftovers, but the check of log.1.txt below
    // still runs.
    fs::directory_iterator it(dir, ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const std::string name = it->path().filename().native();
            // Matches the names that detach_temp_path builds, so a generation whose run ended
            // before it was archived is picked up again.
            if (utf8::is_valid(name) && name.size() >= 16 && name.starts_with("log.1.archiving.") &&
                name.ends_with(".txt"))
                found.push_back(it->path());
        }
    }
    const fs::path previous = dir / "log.1.txt";
    struct stat st {};
    // Done after the scan, so that the file renamed here is not found twice. A smaller log.1.txt
    // stays where it is until a rotation detaches it.
    if (::stat(previous.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= MAX_LOG_BYTES) {
        fs::path detached = detach_temp_path(dir);
        fs::rename(previous, detached, ec);
        if (ec) write_stderr(fmt::format("Failed to detach oversized log generation: {}\n", ec.message()));
        else found.push_back(std::move(detached));
    }
    return found;
}

std::string describe_system() {
    auto info = platform::sysinfo::query();
    std::string speed = info.cpu_mhz ? fmt::format("{} MHz", *info.cpu_mhz) : std::string("Unknown");
    // Both figures are needed; if one is missing the whole memory part reads Unknown.
    std::string memory = info.mem_total_kb && info.mem_free_kb
                             ? fmt::format("total {} KB, free {} KB", *info.mem_total_kb, *info.mem_free_kb)
                             : std::string("Unknown");
    return fmt::format("OS Type: {}, OS Release: {}, Hostname: {}, Number of CPUs: {} ({}), Memory: {}",
                       info.os_type, info.os_release, info.hostname, info.cpu_count, speed, memory);
}

}  // namespace

// A HOME that is missing or not valid UTF-8 leads to vqt-logs under the current directory. A
// relative HOME is taken as it stands here, while fallback_log_dirs skips it.
fs::path preferred_log_dir() {
    const char* home = std::getenv("HOME");
    const char* reason = nullptr;
    if (home == nullptr) reason = "environment variable not found";
    else if (!utf8::is_valid(home)) reason = "environment variable was not valid unicode";
    if (reason) {
        write_stderr(fmt::format("Failed to read {} env var ({}). Logging to current directory.\n", "HOME", reason));
        return fs::path(".") / "vqt-logs";
    }
    return fs::path(home) / "Documents" / "vqt";
}

// Lists the places in the order they are tried. The one under the temporary directory is added
// whatever the environment says, so the list is not empty. With only HOME=/home/u set and user id
// 1000, it holds /home/u/.cache/vqt and then /tmp/vqt-1000.
std::vector<fs::path> fallback_log_dirs() {
    std::vector<fs::path> dirs;
    if (auto runtime = env_text("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute() &&
                                                    is_private_dir(*runtime))
        dirs.push_back(fs::path(*runtime) / "vqt");
    if (auto cache = env_text("XDG_CACHE_HOME"); cache && fs::path(*cache).is_absolute())
        dirs.push_back(fs::path(*cache) / "vqt");
    if (auto home = env_text("HOME"); home && fs::path(*home).is_absolute()) {
        fs::path home_cache = fs::path(*home) / ".cache" / "vqt";
        // XDG_CACHE_HOME often names $HOME/.cache itself, which would put the same folder in the
        // list twice.
        if (std::find(dirs.begin(), dirs.end(), home_cache) == dirs.end()) dirs.push_back(std::move(home_cache));
    }
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    // The user id keeps users who share the temporary directory apart.
    dirs.push_back(tmp / fmt::format("vqt-{}", ::geteuid()));
    return dirs;
}

std::pair<fs::path, fs::path> log_file_paths() {
    const fs::path* active = ACTIVE_LOG_DIR.get();
    fs::path dir = active ? *active : preferred_log_dir();
    return {dir / "log.txt", dir / "log.1.txt"};
}

fs::path detach_temp_path(const fs::path& dir) {
    // The time text is only exact to the second; the number keeps two detachments within one
    // second from getting the same name.
    std::uint64_t seq = DETACH_SEQ.fetch_add(1);
    return dir / fmt::format("log.1.archiving.{}.{}.txt", platform::local_time_text("%Y%m%d_%H%M%S"), seq);
}

// Applies the comma-separated items from left to right: a bare level sets the overall level, and
// name=level adds an entry for app_lib::name. An item for Info followed by one that sets mqtt to
// Debug gives the entry app_lib::mqtt and an overall level of Debug. Items that cannot be read
// become warnings and change nothing else.
LogSpec parse_log_spec(std::optional<std::string_view> raw) {
    LogSpec spec;
    if (!raw) return spec;
    spec.level_text = std::string(*raw);
    std::string_view rest = *raw;
    for (;;) {
        auto comma = rest.find(',');
        // Without a comma the count is npos, and substr then takes all that is left.
        std::string_view item = trim(rest.substr(0, comma));
        // Empty items, as between two commas in a row, are passed over without a warning.
        if (!item.empty()) {
            if (auto eq = item.find('='); eq != std::string_view::npos) {
                std::string_view module = trim(item.substr(0, eq));
                if (auto level = parse_level(item.substr(eq + 1))) {
                    std::string target = fmt::format("app_lib::{}", module);
                    auto& modules = spec.levels.modules;
                    // Drops an earlier entry for the same module, so the last one given wins.
                    std::erase_if(modules, [&](const auto& m) { return m.first == target; });
                    modules.emplace_back(std::move(target), *level);
                    // setup_logging passes this level to set_max_level, so it has to reach as far
                    // as the most detailed module.
                    if (*level > spec.level) spec.level = *level;
                } else {
                    spec.warnings.push_back(fmt::format("VQT_LOG: unknown level in '{}'\n", item));
                }
            } else if (auto level = parse_level(item)) {
                spec.level = *level;
            } else {
                spec.warnings.push_back(fmt::format("VQT_LOG: unknown level '{}'\n", item));
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return spec;
}

void setup_logging() {
    // 1-2: the panic clock base and the panic report come first, so a panic
    // anywhere below is already reported.
    panic_clock_base::base();
    install_panic_hook();

    // 3-4: the preferred directory, then each private fallback in turn.
    const fs::path preferred = preferred_log_dir();
    std::vector<Candidate> candidates{{preferred, false}};
    for (auto& dir : fallback_log_dirs()) candidates.push_back({std::move(dir), true});
    std::optional<Opened> opened;
    for (const auto& candidate : candidates) {
        opened = try_candidate(candidate);
        if (opened) break;
    }

    // 5: nowhere to log this run.
    if (!opened) {
        // With no directory, neither writer nor dispatcher is set up for this run; the flag is
        // what tells the rest of the program.
        LOG_ACCESS_FAILED.store(true);
        return;
    }

    // 6-8
    std::uint64_t max_bytes = MAX_LOG_BYTES;
#ifdef VQT_TEST_HOOKS
    // Test builds: a smaller log.txt, so that a test sees the whole kept
    // history (log.1.txt and the archives) within seconds of writing.
    if (const char* bytes = std::getenv("KESTRUM_TEST_LOG_MAX_BYTES"); bytes && *bytes) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(bytes, &end, 10);
        // The whole text has to be a number in range: 8192 is taken, while 8192k or 100 leaves the
        // normal limit in place.
        if (end && *end == '\0' && value >= 4096 && value <= MAX_LOG_BYTES) max_bytes = value;
    }
#endif
    // From here on the writer owns the descriptor and closes it when destroyed.
    auto writer = std::make_unique<RotatingLogWriter>(opened->dir, opened->fd, opened->size, max_bytes);
    ACTIVE_LOG_DIR.set(opened->dir);
    if (opened->dir != preferred) {
        LOG_ACCESS_FAILED.store(true);
    }

    // 9-12: clean up after earlier runs and archive what they left behind.
    remove_partial_archives(opened->dir);
    // Runs before the dispatcher gets the writer, so no rotation can move log.1.txt during the
    // check.
    if (auto generations = detach_oversized_generation(opened->dir); !generations.empty())
        start_archiving_thread(opened->dir, std::move(generations), KEEP_ARCHIVES);

    // 13-17
    const char* raw_env = std::getenv("VQT_LOG");
    std::optional<std::string_view> raw;
    // A value that is not valid UTF-8 is treated as if the variable were not set.
    if (raw_env != nullptr && utf8::is_valid(raw_env)) raw = raw_env;
    LogSpec spec = parse_log_spec(raw);
    // The dispatcher is not installed yet, so the warnings go straight to standard error.
    for (const auto& warning : spec.warnings) write_stderr(warning);
    BASELINE_LEVEL.set(spec.level);
    if (auto installed = install_dispatcher(std::move(writer), std::move(spec.levels)); !installed)
        write_stderr(fmt::format("Failed to initialize logging at {}: {}\n", quoted(opened->dir), installed.error()));
    set_max_level(spec.level);

    // 18-20: the launch banners.
    if (spec.level >= Level::Info)
        VQT_INFO("-== Application is launched ==- (version: {}, log level: {})", app_version(), spec.level_text);
    std::string system = describe_system();
    // Asks for the level in force now, not spec.level, so a change made since then counts.
    if (max_level() >= Level::Info) VQT_INFO("{}", system);
}

}  // namespace vqt::logger
