/*
 * Keeps a loop going that makes a PC/SC context, lists the readers, waits for a status change and
 * hands the reader states to the sweep hooks. run makes the contexts and spaces the attempts;
 * monitor_pass works with one context until a rescan, a stop or an error ends it, and its
 * PassOutcome tells run whether to pause first. Other threads reach the loop through the
 * rescan_requested_ flag and the context published in monitor_ctx_. The flag is set before the
 * cancel, so a cancel that finds no wait still leaves a mark for the loop's own checks.
 */
#include "smart_card/monitor.hpp"

#include <algorithm>

#include "logger/logger.hpp"
#include "base/quote.hpp"

namespace vqt::smart_card::monitor {

namespace {
constexpr std::string_view LOG_TARGET = "app_lib::smart_card::monitor";

namespace pcsc = platform::pcsc;

constexpr std::string_view SECURITY_HINT =
    "SecurityViolation means the PC/SC daemon denied this process access. On Linux pcscd is usually guarded by "
    "polkit, which only allows clients from an active local desktop session - processes started inside a container, "
    "over SSH or as a service are rejected. Run the app from a local session, or add a polkit rule / start pcscd "
    "with --disable-polkit.";

bool service_gone(std::uint32_t code) {
    return code == pcsc::code::NO_SERVICE || code == pcsc::code::SERVICE_STOPPED;
}

// A wait that fails because the daemon went away. pcsc-lite reports a daemon
// that dies under a waiting context as CommError (its socket closed), not as
// NoService; the daemon may be back (restarted by its service manager) before
// the next context is made, so this is the one moment to learn that every
// card handle of the old daemon is dead.
bool daemon_lost_during_wait(std::uint32_t code) { return service_gone(code) || code == pcsc::code::COMM_ERROR; }

// Rounds down for the log lines: 5500 ms reads as 5, and a delay shortened below one second reads
// as 0.
long long whole_seconds(std::chrono::milliseconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Checks the byte pattern: the lead byte gives the length (1 to 4) and the bytes after it must
// start with the bits 10. For E2 82 AC, 0xE2 >> 4 is 0xE, so n is 3 and both followers match. A
// stray continuation byte gives n = 0 and fails, as does a sequence cut off by the end. An empty
// string passes.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        i += n;
    }
    return true;
}

std::string names_list(const ReaderStates& states) {
    std::string out = "[";
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (i) out += ", ";
        out += quote::c_string(states[i].name);
    }
    return out + "]";
}

}  // namespace

MonitorTimings& timings() {
    static MonitorTimings t;
    return t;
}

std::chrono::milliseconds next_retry_delay(std::chrono::milliseconds delay) {
    // The cap applies before the doubling, so the delay can reach twice the cap: 40 s becomes
    // min(40, 30) * 2 = 60 s and stays there.
    return std::min(delay, timings().doubling_cap) * 2;
}

ReaderStates initial_reader_states() {
    ReaderStates states;
    // The PnP entry is a pseudo reader: it lets the wait wake up when a reader is plugged in or
    // removed, even while no real reader is listed.
    states.push_back(pcsc::ReaderState{std::string(pcsc::PNP_NOTIFICATION), pcsc::state::UNAWARE, 0, {}});
    return states;
}

std::expected<void, pcsc::Error> setup_reader_states(pcsc::Context& ctx, ReaderStates& states) {
    constexpr std::uint32_t gone_mask = pcsc::state::IGNORE | pcsc::state::UNKNOWN;
    for (const auto& s : states)
        if (s.event_state & gone_mask) VQT_DEBUG("Removing {}", quote::c_string(s.name));
    // Dropping comes before listing, so a reader that went away and is back under the same name is
    // no longer known below and gets a fresh entry. When the listing then fails, the list is
    // already pruned but the current states are not updated; monitor_pass ends the pass in that
    // case.
    std::erase_if(states, [](const pcsc::ReaderState& s) { return (s.event_state & gone_mask) != 0; });
    auto names = ctx.list_readers();
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
        bool known = std::any_of(states.begin(), states.end(), [&](const auto& s) { return s.name == name; });
        if (known) continue;
        VQT_DEBUG("Reader {} has been connected to the computer", quote::c_string(name));
        states.push_back(pcsc::ReaderState{name, pcsc::state::UNAWARE, 0, {}});
    }
    // Tells the next wait what has been seen, so that it reports changes from here on. A new entry
    // has zero in both states and stays UNAWARE, which makes the next wait return at once with its
    // real state.
    for (auto& s : states) s.current_state = s.event_state;
    return {};
}

// ---- Monitor ---------------------------------------------------------------------

Monitor::Monitor(pcsc::Api& api) : api_(&api) {}

void Monitor::set_sweep_hooks(SweepHooks hooks) {
    std::lock_guard lock(hooks_mutex_);
    hooks_ = std::move(hooks);
}

SweepHooks Monitor::sweep_hooks() const {
    // Hands out a copy, so the hooks run without this lock and a long sweep does not block
    // set_sweep_hooks.
    std::lock_guard lock(hooks_mutex_);
    return hooks_;
}

void Monitor::set_monitor_ctx(std::shared_ptr<pcsc::Context> ctx) {
    std::shared_ptr<pcsc::Context> previous;
    {
        auto guard = monitor_ctx_.lock();
        previous = std::exchange(*guard, std::move(ctx));
    }
    // `previous` is dropped outside the lock: releasing a context is a PC/SC call.
}

void Monitor::request_rescan() {
    // A request still pending is picked up by the monitor once, whoever else
    // asks meanwhile: requests coalesce into one rescan, so a flood of them
    // (a page that reloads at will) cannot start one pass each.
    if (rescan_requested_.exchange(true, std::memory_order_seq_cst)) return;
    // The lock is held through the cancel, which keeps the monitor from swapping out the context
    // meanwhile. With no context published the flag stays set; the next pass clears it, because a
    // new pass looks at the readers afresh anyway.
    auto guard = monitor_ctx_.lock();
    if (!*guard) {
        VQT_WARN_REPEATED("rescan requested without a context", "",
                          "Rescan requested, but the monitor context is not available yet");
        return;
    }
    auto rv = (*guard)->cancel();
    if (rv == pcsc::code::SUCCESS) {
        VQT_INFO_REPEATED("rescan requested", "", "Rescan requested: monitor get_status_change cancelled");
    } else {
        VQT_WARN_REPEATED("rescan requested, cancel failed", "",
                          "Rescan requested, but cancel failed: {} (will be picked up within {}s on the poll timeout)",
                          pcsc::result_name(rv), timings().poll_timeout_quoted_s);
    }
}

bool Monitor::sleep_or_stop(std::chrono::milliseconds d, std::stop_token& stop) {
    std::unique_lock lock(sleep_mutex_);
    // The predicate is constantly false, so a spurious wake-up does not cut the sleep short: it
    // ends when the time is up or the stop token fires, and stop_requested tells the two apart.
    return sleep_cv_.wait_for(lock, stop, d, [] { return false; }) || stop.stop_requested();
}

void Monitor::run(std::stop_token stop) {
    // The exchange tests and sets in one step, so of two threads starting together one gets
    // through and the other returns.
    if (running_.exchange(true)) {
        VQT_DEBUG("sc_monitor is already running. Skipping duplicate spawn.");
        return;
    }
    auto delay = timings().first_retry;
    while (!stop.stop_requested()) {
        VQT_DEBUG("Establishing PCSC context...");
        auto ctx = pcsc::Context::establish(*api_, pcsc::SCOPE_USER);
        if (!ctx) {
            auto code = ctx.error().code;
            if (service_gone(code)) {
                // Without a service there are no readers, so the empty list has the hook treat all
                // of them as vanished. Resetting the delay keeps the attempts at the first
                // interval while the service is down, so its return is noticed soon; other errors
                // back off further.
                if (auto evict = sweep_hooks().evict_vanished_readers) evict({});
                delay = timings().first_retry;
            }
            VQT_ERROR("Failed to establish context: {}. Retrying in {} seconds...", pcsc::result_name(code),
                      whole_seconds(delay));
            if (code == pcsc::code::SECURITY_VIOLATION) VQT_ERROR("{}", SECURITY_HINT);
            if (sleep_or_stop(delay, stop)) break;
            delay = next_retry_delay(delay);
            continue;
        }
        auto outcome = monitor_pass(std::move(*ctx), stop);
        // Stop is tested before the outcome, because a stopped pass also reports Rescan.
        if (stop.stop_requested()) break;
        if (outcome == PassOutcome::Rescan) {
            delay = timings().first_retry;
            continue;
        }
        // A pass that got past its first wait shows the context worked, so back-off starts anew.
        // EarlyEndAtFirstStep keeps the grown delay: with the defaults, repeated failures of that
        // kind pause 5, 10, then 20 s.
        if (outcome == PassOutcome::EarlyEndAfterProgress) delay = timings().first_retry;
        VQT_WARN("sc_monitor pass ended early. Retrying in {} seconds...", whole_seconds(delay));
        if (sleep_or_stop(delay, stop)) break;
        delay = next_retry_delay(delay);
    }
    // Allows a stopped monitor (tests) to be started again.
    running_.store(false);
}

PassOutcome Monitor::monitor_pass(std::shared_ptr<pcsc::Context> ctx, std::stop_token stop) {
    VQT_DEBUG("Successfully established context.");
    // The flag must be cleared before the context is published. In the other order, a request
    // arriving between the two would cancel nothing and then have its flag wiped; this way it
    // stays set and is found before the first wait.
    rescan_requested_.store(false, std::memory_order_seq_cst);
    set_monitor_ctx(ctx);
    // A stop request cancels the wait like a rescan does.
    std::stop_callback on_stop(stop, [ctx] { ctx->cancel(); });
    // One copy serves the whole pass, so hooks installed meanwhile take effect with the next pass.
    auto hooks = sweep_hooks();
    if (hooks.forget_unserved_probes) hooks.forget_unserved_probes();

    ReaderStates states = initial_reader_states();
    VQT_DEBUG("Initialized reader states.");

    // Each way out of the pass goes through here once the context is published, so that later
    // requests do not cancel a context no one waits on. The context itself lives until the pass
    // returns, since ctx and the stop callback still hold it.
    auto end_pass = [&](PassOutcome outcome) {
        set_monitor_ctx(nullptr);
        VQT_DEBUG("Re-establishing context...");
        return outcome;
    };

    VQT_TRACE("Starting the inner loop to monitor reader states...");
    if (auto r = setup_reader_states(*ctx, states); !r) {
        VQT_ERROR("Failed to list readers while updating monitor states: {}", r.error().name());
        return end_pass(PassOutcome::EarlyEndAtFirstStep);
    }
    {
        // Evicts before the first sweep, which catches readers that vanished between two passes.
        // The PnP entry is no real reader and is left out, as are names that are not UTF-8.
        std::vector<std::string> present;
        for (const auto& s : states)
            if (s.name != pcsc::PNP_NOTIFICATION && valid_utf8(s.name)) present.push_back(s.name);
        if (hooks.evict_vanished_readers) hooks.evict_vanished_readers(present);
    }

    bool first_wait = true;
    while (true) {
        if (stop.stop_requested()) return end_pass(PassOutcome::Rescan);
        // A request made after the last check and before this wait found no wait
        // to cancel; without this check it would wait for the poll time-out.
        if (rescan_requested_.exchange(false)) {
            VQT_INFO_REPEATED("rescan", "",
                              "Rescan requested (picked up before the next wait). Re-establishing context...");
            return end_pass(PassOutcome::Rescan);
        }
        VQT_TRACE("Reader states: {}", names_list(states));
        auto rv = ctx->get_status_change(timings().wait_timeout_ms, states);
        // A stop also ends the wait through cancel, so it is tested first; otherwise it would be
        // logged as a rescan.
        if (stop.stop_requested()) return end_pass(PassOutcome::Rescan);
        if (rv == pcsc::code::SUCCESS) {
            // The sweep runs on this thread, and a request made during it has no wait to cancel;
            // the check that follows picks it up.
            if (hooks.process_reader_states) hooks.process_reader_states(states);
            if (rescan_requested_.exchange(false)) {
                VQT_INFO_REPEATED("rescan", "",
                                  "Rescan requested (picked up after a sweep). Re-establishing context...");
                return end_pass(PassOutcome::Rescan);
            }
            VQT_DEBUG("Waiting for the next status change...");
        } else if (rv == pcsc::code::TIMEOUT) {
            // Nothing changed, so no sweep runs. The flag may still be set by a request whose
            // cancel came just before the wait began.
            if (rescan_requested_.exchange(false)) {
                VQT_INFO_REPEATED("rescan", "",
                                  "Rescan requested (picked up on poll timeout). Re-establishing context...");
                return end_pass(PassOutcome::Rescan);
            }
        } else if (rv == pcsc::code::CANCELLED) {
            rescan_requested_.store(false);
            VQT_INFO_REPEATED("rescan", "",
                              "Rescan requested (get_status_change cancelled). Re-establishing context...");
            return end_pass(PassOutcome::Rescan);
        } else {
            VQT_ERROR("get_status_change failed: {}", pcsc::result_name(rv));
            // Evicting here matters because the next establish may already succeed against a
            // restarted daemon, and run would then never see the service as gone.
            if (daemon_lost_during_wait(rv) && hooks.evict_vanished_readers) hooks.evict_vanished_readers({});
            // The result is not needed: run tests the stop token itself as soon as the pass
            // returns.
            sleep_or_stop(timings().pause_after_failed_wait, stop);
            return end_pass(first_wait ? PassOutcome::EarlyEndAtFirstStep : PassOutcome::EarlyEndAfterProgress);
        }
        first_wait = false;
        VQT_TRACE("Starting the inner loop to monitor reader states...");
        if (auto r = setup_reader_states(*ctx, states); !r) {
            VQT_ERROR("Failed to list readers while updating monitor states: {}", r.error().name());
            return end_pass(PassOutcome::EarlyEndAfterProgress);
        }
    }
}

// ---- the process-wide monitor ------------------------------------------------------

Monitor& process_monitor() {
    // Made on first use with the real PC/SC API. The free functions below share this instance, so
    // request_rescan cancels the very wait that sc_monitor is blocked in.
    static Monitor monitor;
    return monitor;
}

void sc_monitor(std::stop_token stop) { process_monitor().run(std::move(stop)); }
void request_rescan() { process_monitor().request_rescan(); }
void set_monitor_ctx(std::shared_ptr<pcsc::Context> ctx) { process_monitor().set_monitor_ctx(std::move(ctx)); }
void set_sweep_hooks(SweepHooks hooks) { process_monitor().set_sweep_hooks(std::move(hooks)); }

#ifdef VQT_TEST_HOOKS
namespace testing {
void forget_rescan_request() { process_monitor().forget_rescan_request(); }
}  // namespace testing
#endif

}  // namespace vqt::smart_card::monitor
