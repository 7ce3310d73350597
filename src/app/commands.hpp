#pragma once
// The window's command table: `dispatch_ipc_command` is the shell's command
// handler (shell::CommandHandler). It matches the command name exactly,
// checks the arguments' JSON types before anything runs, and answers each
// invocation once through its CommandReply:
//
//   "check_updates_now"          {"betaUpdates": bool, optional}  -> {"status", "version"} | error text
//   "install_update"             no arguments                     -> null | error text
//   "get_shutdown_state"         no arguments                     -> ShutdownState object | null
//   "get_app_connection_status"  no arguments                     -> bool
//
// A wrongly typed argument (or arguments that are not a JSON object) is
// answered with an argument error and the body does not run; arguments a
// command does not take are ignored. Unknown names return false and leave the
// reply to the shell's unknown-command error.
//
// Threading: called on the shell's main thread. The two reads are answered at
// once; a body that awaits runs as a task on the async runtime and answers
// from there when it ends, so the main thread never waits. The handler keeps
// no state: any number of commands may be in flight together.

#include <string>

#include <nlohmann/json.hpp>

#include "app/shell.hpp"

namespace vqt {

bool dispatch_ipc_command(const std::string& name, const nlohmann::ordered_json& args, shell::CommandReply& reply);

}  // namespace vqt
