#include "app/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "ui_state/global_app_handle.hpp"
#include "app/app.hpp"
#include "app/commands.hpp"
#include "app/events.hpp"
#include "app/setup.hpp"
#include "app/wiring.hpp"
#include "logger/budget.hpp"
#include "rt/panic.hpp"

namespace vqt {

std::atomic<bool> TRAY_ACTIVE{false};

namespace {

constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;

// What the shell needs before its loop starts: the descriptions of the window
// and the tray. Built on a thread of its own with an 8 MiB stack.
struct AppContext {
    shell::WindowSpec window;
    shell::TraySpec tray;
};

struct ContextJob {
    std::optional<AppContext> context;
    bool panicked = false;
};

void* build_context(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    rt::set_current_thread_name("app-context");
    rt::install_thread_signal_stack();
    try {
        job->context = AppContext{main_window_spec(), tray_spec()};
    } catch (...) {
        rt::report_escaped_exception(std::current_exception());
        job->panicked = true;
    }
    return nullptr;
}

AppContext build_context_on_large_stack() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, CONTEXT_STACK_BYTES);
    pthread_t thread;
    const int created = pthread_create(&thread, &attr, build_context, &job);
    pthread_attr_destroy(&attr);
    if (created != 0) rt::panic("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    if (job.panicked || !job.context) {
        std::fputs("The generated application context panicked during creation.\n", stderr);
        std::fflush(stderr);
        _exit(101);
    }
    return std::move(*job.context);
}

AppHandlePtr current_handle() { return global_app_handle::get_app_handle().value_or(nullptr); }

}  // namespace

int run(int argc, char** argv, shell::RunShell run_shell) {
    rt::set_current_thread_name("main");
    rt::install_process_panic_handlers();
    app::install_seams();
    AppContext context = build_context_on_large_stack();

    shell::Callbacks callbacks;
    callbacks.second_instance = [](const std::vector<std::string>&, const std::string&) {
        on_second_instance(current_handle());
    };
    callbacks.setup = [context = std::move(context)](shell::Shell& shell) {
        return setup(shell, context.window, context.tray);
    };
    callbacks.command = dispatch_ipc_command;
    callbacks.exit_requested = [](std::optional<int> code) { return on_exit_requested(current_handle(), code); };
    callbacks.exit = [] { on_exit(); };

    const int code = run_shell(argc, argv, std::move(callbacks));
    // Lines counted after the exit's own summaries, when the exit did not
    // close the log (a closed log writes nothing more).
    logger::flush_budget();
    // The last log line is written; background threads may still hold locks,
    // so end without running static destructors.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

}  // namespace vqt
