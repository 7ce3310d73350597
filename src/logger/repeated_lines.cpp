// Repeated lines: every line at a person's or a healthy peer's pace written,
// the lines of a flood counted.
#include "logger/repeated_lines.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <thread>

#include "rt/panic.hpp"

namespace vqt::logger {

namespace {

// A source or kind longer than this is told apart by its first bytes only.
constexpr std::size_t MAX_SOURCE = 200;
constexpr std::size_t MAX_KIND = 200;
// The first and last text held back, as the summary shows them.
constexpr std::size_t MAX_TEXT = 200;
// Catch-alls in all: past this many, the lines of a kind without one share
// one entry of their target. Kinds are fixed texts of the code, so this is
// only reached by a caller that passes a text from outside as the kind.
constexpr std::size_t MAX_CATCH_ALLS = 256;
constexpr std::string_view OTHER_KINDS = "lines of other kinds";

std::size_t combine(std::size_t seed, std::size_t h) noexcept {
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// The first `max` bytes of `text`, not cutting a UTF-8 sequence in two.
std::string_view cut(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

void keep_text(std::string& into, std::string_view text) {
    const std::string_view kept = cut(text, MAX_TEXT);
    into.assign(kept);
    if (kept.size() < text.size()) into += "...";
}

// Error is the most severe level, the lowest number.
bool more_severe(Level a, Level b) { return static_cast<int>(a) < static_cast<int>(b); }

RepeatedLines::Options checked(RepeatedLines::Options o) {
    o.burst = std::max<std::size_t>(o.burst, 1);
    o.capacity = std::max<std::size_t>(o.capacity, 1);
    return o;
}

}  // namespace

std::size_t RepeatedLines::Hash::operator()(const KeyView& k) const noexcept {
    std::hash<std::string_view> h;
    return combine(combine(combine(h(k.target), h(k.kind)), h(k.source)), k.pooled ? 1 : 0);
}

RepeatedLines::RepeatedLines(Options options, Clock::time_point (*now)(), std::string_view kind_prefix)
    : options_(checked(options)), now_(now), kind_prefix_(kind_prefix) {}

std::string RepeatedLines::source_key(std::string_view target, std::string_view source) {
    std::string key(target);
    key += '\0';
    key += source;
    return key;
}

RepeatedLines::Summary RepeatedLines::settle(Entry& entry, Clock::time_point at) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at - entry.since).count();
    const std::string_view source = entry.pooled ? std::string_view("other sources") : std::string_view(entry.source);
    std::string message = fmt::format("{}{}repeated {} times in {}s, not written: {}{}; first: {}", source,
                                      source.empty() ? "" : " ", entry.held, secs, kind_prefix_, entry.kind,
                                      entry.first);
    if (entry.held > 1) {
        message += "; last: ";
        message += entry.last;
    }
    Summary summary{entry.level, entry.target, std::move(message)};
    entry.held = 0;
    entry.first.clear();
    entry.last.clear();
    owing_.erase(entry.owing);
    return summary;
}

RepeatedLines::Lru::iterator RepeatedLines::make(KeyView key, Clock::time_point at) {
    Lru& list = key.pooled ? pooled_ : sourced_;
    Entry fresh;
    fresh.target = key.target;
    fresh.kind = key.kind;
    fresh.source = key.source;
    fresh.pooled = key.pooled;
    fresh.allowed_at = at;
    fresh.last_use = at;
    list.push_front(std::move(fresh));
    index_.emplace(list.front().view(), list.begin());
    if (!key.pooled) ++per_source_[source_key(key.target, key.source)];
    return list.begin();
}

void RepeatedLines::drop(Lru& list, Lru::iterator entry, Clock::time_point at, std::vector<Summary>& owed) {
    if (entry->held > 0) owed.push_back(settle(*entry, at));
    index_.erase(entry->view());
    if (!entry->pooled) {
        auto count = per_source_.find(source_key(entry->target, entry->source));
        if (count != per_source_.end() && --count->second == 0) per_source_.erase(count);
    }
    list.erase(entry);
}

bool RepeatedLines::drop_stale(Lru& list, Clock::time_point at, std::vector<Summary>& owed) {
    if (list.empty() || at - list.back().last_use < options_.period) return false;
    drop(list, std::prev(list.end()), at, owed);
    return true;
}

RepeatedLines::Lru::iterator RepeatedLines::find_or_make(std::string_view target, std::string_view kind,
                                                         std::string_view source, Clock::time_point at,
                                                         std::vector<Summary>& owed) {
    KeyView key{target, kind, source, false};
    if (auto it = index_.find(key); it != index_.end()) return it->second;
    if (sourced_.size() < options_.capacity || drop_stale(sourced_, at, owed)) return make(key, at);
    // Every place is busy: the lines of a new source are counted with the
    // other newcomers of their kind.
    key = KeyView{target, kind, {}, true};
    if (auto it = index_.find(key); it != index_.end()) return it->second;
    if (pooled_.size() < MAX_CATCH_ALLS || drop_stale(pooled_, at, owed)) return make(key, at);
    key = KeyView{target, OTHER_KINDS, {}, true};
    if (auto it = index_.find(key); it != index_.end()) return it->second;
    return make(key, at);
}

bool RepeatedLines::admit(Level level, std::string_view target, std::string_view kind, std::string_view source,
                          std::string_view text) {
    std::vector<Summary> owed;
    bool write = false;
    bool first_owed = false;
    {
        std::lock_guard lock(mutex_);
        const auto at = now();
        const auto found = find_or_make(target, cut(kind, MAX_KIND), cut(source, MAX_SOURCE), at, owed);
        Entry& entry = *found;
        entry.last_use = at;
        // The most recent first: the least recent is the one to give up its place.
        Lru& list = entry.pooled ? pooled_ : sourced_;
        if (found != list.begin()) list.splice(list.begin(), list, found);
        // A period that held lines back ended: its count first.
        if (entry.held > 0 && at - entry.since >= options_.period) owed.push_back(settle(entry, at));
        // The bucket: a line is written unless the allowance of `burst`
        // lines, coming back at one per interval, is used up.
        const auto start = std::max(entry.allowed_at, at);
        const auto tolerance = options_.interval * static_cast<Clock::rep>(options_.burst - 1);
        if (start - at <= tolerance) {
            entry.allowed_at = start + options_.interval;
            write = true;
        } else if (entry.held == 0) {
            first_owed = owing_.empty();
            entry.held = 1;
            entry.since = at;
            entry.level = level;
            keep_text(entry.first, text);
            entry.owing = owing_.insert(owing_.end(), &entry);
        } else {
            ++entry.held;
            if (more_severe(level, entry.level)) entry.level = level;
            keep_text(entry.last, text);
        }
    }
    write_summaries(owed);
    if (first_owed && on_owed_) on_owed_();
    return write;
}

std::optional<RepeatedLines::Clock::time_point> RepeatedLines::flush_due() {
    std::vector<Summary> owed;
    std::optional<Clock::time_point> next;
    {
        std::lock_guard lock(mutex_);
        const auto at = now();
        // Oldest first: the first one not due ends the pass.
        while (!owing_.empty() && at - owing_.front()->since >= options_.period)
            owed.push_back(settle(*owing_.front(), at));
        while (drop_stale(sourced_, at, owed)) {
        }
        while (drop_stale(pooled_, at, owed)) {
        }
        if (!owing_.empty()) next = owing_.front()->since + options_.period;
    }
    write_summaries(owed);
    return next;
}

void RepeatedLines::flush_all() {
    std::vector<Summary> owed;
    {
        std::lock_guard lock(mutex_);
        const auto at = now();
        while (!owing_.empty()) owed.push_back(settle(*owing_.front(), at));
    }
    write_summaries(owed);
}

void RepeatedLines::end(std::string_view target, std::string_view source, std::string_view kind) {
    std::vector<Summary> owed;
    {
        std::lock_guard lock(mutex_);
        const auto at = now();
        const std::string_view clip = cut(source, MAX_SOURCE);
        if (!kind.empty()) {
            // One kind: a lookup (callers end their kind on every success).
            if (auto it = index_.find(KeyView{target, cut(kind, MAX_KIND), clip, false}); it != index_.end())
                drop(sourced_, it->second, at, owed);
        } else if (per_source_.contains(source_key(target, clip))) {
            // Every kind of the source: only looked for when it has some.
            for (auto it = sourced_.begin(); it != sourced_.end();) {
                const auto next = std::next(it);
                if (it->target == target && it->source == clip) drop(sourced_, it, at, owed);
                it = next;
            }
        }
    }
    write_summaries(owed);
}

std::size_t RepeatedLines::size() const {
    std::lock_guard lock(mutex_);
    return index_.size();
}

void RepeatedLines::clear() {
    std::lock_guard lock(mutex_);
    index_.clear();
    owing_.clear();
    per_source_.clear();
    sourced_.clear();
    pooled_.clear();
}

void RepeatedLines::reset(Options options) {
    clear();
    std::lock_guard lock(mutex_);
    options_ = checked(options);
}

void write_summaries(const std::vector<RepeatedLines::Summary>& owed) {
    for (const auto& s : owed)
        if (enabled(s.level, s.target)) write(s.level, s.target, s.message);
}

void write_repeated(Level level, std::string_view target, std::string_view kind, std::string_view source,
                    std::string_view text) {
    if (repeated_lines().admit(level, target, kind, source, text)) write(level, target, text);
}

void write_from(std::string_view site, Level level, std::string_view target, std::string_view message) {
    if (call_site_lines().admit(level, target, site, {}, message)) write(level, target, message);
}

void flush_repeated_lines() {
    repeated_lines().flush_all();
    call_site_lines().flush_all();
}

namespace {

// The thread that writes the counts of floods that stopped: started with
// the first line held back, then waiting for the next count to fall due
// (at most a period while nothing is owed). It lives as long as the process.
struct Flusher {
    std::mutex mutex;
    std::condition_variable wake;
    bool owed = false;     // guarded by mutex
    bool started = false;  // guarded by mutex
};

Flusher& flusher() {
    static auto* f = new Flusher();
    return *f;
}

void run_flusher() {
    pthread_setname_np(pthread_self(), "log-repeats");
    // A stack overflow here is reported like one anywhere else.
    rt::install_thread_signal_stack();
    Flusher& f = flusher();
    for (;;) {
        auto next = repeated_lines().flush_due();
        if (const auto sites = call_site_lines().flush_due(); sites && (!next || *sites < *next)) next = sites;
        std::unique_lock lock(f.mutex);
        if (f.owed) {
            f.owed = false;
            continue;
        }
        const auto until = next.value_or(std::chrono::steady_clock::now() + std::chrono::seconds(60));
        f.wake.wait_until(lock, until, [&] { return f.owed; });
    }
}

void wake_flusher() {
    Flusher& f = flusher();
    {
        std::lock_guard lock(f.mutex);
        f.owed = true;
        if (!f.started) {
            try {
                std::thread(run_flusher).detach();
                f.started = true;
            } catch (const std::system_error& e) {
                // The counts are still written with the next line of their kind.
                std::string report = fmt::format("Failed to start the log's repeated-line thread: {}\n", e.what());
                std::fwrite(report.data(), 1, report.size(), stderr);
            }
        }
    }
    f.wake.notify_one();
}

}  // namespace

// The process's options: the defaults, or in test builds what the test
// asks for: a shorter period (KESTRUM_TEST_LOG_REPEAT_MS), so that a test
// sees the counts of a flood within seconds, and a smaller burst and shorter
// interval (KESTRUM_TEST_LOG_REPEAT_BURST, KESTRUM_TEST_LOG_REPEAT_INTERVAL_MS),
// so that a test shows the pace that is written in full within seconds.
namespace {
RepeatedLines::Options process_options() {
    RepeatedLines::Options options;
#ifdef VQT_TEST_HOOKS
    const auto number = [](const char* name, long long low, long long high) -> std::optional<long long> {
        const char* text = std::getenv(name);
        if (!text || !*text) return std::nullopt;
        char* end = nullptr;
        const long long value = std::strtoll(text, &end, 10);
        if (!end || *end != '\0' || value < low || value > high) return std::nullopt;
        return value;
    };
    if (auto ms = number("KESTRUM_TEST_LOG_REPEAT_MS", 100, 3'600'000)) options.period = std::chrono::milliseconds(*ms);
    if (auto n = number("KESTRUM_TEST_LOG_REPEAT_BURST", 1, 1000)) options.burst = static_cast<std::size_t>(*n);
    if (auto ms = number("KESTRUM_TEST_LOG_REPEAT_INTERVAL_MS", 10, 3'600'000))
        options.interval = std::chrono::milliseconds(*ms);
#endif
    return options;
}
}  // namespace

namespace {
// The lines that name no kind: the place in the code is the kind. The
// summaries' period is the process's (a test shortens it).
RepeatedLines::Options call_site_options() {
    RepeatedLines::Options options;
    options.period = process_options().period;
    options.burst = 2000;
    options.interval = std::chrono::milliseconds(20);
    return options;
}

// A process-wide table, never destroyed; its flushing thread is the log's.
RepeatedLines& make_table(RepeatedLines::Options options, std::string_view kind_prefix) {
    auto* table = new RepeatedLines(options, nullptr, kind_prefix);
    table->set_on_owed(&wake_flusher);
    return *table;
}
}  // namespace

RepeatedLines& repeated_lines() {
    static RepeatedLines& table = make_table(process_options(), {});
    return table;
}

RepeatedLines& call_site_lines() {
    static RepeatedLines& table = make_table(call_site_options(), "lines logged at ");
    return table;
}

#ifdef VQT_TEST_HOOKS
namespace testing {
void reset_repeated_lines() {
    repeated_lines().reset(process_options());
    call_site_lines().reset(call_site_options());
}
}  // namespace testing
#endif

}  // namespace vqt::logger
