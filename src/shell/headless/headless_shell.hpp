#pragma once
// The headless test shell (test builds only): runs the real start-up with no
// window system. The window and the tray exist only as records; everything the
// shell would show goes out as JSON lines on a Unix stream socket, and the test
// drives page events, commands, close requests, the tray menu and session exit
// requests through the same socket. The product binary never contains it.
//
// Protocol (one JSON object per line, both ways). The process connects as a
// client to the path in KESTRUM_HEADLESS_SOCKET; the test listens first.
//   out: {"type":"ready"}                           setup returned success
//        {"type":"setup_failed","error":E}          setup failed (exit 1 follows)
//        {"type":"event","event":E,"payload":P}     every AppHandle::emit
//        {"type":"window","action":A,"label":L,"visible":B}
//                 A: "create", "show", "hide", "unminimize", "focus", "closed"
//        {"type":"tray","action":"create","id":I,"tooltip":T,"menu":[{"id":..,"text":..}]}
//        {"type":"close_requested","label":L,"allowed":B}
//        {"type":"reply","id":N,"ok":true,"value":V} / {"type":"reply","id":N,"ok":false,"error":E}
//        {"type":"exit_requested","code":C|null,"allowed":B}
//        {"type":"exit","code":C}                   just before run_shell returns (or re-executes)
//        {"type":"protocol_error","error":E}        a line from the test that made no sense
//   in:  {"op":"page_event","label":"main","event":E,"payload":P}
//        {"op":"command","id":N,"name":S,"args":{...}}
//        {"op":"close","label":"main"}
//        {"op":"tray","id":"show"|"quit"}
//        {"op":"exit_request","code":C}             code optional
//
// Threads and ownership:
// - The main thread (the caller of `run_shell`) owns the shell core: windows,
//   tray, listeners, close handlers and the exit state. It runs a loop over a
//   queue of posted jobs; every `Callbacks` member and every handler the start-up
//   registers runs there, as in the GTK shell.
// - The `AppHandle` is safe from any thread and never blocks beyond one short
//   lock: `emit` hands its line straight to the writer (so lines keep the order
//   of the calls); window actions, exit and restart are posted to the main loop.
// - One writer thread owns the socket's sending side and writes lines in the
//   order they were queued; one reader thread owns the receiving side, parses
//   lines and posts them to the main loop. A closed socket on the test's side is
//   nothing special: the process keeps running and unsent lines are dropped.
// - Every wait has a deadline (`Timings`); the loops stop when the shell ends.
//
// Not provided: the single-instance guard (a test starts one process per HOME;
// `Callbacks::second_instance` is never called).

#include <chrono>

#include "app/shell.hpp"

namespace vqt::shell::headless {

// Environment: the socket path, and "1" when a tray host is to be present.
inline constexpr const char* SOCKET_ENV = "KESTRUM_HEADLESS_SOCKET";
inline constexpr const char* TRAY_ENV = "KESTRUM_HEADLESS_TRAY";

// Exit status when the socket variable is missing or the test never listens.
inline constexpr int NO_SOCKET_EXIT_CODE = 2;

struct Timings {
    // How long the process keeps trying to connect to the test's socket.
    std::chrono::milliseconds connect_deadline{10'000};
    std::chrono::milliseconds connect_retry{50};
    // A test that stops reading: a line that cannot be sent within this time
    // marks the socket broken and the rest is dropped.
    std::chrono::milliseconds send_timeout{5'000};
    // Longest single wait of the main loop and the reader before they look at
    // their stop flags again.
    std::chrono::milliseconds idle_wake{500};
};

// Runs the headless shell (see `vqt::shell::RunShell`).
int run_shell(int argc, char** argv, Callbacks callbacks);

}  // namespace vqt::shell::headless
