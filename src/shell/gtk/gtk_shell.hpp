#pragma once
// The product's desktop shell: GTK 3 and AppIndicator in the application, the
// window with WebKitGTK in the window program it starts. This header is
// GTK-free so the entry point can name it without pulling GTK into the core.

#include <string>
#include <vector>

#include "app/shell.hpp"

namespace vqt::shell::gtk {

// The D-Bus application id; the single-instance guard is keyed on it.
inline constexpr const char* APPLICATION_ID = "com.orvanagps.Kestrum";

// Runs the GTK shell (see `vqt::shell::RunShell`).
int run_shell(int argc, char** argv, Callbacks callbacks);

// The command line that starts the window program (the channel's arguments
// are added to it). By default the program beside this executable; a test
// that serves pages of its own starts itself in its window role.
void set_window_program(std::vector<std::string> argv);

}  // namespace vqt::shell::gtk
