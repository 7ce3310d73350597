// The dispatcher: level gate, per-target levels, line format and the output lock.
#include <cstdio>
#include <ctime>
#include <iterator>
#include <mutex>
#include <utility>

#include "base/quote.hpp"
#include "logger/logger.hpp"
#include "logger/budget.hpp"

namespace vqt::logger {

namespace detail {
// Starts at Off, so enabled() refuses every level until set_max_level raises it.
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Off)};
}

namespace {

// Kept without the trailing "::", because the bare root counts as a program target too;
// is_program_target tests the separator itself.
constexpr std::string_view ROOT = "app_lib";

struct Dispatcher {
    std::unique_ptr<LineSink> sink;
    DispatchLevels levels;
    bool closed = false;  // guarded by g_output_lock: close_log wrote the last record
};

// The installed dispatcher is immutable once published; the output lock
// serialises the sink. Replaced dispatchers (test builds only) are retired,
// never freed: a reader may still hold the old pointer.
std::atomic<Dispatcher*> g_dispatcher{nullptr};
// Held across the sink's write_line and not recursive, so a sink that logs through write_record,
// or asks log_closed, from inside write_line would lock it a second time.
std::mutex g_output_lock;

bool is_program_target(std::string_view target) {
    // The two characters after the root must be "::", so "app_lib::smart_card" is a program target
    // and "app_library" is not.
    return target == ROOT || (target.size() > ROOT.size() + 1 && target.starts_with(ROOT) &&
                              target.substr(ROOT.size(), 2) == "::");
}

// True when `module` equals `target` or is a whole-component prefix of it.
bool covers(std::string_view module, std::string_view target) {
    // This test also guarantees that substr starts within the target and cannot throw, which
    // matters because target_level is noexcept. "app_lib::smart" covers "app_lib::smart::x" but
    // not "app_lib::smart_card", where "_c" follows the prefix.
    if (!target.starts_with(module)) return false;
    return target.size() == module.size() || target.substr(module.size(), 2) == "::";
}

}  // namespace

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // The limit is far beyond any real message, so nothing is cut here; format_line applies the
    // line limit itself.
    quote::append_line_text(out, text, out.max_size() / 2);
    return out;
}

std::size_t max_line_bytes(Level level) noexcept {
    return level == Level::Debug || level == Level::Trace ? MAX_DEBUG_LINE_BYTES : MAX_LINE_BYTES;
}

std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::Off: return "OFF";
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    // Reached only by a value outside the enumerators, which a cast to Level can produce.
    return "OFF";
}

std::string_view level_word(Level level) noexcept {
    switch (level) {
        case Level::Off: return "off";
        case Level::Error: return "error";
        case Level::Warn: return "warn";
        case Level::Info: return "info";
        case Level::Debug: return "debug";
        case Level::Trace: return "trace";
    }
    return "off";
}

std::optional<Level> parse_level(std::string_view text) {
    // Spelled out rather than taken from isspace, so the result depends neither on the locale nor
    // on the sign of a non-ASCII char.
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The whole word has to match: " Warn\n" gives Level::Warn, while "warning" and an empty text
    // give nullopt.
    for (Level l : {Level::Off, Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace})
        if (lower == level_word(l)) return l;
    return std::nullopt;
}

Level max_level() noexcept { return static_cast<Level>(detail::g_max_level.load()); }
void set_max_level(Level level) noexcept { detail::g_max_level.store(static_cast<std::uint8_t>(level)); }

std::expected<void, std::string> install_dispatcher(std::unique_ptr<LineSink> sink, DispatchLevels levels) {
    auto* fresh = new Dispatcher{std::move(sink), std::move(levels)};
    Dispatcher* expected = nullptr;
    // The dispatcher is complete before this exchange publishes it, so readers that load the
    // pointer with acquire see its sink and levels filled in.
    if (!g_dispatcher.compare_exchange_strong(expected, fresh)) {
        // Never published, so no reader can hold it. The caller's sink goes with it: it is
        // consumed even when the installation fails.
        delete fresh;
        return std::unexpected(std::string("attempted to set a logger after the logging system was already initialized"));
    }
    return {};
}

Level target_level(std::string_view target) noexcept {
    // Other targets stay at Info whatever the module entries say, since the entries are not
    // consulted for them.
    if (!is_program_target(target)) return Level::Info;
    Dispatcher* d = g_dispatcher.load(std::memory_order_acquire);
    // With no dispatcher or no entries, only the process-wide maximum level limits program
    // targets.
    if (d == nullptr || d->levels.modules.empty()) return Level::Trace;
    std::size_t best_len = 0;
    Level best = Level::Trace;
    for (const auto& [module, level] : d->levels.modules) {
        // The longest covering entry wins, whatever the order: with "app_lib" at Info and
        // "app_lib::smart_card" at Debug, "app_lib::smart_card::sweep" gets Debug. Because of >=,
        // the later of two entries for the same module wins.
        if (module.size() >= best_len && covers(module, target)) {
            best_len = module.size();
            best = level;
        }
    }
    return best;
}

std::string_view display_target(std::string_view target) noexcept {
    if (target.size() > 8 && target.starts_with("app_lib::")) return target.substr(9);
    return target;
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message) {
    using namespace std::chrono;
    auto secs = time_point_cast<seconds>(when);
    // The cast truncates towards zero, so a time before 1970 would land on a later second and give
    // negative milliseconds. For -0.25 s the cast gives 0, this step makes it -1, and millis
    // becomes 750.
    if (secs > when) secs -= seconds(1);
    auto millis = duration_cast<milliseconds>(when - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string line = fmt::format("{}.{:03} {:<5} [{}] ", std::string_view(stamp, n), millis, level_name(level),
                                   display_target(target));
    // The line already holds its head, and the limit counts from the start of the buffer, so head
    // and message share one allowance.
    quote::append_bounded_line(line, message, max_line_bytes(level));
    line += '\n';
    return line;
}

// Has to stay in step with format_line, or the budget charges a wrong size. An Info message "ok"
// for "app_lib::rack" has a head of 23+1+5+2+4+2 = 37 bytes and a size of 37+2+1 = 40.
std::size_t line_size(Level level, std::string_view target, std::string_view message) {
    // The time stamp (23), a blank, the level padded to 5, " [", the target, "] ".
    const std::size_t head = 23 + 1 + 5 + 2 + display_target(target).size() + 2;
    thread_local std::string scratch;
    // Blanks stand in for the head, so the message is cut at the same point as in the real line.
    // The buffer keeps its capacity between calls on a thread.
    scratch.assign(head, ' ');
    quote::append_bounded_line(scratch, message, max_line_bytes(level));
    return scratch.size() + 1;
}

namespace {
// Hands `record` to the sink unless the log was closed (or whether or not it
// was, `past_close`); `closing` closes it behind the record (an empty record
// only closes it). Returns the bytes handed over.
std::size_t write_record(std::string_view record, bool closing = false, bool past_close = false) {
    Dispatcher* d = g_dispatcher.load(std::memory_order_acquire);
    if (d == nullptr || !d->sink) return 0;
    std::lock_guard lock(g_output_lock);
    // Tested under the lock, so no ordinary record can slip in behind the closing one. A second
    // close_log also ends here and writes nothing.
    if (d->closed && !past_close) return 0;
    // Set before the write, so the log counts as closed even when the record is empty or the sink
    // fails.
    if (closing) d->closed = true;
    if (record.empty()) return 0;
    // A failure goes to standard error, not back into the log, and counts as 0 bytes written.
    if (auto r = d->sink->write_line(record); !r) {
        std::string report = fmt::format("Failed to write log line: {}\n", r.error());
        std::fwrite(report.data(), 1, report.size(), stderr);
        return 0;
    }
    return record.size();
}

std::string format_record(Level level, std::string_view target, std::string_view message,
                          const std::vector<std::string>& following) {
    // All lines are gathered in one record, handed to the sink in a single call, so no other
    // thread's line can land between them.
    std::string record = format_line(std::chrono::system_clock::now(), level, target, message);
    for (const auto& line : following) {
        const std::size_t start = record.size();
        // The limit is measured from the start of the record, so adding `start` gives each
        // following line its full allowance: at Info, a line that begins at byte 300 may reach
        // byte 4396.
        quote::append_bounded_line(record, line, start + max_line_bytes(level));
        record += '\n';
    }
    return record;
}
}  // namespace

// Passes the line on as it is: level, escaping and the final "\n" are the caller's business.
std::size_t write_formatted(std::string_view line, bool past_close) { return write_record(line, false, past_close); }

std::size_t write(Level level, std::string_view target, std::string_view message) {
    // Saves the formatting when nothing is installed. The level is not tested here, so callers
    // check enabled() first if they need the gate.
    if (g_dispatcher.load(std::memory_order_acquire) == nullptr) return 0;
    return write_record(format_line(std::chrono::system_clock::now(), level, target, message));
}

std::size_t write_lines(Level level, std::string_view target, std::string_view message,
                        const std::vector<std::string>& following, bool past_close) {
    if (g_dispatcher.load(std::memory_order_acquire) == nullptr) return 0;
    return write_record(format_record(level, target, message, following), false, past_close);
}

void close_log(Level level, std::string_view target, std::string_view message,
               const std::vector<std::string>& following) {
    // Comes before the closing record, because summaries written after it would be dropped.
    flush_budget();
    if (g_dispatcher.load(std::memory_order_acquire) == nullptr) return;
    // When the level does not pass, the empty record still closes the log without writing a line.
    write_record(enabled(level, target) ? format_record(level, target, message, following) : std::string(), true);
}

bool log_closed() noexcept {
    Dispatcher* d = g_dispatcher.load(std::memory_order_acquire);
    if (d == nullptr) return false;
    // Waits for a line being written, so the answer is never taken in the middle of a closing
    // write.
    std::lock_guard lock(g_output_lock);
    return d->closed;
}

std::string quoted(const std::filesystem::path& path) { return quoted_text(path.native()); }

std::string quoted_text(std::string_view text) { return quote::text(text); }

#ifdef VQT_TEST_HOOKS
namespace testing {
void replace_dispatcher(std::unique_ptr<LineSink> sink, DispatchLevels levels) {
    // A thread may still be reading the old dispatcher's levels, so it is
    // retired, not freed; the list keeps it reachable for leak checkers.
    static auto* retired = new std::vector<std::unique_ptr<Dispatcher>>();
    Dispatcher* fresh = sink ? new Dispatcher{std::move(sink), std::move(levels)} : nullptr;
    // Waits for a write in progress and also guards the retired list. A thread that loaded the old
    // pointer before the exchange may still write to the old sink afterwards.
    std::lock_guard lock(g_output_lock);
    Dispatcher* old = g_dispatcher.exchange(fresh, std::memory_order_acq_rel);
    if (old != nullptr) retired->emplace_back(old);
    // Each capture starts with a budget of its own.
    testing::reset_log_budget();
}
}  // namespace testing
#endif

}  // namespace vqt::logger
