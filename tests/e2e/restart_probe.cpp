// Restart through the GTK shell, end to end. The first run asks the shell to
// restart; the shell must pass the restart code to the exit request, run the
// final exit callback, and replace the process with a new run of the program
// with the same arguments. The second run (same process id, so ctest sees its
// status) checks what the first one recorded and exits 0.
//
// Usage: shell_restart_probe <scratch folder>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "shell/gtk/gtk_shell.hpp"

namespace {

constexpr const char* RUN_MARK = "KESTRUM_RESTART_PROBE_PID";

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int fail(const std::string& why) {
    std::fprintf(stderr, "FAIL restart: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: shell_restart_probe <scratch folder>");
    const std::string log = std::string(argv[1]) + "/restart.log";

    if (const char* first_pid = std::getenv(RUN_MARK)) {
        // Second run: the first run's record must be complete.
        if (std::to_string(::getpid()) != first_pid) return fail("the restart did not replace the process");
        std::string expected = "exit_requested " + std::to_string(vqt::RESTART_EXIT_CODE) + "\nexit\n";
        std::string seen = read_file(log);
        if (seen != expected) return fail("first run recorded:\n" + seen + "expected:\n" + expected);
        // The new run is a full shell again: its setup runs and it can exit normally.
        bool setup_ran = false;
        vqt::shell::Callbacks callbacks;
        callbacks.setup = [&](vqt::shell::Shell& shell) -> std::expected<void, std::string> {
            setup_ran = true;
            shell.handle()->exit(0);
            return {};
        };
        int status = vqt::shell::gtk::run_shell(argc, argv, std::move(callbacks));
        if (!setup_ran) return fail("the restarted run did not set up");
        std::printf("PASS restart\n");
        return status;
    }

    ::setenv(RUN_MARK, std::to_string(::getpid()).c_str(), 1);
    std::ofstream(log, std::ios::trunc).flush();
    vqt::shell::Callbacks callbacks;
    callbacks.setup = [](vqt::shell::Shell& shell) -> std::expected<void, std::string> {
        shell.handle()->restart(std::nullopt);
        return {};
    };
    callbacks.exit_requested = [log](std::optional<int> code) {
        std::ofstream(log, std::ios::app) << "exit_requested " << code.value_or(-1) << "\n";
        return true;
    };
    callbacks.exit = [log] { std::ofstream(log, std::ios::app) << "exit\n"; };
    vqt::shell::gtk::run_shell(argc, argv, std::move(callbacks));
    return fail("run_shell returned instead of restarting");
}
