#pragma once
// The shell tests serve test pages of their own, compiled into the test
// program: the test program is therefore also the window program its shell
// starts, in a role selected by its first argument.

#include <string>
#include <string_view>

#include <glib.h>
#include <gtest/gtest.h>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/internal.hpp"

extern "C" void bridge_test_resources_register_resource(void);

namespace vqt_e2e {

inline constexpr std::string_view WINDOW_ROLE = "--window-program";

// main() of a shell test: the window role, or the tests with this program as
// the shell's window program.
inline int shell_test_main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == WINDOW_ROLE) {
        bridge_test_resources_register_resource();
        return vqt::shell::gtk::run_window_program(argc, argv);
    }
    std::string self;
    if (gchar* link = g_file_read_link("/proc/self/exe", nullptr)) {
        self = link;
        g_free(link);
    }
    vqt::shell::gtk::set_window_program({self, std::string(WINDOW_ROLE)});
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

}  // namespace vqt_e2e
