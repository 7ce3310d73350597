#pragma once
#include <atomic>

namespace vqt::updater {

// True from just after the shutdown cleanup to the end of a package install.
// The install sets it before it reads shutdown::EXIT_STARTED, the exit path
// sets EXIT_STARTED before it reads this (both sequentially consistent), so
// either the exit waits for a running install or the install gives up.
extern std::atomic<bool> INSTALLING;

}  // namespace vqt::updater
