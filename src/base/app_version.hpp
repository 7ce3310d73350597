#pragma once
// The program's own version text, as shown in the launch banner and used by
// the updater: the build's VQT_VERSION ("0.8.2").
//
// Test builds can replace it once, before start-up, so that a process test
// can run the same executable as two different versions (see
// src/headless/update_main.cpp). The product has no way to change it.
//
// Thread safety: app_version() may be called from any thread; the text it
// returns lives for the whole process. Never blocks.

#include <string>
#include <string_view>

namespace vqt {

std::string_view app_version() noexcept;

#ifdef VQT_TEST_HOOKS
namespace testing {
// Replaces the version text for the rest of the process. Call before the
// start-up (before any other thread reads the version).
void set_app_version(std::string version);
}  // namespace testing
#endif

}  // namespace vqt
