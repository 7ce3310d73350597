/*
 * Routes a named command from the window to the code that carries it out and sends the outcome
 * back as the reply. `dispatch_ipc_command` calls `dispatch`, which checks the name and the
 * arguments on the calling thread, then either answers at once or hands a coroutine body to `run`,
 * which spawns it as a task inside `answer_when_done`. The bodies do their work through a shared,
 * immutable `Services` snapshot, whose standard callables come from `default_services`. Slow work
 * goes through `rt::spawn_blocking`, which adds a second error layer around the service's own; the
 * bodies flatten both into one answer.
 */
#include "app/commands.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <utility>

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <fmt/format.h>

#include "app/command_args.hpp"
#include "app/shutdown.hpp"
#include "app/updater.hpp"
#include "com_port/local/blink.hpp"
#include "com_port/services.hpp"
#include "config/cache.hpp"
#include "config/cards.hpp"
#include "config/settings.hpp"
#include "config/store.hpp"
#include "logger/logger.hpp"
#include "platform/autostart.hpp"
#include "rt/blocking.hpp"
#include "rt/panic.hpp"
#include "rt/runtime.hpp"
#include "server_link/app_connect.hpp"
#include "server_link/commands/config_server_event.hpp"
#include "server_link/commands/credentials.hpp"
#include "server_link/commands/debug_log.hpp"
#include "server_link/teardown.hpp"
#include "smart_card/monitor.hpp"
#include "smart_card/smart_card.hpp"
#include "ui_state/global_app_handle.hpp"

namespace vqt::app {
// Generated from CHANGELOG.md at build time.
extern const unsigned char CHANGELOG_TEXT[];
extern const std::size_t CHANGELOG_TEXT_SIZE;
}  // namespace vqt::app

namespace vqt::commands {

namespace {
// The peer of the lines that the window's commands write.
constexpr std::string_view WINDOW = "main window";
}  // namespace

// A view straight onto the embedded bytes, without a copy. The length comes from the size
// constant, so the array needs no terminating zero.
std::string_view changelog() {
    return {reinterpret_cast<const char*>(app::CHANGELOG_TEXT), app::CHANGELOG_TEXT_SIZE};
}

namespace {

using nlohmann::ordered_json;
using Answer = std::expected<ordered_json, std::string>;
using ServicesPtr = std::shared_ptr<const Services>;

constexpr std::uint64_t MAX_DEBUG_LOG_SECS = debug_log::MAX_DURATION_SECS;

// ---- services ----------------------------------------------------------------

asio::awaitable<std::expected<void, std::string>> stop_blink(std::string rack_id, std::uint16_t slot) {
    // This wrapper only gives the call the result type that the service slot expects. It reports
    // success whenever the call returns; a failure can show itself only as an exception.
    co_await com_port::local::blink::stop_blink(std::move(rack_id), slot);
    co_return std::expected<void, std::string>{};
}

asio::awaitable<Answer> check_with_updater(std::optional<bool> beta) {
    // An empty `beta` is passed on as it is, so the updater can tell "not given" from an explicit
    // false.
    auto result = co_await updater::perform_check(beta);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return updater::to_json(*result);
}

asio::awaitable<std::expected<void, std::string>> install_with_updater() {
    co_return co_await updater::install_parked(false);
}

#ifdef VQT_TEST_HOOKS
// Fills the members `partial` leaves empty with the defaults.
Services completed(Services partial) {
    // A full default set is built first, then each callable is moved over only where the caller
    // left a gap, so a test replaces just the services it cares about.
    Services d = default_services();
    auto take = [](auto& member, auto& fallback) {
        if (!member) member = std::move(fallback);
    };
    // A member added to `Services` needs a line here too, otherwise it stays empty in a partial
    // set and calling it fails.
    take(partial.autostart_enabled, d.autostart_enabled);
    take(partial.autostart_set, d.autostart_set);
    take(partial.blink_rack_slot, d.blink_rack_slot);
    take(partial.stop_blink_rack_slot, d.stop_blink_rack_slot);
    take(partial.check_updates_now, d.check_updates_now);
    take(partial.install_update, d.install_update);
    take(partial.app_connection, d.app_connection);
    take(partial.manual_sync_cards, d.manual_sync_cards);
    take(partial.config_path, d.config_path);
    take(partial.card_registered, d.card_registered);
    take(partial.remove_card_from_config, d.remove_card_from_config);
    take(partial.update_theme, d.update_theme);
    take(partial.set_debug_log, d.set_debug_log);
    take(partial.resolved_credentials, d.resolved_credentials);
    take(partial.apply_credentials, d.apply_credentials);
    take(partial.emit_global_config_server, d.emit_global_config_server);
    take(partial.reconnect_everything, d.reconnect_everything);
    take(partial.restart_rack_links, d.restart_rack_links);
    take(partial.cached_host, d.cached_host);
    take(partial.update_server, d.update_server);
    take(partial.persist_card, d.persist_card);
    take(partial.request_rescan, d.request_rescan);
    take(partial.connect_pending_rack_cards, d.connect_pending_rack_cards);
    return partial;
}
#endif

// The installed services; commands take a snapshot when they are dispatched.
std::atomic<ServicesPtr>& installed() {
    // Built on first use, which C++ makes thread-safe for a local static. Replacing the pointer
    // does not disturb commands already running: their own shared_ptr keeps the old set alive.
    static std::atomic<ServicesPtr> services{std::make_shared<const Services>(default_services())};
    return services;
}

// ---- arguments ---------------------------------------------------------------

// ---- answering ---------------------------------------------------------------

// Runs a body as a task and answers with what it returns. The body never
// touches the reply, so the reply is answered exactly once: with the result,
// or with an error when the body throws (the exception then goes on to the
// task boundary and is reported there) or is cancelled.
asio::awaitable<void> answer_when_done(std::string command, shell::CommandReply reply, asio::awaitable<Answer> body) {
    // Filled inside the try block but sent after it, so an exception thrown while sending the
    // result cannot land in the handlers below and cause a second reply.
    std::optional<Answer> answer;
    try {
        answer = co_await std::move(body);
    } catch (const asio::system_error& e) {
        // Asio reports a cancelled operation to the awaiting coroutine as this error code, so it
        // gets its own wording; other system errors are worded as internal errors.
        if (e.code() == asio::error::operation_aborted) {
            reply.error(fmt::format("the command `{}` was cancelled", command));
        } else {
            reply.error(fmt::format("the command `{}` failed with an internal error", command));
        }
        throw;
    } catch (...) {
        reply.error(fmt::format("the command `{}` failed with an internal error", command));
        throw;
    }
    // `*answer` is the std::expected inside the optional, and its truth value tells success from
    // error; `**answer` is the JSON result itself. The optional is always filled here, since both
    // handlers rethrow.
    if (*answer)
        reply.ok(std::move(**answer));
    else
        reply.error(std::move(answer->error()));
}

void run(const std::string& command, shell::CommandReply& reply, asio::awaitable<Answer> body) {
    // Moves the reply into the task, so the caller must not answer through it afterwards. An asio
    // coroutine does not start until it is awaited, so no line of the body runs before the task
    // does. The bodies take their parameters by value because `dispatch` has usually returned by
    // then.
    rt::spawn_task(command, answer_when_done(command, std::move(reply), std::move(body)));
}

template <class T>
std::string job_failed(std::string_view what, const rt::BlockingResult<T>& result) {
    // Call this only when `result` holds an error. It covers a job that did not complete on the
    // pool, as opposed to a service that ran and returned its own error.
    return fmt::format("{}: blocking task failed: {}", what, result.error().message);
}

// ---- bodies: the root module ---------------------------------------------------

namespace root {
constexpr std::string_view LOG_TARGET = "app_lib";

asio::awaitable<Answer> autostart_get(ServicesPtr s) {
    // The lambda holds its own copy of the shared pointer, so the services stay alive while the
    // job runs on a pool thread.
    auto job = [s] { return s->autostart_enabled(); };
    auto result = co_await rt::spawn_blocking(std::move(job));
    // Two layers are unpacked in order: the outer one says whether the job ran, the inner one what
    // the service returned. Reading the inner layer is valid only once the outer one is known to
    // be good.
    if (!result) co_return std::unexpected(job_failed("autostart_get", result));
    if (!*result) co_return std::unexpected(std::move(result->error()));
    co_return ordered_json(**result);
}

asio::awaitable<Answer> autostart_set(ServicesPtr s, bool enabled) {
    auto job = [s, enabled] { return s->autostart_set(enabled); };
    auto result = co_await rt::spawn_blocking(std::move(job));
    // Both kinds of failure are folded into `done`, so that one branch logs and answers them
    // alike.
    std::expected<void, std::string> done;
    if (!result)
        done = std::unexpected(job_failed("autostart_set", result));
    else
        done = std::move(*result);
    if (!done) {
        VQT_ERROR_FROM(WINDOW, "[AUTOSTART] status=failed enabled={} err={}", enabled, done.error());
        co_return std::unexpected(std::move(done.error()));
    }
    VQT_INFO_FROM(WINDOW, "[AUTOSTART] status={}", enabled ? "enabled" : "disabled");
    // A null pointer converts to JSON null, the answer of commands that succeed with nothing to
    // report.
    co_return nullptr;
}

asio::awaitable<Answer> check_updates_now(ServicesPtr s, std::optional<bool> beta) {
    co_return co_await s->check_updates_now(beta);
}

asio::awaitable<Answer> install_update(ServicesPtr s) {
    // A successful install restarts the process before this answers.
    auto result = co_await s->install_update();
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return nullptr;
}

asio::awaitable<Answer> app_connection(ServicesPtr s) {
    // The service returns nothing to inspect, so the command answers null once the wait ends; only
    // an exception turns the answer into an error.
    co_await s->app_connection();
    co_return nullptr;
}

asio::awaitable<Answer> manual_sync_cards(ServicesPtr s, std::string reader_name, bool restart) {
    auto result = co_await s->manual_sync_cards(std::move(reader_name), restart);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return nullptr;
}

asio::awaitable<Answer> set_debug_log(ServicesPtr s, bool enabled, std::uint64_t duration) {
    // The argument reader only guarantees a non-negative number; the upper limit is applied here,
    // before the service is called. Both 0 and the limit itself are accepted.
    if (duration > MAX_DEBUG_LOG_SECS)
        co_return std::unexpected(fmt::format("duration must be 0..={} seconds", MAX_DEBUG_LOG_SECS));
    s->set_debug_log(enabled, duration);
    co_return nullptr;
}
}  // namespace root

// ---- bodies: rack slot lights --------------------------------------------------

namespace rack {
asio::awaitable<Answer> blink_rack_slot(ServicesPtr s, std::string rack_id, std::uint16_t slot, bool until_stopped) {
    // The rack id is moved into the service, so it must not be used after this call. The service's
    // value becomes the JSON answer.
    auto result = co_await s->blink_rack_slot(std::move(rack_id), slot, until_stopped);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return ordered_json(*result);
}

asio::awaitable<Answer> stop_blink_rack_slot(ServicesPtr s, std::string rack_id, std::uint16_t slot) {
    auto result = co_await s->stop_blink_rack_slot(std::move(rack_id), slot);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return nullptr;
}
}  // namespace rack

// ---- bodies: the configuration ---------------------------------------------------

namespace config_bodies {
constexpr std::string_view LOG_TARGET = "app_lib::config";

// The window chooses how often it asks, and the card numbers: the failures
// are counted beyond the first few, and a card the registry does not hold
// costs a lookup in the cache, not a job on the pool and a read of the file.
void log_remove_failed(const std::string& error) {
    VQT_ERROR_REPEATED("remove card failed", WINDOW, "{}", error);
}

asio::awaitable<Answer> remove_card(ServicesPtr s, std::string card_number) {
    // Runs directly in the task, ahead of any pool job. Its message has the same prefix as a
    // failed removal further down, so the window sees the same wording whichever step refuses the
    // card.
    if (auto known = s->card_registered(card_number); !known) {
        auto error = fmt::format("Failed to remove card from config: {}", known.error());
        log_remove_failed(error);
        co_return std::unexpected(std::move(error));
    }
    auto path_job = [s] { return s->config_path(); };
    auto path = co_await rt::spawn_blocking(std::move(path_job));
    // The failed pool job and the failed path lookup are merged here, so both get the "Failed to
    // get config path" prefix, are logged and end the command before anything is removed.
    std::expected<std::filesystem::path, std::string> found;
    if (!path)
        found = std::unexpected(job_failed("get_config_path", path));
    else
        found = std::move(*path);
    if (!found) {
        auto error = fmt::format("Failed to get config path: {}", found.error());
        log_remove_failed(error);
        co_return std::unexpected(std::move(error));
    }
    // The file part on the blocking pool, then (write lock released) the
    // card's connections and rack sessions, then the removal event.
    auto removed = co_await s->remove_card_from_config(std::move(*found), card_number);
    // `card_number` was passed without std::move above because the success line below still prints
    // it.
    if (!removed) {
        auto error = fmt::format("Failed to remove card from config: {}", removed.error());
        log_remove_failed(error);
        co_return std::unexpected(std::move(error));
    }
    VQT_INFO_FROM(WINDOW, "Card {} removed from config", card_number);
    co_return nullptr;
}

asio::awaitable<Answer> update_theme(ServicesPtr s, std::string theme) {
    auto job = [s, theme = std::move(theme)] { return s->update_theme(theme); };
    auto saved = co_await rt::spawn_blocking(std::move(job));
    if (!saved) {
        VQT_ERROR_FROM(WINDOW, "update_theme: blocking task failed: {}", saved.error().message);
        // This is a successful answer holding the JSON value false, not an error reply. The window
        // therefore learns of a failed save from the value, and the cause appears only in the log.
        co_return false;
    }
    // The service's own result is passed through, so false here means that the job ran but the
    // service reported no success.
    co_return *saved;
}

asio::awaitable<Answer> update_server(ServicesPtr s, std::string host, std::string ident, std::string theme,
                                      bool beta, bool auto_install) {
    // Has to be read before the save. Afterwards the cache may already hold the new host, and the
    // comparison at the end would find no change.
    const std::string host_before = s->cached_host();
    // `host` is copied into the job while `ident` and `theme` are moved, because `host` is
    // compared again after the job has finished.
    auto job = [s, host, ident = std::move(ident), theme = std::move(theme), beta, auto_install] {
        return s->update_server(host, ident, theme, beta, auto_install);
    };
    auto saved = co_await rt::spawn_blocking(std::move(job));
    if (!saved) {
        VQT_ERROR_FROM(WINDOW, "update_server: blocking task failed: {}", saved.error().message);
        co_return false;
    }
    // Without a successful save there is no event and no restart, so the rest of the program is
    // not told about settings that were not stored.
    if (!*saved) co_return false;
    // The settings are already saved at this point, so a failed event is only logged and the
    // command still answers true.
    if (auto emitted = s->emit_global_config_server(); !emitted)
        VQT_ERROR_FROM(WINDOW, "Failed to emit global-config-server after update: {}", emitted.error());
    // Links are restarted only for a different host. Saving a new theme with the host unchanged
    // leaves running rack links alone; the comparison is exact, so a change of letter case counts
    // as a new host.
    if (host != host_before) s->restart_rack_links("server_host_changed");
    co_return true;
}

asio::awaitable<Answer> update_card(ServicesPtr s, std::string card_number, config::types::CardConfig card) {
    // The card number is copied for the job, while the card itself is moved, as it is not needed
    // again.
    auto job = [s, card_number, card = std::move(card)] { return s->persist_card(card_number, card); };
    auto persisted = co_await rt::spawn_blocking(std::move(job));
    if (!persisted) {
        // The cause goes to the log and the window gets a general text. Unlike the theme and
        // server commands, this one answers with a real error.
        VQT_ERROR_FROM(WINDOW, "update_card: blocking task failed: {}", persisted.error().message);
        co_return std::unexpected(std::string("internal error while saving the card"));
    }
    if (!*persisted) co_return std::unexpected(std::move(persisted->error()));
    // A card now registered in a reader is served; rack cards waiting for
    // this number start their sessions.
    s->request_rescan();
    // Runs only after a successful save, so the follow-up work starts from a card that has been
    // stored. The answer is held back until this wait ends.
    co_await s->connect_pending_rack_cards();
    co_return nullptr;
}
}  // namespace config_bodies

// ---- bodies: credentials ---------------------------------------------------------

namespace credentials_bodies {
constexpr std::string_view LOG_TARGET = "app_lib::credentials";

asio::awaitable<Answer> apply_credentials(ServicesPtr s, bool enabled, std::optional<std::string> username,
                                          std::optional<std::string> password, bool save, bool reconnect) {
    // Taken before the change so that the effect can be measured afterwards. What counts is the
    // resolved credentials, not the arguments, so a request that leads to the same result is not
    // treated as a change.
    const auto before = s->resolved_credentials();
    // Both optionals are moved into the job, so `username` and `password` are not to be read below
    // this line.
    auto job = [s, enabled, username = std::move(username), password = std::move(password), save] {
        return s->apply_credentials(enabled, username, password, save);
    };
    auto applied = co_await rt::spawn_blocking(std::move(job));
    if (!applied) co_return std::unexpected(fmt::format("credentials task failed: {}", applied.error().message));
    // The service refused the credentials: the command stops here, with no event and no reconnect.
    if (!*applied) co_return std::unexpected(std::move(applied->error()));
    // A failed event is a warning only. The credentials are already applied, so the connection
    // steps below must still run.
    if (auto emitted = s->emit_global_config_server(); !emitted)
        VQT_WARN_FROM(WINDOW, "[CONN] status=config_emit_failed err={}", emitted.error());
    // An explicit reconnect is done whether or not anything changed, and the answer waits for it.
    // Otherwise only the rack links are restarted, and only if the resolved credentials differ
    // from `before`; sending the same user and password again disturbs nothing.
    if (reconnect) {
        co_await s->reconnect_everything("credentials_changed");
    } else if (s->resolved_credentials() != before) {
        s->restart_rack_links("credentials_changed");
    }
    co_return nullptr;
}
}  // namespace credentials_bodies

// ---- dispatch --------------------------------------------------------------------

// Answers an argument error (the body does not run).
bool refuse(shell::CommandReply& reply, std::string error) {
    reply.error(std::move(error));
    // True means "this command was handled", even though it was refused, which lets callers write
    // `return refuse(...)`. False is kept for names that are not in the table.
    return true;
}

// Returns false only for an unknown name and leaves the reply untouched then, so the caller can
// still answer it. After true, the reply has been answered or belongs to a spawned task.
bool dispatch(const std::string& name, const ordered_json& raw, shell::CommandReply& reply) {
    // Only computed here; a failure is not acted on until the name is known.
    auto parsed = Args::of(name, raw);
    // Name first: an unknown command is declined whatever its arguments.
    static constexpr std::string_view KNOWN[] = {
        "autostart_get", "autostart_set", "blink_rack_slot", "stop_blink_rack_slot", "get_changelog",
        "check_updates_now", "install_update", "get_shutdown_state", "get_app_connection_status",
        "app_connection", "manual_sync_cards", "remove_card", "update_theme", "set_debug_log",
        "apply_credentials", "update_server", "update_card"};
    // The list and the branches below must be kept in step. A branch whose name is not listed is
    // never reached, and a listed name without a branch would return true with no answer given.
    if (std::find(std::begin(KNOWN), std::end(KNOWN), name) == std::end(KNOWN)) return false;
    // Applies even to commands that take no arguments: `get_changelog` sent with an array is
    // refused, while null or an empty object passes.
    if (!parsed) return refuse(reply, std::move(parsed.error()));
    const Args& args = *parsed;
    // Loaded once per command, so a body uses one consistent set of services from start to end
    // even if another set is installed meanwhile.
    ServicesPtr s = installed().load();

    // Answered at once, on the main thread.
    if (name == "get_changelog") {
        reply.ok(std::string(changelog()));
        return true;
    }
    if (name == "get_shutdown_state") {
        auto state = shutdown::get_shutdown_state();
        // With no shutdown state to report, the page gets null rather than an error.
        reply.ok(state ? shutdown::to_json(*state) : ordered_json(nullptr));
        return true;
    }
    if (name == "get_app_connection_status") {
        reply.ok(global_app_handle::APP_ONLINE.load());
        return true;
    }

    // Bodies that run as tasks.
    if (name == "autostart_get") {
        run(name, reply, root::autostart_get(s));
    } else if (name == "autostart_set") {
        // Arguments are checked before the body is created, so a refused command has no side
        // effects.
        auto enabled = args.boolean("enabled");
        if (!enabled) return refuse(reply, enabled.error());
        run(name, reply, root::autostart_set(s, *enabled));
    } else if (name == "blink_rack_slot") {
        // Arguments are read one by one and the first bad one ends the command. With `rackId`
        // missing and `slot` 70000, the page hears only about `rackId`; the slot is reported once
        // that is corrected.
        auto rack_id = args.text("rackId");
        if (!rack_id) return refuse(reply, rack_id.error());
        auto slot = args.u16("slot");
        if (!slot) return refuse(reply, slot.error());
        auto until_stopped = args.optional_bool("untilStopped");
        if (!until_stopped) return refuse(reply, until_stopped.error());
        // An absent or null `untilStopped` means false. A wrong type, such as the string "true",
        // has already been refused above.
        run(name, reply, rack::blink_rack_slot(s, std::move(*rack_id), *slot, until_stopped->value_or(false)));
    } else if (name == "stop_blink_rack_slot") {
        auto rack_id = args.text("rackId");
        if (!rack_id) return refuse(reply, rack_id.error());
        auto slot = args.u16("slot");
        if (!slot) return refuse(reply, slot.error());
        run(name, reply, rack::stop_blink_rack_slot(s, std::move(*rack_id), *slot));
    } else if (name == "check_updates_now") {
        auto beta = args.optional_bool("betaUpdates");
        if (!beta) return refuse(reply, beta.error());
        // The optional is handed over unresolved, unlike in `update_server`, where an absent flag
        // is turned into false.
        run(name, reply, root::check_updates_now(s, *beta));
    } else if (name == "install_update") {
        run(name, reply, root::install_update(s));
    } else if (name == "app_connection") {
        run(name, reply, root::app_connection(s));
    } else if (name == "manual_sync_cards") {
        // Key lookup is case-sensitive and the spelling is part of the contract with the page:
        // `readername` and `cardnumber` are all lower case, while `rackId` and `untilStopped` are
        // not.
        auto reader_name = args.text("readername");
        if (!reader_name) return refuse(reply, reader_name.error());
        auto restart = args.boolean("restart");
        if (!restart) return refuse(reply, restart.error());
        run(name, reply, root::manual_sync_cards(s, std::move(*reader_name), *restart));
    } else if (name == "remove_card") {
        auto card_number = args.text("cardnumber");
        if (!card_number) return refuse(reply, card_number.error());
        run(name, reply, config_bodies::remove_card(s, std::move(*card_number)));
    } else if (name == "update_theme") {
        auto theme = args.text("theme");
        if (!theme) return refuse(reply, theme.error());
        run(name, reply, config_bodies::update_theme(s, std::move(*theme)));
    } else if (name == "set_debug_log") {
        auto enabled = args.boolean("enabled");
        if (!enabled) return refuse(reply, enabled.error());
        // Any value that fits into 64 bits passes here; `root::set_debug_log` applies the real
        // limit and answers from the task.
        auto duration = args.u64("duration");
        if (!duration) return refuse(reply, duration.error());
        run(name, reply, root::set_debug_log(s, *enabled, *duration));
    } else if (name == "apply_credentials") {
        auto enabled = args.boolean("enabled");
        if (!enabled) return refuse(reply, enabled.error());
        // Absent and null both arrive in the body as nullopt, while an empty string stays a
        // present, empty value. The service receives that difference.
        auto username = args.optional_text("username");
        if (!username) return refuse(reply, username.error());
        auto password = args.optional_text("password");
        if (!password) return refuse(reply, password.error());
        auto save = args.boolean("save");
        if (!save) return refuse(reply, save.error());
        auto reconnect = args.boolean("reconnect");
        if (!reconnect) return refuse(reply, reconnect.error());
        run(name, reply,
            credentials_bodies::apply_credentials(s, *enabled, std::move(*username), std::move(*password), *save,
                                                  *reconnect));
    } else if (name == "update_server") {
        auto host = args.text("host");
        if (!host) return refuse(reply, host.error());
        auto ident = args.text("ident");
        if (!ident) return refuse(reply, ident.error());
        auto theme = args.text("theme");
        if (!theme) return refuse(reply, theme.error());
        auto beta = args.optional_bool("betaUpdates");
        if (!beta) return refuse(reply, beta.error());
        auto auto_install = args.optional_bool("autoInstallUpdates");
        if (!auto_install) return refuse(reply, auto_install.error());
        // Flags left out are passed on as false, not as "keep the current value", so a caller that
        // wants to keep one switched on has to send it each time.
        run(name, reply,
            config_bodies::update_server(s, std::move(*host), std::move(*ident), std::move(*theme),
                                         beta->value_or(false), auto_install->value_or(false)));
    } else if (name == "update_card") {
        auto card_number = args.text("cardnumber");
        if (!card_number) return refuse(reply, card_number.error());
        // The card is decoded here, so malformed content is refused on the spot and never reaches
        // the job that stores it.
        auto content = args.card("content");
        if (!content) return refuse(reply, content.error());
        run(name, reply, config_bodies::update_card(s, std::move(*card_number), std::move(*content)));
    }
    return true;
}

}  // namespace

// Connects each service slot to the real implementation. Plain functions are assigned where their
// signature already fits; the lambdas adapt argument or error types. Building the set performs
// none of the actions, as each callable does its work only when a command calls it.
Services default_services() {
    Services s;
    s.autostart_enabled = [] { return platform::autostart::is_enabled(platform::autostart::application_entry()); };
    s.autostart_set = [](bool enable) {
        // The entry is worked out on each call rather than stored, and the same one serves for
        // switching on and off.
        auto entry = platform::autostart::application_entry();
        return enable ? platform::autostart::enable(entry) : platform::autostart::disable(entry);
    };
    s.blink_rack_slot = com_port::local::blink::blink;
    s.stop_blink_rack_slot = stop_blink;
    s.check_updates_now = check_with_updater;
    s.install_update = install_with_updater;
    s.app_connection = app_connect::app_connection;
    s.manual_sync_cards = smart_card::manual_sync_cards;
    s.config_path = []() -> std::expected<std::filesystem::path, std::string> {
        auto path = config::store::get_config_path();
        // The store reports a typed error, but the commands pass plain text around, so it is
        // converted at this border.
        if (!path) return std::unexpected(path.error().text());
        return *path;
    };
    s.card_registered = config::cards::check_registered;
    s.remove_card_from_config = config::cards::remove_card_from_config;
    s.update_theme = config::update_theme;
    s.set_debug_log = [](bool enable, std::uint64_t duration) {
        // The two fixed strings label requests that come in through this command.
        debug_log::set_window(enable, duration, "settings", WINDOW);
    };
    s.resolved_credentials = mqtt::credentials::resolved_credentials;
    s.apply_credentials = credentials::apply;
    s.emit_global_config_server = []() -> std::expected<void, std::string> {
        // Looked up at call time, because the service set can be built before the handle exists.
        // Until then the call returns an error, which the bodies log without failing the command.
        auto handle = global_app_handle::get_app_handle();
        if (!handle) return std::unexpected(std::string("app handle not set"));
        return config::settings::emit_global_config_server(*handle);
    };
    s.reconnect_everything = app_connect::reconnect_everything;
    s.restart_rack_links = [](std::string reason) { services::restart_rack_links(reason); };
    // Reads the cached value when called, so `update_server` gets the host as it stands just
    // before its save.
    s.cached_host = [] { return config::cache::get_from_cache(config::cache::CacheSection::Server, "host"); };
    s.update_server = config::update_server;
    s.persist_card = config::cards::persist_card;
    s.request_rescan = smart_card::monitor::request_rescan;
    s.connect_pending_rack_cards = mqtt::teardown::connect_pending_rack_cards;
    return s;
}

#ifdef VQT_TEST_HOOKS
namespace testing {
void set_services(Services services) {
    // Gaps are filled before the set is published, so a command cannot pick up a half-filled one.
    // Commands dispatched earlier keep their old snapshot.
    installed().store(std::make_shared<const Services>(completed(std::move(services))));
}
// Installs a freshly built default set, so nothing from an earlier test carries over to later
// commands.
void reset() { installed().store(std::make_shared<const Services>(default_services())); }
}  // namespace testing
#endif

}  // namespace vqt::commands

namespace vqt {

namespace {
constexpr std::string_view LOG_TARGET = "app_lib";
}

// Entry point for the window. It passes on what `dispatch` returns, and turns an exception thrown
// while dispatching into an error reply. Exceptions inside a spawned body do not come this way;
// `answer_when_done` deals with those.
bool dispatch_ipc_command(const std::string& name, const nlohmann::ordered_json& args, shell::CommandReply& reply) {
    try {
        return commands::dispatch(name, args, reply);
    } catch (...) {
        // A bug in the table itself: the page still gets its one answer, and
        // the exception is reported like a panic instead of ending the window's loop.
        std::string message = rt::report_escaped_exception(std::current_exception());
        // The exception may have come after a reply was sent, so the reply is asked first, to
        // avoid answering twice. The page gets a general text, while the details go to the log
        // line below.
        if (!reply.answered()) reply.error(fmt::format("the command `{}` failed with an internal error", name));
        VQT_ERROR_FROM("main window", "window command `{}` failed: {}", name, message);
        // The name may well have been a valid one and the page has its answer, so the command
        // counts as handled.
        return true;
    }
}

}  // namespace vqt
