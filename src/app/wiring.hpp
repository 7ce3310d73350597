#pragma once
// Installs every seam through which a lower layer calls a higher one: the
// server link's connection start and teardown for the reader sweep and the
// card registry, the sweep for the reader monitor, the rack link's snapshot
// for the debug-logging window, the rack-link restart of the application
// connection's reconnect, and the updater's facility and settings.
// Called once by run() before any task starts.

namespace vqt::app {

void install_seams();

// The updater's part of install_seams: its facility and settings as the
// application runs with them (the activity clock and reader rows are the
// process's own).
void register_updater();

}  // namespace vqt::app
