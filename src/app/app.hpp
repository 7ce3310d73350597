#pragma once
// Process-wide statics of the root module.

#include <atomic>
#include <string_view>

namespace vqt {

// The tray icon exists: closing the window hides it instead of ending the
// application. Set once by the setup step (after the tray is built and before
// the window's close handler is registered); never cleared.
extern std::atomic<bool> TRAY_ACTIVE;

inline constexpr std::string_view APP_TITLE = "Orvana GPS Kestrum";
inline constexpr std::string_view MAIN_WINDOW = "main";
inline constexpr std::string_view MINIMIZED_FLAG = "--minimized";

}  // namespace vqt
