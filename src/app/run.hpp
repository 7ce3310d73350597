#pragma once

#include "app/shell.hpp"

namespace vqt {

// The process entry: hands the main thread to `run_shell` with the
// application's start-up and handlers; returns the exit status.
int run(int argc, char** argv, shell::RunShell run_shell);

}  // namespace vqt
