/*
 * Raises the main window through its handle; null does nothing.
 */
#include "ui_state/window.hpp"

namespace vqt {

void show_main_window(const AppHandlePtr& handle) {
    if (!handle) return;
    handle->show();
    handle->unminimize();
    handle->set_focus();
}

}  // namespace vqt
