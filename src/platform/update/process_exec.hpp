#pragma once
// Replacing the running process with a program (the shells' restart).
//
// Nothing here keeps state; every function may be called from any thread.
// `exec_program` does not return when it succeeds: call it only once the
// application has finished its exit (the shells call it after their event
// loop has ended).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vqt::platform::process {

// Whether `program` can be started: a regular file (symlinks followed) that
// this process may execute. The error names the program and the reason.
std::expected<void, std::string> check_executable(const std::filesystem::path& program);

// Replaces the process image, keeping the process id. `args` are the
// command-line arguments, the program path first; `program` replaces that
// path when given, otherwise args[0] is looked up as a shell would (PATH).
// Runs from `start_dir` when it is not empty. Every descriptor above standard
// error is closed on exec. Returns only when the exec failed, with the reason.
std::string exec_program(const std::optional<std::string>& program, std::vector<std::string> args,
                         const std::string& start_dir);

}  // namespace vqt::platform::process
