// Repeated lines: the first few of a kind and source written, the rest counted.
#include "logger/repeated_lines.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <thread>

#include "rt/panic.hpp"

namespace vqt::logger {

namespace {

// A source longer than this is told apart by its first bytes only.
constexpr std::size_t MAX_SOURCE = 200;
// Catch-alls in all: past this many, the lines of a kind without one share
// one entry of their target. Kinds are fixed texts of the code, so this is
// only reached by a caller that passes a text from outside as the kind.
constexpr std::size_t MAX_CATCH_ALLS = 256;
constexpr std::string_view OTHER_KINDS = "lines of other kinds";

std::size_t combine(std::size_t seed, std::size_t h) noexcept {
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::string_view clipped(std::string_view source) {
    return source.size() > MAX_SOURCE ? source.substr(0, MAX_SOURCE) : source;
}

}  // namespace

std::size_t RepeatedLines::Hash::operator()(const KeyView& k) const noexcept {
    std::hash<std::string_view> h;
    return combine(combine(combine(h(k.target), h(k.kind)), h(k.source)), k.pooled ? 1 : 0);
}

RepeatedLines::RepeatedLines(Options options, Clock::time_point (*now)()) : options_(options), now_(now) {}

RepeatedLines::Summary RepeatedLines::summary(const Key& key, const Entry& entry, Clock::time_point now) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - entry.since).count();
    const std::string_view source = key.pooled ? std::string_view("other sources") : std::string_view(key.source);
    return Summary{entry.level, key.target,
                   fmt::format("{}{}repeated {} times in {}s, not written: {}", source, source.empty() ? "" : " ",
                               entry.held, secs, key.kind)};
}

void RepeatedLines::drop_quiet(Clock::time_point now, std::vector<Summary>& owed) {
    for (auto it = table_.begin(); it != table_.end();) {
        if (now - it->second.since < options_.period) {
            ++it;
            continue;
        }
        if (it->second.held > 0) owed.push_back(summary(it->first, it->second, now));
        if (!it->first.pooled) --sourced_;
        it = table_.erase(it);
    }
}

bool RepeatedLines::admit(Level level, std::string_view target, std::string_view kind, std::string_view source) {
    std::vector<Summary> owed;
    bool write = false;
    bool first_owed = false;
    {
        std::lock_guard lock(mutex_);
        const auto at = now();
        KeyView key{target, kind, clipped(source), false};
        auto it = table_.find(key);
        if (it == table_.end() && sourced_ >= options_.capacity) {
            drop_quiet(at, owed);
            if (sourced_ >= options_.capacity) {
                // Every place is busy: the lines of a new source are counted
                // with the other newcomers of their kind.
                key = KeyView{target, kind, {}, true};
                if (table_.size() - sourced_ >= MAX_CATCH_ALLS) key = KeyView{target, OTHER_KINDS, {}, true};
                it = table_.find(key);
            }
        }
        if (it == table_.end()) {
            Key stored{std::string(key.target), std::string(key.kind), std::string(key.source), key.pooled};
            it = table_.emplace(std::move(stored), Entry{level, at, 0, 0}).first;
            if (!key.pooled) ++sourced_;
        }
        Entry& entry = it->second;
        entry.level = level;
        bool decided = false;
        if (at - entry.since >= options_.period) {
            if (entry.held > 0) {
                // The flood goes on: its count so far, and a new period in
                // which this line is held back too.
                owed.push_back(summary(it->first, entry, at));
                entry.held = 1;
                entry.since = at;
                first_owed = true;
                decided = true;
            } else {
                // Quiet for a period: the kind starts afresh.
                entry.written = 0;
                entry.since = at;
            }
        }
        if (!decided) {
            if (entry.written < options_.first) {
                ++entry.written;
                write = true;
            } else {
                first_owed = entry.held == 0;
                ++entry.held;
            }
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
        for (auto it = table_.begin(); it != table_.end();) {
            Entry& entry = it->second;
            if (at - entry.since < options_.period) {
                if (entry.held > 0 && (!next || entry.since + options_.period < *next))
                    next = entry.since + options_.period;
                ++it;
            } else if (entry.held > 0) {
                // Owed: the count, and a period in which the kind is still held back.
                owed.push_back(summary(it->first, entry, at));
                entry.held = 0;
                entry.since = at;
                ++it;
            } else {
                if (!it->first.pooled) --sourced_;
                it = table_.erase(it);
            }
        }
    }
    write_summaries(owed);
    return next;
}

void RepeatedLines::end(std::string_view target, std::string_view source, std::string_view kind) {
    std::vector<Summary> owed;
    {
        std::lock_guard lock(mutex_);
        const auto at = now();
        const std::string_view clip = clipped(source);
        if (!kind.empty()) {
            // One kind: a lookup (callers end their kind on every success).
            if (auto it = table_.find(KeyView{target, kind, clip, false}); it != table_.end()) {
                if (it->second.held > 0) owed.push_back(summary(it->first, it->second, at));
                --sourced_;
                table_.erase(it);
            }
        } else {
            for (auto it = table_.begin(); it != table_.end();) {
                const Key& key = it->first;
                if (key.pooled || key.target != target || key.source != clip) {
                    ++it;
                    continue;
                }
                if (it->second.held > 0) owed.push_back(summary(key, it->second, at));
                --sourced_;
                it = table_.erase(it);
            }
        }
    }
    write_summaries(owed);
}

std::size_t RepeatedLines::size() const {
    std::lock_guard lock(mutex_);
    return table_.size();
}

void RepeatedLines::clear() {
    std::lock_guard lock(mutex_);
    table_.clear();
    sourced_ = 0;
}

void write_summaries(const std::vector<RepeatedLines::Summary>& owed) {
    for (const auto& s : owed)
        if (enabled(s.level, s.target)) write(s.level, s.target, s.message);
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
        const auto next = repeated_lines().flush_due();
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

RepeatedLines& repeated_lines() {
    static RepeatedLines* table = [] {
        RepeatedLines::Options options;
#ifdef VQT_TEST_HOOKS
        // Test builds: a shorter period, so that a test sees the counts of a
        // flood within seconds.
        if (const char* ms = std::getenv("KESTRUM_TEST_LOG_REPEAT_MS"); ms && *ms) {
            char* end = nullptr;
            const long long value = std::strtoll(ms, &end, 10);
            if (end && *end == '\0' && value >= 100 && value <= 3'600'000)
                options.period = std::chrono::milliseconds(value);
        }
#endif
        auto* t = new RepeatedLines(options);
        t->set_on_owed(&wake_flusher);
        return t;
    }();
    return *table;
}

}  // namespace vqt::logger
