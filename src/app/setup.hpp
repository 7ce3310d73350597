#pragma once
// The start-up's setup step and the window's "frontend-loaded" handler. Both
// run on the main thread, which the shell's event loop owns.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "app/shell.hpp"

namespace vqt {

// Runs once when the shell's loop is ready; an error ends the process.
std::expected<void, std::string> setup(shell::Shell& shell, const shell::WindowSpec& window,
                                       const shell::TraySpec& tray);

// Re-sends the whole current state to a window that has just attached its
// listeners, then has every reader looked at again.
void on_frontend_loaded(const AppHandlePtr& handle, const nlohmann::ordered_json& payload);

// The window and tray descriptions of the application.
shell::WindowSpec main_window_spec();
shell::TraySpec tray_spec();

}  // namespace vqt
