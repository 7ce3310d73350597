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
// Thread safety: every function may be called from any thread. Lines are
// handed to the sink under one dispatcher lock, so two lines never interleave.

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

// Formats and writes one message. Prefer the macros.
void write(Level level, std::string_view target, std::string_view message);

// The target as shown in brackets: "app_lib::" stripped from targets longer
// than eight characters that start with it.
std::string_view display_target(std::string_view target) noexcept;

// One log line: "%Y-%m-%d %H:%M:%S%.3f LEVEL [target] message\n" in local time.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message);

// Quoted form of a path: between double quotes, with quotes, backslashes and
// control characters escaped.
std::string quoted(const std::filesystem::path& path);

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
}

inline bool enabled(Level level, std::string_view target) noexcept {
    auto max = detail::g_max_level.load(std::memory_order_relaxed);
    if (static_cast<std::uint8_t>(level) > max || level == Level::Off) return false;
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(target_level(target));
}

#ifdef VQT_TEST_HOOKS
namespace testing {
// Replaces (or removes, with a null sink) the installed dispatcher. Test builds only.
void replace_dispatcher(std::unique_ptr<LineSink> sink, DispatchLevels levels);
}  // namespace testing
#endif

}  // namespace vqt::logger

#define VQT_LOG_AT(level, target, ...)                                              \
    do {                                                                            \
        if (::vqt::logger::enabled((level), (target)))                              \
            ::vqt::logger::write((level), (target), ::fmt::format(__VA_ARGS__));    \
    } while (0)

#define VQT_ERROR(...) VQT_LOG_AT(::vqt::logger::Level::Error, LOG_TARGET, __VA_ARGS__)
#define VQT_WARN(...) VQT_LOG_AT(::vqt::logger::Level::Warn, LOG_TARGET, __VA_ARGS__)
#define VQT_INFO(...) VQT_LOG_AT(::vqt::logger::Level::Info, LOG_TARGET, __VA_ARGS__)
#define VQT_DEBUG(...) VQT_LOG_AT(::vqt::logger::Level::Debug, LOG_TARGET, __VA_ARGS__)
#define VQT_TRACE(...) VQT_LOG_AT(::vqt::logger::Level::Trace, LOG_TARGET, __VA_ARGS__)
