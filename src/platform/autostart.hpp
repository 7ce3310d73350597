#pragma once
// Start at login: an XDG autostart entry ($XDG_CONFIG_HOME/autostart/<name>.desktop,
// or ~/.config/autostart when XDG_CONFIG_HOME is unset or not absolute) that
// runs the program with its launch arguments ("--minimized").
//
// Stateless: every call reads the environment and the file system afresh.
// Safe from any thread; the calls do small blocking file I/O (run them on the
// blocking pool from async code). Concurrent enable/disable calls race only
// as far as the last one wins; the file is replaced atomically.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vqt::platform::autostart {

struct Entry {
    std::string file_name;              // "kestrum.desktop"
    std::string display_name;           // Name=
    std::string comment;                // Comment=
    std::filesystem::path executable;   // absolute path of the program
    std::vector<std::string> arguments; // {"--minimized"}
};

// The product's entry for the running program.
Entry application_entry();
// The entry for the program at `exe`. A program installed by the updater
// (<prefix>/versions/<v>/<exe> beside <prefix>/current) is named through
// <prefix>/current, so the entry follows every later update.
Entry application_entry_for(const std::filesystem::path& exe);

// The autostart folder for the current environment, or an error when neither
// XDG_CONFIG_HOME nor HOME gives one.
std::expected<std::filesystem::path, std::string> autostart_dir();

// Writes (or replaces) the entry.
std::expected<void, std::string> enable(const Entry& entry);
// Removes the entry; succeeds when there is none.
std::expected<void, std::string> disable(const Entry& entry);
// True when the entry exists and is not marked hidden or disabled.
std::expected<bool, std::string> is_enabled(const Entry& entry);

// The Exec= value for a program and its arguments: each argument quoted as
// freedesktop.org desktop files require, then escaped as a string value.
std::string exec_line(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

// The whole .desktop file.
std::string desktop_file(const Entry& entry);

}  // namespace vqt::platform::autostart
