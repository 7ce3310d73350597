#pragma once
// Installs an update package atomically and names the program to restart into.
//
// Layout of an installed program (the install prefix):
//   <prefix>/versions/<version>/   one complete program folder per version
//   <prefix>/current -> versions/<version>   the version that runs
// The program is started as <prefix>/current/<executable>.
//
// Package: a gzip-compressed tar archive of the program folder (entries are
// relative to the folder; the executable sits at its top). Installing:
//   1. extracting  into a private staging folder <prefix>/.staging-XXXXXX with
//                  libarchive's secure extraction (no "..", no absolute paths,
//                  nothing written through a symlink), every file and folder fsynced;
//   2. staging     the staging folder renamed to versions/<version>;
//   3. linking     a new symlink <prefix>/.current-XXXXXX -> versions/<version>;
//   4. switching   that symlink renamed over <prefix>/current (one atomic rename).
// `current` therefore always names a complete version: the old one up to step
// 4, the new one after it, whatever stops the process in between. Leftovers
// of an interrupted install (staging folders, temporary links, an unused
// versions/<version>) never disturb a later install.
//
// Thread safety: Installer holds only its settings; install() blocks on file
// I/O (call it on the blocking pool) and must not run twice at once for one
// prefix (the updater admits one install at a time).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace vqt::platform::update {

struct InstallLayout {
    std::filesystem::path prefix;  // canonical
    std::string executable;        // file name of the program in its folder
};

// The layout of a program started from `exe`: <prefix>/versions/<v>/<exe> or
// <prefix>/current/<exe> with <prefix>/current a symlink; refused otherwise.
std::expected<InstallLayout, std::string> layout_for_executable(const std::filesystem::path& exe);
// The same for the running process (/proc/self/exe).
std::expected<InstallLayout, std::string> running_layout();

enum class InstallStep : unsigned char { extracting, staging, linking, switching };
std::string_view to_string(InstallStep step);

class Installer {
public:
    // Called before each step; an error stops the install there (tests inject faults with it).
    using StepHook = std::function<std::expected<void, std::string>(InstallStep)>;

    explicit Installer(InstallLayout layout, StepHook hook = {});

    // Installs `package` as `version` and switches `current` to it.
    std::expected<void, std::string> install(std::span<const std::uint8_t> package, const std::string& version) const;

    const InstallLayout& layout() const noexcept { return layout_; }

private:
    InstallLayout layout_;
    StepHook hook_;
};

// The program that runs the installed version, <prefix>/current/<executable>,
// once it is checked to be an executable regular file. The restart itself is
// the shell's (platform/update/process_exec.hpp replaces the process with it).
std::expected<std::filesystem::path, std::string> restart_program(const InstallLayout& layout);

}  // namespace vqt::platform::update
