// The dispatcher: level gate, per-target levels, line format and the output lock.
#include <cstdio>
#include <ctime>
#include <iterator>
#include <mutex>
#include <utility>

#include "base/quote.hpp"
#include "logger/logger.hpp"
#include "logger/repeated_lines.hpp"

namespace vqt::logger {

namespace detail {
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Off)};
}

namespace {

constexpr std::string_view ROOT = "app_lib";

struct Dispatcher {
    std::unique_ptr<LineSink> sink;
    DispatchLevels levels;
};

// The installed dispatcher is immutable once published; the output lock
// serialises the sink. Replaced dispatchers (test builds only) are retired,
// never freed: a reader may still hold the old pointer.
std::atomic<Dispatcher*> g_dispatcher{nullptr};
std::mutex g_output_lock;

bool is_program_target(std::string_view target) {
    return target == ROOT || (target.size() > ROOT.size() + 1 && target.starts_with(ROOT) &&
                              target.substr(ROOT.size(), 2) == "::");
}

// True when `module` equals `target` or is a whole-component prefix of it.
bool covers(std::string_view module, std::string_view target) {
    if (!target.starts_with(module)) return false;
    return target.size() == module.size() || target.substr(module.size(), 2) == "::";
}

// Characters outside ASCII that a message never shows as they are: the C1
// controls (U+0080..U+009F, NEL among them), the Unicode bidirectional
// formatting characters (the marks ALM, LRM and RLM, the embeddings and
// overrides U+202A..U+202E, the isolates U+2066..U+2069), which make a
// viewer show the rest of the line in another order, and the line and
// paragraph separators U+2028 and U+2029, which end a line in some viewers.
constexpr std::pair<char32_t, char32_t> ESCAPED_RANGES[] = {
    {0x0080, 0x009F}, {0x061C, 0x061C}, {0x200E, 0x200F}, {0x2028, 0x202E}, {0x2066, 0x2069},
};

// One escaped character outside ASCII at `at`: its code point and the
// length of its UTF-8 form; length 0 when the bytes there are none of them.
struct Escaped {
    char32_t code_point = 0;
    std::size_t length = 0;
};
Escaped escaped_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    // Every escaped range lies in the two- and three-byte forms led by C2, D8 and E2.
    const unsigned char lead = byte(0);
    const std::size_t length = lead == 0xC2 || lead == 0xD8 ? 2 : lead == 0xE2 ? 3 : 0;
    if (length == 0 || at + length > text.size()) return {};
    char32_t cp = lead & (length == 2 ? 0x1F : 0x0F);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return {};
        cp = (cp << 6) | (byte(k) & 0x3F);
    }
    for (const auto& [first, last] : ESCAPED_RANGES)
        if (cp >= first && cp <= last) return {cp, length};
    return {};
}

bool needs_escape(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && escaped_at(text, i).length != 0)) return true;
    }
    return false;
}

void append_escaped(std::string& out, std::string_view text) {
    if (!needs_escape(text)) {
        out += text;
        return;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    auto hex = [&](unsigned char c) {
        out += "\\x";
        out += HEX[c >> 4];
        out += HEX[c & 0xF];
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) hex(c);
        else if (const Escaped e = c >= 0x80 ? escaped_at(text, i) : Escaped{}; e.length != 0) {
            // C1 controls keep their two-digit form.
            if (e.code_point <= 0xFF) hex(static_cast<unsigned char>(e.code_point));
            else fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(e.code_point));
            i += e.length - 1;
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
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
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (Level l : {Level::Off, Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace})
        if (lower == level_word(l)) return l;
    return std::nullopt;
}

Level max_level() noexcept { return static_cast<Level>(detail::g_max_level.load()); }
void set_max_level(Level level) noexcept { detail::g_max_level.store(static_cast<std::uint8_t>(level)); }

std::expected<void, std::string> install_dispatcher(std::unique_ptr<LineSink> sink, DispatchLevels levels) {
    auto* fresh = new Dispatcher{std::move(sink), std::move(levels)};
    Dispatcher* expected = nullptr;
    if (!g_dispatcher.compare_exchange_strong(expected, fresh)) {
        delete fresh;
        return std::unexpected(std::string("attempted to set a logger after the logging system was already initialized"));
    }
    return {};
}

Level target_level(std::string_view target) noexcept {
    if (!is_program_target(target)) return Level::Info;
    Dispatcher* d = g_dispatcher.load(std::memory_order_acquire);
    if (d == nullptr || d->levels.modules.empty()) return Level::Trace;
    std::size_t best_len = 0;
    Level best = Level::Trace;
    for (const auto& [module, level] : d->levels.modules) {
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
    if (secs > when) secs -= seconds(1);
    auto millis = duration_cast<milliseconds>(when - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string line = fmt::format("{}.{:03} {:<5} [{}] ", std::string_view(stamp, n), millis, level_name(level),
                                   display_target(target));
    append_escaped(line, message);
    line += '\n';
    return line;
}

namespace {
void write_record(const std::string& record) {
    Dispatcher* d = g_dispatcher.load(std::memory_order_acquire);
    if (d == nullptr || !d->sink) return;
    std::lock_guard lock(g_output_lock);
    if (auto r = d->sink->write_line(record); !r) {
        std::string report = fmt::format("Failed to write log line: {}\n", r.error());
        std::fwrite(report.data(), 1, report.size(), stderr);
    }
}
}  // namespace

void write(Level level, std::string_view target, std::string_view message) {
    if (g_dispatcher.load(std::memory_order_acquire) == nullptr) return;
    write_record(format_line(std::chrono::system_clock::now(), level, target, message));
}

void write_lines(Level level, std::string_view target, std::string_view message,
                 const std::vector<std::string>& following) {
    if (g_dispatcher.load(std::memory_order_acquire) == nullptr) return;
    std::string record = format_line(std::chrono::system_clock::now(), level, target, message);
    for (const auto& line : following) {
        append_escaped(record, line);
        record += '\n';
    }
    write_record(record);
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
    std::lock_guard lock(g_output_lock);
    Dispatcher* old = g_dispatcher.exchange(fresh, std::memory_order_acq_rel);
    if (old != nullptr) retired->emplace_back(old);
    // Each capture starts with no kind of line held back.
    testing::reset_repeated_lines();
}
}  // namespace testing
#endif

}  // namespace vqt::logger
