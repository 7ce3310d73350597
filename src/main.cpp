// Orvana GPS Kestrum: entry point.
#include "app/run.hpp"
#include "shell/gtk/gtk_shell.hpp"

int main(int argc, char** argv) {
    // `--help` and a command line the program does not take end here, before
    // another instance is asked or anything is built.
    if (auto status = vqt::shell::gtk::check_command_line(argc, argv)) return *status;
    return vqt::run(argc, argv, &vqt::shell::gtk::run_shell);
}
