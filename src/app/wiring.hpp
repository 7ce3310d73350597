#pragma once
// Installs every seam through which a lower layer calls a higher one: the
// server link's connection start and teardown for the reader sweep and the
// card registry, the sweep for the reader monitor, the rack link's snapshot
// for the debug-logging window, the rack-link restart of the application
// connection's reconnect, and the updater's facility and settings.
// Called once by run() before any task starts.

namespace vqt::app {

void install_seams();

}  // namespace vqt::app
