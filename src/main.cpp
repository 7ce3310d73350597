// Orvana GPS Kestrum: entry point.
#include "app/run.hpp"
#include "shell/gtk/gtk_shell.hpp"

int main(int argc, char** argv) { return vqt::run(argc, argv, &vqt::shell::gtk::run_shell); }
