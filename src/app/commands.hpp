#pragma once
// The window's command table: `dispatch_ipc_command` is the shell's command
// handler (shell::CommandHandler). It matches the command name exactly,
// decodes the arguments before anything runs, and answers each invocation
// exactly once through its CommandReply.
//
//   command                      arguments                                   answer
//   "autostart_get"              -                                           bool | the switch's error
//   "autostart_set"              enabled: bool                               null | the switch's error
//   "blink_rack_slot"            rackId: text, slot: u16, untilStopped: bool? u64 (6000 or 0) | error
//   "stop_blink_rack_slot"       rackId: text, slot: u16                     null
//   "get_changelog"              -                                           text (compiled in)
//   "check_updates_now"          betaUpdates: bool?                          {"status", "version"} | error
//   "install_update"             -                                           null | error
//   "get_shutdown_state"         -                                           ShutdownState | null
//   "get_app_connection_status"  -                                           bool
//   "app_connection"             -                                           null
//   "manual_sync_cards"          readername: text, restart: bool             null | error
//   "remove_card"                cardnumber: text                            null | error
//   "update_theme"               theme: text                                 bool
//   "set_debug_log"              enabled: bool, duration: u64                null | error
//   "apply_credentials"          enabled: bool, username: text?, password: text?, save: bool, reconnect: bool
//                                                                            null | error
//   "update_server"              host, ident, theme: text, betaUpdates: bool?, autoInstallUpdates: bool?
//                                                                            bool
//   "update_card"                cardnumber: text, content: CardConfig       null | error
//
// Arguments: one JSON object (null counts as an empty one). "?" marks an
// optional argument: absent or null. A missing required argument or one of
// the wrong JSON type is answered with an argument error and the body does
// not run; u16 and u64 take non-negative JSON integers only; keys a command
// does not take are ignored. Unknown names return false and leave the reply
// to the shell's unknown-command error.
//
// Threading: called on the shell's main thread. "get_changelog",
// "get_shutdown_state" and "get_app_connection_status" are answered there at
// once; every other body runs as a task on the async runtime (file and card
// work on the blocking pool) and answers when it ends, so the main thread
// never waits. The handler keeps no state: any number of commands may be in
// flight together, the same one twice too. A body that throws is answered
// with an error (the exception is then reported as a panic); a task that is
// cancelled is answered with an error as well.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/shell.hpp"
#include "config/types.hpp"
#include "mqtt/credentials.hpp"

namespace vqt {

bool dispatch_ipc_command(const std::string& name, const nlohmann::ordered_json& args, shell::CommandReply& reply);

}  // namespace vqt

namespace vqt::commands {

// The change log compiled into the program (CHANGELOG.md).
std::string_view changelog();

// Everything the command bodies call in other modules. The defaults are the
// modules themselves; tests replace members with fakes. "Blocking" members
// run on the blocking pool.
struct Services {
    std::function<std::expected<bool, std::string>()> autostart_enabled;       // blocking
    std::function<std::expected<void, std::string>(bool enable)> autostart_set;  // blocking
    std::function<asio::awaitable<std::expected<std::uint64_t, std::string>>(std::string rack_id, std::uint16_t slot,
                                                                              bool until_stopped)>
        blink_rack_slot;
    std::function<asio::awaitable<std::expected<void, std::string>>(std::string rack_id, std::uint16_t slot)>
        stop_blink_rack_slot;
    std::function<asio::awaitable<std::expected<nlohmann::ordered_json, std::string>>(std::optional<bool> beta)>
        check_updates_now;
    std::function<asio::awaitable<std::expected<void, std::string>>()> install_update;
    std::function<asio::awaitable<void>()> app_connection;
    std::function<asio::awaitable<std::expected<void, std::string>>(std::string reader_name, bool restart)>
        manual_sync_cards;
    std::function<std::expected<std::filesystem::path, std::string>()> config_path;
    // Whether the registry holds a card, from the cache; logs when it does not
    // (config::cards::check_registered).
    std::function<std::expected<void, std::string>(const std::string& card_number)> card_registered;
    // The registry removal with its teardown and its event (config::cards::remove_card_from_config).
    std::function<asio::awaitable<std::expected<void, std::string>>(std::filesystem::path path,
                                                                     std::string card_number)>
        remove_card_from_config;
    std::function<bool(const std::string& theme)> update_theme;  // blocking
    std::function<void(bool enable, std::uint64_t duration_secs)> set_debug_log;
    std::function<std::optional<mqtt::credentials::Credentials>()> resolved_credentials;
    std::function<std::expected<void, std::string>(bool enable, std::optional<std::string> username,
                                                   std::optional<std::string> password, bool save)>
        apply_credentials;  // blocking
    std::function<std::expected<void, std::string>()> emit_global_config_server;
    std::function<asio::awaitable<void>(std::string reason)> reconnect_everything;
    std::function<void(std::string reason)> restart_rack_links;
    std::function<std::string()> cached_host;
    std::function<bool(const std::string& host, const std::string& ident, const std::string& theme, bool beta,
                       bool auto_install)>
        update_server;  // blocking
    std::function<std::expected<void, std::string>(const std::string& card_number, const config::types::CardConfig&)>
        persist_card;  // blocking
    std::function<void()> request_rescan;
    std::function<asio::awaitable<void>()> connect_pending_rack_cards;
};

// The modules themselves.
Services default_services();

#ifdef VQT_TEST_HOOKS
namespace testing {
// Replaces the services (members left empty keep their default); reset()
// brings back the defaults. Not safe while commands run.
void set_services(Services services);
void reset();
}  // namespace testing
#endif

}  // namespace vqt::commands
