#pragma once
// The process log: one line-oriented log for the whole process.
//
// Every message has a level and a target (the module path of the code that
// emits it, "app_lib::smart_card::sweep" and so on). A message is written
// when its level passes the process-wide maximum level and the dispatcher's
// level for its target. Use the VQT_ERROR ... VQT_TRACE macros: they test the
// gate before anything is formatted. Each .cpp that logs defines
//     namespace { constexpr std::string_view LOG_TARGET = "app_lib::<module>"; }
//
// The log lives in HOME/Documents/vqt (log.txt, log.1.txt, detached
// generations and the "archive" folder of ZIP files); when that folder cannot
// be used, in the first usable private per-user folder (fallback_log_dirs).
// Problems of the logger itself never go to the log: they are written to
// standard error.
//
// Files: dispatch.cpp (gate, per-target levels, line format, output lock),
// rotating_writer.{hpp,cpp} (the file sink), archive.cpp (ZIP archives of old
// generations), setup.cpp (start-up, statics, VQT_LOG), panic_report.cpp.
// The window's "access" notice is the start-up's (app/log_access.hpp): the
// logger only sets LOG_ACCESS_FAILED.
//
// Thread safety: every function may be called from any thread, except
// setup_logging (main thread, once). Lines are handed to the sink under one
// dispatcher lock, so two lines never interleave.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vqt::logger {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level) noexcept;
// Lower-case word as VQT_LOG spells it ("info", ...).
std::string_view level_word(Level level) noexcept;

// Trims, folds ASCII letters to lower case and maps off/error/warn/info/debug/trace.
std::optional<Level> parse_level(std::string_view text);

// The process-wide maximum level: the gate tested before any message is formatted.
Level max_level() noexcept;
void set_max_level(Level level) noexcept;

// Where formatted lines go. Called under the dispatcher lock with one whole
// line that ends in "\n".
class LineSink {
public:
    virtual ~LineSink() = default;
    virtual std::expected<void, std::string> write_line(std::string_view line) = 0;
};

// Per-target levels of the dispatcher: program targets ("app_lib" and below)
// default to Trace, other targets to Info; a module entry ("app_lib::x")
// sets the level of that module and everything below it.
struct DispatchLevels {
    std::vector<std::pair<std::string, Level>> modules;  // full targets, "app_lib::smart_card"
};

// Installs the process-wide dispatcher. Fails when one is already installed.
std::expected<void, std::string> install_dispatcher(std::unique_ptr<LineSink> sink, DispatchLevels levels);

// The dispatcher's level for `target` (ignores the maximum level).
Level target_level(std::string_view target) noexcept;

// True when a message at `level` for `target` would be written.
inline bool enabled(Level level, std::string_view target) noexcept;

// Formats and writes one message, outside the log's budget (its summaries,
// the banners); returns the bytes written (0: none). Prefer the macros.
std::size_t write(Level level, std::string_view target, std::string_view message);
// Writes one record that the program itself lays out over several lines (a
// panic's backtrace, a blank line after the exit line): `message` as a log
// line, then each of `following` as a line of its own, escaped and cut like
// a message. `past_close`: written even after the closing line (a panic's
// report). Returns the bytes written.
std::size_t write_lines(Level level, std::string_view target, std::string_view message,
                        const std::vector<std::string>& following, bool past_close = false);
// Hands one line made by format_line to the log unless it was closed (or
// whether or not it was, with `past_close`); returns its size, or 0.
std::size_t write_formatted(std::string_view line, bool past_close = false);

// Ends the log: writes what the log's budget still owes, then the closing
// record (`message` and `following`, as write_lines does, when its level
// passes), and from then on writes nothing but a panic's report: whatever a
// task still reports while the process ends is not written after the
// closing line.
void close_log(Level level, std::string_view target, std::string_view message,
               const std::vector<std::string>& following);
// True once close_log ran (for the installed dispatcher).
bool log_closed() noexcept;

// The place of a macro's call, "<folder>/<file>:<line>" below src/ (or the
// file's name): a fixed text of the program, with its peer the key of the
// log's budget (budget.hpp).
consteval std::string_view call_site(std::string_view file_and_line) {
    if (const auto at = file_and_line.rfind("/src/"); at != std::string_view::npos)
        return file_and_line.substr(at + 5);
    if (const auto at = file_and_line.rfind('/'); at != std::string_view::npos) return file_and_line.substr(at + 1);
    return file_and_line;
}

// The macros' path: `message`, logged at `site` (about `peer`, the caller's
// label of the connection, rack, card session or window program it
// concerns; empty for the application's own lines), is written when the
// log's budget admits it, else counted and summarised under `kind` (a fixed
// text; empty: the place names it). See budget.hpp.
void write_from(std::string_view site, std::string_view kind, std::string_view peer, Level level,
                std::string_view target, std::string_view message);

// A message is one line of valid UTF-8: line feeds, carriage returns and
// tabs become "\n", "\r" and "\t", the other C0 controls, DEL and the
// (UTF-8 encoded) C1 controls "\xNN" with the code point in two lower-case
// hex digits, every byte that is not part of a well-formed UTF-8 sequence
// "\xNN" with the byte's value, and the Unicode bidirectional formatting
// characters (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) and
// the line and paragraph separators (U+2028, U+2029) "\u{NNNN}" in
// lower-case hex. Everything else, backslashes and UTF-8 included, is kept
// as it is. So text from outside cannot start a line of its own, change the
// order in which the rest of its line shows, nor put bytes into the file
// that a reader of UTF-8 chokes on.
std::string escape_controls(std::string_view text);

// The longest line written, its "\n" included: a message whose escaped form
// does not fit is cut at a character (or escape) boundary and ends in
// "... (N bytes)" with the size of the whole message. Debug and trace lines,
// written only while a person or the server asked for debug logging, may be
// longer (a frame or a payload in full).
inline constexpr std::size_t MAX_LINE_BYTES = 4096;
inline constexpr std::size_t MAX_DEBUG_LINE_BYTES = 16384;
std::size_t max_line_bytes(Level level) noexcept;

// The target as shown in brackets: "app_lib::" stripped from targets longer
// than eight characters that start with it.
std::string_view display_target(std::string_view target) noexcept;

// One log line: "%Y-%m-%d %H:%M:%S%.3f LEVEL [target] message\n" in local
// time, the message escaped by escape_controls and cut to max_line_bytes.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message);
// The size of that line, without asking the clock or allocating (after the
// first call on a thread): what the log's budget charges before the line is
// made.
std::size_t line_size(Level level, std::string_view target, std::string_view message);

// Quoted form of a path: between double quotes, with quotes, backslashes and
// control characters escaped.
std::string quoted(const std::filesystem::path& path);
// The same quoted form for any text.
std::string quoted_text(std::string_view text);

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
}

inline bool enabled(Level level, std::string_view target) noexcept {
    auto max = detail::g_max_level.load(std::memory_order_relaxed);
    if (static_cast<std::uint8_t>(level) > max || level == Level::Off) return false;
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(target_level(target));
}

// ---- start-up, statics and the log files ------------------------------------

// A value set at most once; a reader sees either nothing or the final value.
// Safe across threads; never blocks (a second `set` returns false at once).
template <class T>
class SetOnce {
public:
    // Stores `value` when nothing was stored yet; returns whether it did.
    bool set(T value) {
        std::uint8_t expected = EMPTY;
        if (!state_.compare_exchange_strong(expected, WRITING)) return false;
        value_.emplace(std::move(value));
        state_.store(READY);
        return true;
    }
    // The stored value, or null while none is stored.
    const T* get() const noexcept { return state_.load() == READY ? &*value_ : nullptr; }

private:
    static constexpr std::uint8_t EMPTY = 0, WRITING = 1, READY = 2;
    std::atomic<std::uint8_t> state_{EMPTY};
    std::optional<T> value_;
};

// Set when logging cannot use the preferred directory (fallback in use, or
// no directory at all); never cleared.
extern std::atomic<bool> LOG_ACCESS_FAILED;
// Incremented when a rotation attempt starts and again when it ends: odd
// while an attempt is in progress. A reader that sees the same even value
// before and after opening log.txt and log.1.txt holds a consistent pair.
extern std::atomic<std::uint64_t> ROTATION_EPOCH;
// The log directory chosen at start-up; unset when no directory worked.
extern SetOnce<std::filesystem::path> ACTIVE_LOG_DIR;
// The maximum level that VQT_LOG asked for.
extern SetOnce<Level> BASELINE_LEVEL;
// Sequence number of detached generation names.
extern std::atomic<std::uint64_t> DETACH_SEQ;
// Panics reported so far.
extern std::atomic<std::uint64_t> PANIC_SEQ;
// Milliseconds since the panic clock base, plus 1, of the last panic logged
// with a backtrace; 0 = never.
extern std::atomic<std::uint64_t> LAST_PANIC_BACKTRACE_MS;

namespace panic_clock_base {
// The panic clock base, fixed on first use (the first step of setup_logging).
extern SetOnce<std::chrono::steady_clock::time_point> BASE;
// BASE, fixing it to the panic clock's current time when it is still unset.
std::chrono::steady_clock::time_point base();
}  // namespace panic_clock_base

// The size at which log.txt is rotated (50 MiB) and the number of archives kept.
inline constexpr std::uint64_t MAX_LOG_BYTES = 52'428'800;
inline constexpr std::size_t KEEP_ARCHIVES = 10;

// Sets up the process log: panic report, log directory, writer, dispatcher,
// VQT_LOG and the launch banners. Called exactly once, on the main thread.
void setup_logging();

// HOME/Documents/vqt; "./vqt-logs" (with a line on standard error) when HOME
// is missing or not valid UTF-8. Creates nothing.
std::filesystem::path preferred_log_dir();

// The private per-user folders tried in turn when the preferred one cannot be
// used: $XDG_RUNTIME_DIR/vqt (when that folder is private), $XDG_CACHE_HOME/vqt,
// HOME/.cache/vqt and, last, <temporary directory>/vqt-<uid>; variables that are
// unset, not UTF-8 or not absolute are passed over. Each is created 0700 and
// checked to be ours when it is tried.
std::vector<std::filesystem::path> fallback_log_dirs();

// log.txt and log.1.txt in ACTIVE_LOG_DIR (or the preferred directory while unset).
std::pair<std::filesystem::path, std::filesystem::path> log_file_paths();

// `dir`/log.1.archiving.<local %Y%m%d_%H%M%S>.<DETACH_SEQ, then incremented>.txt
std::filesystem::path detach_temp_path(const std::filesystem::path& dir);

// What VQT_LOG asks for.
struct LogSpec {
    Level level = Level::Info;
    std::string level_text = "info";   // the raw value, shown in the launch banner
    DispatchLevels levels;             // module items, "app_lib::<module>"
    std::vector<std::string> warnings; // lines for standard error, each ending in "\n"
};
// Parses VQT_LOG's raw value (nullopt: unset or not valid UTF-8).
LogSpec parse_log_spec(std::optional<std::string_view> raw);


// ---- archives of old generations ------------------------------------------------

// Compresses each generation into `log_dir`/archive/log_<ts>[_n].zip (one
// entry "log.txt"), keeps the newest `keep` archives and deletes the
// generation. Failures go to standard error; a failed generation stays.
void archive_detached_generations(const std::filesystem::path& log_dir,
                                  const std::vector<std::filesystem::path>& generations, std::size_t keep);
// Deletes the oldest archives (by byte order of their names) beyond `keep`.
void prune_archives(const std::filesystem::path& archive_dir, std::size_t keep);
// Deletes half-written archives ("log_*.zip.part") left by an earlier run.
void remove_partial_archives(const std::filesystem::path& log_dir);

// ---- panic report ----------------------------------------------------------------

// Installs the panic report in front of the current panic hook, which it
// calls last.
void install_panic_hook();

#ifdef VQT_TEST_HOOKS
namespace testing {
// Replaces (or removes, with a null sink) the installed dispatcher. Test builds only.
void replace_dispatcher(std::unique_ptr<LineSink> sink, DispatchLevels levels);
// Replaces the clock of the panic report (null: the steady clock). Test builds only.
void set_panic_clock(std::chrono::steady_clock::time_point (*now)());
}  // namespace testing
#endif

}  // namespace vqt::logger

#define VQT_LOG_LINE_TEXT_(line) #line
#define VQT_LOG_LINE_TEXT(line) VQT_LOG_LINE_TEXT_(line)
#define VQT_LOG_FROM_AT(level, target, kind, peer, ...)                                                           \
    do {                                                                                                          \
        if (::vqt::logger::enabled((level), (target)))                                                            \
            ::vqt::logger::write_from(::vqt::logger::call_site(__FILE__ ":" VQT_LOG_LINE_TEXT(__LINE__)), (kind), \
                                      (peer), (level), (target), ::fmt::format(__VA_ARGS__));                     \
    } while (0)
#define VQT_LOG_AT(level, target, ...) \
    VQT_LOG_FROM_AT(level, target, ::std::string_view(), ::std::string_view(), __VA_ARGS__)

// The application's own lines.
#define VQT_ERROR(...) VQT_LOG_AT(::vqt::logger::Level::Error, LOG_TARGET, __VA_ARGS__)
#define VQT_WARN(...) VQT_LOG_AT(::vqt::logger::Level::Warn, LOG_TARGET, __VA_ARGS__)
#define VQT_INFO(...) VQT_LOG_AT(::vqt::logger::Level::Info, LOG_TARGET, __VA_ARGS__)
#define VQT_DEBUG(...) VQT_LOG_AT(::vqt::logger::Level::Debug, LOG_TARGET, __VA_ARGS__)
#define VQT_TRACE(...) VQT_LOG_AT(::vqt::logger::Level::Trace, LOG_TARGET, __VA_ARGS__)

// Lines about a peer: `peer` is the label the line starts with (a
// connection's "<client id> |", "RACK <id> |", the window program's).
#define VQT_ERROR_FROM(peer, ...) \
    VQT_LOG_FROM_AT(::vqt::logger::Level::Error, LOG_TARGET, ::std::string_view(), (peer), __VA_ARGS__)
#define VQT_WARN_FROM(peer, ...) \
    VQT_LOG_FROM_AT(::vqt::logger::Level::Warn, LOG_TARGET, ::std::string_view(), (peer), __VA_ARGS__)
#define VQT_INFO_FROM(peer, ...) \
    VQT_LOG_FROM_AT(::vqt::logger::Level::Info, LOG_TARGET, ::std::string_view(), (peer), __VA_ARGS__)
#define VQT_DEBUG_FROM(peer, ...) \
    VQT_LOG_FROM_AT(::vqt::logger::Level::Debug, LOG_TARGET, ::std::string_view(), (peer), __VA_ARGS__)
#define VQT_TRACE_FROM(peer, ...) \
    VQT_LOG_FROM_AT(::vqt::logger::Level::Trace, LOG_TARGET, ::std::string_view(), (peer), __VA_ARGS__)

// Lines about a peer that a flood of its would repeat, with the name their
// summary gives them: `kind` must be a string literal, one per cause (a
// refusal's reason goes into the line, not into its kind).
#define VQT_ERROR_REPEATED(kind, peer, ...) \
    VQT_LOG_FROM_AT(::vqt::logger::Level::Error, LOG_TARGET, ::std::string_view("" kind), (peer), __VA_ARGS__)
#define VQT_WARN_REPEATED(kind, peer, ...) \
    VQT_LOG_FROM_AT(::vqt::logger::Level::Warn, LOG_TARGET, ::std::string_view("" kind), (peer), __VA_ARGS__)
#define VQT_INFO_REPEATED(kind, peer, ...) \
    VQT_LOG_FROM_AT(::vqt::logger::Level::Info, LOG_TARGET, ::std::string_view("" kind), (peer), __VA_ARGS__)
#define VQT_DEBUG_REPEATED(kind, peer, ...) \
    VQT_LOG_FROM_AT(::vqt::logger::Level::Debug, LOG_TARGET, ::std::string_view("" kind), (peer), __VA_ARGS__)
