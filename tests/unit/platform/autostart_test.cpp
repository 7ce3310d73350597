/*
 * Exercises the autostart code on a real file system: how the command line is quoted, where the
 * desktop entry is written, when it counts as enabled, and which path it names for an updater
 * install. The fixture points HOME and XDG_CONFIG_HOME into a per-test folder under the temporary
 * directory, so entries are written, queried and removed there and not in the account running the
 * tests. Results are then compared with the file on disk. Environment variables belong to the
 * whole process, so each override is undone when its object ends, and inner blocks may override
 * the fixture's values for a moment.
 */
#include "platform/autostart.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace vqt::platform::autostart;

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    // A null `value` unsets the variable. Only the pointer to `name` is kept, so it must outlive
    // the object; the callers pass string literals.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    // Empty when the variable was not set at all, which differs from being set to an empty string:
    // the destructor then unsets it.
    std::optional<std::string> old_;
};

class AutostartTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep test processes running side by side out of each other's
        // folder.
        root_ = fs::temp_directory_path() /
                ("kestrum-autostart-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        // Only `home` is created. `config` stays missing, so enable has to create the folders
        // above the entry itself.
        fs::create_directories(root_ / "home");
        // Built in place: a copied ScopedEnv would restore the variable as soon as the copy was
        // destroyed.
        home_.emplace("HOME", (root_ / "home").c_str());
        xdg_.emplace("XDG_CONFIG_HOME", (root_ / "config").c_str());
        // File name and arguments stay those of the real entry; only the path is fixed, so the
        // Exec line can be predicted.
        entry_ = application_entry();
        entry_.executable = "/opt/kestrum/bin/kestrum";
    }
    void TearDown() override {
        xdg_.reset();
        home_.reset();
        fs::remove_all(root_);
    }
    // A file that cannot be opened yields an empty string, so the searches in the tests fail
    // instead of throwing.
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Spelled out by hand and not taken from autostart_dir(), so a wrong folder there cannot hide
    // itself.
    fs::path entry_file() const { return root_ / "config" / "autostart" / "kestrum.desktop"; }

    fs::path root_;
    std::optional<ScopedEnv> home_;
    std::optional<ScopedEnv> xdg_;
    Entry entry_;
};

TEST(AutostartExecLine, QuotesAndEscapesAsDesktopFilesRequire) {
    struct Case {
        const char* path;
        const char* expected;
    };
    // The C++ literals add one more level of escaping: `\\\\$` below is `\\$` in the file, which
    // is `\$` after string unescaping and `$` after unquoting. A percent sign is doubled because a
    // single one starts a field code in Exec, but it does not cause quoting by itself.
    const Case cases[] = {
        {"/usr/bin/kestrum", "/usr/bin/kestrum --minimized"},
        {"/opt/My Apps/kestrum", "\"/opt/My Apps/kestrum\" --minimized"},
        // Inside quotes ", `, $ and \ take a backslash; then every backslash is
        // doubled for the string value: a literal backslash becomes four.
        {"/opt/a$b\"c/kestrum", "\"/opt/a\\\\$b\\\\\"c/kestrum\" --minimized"},
        {"/opt/back\\slash/kestrum", "\"/opt/back\\\\\\\\slash/kestrum\" --minimized"},
        {"/opt/it's (new)/kestrum", "\"/opt/it's (new)/kestrum\" --minimized"},
        {"/opt/100%/kestrum", "/opt/100%%/kestrum --minimized"},
        {"/opt/a b%/kestrum", "\"/opt/a b%%/kestrum\" --minimized"},
        {"/opt/tab\there/kestrum", "\"/opt/tab\\there/kestrum\" --minimized"},
    };
    for (const auto& c : cases) EXPECT_EQ(exec_line(c.path, {"--minimized"}), c.expected) << c.path;
    // Without the quotes an empty argument would vanish and `a b` would arrive as two arguments.
    EXPECT_EQ(exec_line("/bin/k", {"", "a b"}), "/bin/k \"\" \"a b\"");
}

TEST_F(AutostartTest, EnableWritesAnEntryThatStartsMinimizedAndDisableRemovesIt) {
    // A failed query does not compare equal to false, so this checks that the query worked as well
    // as its answer.
    EXPECT_EQ(is_enabled(entry_), false);
    ASSERT_TRUE(enable(entry_)) << "enable failed";
    EXPECT_EQ(is_enabled(entry_), true);

    std::string text = read(entry_file());
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
    // The newline on each side pins the whole line; a longer key ending in the same text would not
    // match.
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nName=Orvana GPS Kestrum\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=/opt/kestrum/bin/kestrum --minimized\n"), std::string::npos) << text;

    // Enabling again replaces the entry (a moved program gets the new path).
    entry_.executable = "/opt/new place/kestrum";
    ASSERT_TRUE(enable(entry_));
    EXPECT_NE(read(entry_file()).find("\nExec=\"/opt/new place/kestrum\" --minimized\n"), std::string::npos);
    size_t files = 0;
    // Counts whatever is in the folder, so a leftover is noticed under any name.
    for ([[maybe_unused]] const auto& f : fs::directory_iterator(entry_file().parent_path())) ++files;
    EXPECT_EQ(files, 1u) << "a temporary file was left behind";

    ASSERT_TRUE(disable(entry_));
    EXPECT_FALSE(fs::exists(entry_file()));
    EXPECT_EQ(is_enabled(entry_), false);
    EXPECT_TRUE(disable(entry_)) << "disabling twice must succeed";
}

TEST_F(AutostartTest, FolderComesFromXdgConfigHomeOrHome) {
    EXPECT_EQ(autostart_dir(), root_ / "config" / "autostart");
    {
        // Overrides the fixture's value until the block ends, when `root_/config` is put back.
        ScopedEnv unset("XDG_CONFIG_HOME", nullptr);
        EXPECT_EQ(autostart_dir(), root_ / "home" / ".config" / "autostart");
        ASSERT_TRUE(enable(entry_));
        EXPECT_TRUE(fs::exists(root_ / "home" / ".config" / "autostart" / "kestrum.desktop"));
    }
    {
        // A relative XDG_CONFIG_HOME is invalid and ignored.
        ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
        EXPECT_EQ(autostart_dir(), root_ / "home" / ".config" / "autostart");
    }
    {
        ScopedEnv no_xdg("XDG_CONFIG_HOME", nullptr);
        ScopedEnv no_home("HOME", nullptr);
        // With neither variable there is no folder to look in, so is_enabled below must report an
        // error and not a plain false.
        EXPECT_FALSE(autostart_dir().has_value());
        EXPECT_FALSE(enable(entry_).has_value());
        EXPECT_FALSE(is_enabled(entry_).has_value());
    }
}

TEST_F(AutostartTest, EntryMarkedHiddenOrSwitchedOffIsNotEnabled) {
    fs::create_directories(entry_file().parent_path());
    const char* bodies[] = {
        "[Desktop Entry]\nType=Application\nExec=/x --minimized\nHidden=true\n",
        "[Desktop Entry]\nType=Application\nExec=/x --minimized\nX-GNOME-Autostart-enabled=false\n",
    };
    for (const char* body : bodies) {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before is_enabled reads it. Opening truncates, so each body replaces the last.
        std::ofstream(entry_file()) << body;
        EXPECT_EQ(is_enabled(entry_), false) << body;
    }
    // The same key in another group does not count.
    std::ofstream(entry_file()) << "[Desktop Entry]\nExec=/x\n[Desktop Action a]\nHidden=true\n";
    // Exec=/x is not the path in entry_, so the answer does not depend on which program the entry
    // starts.
    EXPECT_EQ(is_enabled(entry_), true);
}

TEST_F(AutostartTest, ErrorsWhenTheFileSystemIsInTheWay) {
    // A file where the autostart folder should be.
    fs::create_directories(root_ / "config");
    std::ofstream(root_ / "config" / "autostart") << "not a folder";
    EXPECT_FALSE(enable(entry_).has_value());

    // A folder named like the entry.
    fs::remove(root_ / "config" / "autostart");
    fs::create_directories(entry_file());
    EXPECT_FALSE(enable(entry_).has_value());
    EXPECT_FALSE(is_enabled(entry_).has_value());
    // The folder is empty, and std::filesystem::remove would delete an empty folder, so disable
    // has to tell a folder from a file.
    EXPECT_FALSE(disable(entry_).has_value());
    EXPECT_TRUE(fs::is_directory(entry_file())) << "disable removed a folder";

    // No program path, no entry.
    fs::remove(entry_file());
    entry_.executable.clear();
    EXPECT_FALSE(enable(entry_).has_value());
    EXPECT_FALSE(fs::exists(entry_file()));
}

TEST(AutostartEntry, NamesTheRunningProgramWithTheMinimizedFlag) {
    Entry entry = application_entry();
    EXPECT_TRUE(entry.executable.is_absolute());
    // Both sides are resolved, because the entry may name the program through a link.
    EXPECT_EQ(fs::canonical(entry.executable), fs::canonical("/proc/self/exe"));
    EXPECT_EQ(entry.arguments, std::vector<std::string>{"--minimized"});
    EXPECT_EQ(entry.file_name, "kestrum.desktop");
}

}  // namespace

namespace {

// An updater-installed program is started through `current`, so an entry
// written by one version still starts the next.
TEST(AutostartEntry, NamesAnUpdaterInstallThroughItsCurrentLink) {
    const fs::path root = fs::temp_directory_path() / ("kestrum-autostart-layout-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "app" / "versions" / "0.8.2");
    std::ofstream(root / "app" / "versions" / "0.8.2" / "kestrum") << "program";
    // A relative target is resolved from the folder holding the link, here `app`.
    fs::create_directory_symlink("versions/0.8.2", root / "app" / "current");
    fs::create_directories(root / "loose" / "versions" / "0.8.2");  // no `current` beside it
    // Only the prefix is made canonical. Resolving the whole path would follow `current` into
    // versions/0.8.2, the very path the entry must avoid.
    const fs::path installed = fs::canonical(root / "app") / "current" / "kestrum";

    struct Case {
        fs::path exe;
        fs::path expected;
    } cases[] = {
        {root / "app" / "versions" / "0.8.2" / "kestrum", installed},
        {root / "app" / "current" / "kestrum", installed},
        {"/usr/bin/kestrum", "/usr/bin/kestrum"},
        {root / "loose" / "versions" / "0.8.2" / "kestrum", root / "loose" / "versions" / "0.8.2" / "kestrum"},
    };
    // The versioned path and the `current` path both map to `installed`; without a `current` link
    // the given path comes back unchanged.
    for (const auto& c : cases) {
        Entry entry = application_entry_for(c.exe);
        EXPECT_EQ(entry.executable, c.expected) << c.exe;
        EXPECT_EQ(entry.arguments, std::vector<std::string>{"--minimized"});
    }
    fs::remove_all(root);
}

}  // namespace
