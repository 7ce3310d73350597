// The log's budget: every line charged in bytes to its place and peer, its
// peer and the whole log; what finds no room is counted and summarised.
#include "logger/budget.hpp"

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

// A peer longer than this is told apart by its first bytes only.
constexpr std::size_t MAX_PEER = 200;
// The first and last text held back, as the summary shows them.
constexpr std::size_t MAX_TEXT = 200;
// Catch-alls of places in all: past this many, the places without one share
// one entry. Places are fixed texts of the program, far fewer than this.
constexpr std::size_t MAX_CATCH_ALLS = 1024;
constexpr std::string_view OTHER_PLACES = "<other places>";
// Summaries that fall due written per period; those beyond wait for the
// next period, still counting. So a fleet's flood through thousands of
// places and peers cannot fill the log with its summaries either.
constexpr std::uint64_t MAX_SUMMARIES_PER_PERIOD = 256;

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

// A peer's key: its label cut, without the " |" that ends a label.
std::string_view peer_key(std::string_view label) {
    label = cut(label, MAX_PEER);
    while (!label.empty() && (label.back() == ' ' || label.back() == '|')) label.remove_suffix(1);
    return label;
}

void keep_text(std::string& into, std::string_view text) {
    const std::string_view kept = cut(text, MAX_TEXT);
    into.assign(kept);
    if (kept.size() < text.size()) into += "...";
}

// Error is the most severe level, the lowest number.
bool more_severe(Level a, Level b) { return static_cast<int>(a) < static_cast<int>(b); }

bool debug_logging_open() { return max_level() >= Level::Debug; }

LogBudget::Options checked(LogBudget::Options o) {
    o.places = std::max<std::size_t>(o.places, 1);
    o.peers = std::max<std::size_t>(o.peers, 1);
    return o;
}

}  // namespace

// The process's paces. What they guarantee, with lines of at most 4 KiB
// (16 KiB for debug lines):
//   - a flood through one peer, however many places it reaches and whatever
//     the size of its lines, adds at most 0.96 MB a minute to the log after
//     its first burst (512 KiB): log.txt (50 MiB) keeps its first line
//     through 45 minutes of it; through one place, half of that, so that the
//     peer's other lines still find room;
//   - all peers at once add at most 2.8 MB a minute after a burst of 8 MiB,
//     and while debug logging is open (which the server may do itself) 9.6
//     MB, with at most 256 summaries (under 0.2 MB) on top: the twelve
//     generations kept (log.txt, log.1.txt and ten archives) hold more than
//     an hour whatever floods;
//   - a person's pace, and what a healthy installation does at once (a
//     thousand card sessions connecting, a broker restart with all of them
//     back), fit in the bursts; four racks at 30 exchanges a second each take
//     2.2 MB a minute of the log's 2.8, a rack 0.55 MB of its peer's 0.96 and
//     its busiest place 0.33 of 0.48; with debug logging open, the same
//     racks take 6.4 MB a minute of 9.6, a rack 1.4 MB of 3 and the server's
//     connection, which carries their requests, 1 MB of 3 at one place of 2.
LogBudget::Options LogBudget::defaults() {
    Options o;
    o.normal.place = {256 * 1024, 480'000};
    o.normal.peer = {512 * 1024, 960'000};
    o.normal.log = {8 * 1024 * 1024, 2'800'000};
    o.debug.place = {512 * 1024, 2'000'000};
    o.debug.peer = {1024 * 1024, 3'000'000};
    o.debug.log = {8 * 1024 * 1024, 9'600'000};
    return o;
}

void LogBudget::Bucket::refill(Clock::time_point now, const Pace& pace) {
    if (now <= at) return;
    const double elapsed = std::chrono::duration<double>(now - at).count();
    level = std::min(static_cast<double>(pace.burst), level + elapsed * static_cast<double>(pace.per_minute) / 60.0);
    at = now;
}

std::size_t LogBudget::PlaceHash::operator()(const PlaceKey& k) const noexcept {
    std::hash<std::string_view> h;
    return combine(combine(h(k.site), h(k.peer)), k.pooled ? 1 : 0);
}

LogBudget::LogBudget(Options options, Clock::time_point (*now)(), bool (*debug_open)())
    : now_(now), debug_open_(debug_open ? debug_open : &debug_logging_open), options_(checked(options)) {
    const auto at = this->now();
    log_.level = static_cast<double>(paces().log.burst);
    log_.at = at;
}

const LogBudget::Paces& LogBudget::paces() const { return debug_open_() ? options_.debug : options_.normal; }

bool LogBudget::summary_room(Clock::time_point at) {
    if (at - summary_window_ >= options_.period) {
        summary_window_ = at;
        summaries_written_ = 0;
    }
    if (summaries_written_ >= MAX_SUMMARIES_PER_PERIOD) return false;
    ++summaries_written_;
    return true;
}

LogBudget::Summary LogBudget::summarise(Place& place, Clock::time_point at) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at - place.since).count();
    const std::string_view peer =
        place.pooled && place.peer.empty() ? std::string_view("other peers") : std::string_view(place.peer);
    std::string message = fmt::format("{}{}repeated {} times in {}s, not written: ", peer, peer.empty() ? "" : " ",
                                      place.held, secs);
    if (!place.kind.empty()) message += place.kind;
    else {
        message += "lines logged at ";
        message += place.site;
    }
    message += "; first: ";
    message += place.first;
    if (place.held > 1) {
        message += "; last: ";
        message += place.last;
    }
    Summary summary{place.level, place.target, std::move(message)};
    place.held = 0;
    place.first.clear();
    place.last.clear();
    owing_.erase(place.owing);
    if (!place.peer.empty()) {
        if (auto it = peer_index_.find(place.peer); it != peer_index_.end()) {
            auto& list = it->second->owing;
            if (auto found = std::find(list.begin(), list.end(), &place); found != list.end()) {
                *found = list.back();
                list.pop_back();
            }
        }
    }
    return summary;
}

void LogBudget::forget_place(Places::iterator place, Clock::time_point at, std::vector<Summary>& owed) {
    if (place->held > 0) owed.push_back(summarise(*place, at));
    place_index_.erase(PlaceKey{place->site, place->peer, place->pooled});
    (place->pooled ? pooled_places_ : places_).erase(place);
}

void LogBudget::forget_peer(PeerList::iterator peer, Clock::time_point at, std::vector<Summary>& owed) {
    // Its places owe their counts first (summarise takes them off its list).
    while (!peer->owing.empty()) owed.push_back(summarise(*peer->owing.back(), at));
    peer_index_.erase(peer->name);
    peers_.erase(peer);
}

// Only what owes no summary is forgotten: a count waits for its turn (see
// summary_room), and the place or peer with it.
bool LogBudget::forget_stale_place(Places& list, Clock::time_point at, std::vector<Summary>& owed) {
    if (list.empty() || at - list.back().last_use < options_.period || list.back().held > 0) return false;
    forget_place(std::prev(list.end()), at, owed);
    return true;
}

bool LogBudget::forget_stale_peer(Clock::time_point at, std::vector<Summary>& owed) {
    if (peers_.empty() || at - peers_.back().last_use < options_.period || !peers_.back().owing.empty()) return false;
    forget_peer(std::prev(peers_.end()), at, owed);
    return true;
}

LogBudget::Peer* LogBudget::find_peer(std::string_view name, Clock::time_point at, std::vector<Summary>& owed) {
    const auto fresh_bucket = [&] {
        Bucket b;
        b.level = static_cast<double>(paces().peer.burst);
        b.at = at;
        return b;
    };
    PeerList::iterator found;
    if (auto it = peer_index_.find(name); it != peer_index_.end()) {
        found = it->second;
    } else if (peers_.size() < options_.peers || forget_stale_peer(at, owed)) {
        Peer fresh;
        fresh.name = name;
        fresh.bucket = fresh_bucket();
        peers_.push_front(std::move(fresh));
        found = peers_.begin();
        peer_index_.emplace(found->name, found);
    } else {
        // Every place is busy: the newcomers share one peer's pace.
        if (!pooled_peer_) pooled_peer_.emplace(Peer{{}, fresh_bucket(), at, {}});
        pooled_peer_->last_use = at;
        return &*pooled_peer_;
    }
    found->last_use = at;
    if (found != peers_.begin()) peers_.splice(peers_.begin(), peers_, found);
    return &*found;
}

LogBudget::Place* LogBudget::find_place(const Line& line, std::string_view peer, Clock::time_point at,
                                        std::vector<Summary>& owed) {
    const auto make = [&](PlaceKey key, std::string_view target, std::string_view kind) {
        Places& list = key.pooled ? pooled_places_ : places_;
        Place fresh;
        fresh.target = target;
        fresh.site = key.site;
        fresh.kind = kind;
        fresh.peer = key.peer;
        fresh.pooled = key.pooled;
        fresh.bucket.level = static_cast<double>(paces().place.burst);
        fresh.bucket.at = at;
        list.push_front(std::move(fresh));
        place_index_.emplace(PlaceKey{list.front().site, list.front().peer, key.pooled}, list.begin());
        return list.begin();
    };
    Places::iterator found;
    PlaceKey key{line.site, peer, false};
    if (auto it = place_index_.find(key); it != place_index_.end()) {
        found = it->second;
    } else if (places_.size() < options_.places || forget_stale_place(places_, at, owed)) {
        found = make(key, line.target, line.kind);
    } else {
        // Every place is busy: the line is charged to its peer and the log,
        // and counted with the other newcomers of its place.
        key = PlaceKey{line.site, {}, true};
        if (auto it = place_index_.find(key); it != place_index_.end()) found = it->second;
        else if (pooled_places_.size() < MAX_CATCH_ALLS || forget_stale_place(pooled_places_, at, owed))
            found = make(key, line.target, line.kind);
        else if (auto other = place_index_.find(PlaceKey{OTHER_PLACES, {}, true}); other != place_index_.end())
            found = other->second;
        else
            found = make(PlaceKey{OTHER_PLACES, {}, true}, line.target, {});
    }
    found->last_use = at;
    Places& list = found->pooled ? pooled_places_ : places_;
    if (found != list.begin()) list.splice(list.begin(), list, found);
    return &*found;
}

void LogBudget::hold(Place& place, const Line& line, Clock::time_point at, bool& first_owed) {
    if (place.held == 0) {
        first_owed = owing_.empty();
        place.held = 1;
        place.since = at;
        place.level = line.level;
        keep_text(place.first, line.text);
        place.owing = owing_.insert(owing_.end(), &place);
        if (!place.peer.empty())
            if (auto it = peer_index_.find(place.peer); it != peer_index_.end()) it->second->owing.push_back(&place);
    } else {
        ++place.held;
        if (more_severe(line.level, place.level)) place.level = line.level;
        keep_text(place.last, line.text);
    }
}

bool LogBudget::admit(const Line& line) {
    std::vector<Summary> owed;
    bool write = false;
    bool first_owed = false;
    {
        std::lock_guard lock(mutex_);
        const auto at = now();
        const Paces& pace = paces();
        log_.refill(at, pace.log);
        const std::string_view peer_name = peer_key(line.peer);
        Peer* peer = peer_name.empty() ? nullptr : find_peer(peer_name, at, owed);
        Place& place = *find_place(line, peer_name, at, owed);
        // A period that held lines back ended: its count first.
        if (place.held > 0 && at - place.since >= options_.period && summary_room(at))
            owed.push_back(summarise(place, at));
        if (peer) peer->bucket.refill(at, pace.peer);
        if (!place.pooled) place.bucket.refill(at, pace.place);
        // Each bucket gives while it holds anything: a line may take it below
        // zero by its own size, so that long lines are not starved by short ones.
        if (log_.level > 0 && (!peer || peer->bucket.level > 0) && (place.pooled || place.bucket.level > 0)) {
            const auto bytes = static_cast<double>(line.bytes);
            log_.level -= bytes;
            if (peer) peer->bucket.level -= bytes;
            if (!place.pooled) place.bucket.level -= bytes;
            write = true;
        } else {
            hold(place, line, at, first_owed);
        }
    }
    write_summaries(*this, owed);
    if (first_owed && on_owed_) on_owed_();
    return write;
}

void LogBudget::charge(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    log_.refill(now(), paces().log);
    log_.level -= static_cast<double>(bytes);
}

std::optional<LogBudget::Clock::time_point> LogBudget::flush_due() {
    std::vector<Summary> owed;
    std::optional<Clock::time_point> next;
    {
        std::lock_guard lock(mutex_);
        const auto at = now();
        // Oldest first: the first one not due ends the pass.
        while (!owing_.empty() && at - owing_.front()->since >= options_.period && summary_room(at))
            owed.push_back(summarise(*owing_.front(), at));
        while (forget_stale_place(places_, at, owed)) {
        }
        while (forget_stale_place(pooled_places_, at, owed)) {
        }
        while (forget_stale_peer(at, owed)) {
        }
        if (pooled_peer_ && at - pooled_peer_->last_use >= options_.period) pooled_peer_.reset();
        if (!owing_.empty())
            next = std::max(owing_.front()->since + options_.period,
                            summaries_written_ < MAX_SUMMARIES_PER_PERIOD ? at : summary_window_ + options_.period);
    }
    write_summaries(*this, owed);
    return next;
}

void LogBudget::flush_all() {
    std::vector<Summary> owed;
    {
        std::lock_guard lock(mutex_);
        const auto at = now();
        while (!owing_.empty()) owed.push_back(summarise(*owing_.front(), at));
    }
    write_summaries(*this, owed);
}

void LogBudget::settle(std::string_view peer) {
    std::vector<Summary> owed;
    {
        std::lock_guard lock(mutex_);
        auto it = peer_index_.find(peer_key(peer));
        if (it == peer_index_.end() || it->second->owing.empty()) return;
        const auto at = now();
        auto& list = it->second->owing;
        while (!list.empty()) owed.push_back(summarise(*list.back(), at));
    }
    write_summaries(*this, owed);
}

std::size_t LogBudget::places() const {
    std::lock_guard lock(mutex_);
    return place_index_.size();
}

std::size_t LogBudget::peers() const {
    std::lock_guard lock(mutex_);
    return peers_.size() + (pooled_peer_ ? 1 : 0);
}

void LogBudget::clear() {
    std::lock_guard lock(mutex_);
    place_index_.clear();
    peer_index_.clear();
    owing_.clear();
    places_.clear();
    pooled_places_.clear();
    peers_.clear();
    pooled_peer_.reset();
    summary_window_ = {};
    summaries_written_ = 0;
    log_.level = static_cast<double>(paces().log.burst);
    log_.at = now();
}

void LogBudget::set_clock(Clock::time_point (*now)()) {
    {
        std::lock_guard lock(mutex_);
        now_ = now;
    }
    clear();
}

void LogBudget::reset(Options options) {
    {
        std::lock_guard lock(mutex_);
        options_ = checked(options);
    }
    clear();
}

void write_summaries(LogBudget& budget, const std::vector<LogBudget::Summary>& owed) {
    for (const auto& s : owed)
        if (enabled(s.level, s.target)) budget.charge(write(s.level, s.target, s.message));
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
    pthread_setname_np(pthread_self(), "log-budget");
    // A stack overflow here is reported like one anywhere else.
    rt::install_thread_signal_stack();
    Flusher& f = flusher();
    for (;;) {
        const auto next = log_budget().flush_due();
        std::unique_lock lock(f.mutex);
        if (f.owed) {
            f.owed = false;
            continue;
        }
        // The budget's clock may run faster than the steady clock (test
        // builds); waking at least once a second keeps its summaries close.
        const auto now = std::chrono::steady_clock::now();
        auto until = now + std::chrono::seconds(1);
        if (next && *next < until) until = std::max(*next, now);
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
                // The counts are still written with the next line of their place.
                std::string report = fmt::format("Failed to start the log's budget thread: {}\n", e.what());
                std::fwrite(report.data(), 1, report.size(), stderr);
            }
        }
    }
    f.wake.notify_one();
}

#ifdef VQT_TEST_HOOKS
std::optional<long long> test_number(const char* name, long long low, long long high) {
    const char* text = std::getenv(name);
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (!end || *end != '\0' || value < low || value > high) return std::nullopt;
    return value;
}

// The budget's clock in test builds: KESTRUM_TEST_LOG_CLOCK_RATE times as
// fast as the steady clock, so that a test sees minutes of a flood in seconds.
long long g_clock_rate = 1;
std::chrono::steady_clock::time_point g_clock_base = std::chrono::steady_clock::now();
std::chrono::steady_clock::time_point test_clock() {
    const auto now = std::chrono::steady_clock::now();
    return g_clock_base + (now - g_clock_base) * g_clock_rate;
}
#endif

// The process's options: the defaults, or in test builds a shorter period
// for the summaries (KESTRUM_TEST_LOG_REPEAT_MS), so that a test sees the
// counts of a flood within seconds, and bursts divided by
// KESTRUM_TEST_LOG_BURST_DIVISOR, so that a workload of a few seconds has
// used its bursts up and shows whether the paces alone carry it.
LogBudget::Options process_options() {
    LogBudget::Options options = LogBudget::defaults();
#ifdef VQT_TEST_HOOKS
    if (auto ms = test_number("KESTRUM_TEST_LOG_REPEAT_MS", 100, 3'600'000))
        options.period = std::chrono::milliseconds(*ms);
    if (auto divisor = test_number("KESTRUM_TEST_LOG_BURST_DIVISOR", 1, 1024)) {
        for (auto* paces : {&options.normal, &options.debug})
            for (auto* pace : {&paces->place, &paces->peer, &paces->log})
                pace->burst /= static_cast<std::uint64_t>(*divisor);
    }
#endif
    return options;
}

LogBudget* make_budget() {
    LogBudget::Clock::time_point (*clock)() = nullptr;
#ifdef VQT_TEST_HOOKS
    if (auto rate = test_number("KESTRUM_TEST_LOG_CLOCK_RATE", 1, 1000); rate && *rate > 1) {
        g_clock_rate = *rate;
        clock = &test_clock;
    }
#endif
    auto* budget = new LogBudget(process_options(), clock);
    budget->set_on_owed(&wake_flusher);
    return budget;
}

}  // namespace

LogBudget& log_budget() {
    static LogBudget& budget = *make_budget();
    return budget;
}

void write_from(std::string_view site, std::string_view kind, std::string_view peer, Level level,
                std::string_view target, std::string_view message) {
    // A line held back is only measured, never made.
    if (log_budget().admit({level, target, site, kind, peer, message, line_size(level, target, message)}))
        write_formatted(format_line(std::chrono::system_clock::now(), level, target, message));
}

void flush_budget() { log_budget().flush_all(); }

#ifdef VQT_TEST_HOOKS
namespace testing {
void reset_log_budget() { log_budget().reset(process_options()); }
void reset_log_budget(const LogBudget::Options& options) { log_budget().reset(options); }
void set_log_budget_clock(LogBudget::Clock::time_point (*now)()) {
    log_budget().set_clock(now ? now : (g_clock_rate > 1 ? &test_clock : nullptr));
}
}  // namespace testing
#endif

}  // namespace vqt::logger
