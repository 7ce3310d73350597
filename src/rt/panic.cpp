#include "rt/panic.hpp"

#include <execinfo.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace vqt::rt {
namespace {

void default_hook(const PanicInfo& info) {
    std::string text = fmt::format("thread '{}' panicked at {}:\n{}\n", info.thread, info.location, info.message);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}

PanicHook& hook_slot() {
    static PanicHook hook = default_hook;
    return hook;
}

thread_local std::string t_thread_name;

std::string location_of(const std::source_location& where) {
    return fmt::format("{}:{}", where.file_name(), where.line());
}

}  // namespace

PanicHook set_panic_hook(PanicHook hook) {
    std::lock_guard lock(hook_mutex());
    PanicHook previous = std::move(hook_slot());
    hook_slot() = std::move(hook);
    return previous;
}

void report_panic(const PanicInfo& info) noexcept {
    PanicHook hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = hook_slot();
    }
    try {
        if (hook) hook(info);
    } catch (...) {
        // A failing hook must not turn a report into a second panic.
    }
}

void panic(std::string_view message, std::source_location where) {
    std::string location = location_of(where);
    report_panic(PanicInfo{std::string(message), location, current_thread_name()});
    throw PanicError(std::string(message), std::move(location));
}

std::string report_escaped_exception(std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const PanicError& e) {
        return e.what();
    } catch (const std::exception& e) {
        std::string message = e.what();
        report_panic(PanicInfo{message, "<unknown>", current_thread_name()});
        return message;
    } catch (...) {
        std::string message = "<non-string panic payload>";
        report_panic(PanicInfo{message, "<unknown>", current_thread_name()});
        return message;
    }
}

const std::string& current_thread_name() noexcept {
    static const std::string unnamed = "<unnamed>";
    return t_thread_name.empty() ? unnamed : t_thread_name;
}

void set_current_thread_name(std::string name) { t_thread_name = std::move(name); }

namespace {

std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
    std::string message = "std::terminate called";
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const PanicError&) {
            message.clear();  // already reported where it was thrown
        } catch (const std::exception& e) {
            message = fmt::format("uncaught exception: {}", e.what());
        } catch (...) {
            message = "<non-string panic payload>";
        }
    }
    if (!message.empty()) report_panic(PanicInfo{message, "<unknown>", current_thread_name()});
    std::abort();
}

// The calling thread's alternate signal stack: mapped with a guard page
// below it (a report that ran past its end faults instead of writing into
// other memory), and unmapped when the thread ends. Owned by its thread.
class SignalStack {
public:
    SignalStack() {
        // A stack that someone else installed stays theirs to free (the
        // address sanitizer gives every thread one of its own).
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
        page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        void* mapped = ::mmap(nullptr, page_ + SIGNAL_STACK_BYTES, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (mapped == MAP_FAILED) return;
        base_ = static_cast<char*>(mapped);
        (void)::mprotect(base_, page_, PROT_NONE);
        stack_t ours{};
        ours.ss_sp = base_ + page_;
        ours.ss_size = SIGNAL_STACK_BYTES;
        if (::sigaltstack(&ours, nullptr) != 0) {
            ::munmap(base_, page_ + SIGNAL_STACK_BYTES);
            base_ = nullptr;
        }
    }
    ~SignalStack() {
        if (!base_) return;
        // Still ours (nothing runs on it here): switch it off before it goes.
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == base_ + page_) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            (void)::sigaltstack(&off, nullptr);
        }
        ::munmap(base_, page_ + SIGNAL_STACK_BYTES);
    }
    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;

private:
    char* base_ = nullptr;  // the guard page, then the stack
    std::size_t page_ = 0;
};

void on_fatal_signal(int sig) {
    // Best effort: the process is already broken, so the report may not make it.
    static volatile std::sig_atomic_t reporting = 0;
    if (!reporting) {
        reporting = 1;
        report_panic(PanicInfo{fmt::format("fatal signal {} ({})", sig, strsignal(sig)), "<signal>",
                               current_thread_name()});
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

void install_thread_signal_stack() {
    thread_local std::optional<SignalStack> stack;
    if (!stack) stack.emplace();
}

void install_process_panic_handlers() {
    install_thread_signal_stack();
    static std::once_flag once;
    std::call_once(once, [] {
        // The report captures a backtrace, whose unwinder is loaded on first
        // use: load it now, not inside a signal handler.
        void* frame[1];
        (void)::backtrace(frame, 1);
        g_previous_terminate = std::set_terminate(on_terminate);
        for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
            struct sigaction sa {};
            sa.sa_handler = on_fatal_signal;
            sigemptyset(&sa.sa_mask);
            // On the thread's alternate stack: a stack overflow leaves no room on its own.
            sa.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
            sigaction(sig, &sa, nullptr);
        }
    });
}

}  // namespace vqt::rt
