#pragma once

#include "lib/shell.hpp"

namespace vqt {

// The process entry: hands the main thread to `run_shell` with the
// application's start-up and handlers; returns the exit status.
int run(int argc, char** argv, shell::RunShell run_shell);

// Installs the updater's dependencies as the application runs with them
// (called by `run` before the shell starts).
void register_updater();

}  // namespace vqt
