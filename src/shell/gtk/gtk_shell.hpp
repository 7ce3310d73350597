#pragma once
// The product's desktop shell: GTK 3 and AppIndicator in the application, the
// window with WebKitGTK in the window program it starts. This header is
// GTK-free so the entry point can name it without pulling GTK into the core.

#include <optional>
#include <string>
#include <vector>

#include "app/shell.hpp"

namespace vqt::shell::gtk {

// The D-Bus application id; the single-instance guard is keyed on it.
inline constexpr const char* APPLICATION_ID = "com.orvanagps.Kestrum";

// Reads the command line before anything starts (the single-instance guard
// included): `--help` prints the options to standard output, and an option or
// argument the program does not take is refused on standard error. Returns the
// status to end with then (0 after the help, 2 for a refused command line),
// none when the program is to run.
std::optional<int> check_command_line(int argc, char** argv);

// Runs the GTK shell (see `vqt::shell::RunShell`).
int run_shell(int argc, char** argv, Callbacks callbacks);

// The command line that starts the window program (the channel's arguments
// are added to it). By default the program beside this executable; a test
// that serves pages of its own starts itself in its window role.
void set_window_program(std::vector<std::string> argv);

}  // namespace vqt::shell::gtk
