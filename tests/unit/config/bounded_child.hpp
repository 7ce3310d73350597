#pragma once
// Runs a check of a test in a child process with bounded memory and time, for
// checks whose failure would otherwise take the whole test binary down (a read
// that never ends, a parse that takes gigabytes). Not usable under the address
// sanitizer, whose shadow memory needs an unbounded address space.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

namespace vqt::test {

// GCC says so with __SANITIZE_ADDRESS__, clang (the sanitizer tree) only
// through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool BOUNDED_CHILD_AVAILABLE = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool BOUNDED_CHILD_AVAILABLE = false;
#else
inline constexpr bool BOUNDED_CHILD_AVAILABLE = true;
#endif
#else
inline constexpr bool BOUNDED_CHILD_AVAILABLE = true;
#endif

struct ChildOutcome {
    bool finished = false;  // exited by itself (not killed by a signal)
    int status = -1;        // the exit status when finished; the signal otherwise
    bool passed() const { return finished && status == 0; }
    std::string describe() const {
        return finished ? "exited with status " + std::to_string(status)
                        : "killed by signal " + std::to_string(status) +
                              (status == SIGALRM ? " (out of time)" : status == SIGABRT ? " (aborted)" : "");
    }
};

// Runs `check` in a forked child whose address space may grow by
// `extra_bytes` beyond this process's and which is killed after `seconds`.
// The child exits 0 when `check` returns true, 1 when it returns false, 2 on
// an exception. What `check` writes to standard error shows in the test log.
inline ChildOutcome run_bounded(std::size_t extra_bytes, unsigned seconds, const std::function<bool()>& check) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        std::size_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + extra_bytes;
        rlimit rl{limit, limit};
        ::setrlimit(RLIMIT_AS, &rl);
        ::alarm(seconds);
        int code = 2;
        try {
            code = check() ? 0 : 1;
        } catch (...) {
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
    if (WIFSIGNALED(status)) return {false, WTERMSIG(status)};
    return {};
}

}  // namespace vqt::test
