/*
 * Finds, parks and installs application updates. perform_check() asks the beta or stable channel
 * for a newer version and parks what it finds in PENDING_UPDATE; install_parked() later takes that
 * entry, downloads it, waits for card authentications to pause, runs the shutdown cleanup,
 * installs and asks for a restart. If the install or the restart fails after the cleanup, the
 * shutdown is withdrawn and the links are brought back. Other modules are reached through a
 * Dependencies snapshot, which each operation takes at its start, and slow work runs in blocking
 * jobs with a shared stop flag.
 */
#include "app/updater.hpp"


#include <mutex>
#include <thread>
#include <utility>

#include "server_link/app_connect.hpp"
#include "base/app_version.hpp"
#include "ui_state/global_app_handle.hpp"
#include "com_port/services.hpp"
#include "logger/logger.hpp"
#include "app/shutdown.hpp"
#include "mqtt/activity.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"

namespace vqt::updater {

namespace {

constexpr std::string_view LOG_TARGET = "app_lib::updater";
constexpr std::string_view TAG = "[UPDATER]";
constexpr std::string_view NOT_CONFIGURED = "updates are not configured in this build";
using mqtt::activity::NO_CARD_ACTIVITY;
// How long after the last card activity a reader that still counts as authenticating can hold up
// an install.
constexpr std::uint64_t CARD_QUIET_SECS = 60;

using platform::update::StopCondition;
using platform::update::UpdateDescriptor;
using platform::update::UpdateError;
using Clock = std::chrono::steady_clock;

std::mutex settings_mutex;
std::shared_ptr<const Dependencies> current_deps;  // guarded by settings_mutex

// The dependencies with every empty member replaced by the module it stands for.
std::shared_ptr<const Dependencies> complete(Dependencies d) {
    // Without a settings source the answer is empty, which channel_from_setting() reads as the
    // stable channel. The facility gets no default here: if it is empty, checks and installs end
    // with NOT_CONFIGURED.
    if (!d.beta_updates_setting) d.beta_updates_setting = [] { return std::optional<std::string>{}; };
    if (!d.shutdown_prepare) d.shutdown_prepare = [] { return shutdown::prepare(); };
    if (!d.shutdown_set_phase_installing)
        d.shutdown_set_phase_installing = [] { shutdown::set_phase(shutdown::Phase::installing); };
    if (!d.exit_started) d.exit_started = [] { return shutdown::EXIT_STARTED.load(std::memory_order_seq_cst); };
    if (!d.withdraw_shutdown) d.withdraw_shutdown = [] { return shutdown::withdraw_after_failed_install(); };
    if (!d.last_card_activity_secs)
        d.last_card_activity_secs = [] { return mqtt::activity::LAST_CARD_ACTIVITY_SECS.load(); };
    if (!d.process_start) d.process_start = [] { return mqtt::activity::PROCESS_START(); };
    if (!d.any_rack_card_authenticating) d.any_rack_card_authenticating = [] { return services::any_rack_card_authenticating(); };
    if (!d.resume_racks) d.resume_racks = [] { services::rack_resume(); };
    if (!d.reconnect_everything)
        d.reconnect_everything = [](std::string reason) { return app_connect::reconnect_everything(std::move(reason)); };
    if (!d.restart_application)
        d.restart_application = [](std::string program) -> std::expected<void, std::string> {
            auto handle = global_app_handle::get_app_handle();
            // Reported as an error rather than ignored, because install_parked() must then bring
            // the links back.
            if (!handle || !*handle) return std::unexpected(std::string("no application shell to restart"));
            (*handle)->restart(std::move(program));
            return {};
        };
    return std::make_shared<const Dependencies>(std::move(d));
}

// Hands out shared ownership, so an operation keeps the set it started with even when
// set_dependencies() swaps in another one meanwhile. The defaults are built on first use.
std::shared_ptr<const Dependencies> deps() {
    std::lock_guard lock(settings_mutex);
    if (!current_deps) current_deps = complete({});
    return current_deps;
}

// PENDING_UPDATE: its lock is never held across a wait, so every lock of it is short.
struct PendingCell {
    rt::AsyncMutex mutex;
    std::optional<PendingUpdate> value;  // guarded by mutex
};
PendingCell& PENDING_UPDATE() {
    static PendingCell cell;
    return cell;
}

std::string_view channel_name(bool beta) { return beta ? "beta" : "stable"; }

// Just the exact text "true" selects beta; a missing value, "1" or "TRUE" means stable.
bool channel_from_setting(const Dependencies& d) {
    auto text = d.beta_updates_setting();
    return text && *text == "true";
}

// Seconds since the last card activity, which is itself counted in seconds from the process start.
// With 100 s since the start and activity at 70 the result is 30; activity at or after the present
// second gives 0 instead of wrapping below zero.
std::uint64_t quiet_secs(const Dependencies& d) {
    auto last = d.last_card_activity_secs();
    auto since_start = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - d.process_start()).count();
    auto elapsed = since_start < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(since_start);
    return elapsed > last ? elapsed - last : 0;
}

// Sets `stop` when the scope ends, so that an abandoned blocking transfer stops too.
struct StopOnExit {
    // Shared with the job, so the flag still exists for a transfer that outlives this scope.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    ~StopOnExit() { stop->store(true); }
};

// Used in two ways: on the coroutine frame for INSTALL_IN_PROGRESS, and behind a shared pointer
// for INSTALLING, where the last owner clears the flag.
struct ClearOnExit {
    std::atomic<bool>& flag;
    ~ClearOnExit() { flag.store(false, std::memory_order_seq_cst); }
};

// After the cleanup ran but the new version is not started: the shutdown is
// withdrawn and the links come back, unless the exit path has taken over.
asio::awaitable<void> bring_links_back(const Dependencies& d, std::string reason) {
    // False from the withdrawal means an exit has started. Resuming the racks then would reopen
    // links that its cleanup has closed.
    const bool exiting = !co_await d.withdraw_shutdown();
    if (exiting) co_return;
    d.resume_racks();
    co_await d.reconnect_everything(std::move(reason));
}

// The download's byte count and progress lines; touched only by the blocking job.
struct DownloadCounter {
    std::uint64_t received = 0;
    std::uint64_t last_logged = 0;
};

}  // namespace

// Covers the whole of install_parked(), download included, whereas INSTALLING covers the short
// part that the exit path has to wait for.
std::atomic<bool> INSTALL_IN_PROGRESS{false};

Timings& timings() {
    static Timings t;
    return t;
}

void set_dependencies(Dependencies d) {
    // Completed before the lock is taken, so the lock is held just for the pointer swap.
    auto full = complete(std::move(d));
    std::lock_guard lock(settings_mutex);
    current_deps = std::move(full);
}

nlohmann::ordered_json to_json(const CheckResult& r) {
    nlohmann::ordered_json j;
    j["status"] = r.status;
    j["version"] = r.version;
    return j;
}

void announce_update(const std::string& version) {
    global_app_handle::emit_notification_event(
        "global-notification",
        global_app_handle::NotificationPayload{
            "update", fmt::format("Version {} is available. Install it now? The application will restart.", version)});
}

asio::awaitable<void> replay_pending_update() {
    std::optional<std::string> version;
    {
        // The version is copied out and the lock released before the announcement, which keeps the
        // lock short.
        auto guard = co_await PENDING_UPDATE().mutex.lock();
        if (PENDING_UPDATE().value) version = PENDING_UPDATE().value->update.version;
    }
    if (version) announce_update(*version);
}

asio::awaitable<std::expected<CheckResult, std::string>> perform_check(std::optional<bool> beta_arg) {
    auto d = deps();
    // A copy, so the limits stay the same throughout this check.
    auto t = timings();
    VQT_INFO("{} phase=check status=manual_trigger", TAG);

    auto& facility = d->facility;
    if (!facility) co_return std::unexpected(std::string(NOT_CONFIGURED));
    if (auto ok = facility->available(); !ok) co_return std::unexpected(ok.error());

    // An explicit argument wins over the stored setting, and the channel chosen here is parked
    // with the update.
    const bool beta = beta_arg ? *beta_arg : channel_from_setting(*d);
    std::vector<std::string> endpoints;
    if (beta) {
        auto url = facility->beta_endpoint();
        if (auto ok = facility->parse_endpoint(url); !ok)
            co_return std::unexpected(fmt::format("bad beta manifest url: {}", ok.error()));
        endpoints.push_back(std::move(url));
    } else {
        endpoints.push_back(facility->stable_endpoint());
    }
    auto built = facility->build(std::move(endpoints), t.request_timeout);
    if (!built) co_return std::unexpected(built.error());
    // Made shared because the blocking job needs the updater too and may still be using it after
    // this coroutine has given up on it.
    std::shared_ptr<platform::update::Updater> updater = std::move(*built);

    VQT_INFO("{} phase=check status=start channel={}", TAG, channel_name(beta));

    StopOnExit stop;
    StopCondition until{Clock::now() + t.check_limit, stop.stop};
    auto job = [updater, until] { return updater->check(until); };
    // The job is told to stop at check_limit, and the outer wait lasts blocking_grace longer,
    // which gives the job time to end and report its own timeout first.
    auto result = co_await rt::spawn_blocking_with_timeout(std::move(job), t.check_limit + t.blocking_grace);
    // The result has two layers: the outer error comes from running the job, the inner one from
    // the check itself. A timeout in either is reported the same way.
    bool timed_out = !result ? result.error().timed_out() : (!*result && result->error().timed_out());
    if (timed_out) {
        VQT_WARN("{} phase=check status=failed err=timeout", TAG);
        co_return std::unexpected(std::string("update check timed out"));
    }
    if (!result) {
        VQT_WARN("{} phase=check status=failed err={}", TAG, result.error().message);
        co_return std::unexpected(result.error().message);
    }
    if (!*result) {
        VQT_WARN("{} phase=check status=failed err={}", TAG, result->error().message);
        co_return std::unexpected(result->error().message);
    }

    std::optional<UpdateDescriptor> found = std::move(**result);
    if (!found) {
        VQT_INFO("{} phase=check status=up_to_date current={}", TAG, app_version());
        {
            auto guard = co_await PENDING_UPDATE().mutex.lock();
            // Nothing newer on the checked channel discards the parked update, even one parked
            // from the other channel; the log line therefore names the parked channel.
            auto dropped = std::exchange(PENDING_UPDATE().value, std::nullopt);
            if (dropped)
                VQT_INFO("{} phase=check status=dropped_stale_pending version={} parked_channel={}", TAG,
                         dropped->update.version, channel_name(dropped->beta));
        }
        co_return CheckResult{"up_to_date", std::string(app_version())};
    }

    // Copied now, because the descriptor is moved into PENDING_UPDATE before the version is
    // announced and returned.
    const std::string version = found->version;
    VQT_INFO("{} phase=check status=update_available current={} available={}", TAG, app_version(), version);
    bool announce = true;
    {
        auto guard = co_await PENDING_UPDATE().mutex.lock();
        auto& parked = PENDING_UPDATE().value;
        // Finding the same version on the same channel again stays silent. The same version on the
        // other channel is announced, since install_parked() compares the channel as well.
        if (parked && parked->update.version == version && parked->beta == beta) announce = false;
        parked = PendingUpdate{std::move(*found), beta};
    }
    if (announce) announce_update(version);
    co_return CheckResult{"update_available", version};
}

// Busy needs three things: some card activity since the start, the latest less than 60 s ago, and
// a reader or rack card that is authenticating now.
bool card_link_busy(bool /*unattended*/) {
    auto d = deps();
    // The marker for "no activity yet" is not a time, so it is tested before quiet_secs()
    // calculates with it.
    if (d->last_card_activity_secs() == NO_CARD_ACTIVITY) return false;
    // This comes before the reader states, so a reader left marked as authenticating stops
    // blocking installs after 60 s without activity.
    if (quiet_secs(*d) >= CARD_QUIET_SECS) return false;
    for (const auto& [reader, state] : global_app_handle::reader_states_snapshot())
        if (state.authentication.value_or(false)) return true;
    return d->any_rack_card_authenticating();
}

std::expected<void, std::string> refuse_while_card_active(bool unattended) {
    if (!card_link_busy(unattended)) return {};
    auto quiet = quiet_secs(*deps());
    VQT_INFO("{} phase=install status=postponed reason=card_activity unattended={} quiet_secs={}", TAG, unattended,
             quiet);
    // The quiet time is read again after the busy test and may have passed 60 by now; the test
    // keeps the unsigned subtraction from wrapping. A quiet time of 45 gives "retry in 15
    // seconds".
    auto retry = quiet > CARD_QUIET_SECS ? 0 : CARD_QUIET_SECS - quiet;
    return std::unexpected(fmt::format("a card authentication is in progress; retry in {} seconds", retry));
}

// Returns when the links are quiet or when quiet_wait_limit has passed, without saying which, so
// the caller has to test again.
asio::awaitable<void> wait_for_card_quiet(bool unattended) {
    auto t = timings();
    const auto started = Clock::now();
    while (card_link_busy(unattended) && Clock::now() - started < t.quiet_wait_limit) co_await rt::sleep_for(t.quiet_poll);
}

// Installs the parked update and asks for the restart. Failures up to and including the install
// itself leave the entry parked, so a later call can try again without a new check. Success means
// that the restart was requested, not that it has happened.
asio::awaitable<std::expected<void, std::string>> install_parked(bool unattended) {
    // 1. one install at a time
    if (INSTALL_IN_PROGRESS.exchange(true, std::memory_order_seq_cst)) {
        VQT_INFO("{} phase=install status=skipped reason=already_in_progress", TAG);
        co_return std::unexpected(std::string("an update install is already in progress"));
    }
    // Created after the exchange has succeeded; a refused second caller must not clear the flag of
    // the install that is running.
    ClearOnExit in_progress{INSTALL_IN_PROGRESS};
    auto d = deps();
    auto t = timings();

    // 2-4. the parked update, on the channel the settings still name
    PendingUpdate update;
    {
        auto guard = co_await PENDING_UPDATE().mutex.lock();
        if (!PENDING_UPDATE().value) co_return std::unexpected(std::string("no pending update"));
        // An update parked from beta is refused once the setting names stable, and the other way
        // round. The entry itself stays parked.
        if (channel_from_setting(*d) != PENDING_UPDATE().value->beta)
            co_return std::unexpected(std::string("the update channel changed; check for updates again"));
        // Copied so that the lock is free during the long download; a check that parks something
        // else meanwhile does not change this install.
        update = *PENDING_UPDATE().value;
    }
    if (!d->facility) co_return std::unexpected(std::string(NOT_CONFIGURED));
    auto built = d->facility->build(
        {update.beta ? d->facility->beta_endpoint() : d->facility->stable_endpoint()}, t.request_timeout);
    if (!built) co_return std::unexpected(built.error());
    std::shared_ptr<platform::update::Updater> updater = std::move(*built);
    VQT_INFO("{} phase=install status=downloading version={}", TAG, update.update.version);

    // 5.
    if (auto ok = refuse_while_card_active(unattended); !ok) co_return std::unexpected(ok.error());

    // 6. download
    std::vector<std::uint8_t> package;
    {
        StopOnExit stop;
        StopCondition until{Clock::now() + t.download_limit, stop.stop};
        // Shared between the copies of the callback, and kept alive by them if the transfer
        // outlasts this scope.
        auto counter = std::make_shared<DownloadCounter>();
        platform::update::DownloadProgress progress;
        progress.on_chunk = [counter](std::size_t chunk, std::optional<std::uint64_t> total) {
            counter->received += chunk;
            // Without a total there is no percentage; the bytes are still counted.
            if (!total) return;
            // A reported total of 0 would otherwise divide by zero.
            std::uint64_t whole = *total == 0 ? 1 : *total;
            std::uint64_t p = counter->received * 100 / whole;
            // Logs after a gain of at least 25 points since the last line, not at fixed marks:
            // progress of 10, 26, 40 and 51 logs 26 and 51.
            if (p >= counter->last_logged + 25) {
                counter->last_logged = p;
                VQT_INFO("{} phase=install status=downloading progress={}%", TAG, p);
            }
        };
        progress.on_finished = [] { VQT_INFO("{} phase=install status=downloaded", TAG); };
        // Captures by value, since the job can run on after a timeout has ended this coroutine.
        auto job = [updater, descriptor = update.update, progress, until] {
            return updater->download(descriptor, progress, until);
        };
        auto result = co_await rt::spawn_blocking_with_timeout(std::move(job), t.download_limit + t.blocking_grace);
        bool timed_out = !result ? result.error().timed_out() : (!*result && result->error().timed_out());
        if (timed_out) {
            VQT_ERROR("{} phase=install status=failed err=download_timeout", TAG);
            co_return std::unexpected(std::string("the update download timed out"));
        }
        std::string error;
        if (!result)
            error = result.error().message;
        else if (!*result)
            error = result->error().message;
        if (!result || !*result) {
            VQT_ERROR("{} phase=install status=failed err={}", TAG, error);
            co_return std::unexpected(error);
        }
        package = std::move(**result);
    }

    // 7-8. wait for the card links to be quiet
    co_await wait_for_card_quiet(unattended);
    // The wait may have ended at its limit with a card still active. Refusing here, before the
    // cleanup, leaves the links untouched.
    if (auto ok = refuse_while_card_active(unattended); !ok) co_return std::unexpected(ok.error());

    // 9. the shutdown cleanup
    co_await d->shutdown_prepare();

    // 10. handshake with the exit path: INSTALLING before EXIT_STARTED is read
    INSTALLING.store(true, std::memory_order_seq_cst);
    // Declared outside the block, so that the outcome outlives the scope that manages INSTALLING.
    std::optional<std::string> install_error;
    {
        // Shared with the install job: INSTALLING stays set while the job
        // runs, even when this task is aborted while it waits for it.
        auto installing = std::make_shared<ClearOnExit>(INSTALLING);
        // The exit path has taken over, so the links stay down and nothing is withdrawn. Leaving
        // drops the last owner of INSTALLING, which lets a waiting exit task continue.
        if (d->exit_started()) co_return std::unexpected(std::string("the application is exiting"));

        // 11-12.
        d->shutdown_set_phase_installing();
        auto facility = d->facility;
        // Shared, so that copying the job does not copy the whole package.
        auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(package));
        auto job = [facility, bytes, installing, descriptor = update.update] {
            return facility->install(*bytes, descriptor);
        };
        // Leaves the job as the owner, so the flag lasts as long as the job does and not as long
        // as this coroutine.
        installing.reset();
        // No time limit here, unlike the check and the download; the exit task limits its own wait
        // instead.
        auto installed = co_await rt::spawn_blocking(std::move(job));
        // Again two layers: the job could not be run to its end, or the installation itself
        // reported an error.
        if (!installed)
            install_error = installed.error().message;
        else if (!*installed)
            install_error = installed->error();
    }

    if (!install_error) {
        // 13.
        {
            // Cleared before the restart is tried, so an update that is already installed is not
            // offered or installed again if the restart fails.
            auto guard = co_await PENDING_UPDATE().mutex.lock();
            PENDING_UPDATE().value.reset();
        }
        VQT_INFO("{} phase=install status=installed action=restart", TAG);
        // The shell restarts after its own exit path; the new program is
        // checked first, so a restart that cannot happen is caught here.
        auto program = d->facility->restart_program();
        std::expected<void, std::string> restarted =
            program ? d->restart_application(std::move(*program)) : std::unexpected(program.error());
        if (restarted) co_return std::expected<void, std::string>{};
        VQT_ERROR("{} phase=install status=failed step=restart err={}", TAG, restarted.error());
        // The cleanup has closed the links and this process keeps running, so it needs them again.
        co_await bring_links_back(*d, "update_restart_failed");
        co_return std::unexpected(restarted.error());
    }

    // 14. withdraw the shutdown and bring the links back
    VQT_ERROR("{} phase=install status=failed step=install err={}", TAG, *install_error);
    co_await bring_links_back(*d, "update_install_failed");
    co_return std::unexpected(*install_error);
}

#ifdef VQT_TEST_HOOKS
namespace testing {

void reset() {
    for (;;) {
        // Plain test code cannot co_await the async mutex, so it tries the lock and yields until
        // it succeeds.
        if (auto guard = PENDING_UPDATE().mutex.try_lock()) {
            PENDING_UPDATE().value.reset();
            break;
        }
        std::this_thread::yield();
    }
    INSTALL_IN_PROGRESS.store(false);
    INSTALLING.store(false);
    std::lock_guard lock(settings_mutex);
    // The next deps() call builds the defaults again.
    current_deps.reset();
    timings() = Timings{};
}

std::optional<PendingUpdate> pending() {
    for (;;) {
        // The copy is made while the guard still holds the lock.
        if (auto guard = PENDING_UPDATE().mutex.try_lock()) return PENDING_UPDATE().value;
        std::this_thread::yield();
    }
}

}  // namespace testing
#endif

}  // namespace vqt::updater
