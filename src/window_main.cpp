// Orvana GPS Kestrum: the window program, started by kestrum while its window
// is shown.
#include "shell/gtk/internal.hpp"

int main(int argc, char** argv) { return vqt::shell::gtk::run_window_program(argc, argv); }
