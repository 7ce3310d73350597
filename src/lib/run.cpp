#include "lib/run.hpp"

#include "logger.hpp"
#include "rt/panic.hpp"

namespace vqt {
namespace {
constexpr std::string_view LOG_TARGET = "app_lib";
}

int run(int /*argc*/, char** /*argv*/) {
    rt::set_current_thread_name("main");
    rt::install_process_panic_handlers();
    VQT_INFO("Application exiting.");
    return 0;
}

}  // namespace vqt
