/*
 * Checks that a program can be started and replaces the running process with it. exec_program does
 * not call check_executable, so a caller who wants the early, precise error calls that first.
 */
#include "platform/update/process_exec.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace vqt::platform::process {

// stat follows symlinks, so a path through a link is judged by its target. The file type is tested
// separately because access with X_OK can also succeed on a folder.
std::expected<void, std::string> check_executable(const std::filesystem::path& program) {
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0)
        return std::unexpected(fmt::format("cannot start {}: {}", program.string(), std::strerror(errno)));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(fmt::format("cannot start {}: not a regular file", program.string()));
    if (::access(program.c_str(), X_OK) != 0)
        return std::unexpected(fmt::format("cannot start {}: {}", program.string(), std::strerror(errno)));
    return {};
}

// Returns only on failure, with the reason; on success the process image is gone. A given program
// overrides args[0].
std::string exec_program(const std::optional<std::string>& program, std::vector<std::string> args,
                         const std::string& start_dir) {
    if (program) {
        if (args.empty()) args.emplace_back();
        args[0] = *program;
    }
    if (args.empty()) return "cannot restart: no program to run";
    // The pointers refer into args, so args must not change from here until exec. exec requires
    // the closing null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Nothing but standard input, output and error crosses into the new program.
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return fmt::format("cannot list the open files: {}", std::strerror(errno));
    const int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        // Skips the "." and ".." entries, descriptors 0 to 2 and the one that reads this listing.
        if (end == e->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
        // Marking instead of closing keeps the descriptors usable if exec fails and the process
        // carries on.
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(dir);

    if (!start_dir.empty() && ::chdir(start_dir.c_str()) != 0) {
        // Keep going from the current folder; the program path is absolute when it matters.
    }
    // A given program is run by its exact path; otherwise execvp searches PATH for a name without
    // a slash.
    if (program)
        ::execv(argv[0], argv.data());
    else
        ::execvp(argv[0], argv.data());
    return fmt::format("cannot start {}: {}", args[0], std::strerror(errno));
}

}  // namespace vqt::platform::process
