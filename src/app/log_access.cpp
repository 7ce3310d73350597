// The "access" notice: the window learns that the log is not where it should be.
// The logger only records the failure (LOG_ACCESS_FAILED); the start-up that
// set the log up raises the notice.
#include "app/log_access.hpp"

#include "logger/logger.hpp"
#include "ui_state/global_app_handle.hpp"

namespace vqt::logger {

void emit_access_warning() {
    const std::filesystem::path preferred = preferred_log_dir();
    const std::filesystem::path* active = ACTIVE_LOG_DIR.get();
    global_app_handle::emit_notification_event(
        "global-notification",
        global_app_handle::NotificationPayload{
            "access", fmt::format("No permission to write the log in {}; logging to {} instead", quoted(preferred),
                                  quoted(active ? *active : preferred))});
}

}  // namespace vqt::logger
