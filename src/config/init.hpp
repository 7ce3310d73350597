#pragma once
// Brings the configuration file into a usable state at start-up: creates a
// default file on first use, re-stamps the version, gives the installation a
// client ident, backs up a file that can no longer be read (0600 copy named
// config.yaml.corrupt.<local time>) and rebuilds what can be saved from it,
// then loads the configuration cache and marks the configuration initialised.
//
// `init_config` blocks on file I/O and holds the configuration write lock for
// its whole run: call it on the pool for blocking work (the single start-up
// call runs on the main thread before any writer exists). The flags below are
// atomics, safe from any thread.

#include <atomic>
#include <expected>

#include "config/io_error.hpp"

namespace vqt::config::init {

// Set once `init_config` has succeeded; never cleared.
extern std::atomic<bool> CONFIG_INITIALIZED;
// A backup of an unreadable file was made in this run.
extern std::atomic<bool> BACKED_UP;

std::expected<void, IoError> init_config();

// Sends the "access" notice: the configuration file is not usable yet.
void emit_access_warning();

#ifdef VQT_TEST_HOOKS
namespace testing {
// Clears both flags and the remembered backup name.
void reset();
}  // namespace testing
#endif

}  // namespace vqt::config::init
