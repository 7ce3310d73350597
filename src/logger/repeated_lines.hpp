#pragma once
// Repeated lines: what keeps a peer's flood from rotating the log's history
// out. A line of one kind from one source (a connection's label, a window
// process) is written the first few times; after that the lines of that kind
// and source are only counted, and one summary line per period says how many
// were not written:
//     <source> repeated <n> times in <secs>s, not written: <kind>
// at the level and target of the lines it stands for. A kind whose source
// has been quiet for a whole period starts afresh (its next lines are
// written again); a caller that knows an episode is over (the window process
// ended, the queue took requests again) ends it at once with `end`, which
// writes the count still owed.
//
// Use the macros: they test the level gate, then ask the process-wide table,
// and only format a line that is written.
//     VQT_WARN_REPEATED("unsupported publish topic", label, "{} unsupported publish topic={} ...", label, ...);
// The kind is a fixed text of the calling code; the source is the text that
// tells the peers apart. Lines whose level does not pass are not counted.
//
// Thread safety: every member may be called from any thread; one mutex
// guards the table, held for a lookup and never while a line is written
// (the summaries are written after it is released). Never blocks otherwise.
// State: at most `capacity` kinds and sources are followed at once; when
// that many are busy, a new source's lines are counted under the catch-all
// source "other sources" of their kind, so a flood of distinct sources
// cannot grow the table nor the log without end.
// The process-wide table writes the counts of a flood that stopped from a
// thread of its own, started with the first line it holds back; it sleeps
// while nothing is owed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "logger/logger.hpp"

namespace vqt::logger {

class RepeatedLines {
public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        std::size_t first = 3;                   // lines of a kind and source written in full
        Clock::duration period = std::chrono::seconds(60);  // one summary per period at most
        // Kinds and sources followed at once: room for a line of each kind
        // from every session of a large installation (four racks of 240
        // cards connecting at once), about 1 MB at most.
        std::size_t capacity = 4096;
    };
    // A summary owed, written by the caller after the lock is released.
    struct Summary {
        Level level = Level::Info;
        std::string target;
        std::string message;
    };

    explicit RepeatedLines(Options options, Clock::time_point (*now)() = nullptr);
    RepeatedLines(const RepeatedLines&) = delete;
    RepeatedLines& operator=(const RepeatedLines&) = delete;

    // One line of `kind` from `source` at `level` for `target`: true when it
    // is to be written, false when it is only counted. A summary that fell
    // due is written first.
    bool admit(Level level, std::string_view target, std::string_view kind, std::string_view source);
    // Writes the summaries that fell due and forgets the kinds and sources
    // that were quiet for a period. Returns when the next one falls due
    // (none: nothing is owed).
    std::optional<Clock::time_point> flush_due();
    // Writes what is owed for `source` in `target` (of `kind`, or of every
    // kind when empty) and forgets it: its next line is written again.
    void end(std::string_view target, std::string_view source, std::string_view kind = {});
    // Kinds and sources followed now (catch-alls included).
    std::size_t size() const;
    // Forgets everything without writing (tests).
    void clear();

    // Called (outside the lock) when a line is held back while nothing else
    // was owed: the process-wide table wakes its flushing thread with it.
    void set_on_owed(void (*on_owed)()) { on_owed_ = on_owed; }

private:
    struct KeyView {
        std::string_view target, kind, source;
        bool pooled = false;  // the catch-all of the kind ("other sources")
    };
    struct Key {
        std::string target;
        std::string kind;
        std::string source;
        bool pooled = false;
        KeyView view() const { return {target, kind, source, pooled}; }
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(const KeyView& k) const noexcept;
        std::size_t operator()(const Key& k) const noexcept { return (*this)(k.view()); }
    };
    struct Equal {
        using is_transparent = void;
        static KeyView view(const Key& k) { return k.view(); }
        static KeyView view(const KeyView& k) { return k; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const noexcept {
            const KeyView x = view(a), y = view(b);
            return x.pooled == y.pooled && x.target == y.target && x.kind == y.kind && x.source == y.source;
        }
    };
    struct Entry {
        Level level = Level::Info;
        Clock::time_point since;       // start of the current period
        std::size_t written = 0;       // lines written in full (up to `first`)
        std::uint64_t held = 0;        // lines held back since `since`
    };
    using Table = std::unordered_map<Key, Entry, Hash, Equal>;

    Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
    static Summary summary(const Key& key, const Entry& entry, Clock::time_point now);
    // Drops the entries quiet for a period, collecting what they owe.
    void drop_quiet(Clock::time_point now, std::vector<Summary>& owed);

    const Options options_;
    Clock::time_point (*const now_)();
    void (*on_owed_)() = nullptr;  // set once before use
    mutable std::mutex mutex_;
    Table table_;               // guarded by mutex_
    std::size_t sourced_ = 0;   // entries that are not catch-alls; guarded by mutex_
};

// Writes summaries through the process dispatcher.
void write_summaries(const std::vector<RepeatedLines::Summary>& owed);

// The process-wide table (first 3, period 60 s, 4096 kinds and sources). Never destroyed.
RepeatedLines& repeated_lines();

}  // namespace vqt::logger

#define VQT_LOG_REPEATED_AT(level, target, kind, source, ...)                                            \
    do {                                                                                                 \
        if (::vqt::logger::enabled((level), (target)) &&                                                 \
            ::vqt::logger::repeated_lines().admit((level), (target), (kind), (source)))                  \
            ::vqt::logger::write((level), (target), ::fmt::format(__VA_ARGS__));                         \
    } while (0)

#define VQT_ERROR_REPEATED(kind, source, ...) \
    VQT_LOG_REPEATED_AT(::vqt::logger::Level::Error, LOG_TARGET, kind, source, __VA_ARGS__)
#define VQT_WARN_REPEATED(kind, source, ...) \
    VQT_LOG_REPEATED_AT(::vqt::logger::Level::Warn, LOG_TARGET, kind, source, __VA_ARGS__)
#define VQT_INFO_REPEATED(kind, source, ...) \
    VQT_LOG_REPEATED_AT(::vqt::logger::Level::Info, LOG_TARGET, kind, source, __VA_ARGS__)
#define VQT_DEBUG_REPEATED(kind, source, ...) \
    VQT_LOG_REPEATED_AT(::vqt::logger::Level::Debug, LOG_TARGET, kind, source, __VA_ARGS__)
