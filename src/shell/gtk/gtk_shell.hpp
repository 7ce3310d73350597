#pragma once
// The product's desktop shell: GTK 3, WebKitGTK and AppIndicator. This header
// is GTK-free so the entry point can name it without pulling GTK into the core.

#include "app/shell.hpp"

namespace vqt::shell::gtk {

// The D-Bus application id; the single-instance guard is keyed on it.
inline constexpr const char* APPLICATION_ID = "com.orvanagps.Kestrum";

// Runs the GTK shell (see `vqt::shell::RunShell`).
int run_shell(int argc, char** argv, Callbacks callbacks);

}  // namespace vqt::shell::gtk
