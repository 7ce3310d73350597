#pragma once
#include "ui_state/app_handle.hpp"

namespace vqt {

// Brings the main window to the front: show, un-minimise, focus, in this
// order. The shell ignores each step when there is no window.
void show_main_window(const AppHandlePtr& handle);

}  // namespace vqt
