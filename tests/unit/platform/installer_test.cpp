// Atomic install: the layout of an installed program, secure extraction,
// `current` switched with one rename, faults and crashes between the steps,
// and the program a restart runs.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/update/process_exec.hpp"
#include "platform/update/installer.hpp"
#include "update_test_util.hpp"

namespace vqt::platform::update {
namespace {

using namespace vqt::update_test;

class InstallerTest : public ::testing::Test {
protected:
    // Declared first because `prefix` is made inside it, and `layout` is in turn built from
    // `prefix`.
    TempDir tmp;
    fs::path prefix = make_installed_layout(tmp.path());
    InstallLayout layout{prefix, "kestrum"};

    std::expected<void, std::string> install(const std::string& package, const std::string& version,
                                             Installer::StepHook hook = {}) {
        // Each call makes a new Installer from the current `layout`, so nothing but the disk
        // carries over between installs and a test may change `layout` first.
        return Installer(layout, std::move(hook)).install(bytes_of(package), version);
    }
};

TEST_F(InstallerTest, InstallsAPackageAndSwitchesCurrent) {
    // Resolved before the switch, so it goes on naming the 0.8.2 folder after `current` points
    // elsewhere.
    auto before = fs::canonical(prefix / "current");
    ASSERT_TRUE(install(make_package(program_entries("0.8.3")), "0.8.3"));
    EXPECT_EQ(current_version(prefix), "0.8.3");
    EXPECT_TRUE(fs::is_symlink(prefix / "current"));
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/0.8.3"));  // relative: the prefix may move
    EXPECT_EQ(read_file(before / "share" / "version.txt"), "0.8.2");               // the old version stays whole
    // fs::status follows links, so these are the permissions of the program file itself.
    auto exe = fs::status(prefix / "current" / "kestrum").permissions();
    EXPECT_NE(exe & fs::perms::owner_exec, fs::perms::none);
    // No staging folder or temporary link is left behind.
    for (const auto& e : fs::directory_iterator(prefix)) EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();

    // A second install on top of the first shows that a link made by an install can be replaced
    // like the initial one.
    ASSERT_TRUE(install(make_package(program_entries("0.9.0-beta.1")), "0.9.0-beta.1"));
    EXPECT_EQ(current_version(prefix), "0.9.0-beta.1");
}

TEST_F(InstallerTest, RefusesUnsafeOrUnusablePackagesAndChangesNothing) {
    auto ok_files = program_entries("0.8.3");
    // Adds the bad entry to an otherwise complete package, so nothing but that entry can be the
    // reason for the refusal.
    auto with = [&](std::vector<Entry> extra) {
        auto all = ok_files;
        all.insert(all.end(), extra.begin(), extra.end());
        return make_package(all);
    };
    struct Case {
        const char* what;
        std::string package;
        std::string version;
        const char* error_part;
    };
    // `share/../../evil` goes one level down and two up, so it ends outside although it starts
    // with a harmless folder. `out/evil` has no dots at all: it would escape only through the link
    // `out` extracted just before it, so looking at names alone cannot catch it.
    const Case cases[] = {
        {"dot-dot entry", with({{Entry::file, "../evil", "x"}}), "0.8.3", "unsafe path: ../evil"},
        {"nested dot-dot", with({{Entry::file, "share/../../evil", "x"}}), "0.8.3", "unsafe path"},
        {"absolute entry", with({{Entry::file, (tmp.path() / "abs-evil").string(), "x"}}), "0.8.3", "unsafe path"},
        {"write through a symlink", with({{Entry::symlink, "out", ".."}, {Entry::file, "out/evil", "x"}}), "0.8.3",
         "cannot be extracted at out/evil"},
        {"no program", make_package({{Entry::file, "readme.txt", "hi"}}), "0.8.3", "does not contain the program kestrum"},
        {"program not executable", make_package({{Entry::file, "kestrum", "x", 0644}}), "0.8.3", "does not contain the program"},
        {"not an archive", "this is not a tar.gz", "0.8.3", "update package"},
        {"empty bytes", "", "0.8.3", "update package"},
        {"version naming a path", make_package(program_entries("0.8.3")), "../0.8.3", "cannot name a folder"},
        {"version already running", make_package(program_entries("0.8.2")), "0.8.2", "already installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Covers the whole temporary folder and not just the prefix, so files that escaped and
        // staging leftovers both show up as a difference.
        auto before = snapshot(tmp.path());
        auto r = install(c.package, c.version);
        ASSERT_FALSE(r);
        // Only part of the message is compared, enough to prove that the package failed for the
        // intended reason.
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
        EXPECT_EQ(snapshot(tmp.path()), before);
        EXPECT_FALSE(fs::exists(tmp.path() / "evil"));
        EXPECT_FALSE(fs::exists(tmp.path() / "abs-evil"));
        EXPECT_EQ(current_version(prefix), "0.8.2");
    }
}

TEST_F(InstallerTest, AFaultBeforeAnyStepLeavesACompleteCurrentAndTheNextInstallWorks) {
    for (auto fault : {InstallStep::extracting, InstallStep::staging, InstallStep::linking, InstallStep::switching}) {
        SCOPED_TRACE(std::string(to_string(fault)));
        TempDir t;
        // Each round gets its own install, and the fixture's `prefix` and `layout` are pointed at
        // it because install() reads them. They belong to this round only.
        prefix = make_installed_layout(t.path());
        layout = InstallLayout{prefix, "kestrum"};
        std::vector<InstallStep> seen;
        auto r = install(make_package(program_entries("0.8.3")), "0.8.3", [&](InstallStep s) -> std::expected<void, std::string> {
            seen.push_back(s);
            // The hook runs before its step. An error from it ends the install and must come back
            // with its text unchanged.
            if (s == fault) return std::unexpected("injected fault");
            return {};
        });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "injected fault");
        // The faulty step is the last one announced, so nothing ran after it.
        EXPECT_EQ(seen.back(), fault);
        EXPECT_EQ(current_version(prefix), "0.8.2");

        // Runs without a hook on the same prefix, so whatever the failed attempt left must not
        // block a retry.
        ASSERT_TRUE(install(make_package(program_entries("0.8.3")), "0.8.3"));
        EXPECT_EQ(current_version(prefix), "0.8.3");
    }
}

// A process killed between two steps: nothing cleans up after it.
TEST_F(InstallerTest, ACrashBetweenAnyTwoStepsLeavesACompleteCurrent) {
    const auto package = make_package(program_entries("0.8.3"));
    for (auto crash : {InstallStep::extracting, InstallStep::staging, InstallStep::linking, InstallStep::switching}) {
        SCOPED_TRACE(std::string(to_string(crash)));
        TempDir t;
        auto p = make_installed_layout(t.path());
        // The install runs in a child process, so that it can die halfway while the test goes on.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Installer installer(InstallLayout{p, "kestrum"}, [crash](InstallStep s) -> std::expected<void, std::string> {
                // _exit runs no destructors or exit handlers, so staged files and links stay as a
                // killed process would leave them. Code 42 means the wanted step was reached; the
                // 1 below means install returned without getting there.
                if (s == crash) ::_exit(42);
                return {};
            });
            (void)installer.install(bytes_of(package), "0.8.3");
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The exit code has a meaning only if the child exited and was not ended by a signal.
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 42);
        // Even a crash just before the switch leaves the old version current, because the link has
        // not been touched yet.
        EXPECT_EQ(current_version(p), "0.8.2");

        // Leftovers of the crash do not stop the next install.
        ASSERT_TRUE(Installer(InstallLayout{p, "kestrum"}).install(bytes_of(package), "0.8.3"));
        EXPECT_EQ(current_version(p), "0.8.3");
    }
}

TEST(InstallLayoutTest, FindsThePrefixOnlyForAnInstalledProgram) {
    TempDir tmp;
    auto prefix = make_installed_layout(tmp.path());
    // The versioned path and the path through `current` must lead to the same prefix, since the
    // program can be started either way.
    auto a = layout_for_executable(prefix / "versions" / "0.8.2" / "kestrum");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->prefix, prefix);
    EXPECT_EQ(a->executable, "kestrum");
    auto b = layout_for_executable(prefix / "current" / "kestrum");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->prefix, prefix);

    write_file(tmp.path() / "plain" / "kestrum", "x");
    // Two near misses: `nolink` has a versions folder but no `current`, and `realdir` has
    // `current` as a real folder and not a link. Neither may be taken for an installed program.
    fs::create_directories(tmp.path() / "nolink" / "versions" / "1.0.0");
    fs::create_directories(tmp.path() / "realdir" / "current");
    for (auto exe : {tmp.path() / "plain" / "kestrum", tmp.path() / "nolink" / "versions" / "1.0.0" / "kestrum",
                     tmp.path() / "realdir" / "current" / "kestrum", fs::path("/usr/bin/kestrum")}) {
        auto r = layout_for_executable(exe);
        ASSERT_FALSE(r) << exe;
        EXPECT_EQ(r.error(), "the application was not installed from an update package; install the update manually");
    }
    // The test binary itself was not installed from a package.
    EXPECT_FALSE(running_layout());
}

TEST(RestartTest, ExecsCurrentInTheSameProcessWithOtherDescriptorsClosed) {
    TempDir tmp;
    auto prefix = tmp.path() / "app";
    auto report = tmp.path() / "report";
    // The probe writes its process id and then its open descriptors, one per line. It writes to a
    // .tmp file and renames it, so the report is either complete or absent.
    write_file(prefix / "versions" / "1.0.0" / "probe",
               "#!/bin/sh\necho $$ > " + report.string() + ".tmp\nls /proc/$$/fd >> " + report.string() +
                   ".tmp\nmv " + report.string() + ".tmp " + report.string() + "\n",
               fs::perms::owner_all);
    fs::create_directory_symlink("versions/1.0.0", prefix / "current");
    auto program = restart_program(InstallLayout{fs::canonical(prefix), "probe"});
    ASSERT_TRUE(program) << program.error();
    // The path keeps `current` unresolved, so a restart after an install runs the new version and
    // not the one that was running.
    EXPECT_EQ(*program, fs::canonical(prefix) / "current" / "probe");

    // What the shell does with it once its exit path has run.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::open("/dev/null", O_RDONLY);  // inherited unless closed on exec
        // A copy made by dup2 does not carry the close-on-exec flag, so 57 would survive the exec
        // unless exec_program sees to it. The fixed number is easy to look for in the report. Code
        // 2 means this setup failed.
        if (fd < 0 || ::dup2(fd, 57) < 0) ::_exit(2);
        (void)process::exec_program(program->string(), {"kestrum", "--minimized"}, "");
        ::_exit(3);  // exec failed
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Zero comes from the script's last command, so the probe ran to its end; 2 or 3 would come
    // from the child code above.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::istringstream in(read_file(report));
    pid_t pid = 0;
    in >> pid;
    // exec keeps the process id, so the probe must report the id of the forked child. A program
    // started as a new process would show another one.
    EXPECT_EQ(pid, child);
    std::vector<int> fds;
    // Reads the remaining numbers until the end of the report.
    for (int fd; in >> fd;) fds.push_back(fd);
    EXPECT_EQ(std::count(fds.begin(), fds.end(), 57), 0);
    // Standard input must still be open. Finding it also shows that the list was really read, so
    // the missing 57 is not just an empty report.
    EXPECT_EQ(std::count(fds.begin(), fds.end(), 0), 1);
}

TEST(RestartTest, AProgramThatCannotStartIsRefusedBeforeTheRestart) {
    TempDir tmp;
    auto prefix = tmp.path() / "app";
    // Readable but without execute permission, so the file is found and still cannot be started.
    write_file(prefix / "versions" / "1.0.0" / "plain", "not a program\n", fs::perms::owner_read);
    fs::create_directories(prefix / "versions" / "1.0.0" / "folder");
    fs::create_directory_symlink("versions/1.0.0", prefix / "current");
    const auto root = fs::canonical(prefix);
    struct Case {
        const char* executable;
        std::string error;
    };
    // The first two end in the system's own error text. The folder needs a check of its own,
    // because execute permission on a folder means it may be entered, not run.
    const Case cases[] = {
        {"none", "cannot start " + (root / "current" / "none").string() + ": No such file or directory"},
        {"plain", "cannot start " + (root / "current" / "plain").string() + ": Permission denied"},
        {"folder", "cannot start " + (root / "current" / "folder").string() + ": not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        // restart_program only inspects the path here and returns an error, so the caller learns
        // of the problem while the old program is still running.
        auto r = restart_program(InstallLayout{root, c.executable});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // The exec itself says why it failed.
    auto failed = process::exec_program((root / "current" / "none").string(), {"kestrum"}, "");
    // exec_program comes back only when the exec failed, so its result is the error text. It is
    // called without a fork here, which works because the program does not exist.
    EXPECT_EQ(failed, "cannot start " + (root / "current" / "none").string() + ": No such file or directory");
}

}  // namespace
}  // namespace vqt::platform::update
