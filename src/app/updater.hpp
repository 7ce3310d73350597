#pragma once
// The self-update flow behind the window's "check_updates_now" and
// "install_update" commands: check the release manifest of the chosen
// channel, park and announce a newer version, and on request download it,
// wait for the card links to be quiet, run the shutdown cleanup, install the
// package and restart (or bring the links back when the install fails).
//
// The network and package work is the update facility's
// (platform/update/facility.hpp). What this flow needs of other modules
// (configuration cache, shutdown, card activity, rack link, connections)
// comes in through `Dependencies`, installed once at start-up.
//
// State and ownership:
//   PENDING_UPDATE       the parked update, behind an AsyncMutex held only
//                        for short steps (never across a wait, an
//                        announcement, a download or an install), so every
//                        lock of it is bounded;
//   INSTALL_IN_PROGRESS  test-and-set: one install command at a time;
//   INSTALLING           set from just after the shutdown cleanup to the end of
//                        the package install; the exit path reads it. It and
//                        the exit path's exit-started flag are both set before
//                        the other is read, sequentially consistent.
// Every function may be called from any thread or task; the awaitables run on
// the async runtime and move blocking work (check, download, install) to the
// blocking pool. Nothing here blocks a runtime thread.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/update/facility.hpp"
#include "app/updater_installing.hpp"

namespace vqt::updater {

// Timings of the flow (tests shorten them in-process before the flow runs).
struct Timings {
    std::chrono::milliseconds check_limit{60'000};
    std::chrono::milliseconds download_limit{900'000};
    std::chrono::milliseconds quiet_wait_limit{600'000};
    std::chrono::milliseconds quiet_poll{5'000};
    std::chrono::seconds request_timeout{30};
    // A facility that overruns its own deadline is given up this much later.
    std::chrono::milliseconds blocking_grace{5'000};
};
Timings& timings();

// What the flow uses of other modules. A member left empty uses the module
// itself (shutdown, the card-activity clock mqtt::activity, the server link)
// or its registered seam (lib/services.hpp: rack link); the configuration
// setting defaults to "not stored". The reader rows are always the window
// state store's (global_app_handle). Tests replace members; the application
// leaves everything but the facility and the setting to the modules.
// `facility` empty means updates are not configured.
struct Dependencies {
    std::shared_ptr<platform::update::UpdateFacility> facility;
    // config::cache::get_from_cache for the "beta_updates" setting of the updates section.
    std::function<std::optional<std::string>()> beta_updates_setting;
    // shutdown::prepare.
    std::function<asio::awaitable<void>()> shutdown_prepare;
    // shutdown::set_phase with the phase "installing".
    std::function<void()> shutdown_set_phase_installing;
    // shutdown::EXIT_STARTED, read sequentially consistent.
    std::function<bool()> exit_started;
    // shutdown::withdraw_after_failed_install: under shutdown::CLEANUP_LOCK,
    // when no exit has started, clears shutdown::PREPARED and shutdown::STATE
    // and sends the state; false when the exit is under way.
    std::function<asio::awaitable<bool>()> withdraw_shutdown;
    // mqtt::activity::LAST_CARD_ACTIVITY_SECS (all ones: no card request yet) and mqtt::activity::PROCESS_START.
    std::function<std::uint64_t()> last_card_activity_secs;
    std::function<std::chrono::steady_clock::time_point()> process_start;
    // com_port::state::any_card_authenticating (default: services::any_rack_card_authenticating).
    std::function<bool()> any_rack_card_authenticating;
    // com_port::resume (default: services::rack_resume).
    std::function<void()> resume_racks;
    // app_connect::reconnect_everything (the default).
    std::function<asio::awaitable<void>(std::string reason)> reconnect_everything;
    // Asks the shell to restart into `program` (the application handle's
    // restart, the default); fails when there is no shell to ask.
    std::function<std::expected<void, std::string>(std::string program)> restart_application;
};
void set_dependencies(Dependencies deps);

struct PendingUpdate {
    platform::update::UpdateDescriptor update;
    bool beta = false;
};

extern std::atomic<bool> INSTALL_IN_PROGRESS;
// INSTALLING: updater/installing.hpp (the exit path reads it).

// Answer of "check_updates_now".
struct CheckResult {
    std::string status;  // "update_available" or "up_to_date"
    std::string version;
};
nlohmann::ordered_json to_json(const CheckResult& r);

// "check_updates_now": `beta` is the command's "betaUpdates" argument.
asio::awaitable<std::expected<CheckResult, std::string>> perform_check(std::optional<bool> beta);
// "install_update" (unattended = false). After a successful install it asks
// the shell to restart into the new version and succeeds; the shell's exit
// path then runs and the process is replaced. A restart that cannot be asked
// for (the new program cannot start, no shell) is recovered from as a failed
// install is: the shutdown withdrawn, the links brought back.
asio::awaitable<std::expected<void, std::string>> install_parked(bool unattended);

// Sends the "update" notice for `version`.
void announce_update(const std::string& version);
// Announces a parked update again (run as a task when the window has loaded).
asio::awaitable<void> replay_pending_update();

bool card_link_busy(bool unattended);
std::expected<void, std::string> refuse_while_card_active(bool unattended);
asio::awaitable<void> wait_for_card_quiet(bool unattended);

#ifdef VQT_TEST_HOOKS
namespace testing {
// Empties PENDING_UPDATE, clears both flags, removes the dependencies and restores the timings.
void reset();
std::optional<PendingUpdate> pending();
}  // namespace testing
#endif

}  // namespace vqt::updater
