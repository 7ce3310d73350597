#pragma once
// The log's budget: what keeps a flood from rotating the log's history out,
// without holding back what a person or a healthy peer writes.
//
// Every line is charged its size in bytes, at the writer, against three
// token buckets:
//   - its place in the code together with its peer: the connection, rack,
//     card session or window program that the line is about (lines of the
//     application itself have none);
//   - its peer, over every place the peer's lines are logged at;
//   - the whole log.
// A line is written when all three hold its size, and is taken from all
// three; otherwise it is counted. So one peer's flood through one place
// takes at most its place's pace, through all of its places at most its
// peer's pace, and all peers at once at most the log's pace: another peer's
// lines, and the same peer's lines at other places, are still written while
// one place floods. While debug logging is open (the maximum level is Debug
// or Trace), every pace is larger: a debugging session writes a line per
// exchange.
//
// What is counted is summarised once per period for each place and peer (a
// few hundred summaries a period at most; the others wait for the next):
//     <peer> repeated <n> times in <secs>s, not written: <what>; first: <text>; last: <text>
// where <peer> is the peer's key (its label without the " |"), so one peer
// reads the same in every summary.
// at the most severe level among the lines held back, for their target;
// <what> is the kind the call site named, or "lines logged at <place>"; the
// texts are cut to 200 bytes ("last" only when more than one was held
// back). The summaries are charged to the whole log's bucket too, which may
// run into debt for them, so that they cannot add to what the log grows by.
// `settle` writes a peer's counts at once (an episode that the caller knows
// is over); `flush_all` writes every count owed (the exit).
//
// Keys: places and kinds are fixed texts of the program (literals, never
// copied); the peer is the caller's label for it, cut to 200 bytes, without
// the " |" that ends a label (so "<client id> |" and "<client id>" are one
// peer). No key is made of a text that a peer chooses.
//
// Thread safety: every member may be called from any thread; one mutex
// guards the tables, held for a few hash lookups and never while a line is
// written (the summaries are written after it is released). Never blocks
// otherwise.
// State: at most `places` places with their peers and `peers` peers are
// followed at once, in the order of their last line; those quiet for a
// period are forgotten. When every entry is busy, a new place's lines are
// charged to its peer and the log only (and counted under its place's
// catch-all), a new peer's lines to one bucket shared by the peers that
// found no room; so memory stays bounded and every byte is still charged.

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

class LogBudget {
public:
    using Clock = std::chrono::steady_clock;

    // A token bucket in bytes: `burst` at once, coming back at `per_minute`.
    struct Pace {
        std::uint64_t burst = 0;
        std::uint64_t per_minute = 0;
    };
    struct Paces {
        Pace place;  // one place in the code with one peer (or with none)
        Pace peer;   // one peer, over all its places
        Pace log;    // the whole log
    };
    struct Options {
        Paces normal;
        Paces debug;  // while debug logging is open
        Clock::duration period = std::chrono::seconds(60);  // one summary per place and peer at most
        std::size_t places = 8192;  // places with their peers followed at once
        std::size_t peers = 4096;   // peers followed at once
    };
    // The process's paces; see the .cpp for the figures they guarantee.
    static Options defaults();

    // One line offered to the log.
    struct Line {
        Level level = Level::Info;
        std::string_view target;  // a fixed text of the program
        std::string_view site;    // its place in the code, a fixed text
        std::string_view kind;    // a fixed text of the caller, or empty (the summary names the place)
        std::string_view peer;    // the caller's label of the peer, or empty
        std::string_view text;    // the message, for the summary's first and last
        std::size_t bytes = 0;    // what writing it adds to the log
    };
    // A summary owed, written by the caller after the lock is released.
    struct Summary {
        Level level = Level::Info;
        std::string_view target;
        std::string message;
    };

    // `now` and `debug_open` replace the clock and the test of debug logging (tests).
    explicit LogBudget(Options options, Clock::time_point (*now)() = nullptr, bool (*debug_open)() = nullptr);
    LogBudget(const LogBudget&) = delete;
    LogBudget& operator=(const LogBudget&) = delete;

    // True when `line` is to be written (and its bytes were taken), false
    // when it is only counted. Summaries that fell due for its place are
    // written first.
    bool admit(const Line& line);
    // Charges bytes written outside `admit` (a summary, a panic's report) to
    // the whole log.
    void charge(std::size_t bytes);
    // Writes the summaries that fell due and forgets what was quiet for a
    // period. Returns when the next summary falls due (none: nothing is owed).
    std::optional<Clock::time_point> flush_due();
    // Writes every count still owed, due or not (the process ends).
    void flush_all();
    // Writes what is owed for `peer` now (an episode that the caller knows is
    // over). Its paces are unchanged. A lookup when nothing is owed.
    void settle(std::string_view peer);
    // Places with peers, and peers, followed now (catch-alls included).
    std::size_t places() const;
    std::size_t peers() const;
    // Forgets everything without writing (tests).
    void clear();
    // Forgets everything and takes other options (tests).
    void reset(Options options);
    // Replaces the clock (null: the steady clock) and forgets everything (tests).
    void set_clock(Clock::time_point (*now)());

    // Called (outside the lock) when a line is held back while nothing else
    // was owed: the process-wide budget wakes its flushing thread with it.
    void set_on_owed(void (*on_owed)()) { on_owed_ = on_owed; }

private:
    struct Bucket {
        double level = 0;  // bytes that may be written now; below 0 after a debt
        Clock::time_point at{};
        void refill(Clock::time_point now, const Pace& pace);
    };
    struct Peer;
    struct Place {
        std::string_view target, site, kind;  // fixed texts
        std::string peer;  // its key (see peer_key), which the summary names it by
        bool pooled = false;  // the catch-all of its place: no bucket of its own
        Bucket bucket;
        Clock::time_point last_use;
        // What is held back since `since` (owed while `held` > 0).
        std::uint64_t held = 0;
        Clock::time_point since;
        Level level = Level::Info;  // the most severe level held back
        std::string first, last;
        std::list<Place*>::iterator owing;  // in owing_ while held > 0
    };
    struct Peer {
        std::string name;
        Bucket bucket;
        Clock::time_point last_use;
        std::vector<Place*> owing;  // its places that hold lines back
    };
    struct PlaceKey {
        std::string_view site, peer;
        bool pooled = false;
        bool operator==(const PlaceKey&) const = default;
    };
    struct PlaceHash {
        std::size_t operator()(const PlaceKey& k) const noexcept;
    };
    using Places = std::list<Place>;  // most recent first
    using PeerList = std::list<Peer>;

    Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
    const Paces& paces() const;
    Place* find_place(const Line& line, std::string_view peer, Clock::time_point at, std::vector<Summary>& owed);
    Peer* find_peer(std::string_view peer, Clock::time_point at, std::vector<Summary>& owed);
    void hold(Place& place, const Line& line, Clock::time_point at, bool& first_owed);
    // Whether a summary that fell due may be written now (a few hundred per
    // period); counts it when it may.
    bool summary_room(Clock::time_point at);
    // The summary of what `place` holds back; it then owes nothing.
    Summary summarise(Place& place, Clock::time_point at);
    void forget_place(Places::iterator place, Clock::time_point at, std::vector<Summary>& owed);
    void forget_peer(PeerList::iterator peer, Clock::time_point at, std::vector<Summary>& owed);
    bool forget_stale_place(Places& list, Clock::time_point at, std::vector<Summary>& owed);
    bool forget_stale_peer(Clock::time_point at, std::vector<Summary>& owed);

    Clock::time_point (*now_)();  // guarded by mutex_
    bool (*const debug_open_)();
    void (*on_owed_)() = nullptr;  // set once before use
    mutable std::mutex mutex_;
    // Guarded by mutex_:
    Options options_;
    Bucket log_;
    Places places_, pooled_places_;
    std::unordered_map<PlaceKey, Places::iterator, PlaceHash> place_index_;  // views into the entries
    PeerList peers_;
    std::unordered_map<std::string_view, PeerList::iterator> peer_index_;  // views into the entries
    std::optional<Peer> pooled_peer_;  // the peers that found no room; made when first needed
    std::list<Place*> owing_;      // by `since`, oldest first
    Clock::time_point summary_window_{};  // the period in which summaries_written_ counts
    std::uint64_t summaries_written_ = 0;
};

// Writes summaries through the process dispatcher, charged to the whole log.
void write_summaries(LogBudget& budget, const std::vector<LogBudget::Summary>& owed);

// The process-wide budget (LogBudget::defaults()). Never destroyed.
LogBudget& log_budget();

// Writes every count the process-wide budget still owes (the exit's last lines).
void flush_budget();

#ifdef VQT_TEST_HOOKS
namespace testing {
// Forgets what the process-wide budget followed and sets its options back
// to the process's own (test fixtures: no test depends on what ran before it).
void reset_log_budget();
// The same with other options (tests of the budget through the macros).
void reset_log_budget(const LogBudget::Options& options);
// Gives the process-wide budget another clock (null: its own) and forgets
// what it followed.
void set_log_budget_clock(LogBudget::Clock::time_point (*now)());
}  // namespace testing
#endif

}  // namespace vqt::logger
