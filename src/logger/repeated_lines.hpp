#pragma once
// Repeated lines: what keeps a peer's flood from rotating the log's history
// out, without hiding what a person needs to see. Every line of one kind
// from one source (a connection's label, a window process) is written while
// that kind keeps to the pace of a person or of a healthy peer: a burst of
// `burst` lines, then one line per `interval` (a token bucket per kind and
// source). Only the lines beyond that are counted; one summary line per
// period says how many were not written, and which:
//     <source> repeated <n> times in <secs>s, not written: <kind>; first: <text>; last: <text>
// at the most severe level among the lines held back, for their target (the
// texts cut to a bound; "last" only when more than one was held back). A
// caller that knows an episode is over (the window process ended, the queue
// took requests again) ends it at once with `end`, which writes the count
// still owed; `flush_all` writes every count owed (the exit writes them so).
//
// Use the macros: they test the level gate, format the line and ask the
// process-wide table, which writes it or counts it.
//     VQT_WARN_REPEATED("unsupported publish topic", label, "{} unsupported publish topic={} ...", label, ...);
// The kind is a fixed text of the calling code, one per cause (a refusal's
// reason belongs in its kind); the source is the text that tells the peers
// apart. Lines whose level does not pass are not counted.
//
// Thread safety: every member may be called from any thread; one mutex
// guards the table, held for one hash lookup and never while a line is
// written (the summaries are written after it is released). Never blocks
// otherwise.
// State: at most `capacity` kinds and sources are followed at once, in the
// order of their last line; when that many are busy (the least recent had a
// line within the period), a new source's lines are counted under the
// catch-all source "other sources" of their kind, so a flood of distinct
// sources cannot grow the table nor the log without end. Lookup, eviction and
// the summaries that fall due take constant time per line.
// The process-wide table writes the counts of a flood that stopped from a
// thread of its own, started with the first line it holds back; it sleeps
// while nothing is owed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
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
        // Lines of a kind and source written at once, and the pace at which
        // the allowance comes back (one line per interval).
        std::size_t burst = 20;
        Clock::duration interval = std::chrono::seconds(1);
        Clock::duration period = std::chrono::seconds(60);  // one summary per period at most
        // Kinds and sources followed at once: room for a line of each kind
        // from every session of a large installation (four racks of 240
        // cards connecting at once), a few MB at most.
        std::size_t capacity = 4096;
    };
    // A summary owed, written by the caller after the lock is released.
    struct Summary {
        Level level = Level::Info;
        std::string target;
        std::string message;
    };

    // `kind_prefix` stands before the kind in a summary ("lines logged at "
    // for a table whose kinds are places in the code); a text that lives as
    // long as the table.
    explicit RepeatedLines(Options options, Clock::time_point (*now)() = nullptr, std::string_view kind_prefix = {});
    RepeatedLines(const RepeatedLines&) = delete;
    RepeatedLines& operator=(const RepeatedLines&) = delete;

    // One line `text` of `kind` from `source` at `level` for `target`: true
    // when it is to be written, false when it is only counted (its text kept
    // for the summary). A summary of the kind that fell due is written first.
    bool admit(Level level, std::string_view target, std::string_view kind, std::string_view source,
               std::string_view text = {});
    // Writes the summaries that fell due and forgets the kinds and sources
    // that were quiet for a period. Returns when the next one falls due
    // (none: nothing is owed).
    std::optional<Clock::time_point> flush_due();
    // Writes every count still owed, due or not (the process ends).
    void flush_all();
    // Writes what is owed for `source` in `target` (of `kind`, or of every
    // kind when empty) and forgets it: its next line is written again.
    void end(std::string_view target, std::string_view source, std::string_view kind = {});
    // Kinds and sources followed now (catch-alls included).
    std::size_t size() const;
    // Forgets everything without writing (tests).
    void clear();
    // Forgets everything and takes other options (tests).
    void reset(Options options);

    // Called (outside the lock) when a line is held back while nothing else
    // was owed: the process-wide table wakes its flushing thread with it.
    void set_on_owed(void (*on_owed)()) { on_owed_ = on_owed; }

private:
    struct KeyView {
        std::string_view target, kind, source;
        bool pooled = false;  // the catch-all of the kind ("other sources")
        bool operator==(const KeyView&) const = default;
    };
    struct Hash {
        std::size_t operator()(const KeyView& k) const noexcept;
    };
    struct Entry {
        std::string target, kind, source;
        bool pooled = false;
        Clock::time_point allowed_at;  // when the bucket would be empty again: theoretical arrival time
        Clock::time_point last_use;
        // What is held back since `since` (owed while `held` > 0).
        std::uint64_t held = 0;
        Clock::time_point since;
        Level level = Level::Info;  // the most severe level held back
        std::string first, last;
        std::list<Entry*>::iterator owing;  // in owing_ while held > 0
        KeyView view() const { return {target, kind, source, pooled}; }
    };
    using Lru = std::list<Entry>;  // most recent first

    Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
    Lru::iterator find_or_make(std::string_view target, std::string_view kind, std::string_view source,
                               Clock::time_point at, std::vector<Summary>& owed);
    Lru::iterator make(KeyView key, Clock::time_point at);
    // The summary of what `entry` holds back; it then owes nothing.
    Summary settle(Entry& entry, Clock::time_point at);
    // Forgets `entry` (of `list`), collecting what it owes.
    void drop(Lru& list, Lru::iterator entry, Clock::time_point at, std::vector<Summary>& owed);
    // Drops the least recent entry of `list` when it was quiet for a period.
    bool drop_stale(Lru& list, Clock::time_point at, std::vector<Summary>& owed);
    static std::string source_key(std::string_view target, std::string_view source);

    Options options_;  // guarded by mutex_
    Clock::time_point (*const now_)();
    const std::string_view kind_prefix_;
    void (*on_owed_)() = nullptr;  // set once before use
    mutable std::mutex mutex_;
    // Guarded by mutex_:
    Lru sourced_, pooled_;
    std::unordered_map<KeyView, Lru::iterator, Hash> index_;  // views into the entries
    std::list<Entry*> owing_;                                  // by `since`, oldest first
    std::unordered_map<std::string, std::size_t> per_source_;  // entries of each target and source
};

// Writes summaries through the process dispatcher.
void write_summaries(const std::vector<RepeatedLines::Summary>& owed);

// The process-wide table (burst 20, one a second, period 60 s, 4096 kinds and sources). Never destroyed.
RepeatedLines& repeated_lines();

// The process-wide table of the lines that name no kind of their own, one
// entry per place in the code (and target): a burst of 2,000, then 50 a
// second, period 60 s. The burst is loose enough for what a large
// installation does at once (a thousand card sessions connecting, a rack of
// 240 cards identified), the pace for its steady traffic; only a peer's
// flood through one line passes them. Never destroyed.
RepeatedLines& call_site_lines();

// Writes `text` when the process-wide table admits it, else counts it (the macros' path).
void write_repeated(Level level, std::string_view target, std::string_view kind, std::string_view source,
                    std::string_view text);

// Writes every count the process-wide tables still owe (the exit's last lines).
void flush_repeated_lines();

#ifdef VQT_TEST_HOOKS
namespace testing {
// Forgets every kind of the process-wide tables and sets their options back
// to the process's own (test fixtures: no test depends on what ran before it).
void reset_repeated_lines();
}  // namespace testing
#endif

}  // namespace vqt::logger

#define VQT_LOG_REPEATED_AT(level, target, kind, source, ...)                                                 \
    do {                                                                                                      \
        if (::vqt::logger::enabled((level), (target))) {                                                      \
            ::fmt::memory_buffer vqt_repeated_text_;                                                          \
            ::fmt::format_to(::fmt::appender(vqt_repeated_text_), __VA_ARGS__);                               \
            ::vqt::logger::write_repeated((level), (target), (kind), (source),                                \
                                          ::std::string_view(vqt_repeated_text_.data(), vqt_repeated_text_.size())); \
        }                                                                                                     \
    } while (0)

#define VQT_ERROR_REPEATED(kind, source, ...) \
    VQT_LOG_REPEATED_AT(::vqt::logger::Level::Error, LOG_TARGET, kind, source, __VA_ARGS__)
#define VQT_WARN_REPEATED(kind, source, ...) \
    VQT_LOG_REPEATED_AT(::vqt::logger::Level::Warn, LOG_TARGET, kind, source, __VA_ARGS__)
#define VQT_INFO_REPEATED(kind, source, ...) \
    VQT_LOG_REPEATED_AT(::vqt::logger::Level::Info, LOG_TARGET, kind, source, __VA_ARGS__)
#define VQT_DEBUG_REPEATED(kind, source, ...) \
    VQT_LOG_REPEATED_AT(::vqt::logger::Level::Debug, LOG_TARGET, kind, source, __VA_ARGS__)
