#pragma once
// Panics: the C++ form of a broken invariant.
//
// A panic is reported once, on the thread where it happens, through the
// process-wide panic hook (the logger installs its report there), and then
// unwinds as a `PanicError` exception to the nearest task boundary, which
// turns it into the task's "panicked" result. Exceptions of any other type
// that reach a task boundary are bugs too: the boundary reports them through
// the same hook before it ends the task.
//
// Thread safety: every function here may be called from any thread. The hook
// slot is guarded by its own mutex; the hook itself is called without it.

#include <cstddef>
#include <exception>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vqt::rt {

struct PanicInfo {
    std::string message;   // the panic's text; "<non-string panic payload>" when it had none
    std::string location;  // "file:line"
    std::string thread;    // the thread's name, or "<unnamed>"
};

// The exception a panic unwinds with. `reported()` is true once the hook has seen it.
class PanicError : public std::runtime_error {
public:
    PanicError(std::string message, std::string location)
        : std::runtime_error(std::move(message)), location_(std::move(location)) {}
    const std::string& location() const noexcept { return location_; }

private:
    std::string location_;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the process-wide hook and returns the previous one (the default
// hook writes a short report to standard error). A new hook that wants the
// previous behaviour keeps what this returns and calls it last.
PanicHook set_panic_hook(PanicHook hook);

// Runs the current hook for `info`. Never throws.
void report_panic(const PanicInfo& info) noexcept;

// Reports a panic with `message` and throws `PanicError`.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// Reports an exception that reached a task boundary. A `PanicError` was already
// reported where it was thrown and is not reported again. Returns the panic's message.
std::string report_escaped_exception(std::exception_ptr error) noexcept;

// The calling thread's name as set with `set_current_thread_name`, or "<unnamed>".
const std::string& current_thread_name() noexcept;
void set_current_thread_name(std::string name);

// Installs std::terminate and fatal-signal handlers that report a panic
// before the process dies, and the calling thread's signal stack
// (`install_thread_signal_stack`). Idempotent.
void install_process_panic_handlers();

// Gives the calling thread an alternate signal stack, on which the
// fatal-signal report runs: without one, a thread that overflowed its stack
// dies without a report. Every thread the program starts calls it first
// (the main thread through install_process_panic_handlers, the thread that
// builds the application context, the runtime's and
// the blocking pool's threads, the log's archiving threads). The stack is
// the thread's own and is freed when the thread ends; a thread that already
// has an alternate stack keeps it (its owner frees it). Later calls on the
// same thread do nothing. Never fails: without the memory for it the thread
// simply has none. Its pages are only touched by a report: a report with its
// backtrace takes under 16 KiB.
void install_thread_signal_stack();
inline constexpr std::size_t SIGNAL_STACK_BYTES = 256 * 1024;

}  // namespace vqt::rt
