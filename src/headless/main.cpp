// kestrum-headless: the application's real start-up on the headless test shell
// (test builds only).
#include "headless/headless_shell.hpp"
#include "lib/run.hpp"

int main(int argc, char** argv) { return vqt::run(argc, argv, &vqt::shell::headless::run_shell); }
