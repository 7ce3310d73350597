#pragma once
// The window's "access" notice for the log: sent by the start-up after
// setting up logging, and again on "frontend-loaded", while LOG_ACCESS_FAILED
// is set. Any thread.

namespace vqt::logger {

// Sends the notice naming the preferred and the active log directory.
void emit_access_warning();

}  // namespace vqt::logger
