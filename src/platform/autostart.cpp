/*
 * Starts the program at login by writing, removing and reading one desktop entry in the user's
 * autostart folder. application_entry() supplies the Entry; enable(), disable() and is_enabled()
 * turn its file name into a path through entry_path(), so they agree on the file as long as the
 * environment does not change. To write it, desktop_file() builds the whole text, and exec_line()
 * quotes each argument before it escapes the finished line. Failures come back as error texts.
 */
#include "platform/autostart.hpp"

#include "platform/update/installer.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace vqt::platform::autostart {
namespace {

namespace fs = std::filesystem;

// Characters that make an argument of a desktop file's Exec key need quotes.
constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";

// An empty argument is quoted too, or it would vanish from the line. Inside the quotes four
// characters get a backslash, so a$b becomes "a\$b".
std::string quote_argument(std::string_view arg) {
    std::string out;
    if (!arg.empty() && arg.find_first_of(RESERVED) == std::string_view::npos) {
        out = arg;
    } else {
        out.push_back('"');
        for (char c : arg) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        out.push_back('"');
    }
    // A literal percent sign is written twice (field codes start with one).
    std::string escaped;
    for (char c : out) {
        escaped.push_back(c);
        if (c == '%') escaped.push_back('%');
    }
    return escaped;
}

// Escapes for a string value of a desktop file (applied after the quoting).
std::string escape_value(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            // A backslash inside an argument ends up as four in the file: quote_argument() makes
            // two of it, and this step doubles both.
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// A slash in the name could lead the path out of the autostart folder, and an empty name would
// leave the folder itself as the target.
std::expected<fs::path, std::string> entry_path(const Entry& entry) {
    if (entry.file_name.empty() || entry.file_name.find('/') != std::string::npos)
        return std::unexpected(fmt::format("invalid autostart file name \"{}\"", entry.file_name));
    auto dir = autostart_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / entry.file_name;
}

std::string trim(std::string_view s) {
    // The carriage return is trimmed as well, so that lines of a file with CRLF line ends still
    // compare equal in is_enabled().
    auto begin = s.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) return {};
    auto end = s.find_last_not_of(" \t\r");
    return std::string(s.substr(begin, end - begin + 1));
}

}  // namespace

Entry application_entry() {
    std::error_code ec;
    // The error code is not looked at: when the link cannot be read the path is empty, and
    // enable() refuses an empty executable.
    return application_entry_for(fs::read_symlink("/proc/self/exe", ec));
}

Entry application_entry_for(const fs::path& exe) {
    Entry entry;
    entry.file_name = "kestrum.desktop";
    entry.display_name = "Orvana GPS Kestrum";
    entry.comment = "Tachograph authentication application";
    if (auto layout = update::layout_for_executable(exe))
        entry.executable = layout->prefix / "current" / layout->executable;
    else
        entry.executable = exe;
    entry.arguments = {"--minimized"};
    return entry;
}

std::expected<fs::path, std::string> autostart_dir() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
        return fs::path(xdg) / "autostart";
    const char* home = std::getenv("HOME");
    if (!home || !*home || !fs::path(home).is_absolute())
        return std::unexpected(std::string("cannot find the autostart folder: neither XDG_CONFIG_HOME nor HOME is set"));
    return fs::path(home) / ".config" / "autostart";
}

std::string exec_line(const fs::path& executable, const std::vector<std::string>& arguments) {
    std::string line = quote_argument(executable.string());
    for (const auto& arg : arguments) {
        line.push_back(' ');
        line += quote_argument(arg);
    }
    // The escaping covers the joined line, after every argument has its quotes: /opt/My App/run
    // with --minimized gives "/opt/My App/run" --minimized.
    return escape_value(line);
}

std::string desktop_file(const Entry& entry) {
    // Escaping turns a line feed in the name or comment into \n, so neither can start a key of its
    // own.
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name={}\n"
        "Comment={}\n"
        "Exec={}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        escape_value(entry.display_name), escape_value(entry.comment), exec_line(entry.executable, entry.arguments));
}

std::expected<void, std::string> enable(const Entry& entry) {
    if (entry.executable.empty() || !entry.executable.is_absolute())
        return std::unexpected(std::string("cannot tell the program's own path"));
    auto path = entry_path(entry);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", path->parent_path().string(), ec.message()));
    // A rename cannot put a file in place of a folder; testing first gives this case its own
    // message.
    if (fs::is_directory(*path, ec))
        return std::unexpected(fmt::format("{} is a folder, not an autostart entry", path->string()));

    // The temporary file lies in the same folder, so the rename stays within one file system and
    // readers see either the old entry or the whole new one. The process id keeps two processes
    // from writing to the same temporary file.
    fs::path temp = *path;
    temp += fmt::format(".tmp-{}", static_cast<long>(::getpid()));
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << desktop_file(entry);
        // Flushing before the test brings out write errors such as a full disk while the old entry
        // is still untouched.
        out.flush();
        if (!out) {
            fs::remove(temp, ec);
            return std::unexpected(fmt::format("cannot write {}", temp.string()));
        }
    }
    fs::rename(temp, *path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return std::unexpected(fmt::format("cannot write {}: {}", path->string(), ec.message()));
    }
    return {};
}

std::expected<void, std::string> disable(const Entry& entry) {
    auto path = entry_path(entry);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    // symlink_status() does not follow links, so a link whose target is gone is still found, and
    // the link is removed rather than its target.
    auto status = fs::symlink_status(*path, ec);
    // A missing file may set the error code too, so this test has to come before the one on ec.
    if (status.type() == fs::file_type::not_found) return {};
    if (ec) return std::unexpected(fmt::format("cannot read {}: {}", path->string(), ec.message()));
    if (status.type() == fs::file_type::directory)
        return std::unexpected(fmt::format("{} is a folder, not an autostart entry", path->string()));
    fs::remove(*path, ec);
    if (ec) return std::unexpected(fmt::format("cannot remove {}: {}", path->string(), ec.message()));
    return {};
}

std::expected<bool, std::string> is_enabled(const Entry& entry) {
    auto path = entry_path(entry);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    // Unlike disable(), this follows links: a link without a target counts as not enabled.
    auto status = fs::status(*path, ec);
    if (status.type() == fs::file_type::not_found) return false;
    if (ec) return std::unexpected(fmt::format("cannot read {}: {}", path->string(), ec.message()));
    if (status.type() != fs::file_type::regular)
        return std::unexpected(fmt::format("{} is not a regular file", path->string()));
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("cannot read {}", path->string()));
    // Desktop environments skip an entry marked Hidden or switched off.
    bool in_main_group = false;
    std::string line;
    while (std::getline(in, line)) {
        std::string text = trim(line);
        if (text.empty() || text.front() == '#') continue;
        if (text.front() == '[') {
            in_main_group = text == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group) continue;
        auto eq = text.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(std::string_view(text).substr(0, eq));
        std::string value = trim(std::string_view(text).substr(eq + 1));
        // The first switch-off found decides; a later line cannot turn the entry on again. The
        // values are compared exactly, in lower case.
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    // Reaching the end of the file also stops getline(), so only bad() tells a read error from a
    // normal end.
    if (in.bad()) return std::unexpected(fmt::format("cannot read {}", path->string()));
    return true;
}

}  // namespace vqt::platform::autostart
