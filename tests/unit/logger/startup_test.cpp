// The whole start-up of the process log. setup_logging runs once per process,
// so each case runs it in a forked child with its own HOME, VQT_LOG and
// standard error, and reports the statics back as JSON.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include <sys/stat.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "app/log_access.hpp"
#include "ui_state/global_app_handle.hpp"
#include "logger/logger.hpp"
#include "logger_test_util.hpp"
#include "rt/panic.hpp"
#include "support/recording_app_handle.hpp"

namespace vqt::logger {
namespace {
using namespace test_util;
using json = nlohmann::json;
using Env = std::map<std::string, std::optional<std::string>>;  // nullopt: unset

// status is the exit code, or -1 if the fork failed or a signal ended the child. report stays null
// when the child left no report text.
struct ChildResult {
    int status = -1;
    std::string err;  // the child's standard error
    json report;
};

// Runs setup_logging in a child with `env` and `cwd`, writes a few probe
// messages and a panic, runs `then` and reports the logger's statics.
ChildResult run_startup(const fs::path& scratch, const Env& env, const fs::path& cwd,
                        std::function<void()> then = nullptr) {
    const fs::path err_file = scratch / "child-stderr.txt";
    const fs::path report_file = scratch / "child-report.json";
    ::fflush(nullptr);
    // The flush just before keeps pending stdio output from being held by both processes. The
    // child leaves through _exit, so the test framework's exit handlers and the static destructors
    // do not run a second time there.
    pid_t pid = ::fork();
    if (pid == 0) {
        // Exit codes: 0 for a complete run, 3 for an exception, 4 when the working directory could
        // not be entered.
        int code = 0;
        try {
            // This changes the environment of the child alone. Variables missing from the map are
            // inherited from the test process.
            for (const auto& [k, v] : env) {
                if (v) ::setenv(k.c_str(), v->c_str(), 1);
                else ::unsetenv(k.c_str());
            }
            if (::chdir(cwd.c_str()) != 0) ::_exit(4);
            // Standard error is redirected before any logging code runs, so start-up warnings land
            // in the file that the parent compares.
            int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, STDERR_FILENO);
            ::close(fd);
            rt::set_current_thread_name("main");
            // A fresh process starts with no panics counted (other tests in this one may have panicked).
            PANIC_SEQ = 0;
            LAST_PANIC_BACKTRACE_MS = 0;
            // The hook in place before start-up: the report must call it last.
            rt::set_panic_hook([](const rt::PanicInfo& info) {
                // A raw write bypasses stdio buffers, which _exit would not flush.
                std::string text = "previous hook: " + info.message + "\n";
                (void)!::write(STDERR_FILENO, text.data(), text.size());
            });
            // The handle has to be installed before the notice is raised, since the report reads
            // the notice back from its recorded events.
            auto handle = std::make_shared<test::RecordingAppHandle>();
            global_app_handle::set_app_handle(handle);

            // As the start-up does: set the log up, then raise the notice.
            setup_logging();
            if (LOG_ACCESS_FAILED.load()) emit_access_warning();

            // One debug and one info message each for a program target and a platform target, so
            // that the tests can see the two kinds filtered separately.
            VQT_LOG_AT(Level::Debug, "app_lib::config::cache", "probe program debug");
            VQT_LOG_AT(Level::Info, "app_lib::smart_card", "probe program info");
            VQT_LOG_AT(Level::Debug, "mosquitto", "probe platform debug");
            VQT_LOG_AT(Level::Info, "mosquitto", "probe platform info");
            rt::report_panic(rt::PanicInfo{"probe panic", "probe.cpp:1", "main"});
            // Runs after the probes but before the report and _exit. A test that depends on a
            // background thread has to wait here, because _exit ends such threads.
            if (then) then();

            json r;
            r["access_failed"] = LOG_ACCESS_FAILED.load();
            // A null pointer means start-up did not set the value. It is reported as JSON null,
            // which the tests tell apart from an empty path.
            const fs::path* active = ACTIVE_LOG_DIR.get();
            r["active_dir"] = active ? json(active->string()) : json(nullptr);
            const Level* baseline = BASELINE_LEVEL.get();
            r["baseline"] = baseline ? json(std::string(level_word(*baseline))) : json(nullptr);
            r["max_level"] = std::string(level_word(max_level()));
            r["log_txt"] = log_file_paths().first.string();
            r["notices"] = json::array();
            for (const auto& e : handle->events_named("global-notification"))
                r["notices"].push_back(json::parse(e.payload.dump()));
            // Written last, so a child that throws on the way does not get to write its report.
            write_file(report_file, r.dump());
        } catch (...) {
            // The exception must not leave this block: the child would unwind into its copy of the
            // test framework and carry on running tests.
            code = 3;
        }
        ::_exit(code);
    }
    ChildResult result;
    if (pid < 0) return result;
    int status = 0;
    // Longer than the 150 seconds the archiving test waits inside the child, so that wait can run
    // out before the child is killed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    // With WNOHANG, waitpid returns 0 while the child is still running. The call that returns
    // something else has also collected the status, so no second wait is needed.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        // A child that hangs is killed and then reaped with a blocking wait. Its status shows a
        // signal, which becomes -1 below and fails the caller's check for 0.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.err = read_file(err_file);
    std::string text = read_file(report_file);
    if (!text.empty()) result.report = json::parse(text);
    return result;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// run_startup raises one panic as its last probe, so this line ends the expected standard error of
// a complete run.
const std::string PANIC_STDERR = "previous hook: probe panic\n";

// Each test gets its own tree below tmp, and the children's home, runtime and temporary folders
// all point into it. Documents is left out on purpose: tests either let start-up create it or
// block it with a file.
class LoggerStartup : public ::testing::Test {
protected:
    TempDir tmp;
    // The paths below are built from tmp and from one another in declaration order, so reordering
    // these members would read a path before it is constructed.
    fs::path home = tmp.path() / "home";
    fs::path run_dir = tmp.path() / "run";
    fs::path preferred = home / "Documents" / "vqt";
    fs::path temp_dir = tmp.path() / "temp";  // the temporary directory the children see
    // The folder name carries the effective user id, which the child inherits, so parent and child
    // compute the same path.
    fs::path temp_fallback = temp_dir / fmt::format("vqt-{}", ::geteuid());
    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(temp_dir);
        fs::create_directories(run_dir);
        // XDG expects the runtime directory to be accessible to its owner alone.
        fs::permissions(run_dir, fs::perms::owner_all);
    }
    // Gives every variable listed here a definite state, so the settings of the machine running
    // the tests do not leak in. With XDG_CACHE_HOME unset, the cache candidate is ~/.cache.
    Env env(std::optional<std::string> vqt_log) const {
        return {{"HOME", home.string()},
                {"VQT_LOG", std::move(vqt_log)},
                {"XDG_RUNTIME_DIR", run_dir.string()},
                {"XDG_CACHE_HOME", std::nullopt},
                {"TMPDIR", temp_dir.string()}};
    }
};

TEST_F(LoggerStartup, VqtLogDecidesLevelWarningsAndBanner) {
    // baseline is checked against both the stored baseline level and the effective maximum.
    // program_debug and platform_info say whether those two probes reach the file.
    struct Case {
        std::optional<std::string> vqt_log;
        std::string warnings;  // on standard error
        std::optional<std::string> banner_level;  // nullopt: no banner
        bool program_debug, platform_info;
        std::string baseline;
    };
    // In "warn,smart_card=debug" the module item raises the overall level to debug, so the debug
    // probe from config::cache passes although it belongs to another module. In
    // "smart_card=loud,trace" the bad item costs a warning and trace still applies.
    const Case cases[] = {
        {std::nullopt, "", "info", false, true, "info"},
        {"DEBUG ", "", "DEBUG ", true, true, "debug"},
        {"verbose", "VQT_LOG: unknown level 'verbose'\n", "verbose", false, true, "info"},
        {"", "", "", false, true, "info"},
        {"off", "", std::nullopt, false, false, "off"},
        {"warn,smart_card=debug", "", "warn,smart_card=debug", true, true, "debug"},
        {"error", "", std::nullopt, false, false, "error"},
        {"smart_card=loud,trace", "VQT_LOG: unknown level in 'smart_card=loud'\n", "smart_card=loud,trace", true, true,
         "trace"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vqt_log ? "VQT_LOG='" + *c.vqt_log + "'" : std::string("VQT_LOG unset"));
        // Start-up appends to an existing log.txt, so lines left by the previous case would
        // satisfy or break the searches below.
        fs::remove_all(home / "Documents");
        auto r = run_startup(tmp.path(), env(c.vqt_log), tmp.path());
        ASSERT_EQ(r.status, 0) << r.err;
        // Compared whole, so an extra message or a different order fails too.
        EXPECT_EQ(r.err, c.warnings + PANIC_STDERR);
        EXPECT_EQ(r.report["access_failed"], false);
        EXPECT_EQ(r.report["active_dir"], preferred.string());
        EXPECT_EQ(r.report["baseline"], c.baseline);
        EXPECT_EQ(r.report["max_level"], c.baseline);
        EXPECT_TRUE(r.report["notices"].empty());

        const std::string log = read_file(preferred / "log.txt");
        // Whether info lines pass in this table. Off and error are the two baselines here that
        // stop them; a new case with a warn baseline would have to be added to this condition.
        const bool info = c.baseline != "off" && c.baseline != "error";
        if (c.banner_level) {
            EXPECT_TRUE(contains(log, " INFO  [logger] -== Application is launched ==- (version: " VQT_VERSION
                                      ", log level: " + *c.banner_level + ")\n"))
                << log;
        } else {
            EXPECT_FALSE(contains(log, "Application is launched")) << log;
        }
        // The system line is written at info level, so it appears or vanishes with the other info
        // lines.
        EXPECT_EQ(std::regex_search(log, std::regex(R"(INFO  \[logger\] OS Type: \S+, OS Release: .+, Hostname: .+, )"
                                                    R"(Number of CPUs: \d+ \(.+\), Memory: .+\n)")),
                  info)
            << log;
        // The target appears without its leading "app_lib::".
        EXPECT_EQ(contains(log, "[config::cache] probe program debug\n"), c.program_debug) << log;
        EXPECT_EQ(contains(log, "[smart_card] probe program info\n"), info) << log;
        // Platform debug output stays out in every case, including the one with trace.
        EXPECT_FALSE(contains(log, "probe platform debug")) << log;
        EXPECT_EQ(contains(log, "[mosquitto] probe platform info\n"), c.platform_info) << log;
        // The panic is logged as an error, so it still gets through at baseline error and
        // disappears only at off. The number is 1 because the child reset the counter.
        EXPECT_EQ(contains(log, " ERROR [logger] PANIC #1 in thread 'main' at probe.cpp:1: probe panic\n"),
                  c.baseline != "off")
            << log;
    }
}

TEST_F(LoggerStartup, FallsBackToThePrivateFolderWhenDocumentsIsAFile) {
    // A regular file in the middle of the path makes creating the folder fail with "Not a
    // directory", whatever rights the user running the test has.
    write_file(home / "Documents", "a file where a folder belongs");
    auto r = run_startup(tmp.path(), env(std::nullopt), tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path fallback = run_dir / "vqt";
    EXPECT_EQ(r.err, fmt::format("Failed to create log directory {}: Not a directory\n", quoted(preferred)) +
                         PANIC_STDERR);
    EXPECT_EQ(r.report["access_failed"], true);
    EXPECT_EQ(r.report["active_dir"], fallback.string());
    EXPECT_EQ(r.report["log_txt"], (fallback / "log.txt").string());
    ASSERT_EQ(r.report["notices"].size(), 1u);
    // The whole object is compared, so an added field would fail the test as well.
    EXPECT_EQ(r.report["notices"][0],
              (json{{"notification_type", "access"},
                    {"message", fmt::format("No permission to write the log in {}; logging to {} instead",
                                            quoted(preferred), quoted(fallback))}}));
    EXPECT_TRUE(contains(read_file(fallback / "log.txt"), "-== Application is launched ==-"));
    struct stat st {};
    // lstat looks at the entry itself, so a symlink to a private folder would not pass for one.
    // The mask leaves just the permission bits: the owner has full access and nobody else has any.
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LoggerStartup, SymlinkedLogFileIsNotFollowed) {
    fs::create_directories(preferred);
    write_file(home / "elsewhere.txt", "untouched\n");
    // The folder itself is usable here and only the file is refused. Start-up therefore complains
    // about the log file, not the directory, and still abandons the whole folder.
    fs::create_symlink(home / "elsewhere.txt", preferred / "log.txt");
    auto r = run_startup(tmp.path(), env(std::nullopt), tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the beginning is compared; the system's reason after the colon is left open.
    EXPECT_TRUE(r.err.starts_with(fmt::format("Failed to create log file in {}: ", quoted(preferred)))) << r.err;
    EXPECT_EQ(r.report["active_dir"], (run_dir / "vqt").string());
    EXPECT_EQ(r.report["access_failed"], true);
    EXPECT_EQ(read_file(home / "elsewhere.txt"), "untouched\n");
}

TEST_F(LoggerStartup, FallbackOwnedByNobodyElseAndNotASymlink) {
    // The fallback name is taken by a symlink to a folder that is not private:
    // refused, and the next private candidate is used instead.
    write_file(home / "Documents", "file");
    fs::create_directories(tmp.path() / "open");
    fs::create_directory_symlink(tmp.path() / "open", run_dir / "vqt");
    auto r = run_startup(tmp.path(), env(std::nullopt), tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, fmt::format("Failed to create log directory {}: ", quoted(run_dir / "vqt")))) << r.err;
    // The runtime folder is refused and XDG_CACHE_HOME is unset, which makes ~/.cache the next
    // candidate.
    EXPECT_EQ(r.report["active_dir"], (home / ".cache" / "vqt").string());
    // Nothing may have been created through the link on the way to the refusal.
    EXPECT_TRUE(names_in(tmp.path() / "open").empty());
}

TEST_F(LoggerStartup, EachPrivateCandidateIsTriedInTurnTheTemporaryFolderLast) {
    // Folders are made unusable by structure (a regular file where a folder
    // belongs), which holds for root too.
    const fs::path blocker = tmp.path() / "blocker";
    const fs::path cache_home = tmp.path() / "cache";
    // runtime and cache are the values of XDG_RUNTIME_DIR and XDG_CACHE_HOME, with nullopt for
    // unset. An unset variable contributes no candidate, so refused has no entry for it.
    struct Case {
        std::string what;
        std::vector<fs::path> files;  // regular files put in place first
        std::optional<std::string> runtime, cache;
        std::vector<fs::path> refused;  // candidates after the preferred one that fail, in order
        fs::path chosen;
    };
    // The order under test is the runtime folder, the cache home, ~/.cache and then the temporary
    // folder. The last case walks through all of it: three refusals in that order, then
    // temp_fallback.
    const std::vector<Case> cases = {
        {"runtime folder taken by a file: the cache home", {run_dir / "vqt"}, run_dir.string(), cache_home.string(),
         {run_dir / "vqt"}, cache_home / "vqt"},
        {"cache home unusable: ~/.cache", {blocker}, std::nullopt, (blocker / "cache").string(),
         {blocker / "cache" / "vqt"}, home / ".cache" / "vqt"},
        {"XDG unset, ~/.cache a file: the temporary folder", {home / ".cache"}, std::nullopt, std::nullopt,
         {home / ".cache" / "vqt"}, temp_fallback},
        {"every XDG folder and ~/.cache unusable: the temporary folder", {run_dir / "vqt", blocker, home / ".cache"},
         run_dir.string(), (blocker / "cache").string(),
         {run_dir / "vqt", blocker / "cache" / "vqt", home / ".cache" / "vqt"}, temp_fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what the previous case left, be it a blocking file or a folder start-up created.
        // Without this, an earlier blocker would refuse a candidate that this case expects to
        // work.
        for (const auto& p : {run_dir / "vqt", blocker, cache_home, home / ".cache", temp_fallback}) fs::remove_all(p);
        write_file(home / "Documents", "a file where a folder belongs");
        for (const auto& f : c.files) write_file(f, "file");
        Env e = env(std::nullopt);
        e["XDG_RUNTIME_DIR"] = c.runtime;
        e["XDG_CACHE_HOME"] = c.cache;
        auto r = run_startup(tmp.path(), e, tmp.path());
        ASSERT_EQ(r.status, 0) << r.err;
        std::string expected_err = fmt::format("Failed to create log directory {}: Not a directory\n", quoted(preferred));
        // One message per refused candidate, in the order they were tried, so the comparison below
        // checks the sequence as well as the final choice.
        for (const auto& p : c.refused)
            expected_err += fmt::format("Failed to create log directory {}: Not a directory\n", quoted(p));
        EXPECT_EQ(r.err, expected_err + PANIC_STDERR);
        EXPECT_EQ(r.report["active_dir"], c.chosen.string());
        EXPECT_EQ(r.report["access_failed"], true);
        ASSERT_EQ(r.report["notices"].size(), 1u);
        EXPECT_EQ(r.report["notices"][0]["message"],
                  fmt::format("No permission to write the log in {}; logging to {} instead", quoted(preferred),
                              quoted(c.chosen)));
        EXPECT_TRUE(contains(read_file(c.chosen / "log.txt"), "-== Application is launched ==-"));
        struct stat st {};
        ASSERT_EQ(::lstat(c.chosen.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

TEST_F(LoggerStartup, NoUsableFolderMeansNoLogAtAll) {
    write_file(home / "Documents", "file");
    write_file(tmp.path() / "blocker", "file");
    write_file(home / ".cache", "file");
    write_file(temp_fallback, "file");
    // Asking for trace makes the "off" below meaningful: it comes from having no folder, not from
    // the requested level.
    Env e = env("trace");
    e["XDG_RUNTIME_DIR"] = std::nullopt;
    e["XDG_CACHE_HOME"] = (tmp.path() / "blocker" / "cache").string();
    auto r = run_startup(tmp.path(), e, tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // Four refusals: the preferred folder, the cache home, ~/.cache and the temporary folder. The
    // runtime folder is absent because its variable is unset. The panic still reaches the previous
    // hook.
    EXPECT_EQ(r.err, fmt::format("Failed to create log directory {}: Not a directory\n", quoted(preferred)) +
                         fmt::format("Failed to create log directory {}: Not a directory\n",
                                     quoted(tmp.path() / "blocker" / "cache" / "vqt")) +
                         fmt::format("Failed to create log directory {}: Not a directory\n",
                                     quoted(home / ".cache" / "vqt")) +
                         fmt::format("Failed to create log directory {}: Not a directory\n", quoted(temp_fallback)) +
                         PANIC_STDERR);
    EXPECT_EQ(r.report["access_failed"], true);
    EXPECT_EQ(r.report["active_dir"], nullptr);
    EXPECT_EQ(r.report["baseline"], nullptr);
    EXPECT_EQ(r.report["max_level"], "off");
    // With no active folder, the reported path falls back to the preferred one, which is also why
    // the notice below names that folder twice.
    EXPECT_EQ(r.report["log_txt"], (preferred / "log.txt").string());
    ASSERT_EQ(r.report["notices"].size(), 1u);
    EXPECT_EQ(r.report["notices"][0]["message"],
              fmt::format("No permission to write the log in {}; logging to {} instead", quoted(preferred),
                          quoted(preferred)));
}

TEST_F(LoggerStartup, WithoutHomeLogsBelowTheWorkingDirectory) {
    Env e = env(std::nullopt);
    e["HOME"] = std::nullopt;
    // A folder of its own, so that the relative log path resolves somewhere the parent can find
    // it.
    const fs::path cwd = tmp.path() / "cwd";
    fs::create_directories(cwd);
    auto r = run_startup(tmp.path(), e, cwd);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "Failed to read HOME env var (environment variable not found). Logging to current directory.\n" +
                  PANIC_STDERR);
    // The path is kept relative to the child's working directory. The parent has not changed its
    // own, so it reads the file through cwd below.
    EXPECT_EQ(r.report["active_dir"], "./vqt-logs");
    // A missing HOME is reported on standard error but does not count as lost access, so no notice
    // is due.
    EXPECT_EQ(r.report["access_failed"], false);
    EXPECT_TRUE(contains(read_file(cwd / "vqt-logs" / "log.txt"), "-== Application is launched ==-"));
}

TEST_F(LoggerStartup, ArchivesLeftoversAndAnOversizedPreviousGeneration) {
    fs::create_directories(preferred / "archive");
    write_file(preferred / "log.txt", "current generation\n");
    // Named the way the writer names a detached generation, as if a run had ended before archiving
    // it.
    write_file(preferred / "log.1.archiving.20250101_120000.0.txt", "leftover of an earlier run\n");
    {
        // Creates an empty file; the inner scope closes it before it is resized.
        std::ofstream big(preferred / "log.1.txt", std::ios::binary);
    }
    // Exactly the limit, the smallest size that start-up archives. Growing the file this way fills
    // it with zero bytes, which the content check at the end relies on.
    fs::resize_file(preferred / "log.1.txt", MAX_LOG_BYTES);
    write_file(preferred / "archive" / "log_20250101_120000.zip.part", "half-written");
    write_file(preferred / "archive" / "log_20250101_120000.zip", "an old archive");

    auto r = run_startup(tmp.path(), env(std::nullopt), tmp.path(), [&] {
        // The archiving thread is not waited for at exit: wait here.
        wait_until([&] {
            // The prefix covers both log.1.txt and the detached log.1.archiving files, so the wait
            // goes on until neither is left.
            for (const auto& n : names_in(preferred))
                if (n.starts_with("log.1.")) return false;
            // The old archive plus two new ones. The count also requires the half-written .part
            // file to be gone.
            return names_in(preferred / "archive").size() == 3;
        }, std::chrono::seconds(150));
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, PANIC_STDERR);
    // The result of the wait inside the child is not passed on, so the final state is checked
    // again here.
    EXPECT_EQ(names_in(preferred), (std::vector<std::string>{"archive", "log.txt"}));
    auto names = names_in(preferred / "archive");
    ASSERT_EQ(names.size(), 3u);
    // The names sort by date, which puts the archive dated 2025-01-01 ahead of those just made.
    EXPECT_EQ(names[0], "log_20250101_120000.zip");
    EXPECT_EQ(read_file(preferred / "archive" / names[0]), "an old archive");
    // In name order the new archives are in the order they were made: the leftover first.
    auto first = read_zip(preferred / "archive" / names[1]);
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.entries.at(0).data, "leftover of an earlier run\n");
    auto second = read_zip(preferred / "archive" / names[2]);
    ASSERT_TRUE(second.ok);
    ASSERT_EQ(second.entries.size(), 1u);
    EXPECT_EQ(second.entries[0].data.size(), MAX_LOG_BYTES);
    EXPECT_EQ(second.entries[0].data.find_first_not_of('\0'), std::string::npos);
    // The current generation goes on.
    EXPECT_TRUE(read_file(preferred / "log.txt").starts_with("current generation\n"));
}

TEST_F(LoggerStartup, ASmallerPreviousGenerationStays) {
    fs::create_directories(preferred);
    {
        std::ofstream big(preferred / "log.1.txt", std::ios::binary);
    }
    // One byte below the limit. Together with the previous test, this pins the boundary: a file of
    // MAX_LOG_BYTES is archived, a smaller one is kept.
    fs::resize_file(preferred / "log.1.txt", MAX_LOG_BYTES - 1);
    auto r = run_startup(tmp.path(), env(std::nullopt), tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // No archive folder either: it is not created when there is nothing to archive.
    EXPECT_EQ(names_in(preferred), (std::vector<std::string>{"log.1.txt", "log.txt"}));
    EXPECT_EQ(fs::file_size(preferred / "log.1.txt"), MAX_LOG_BYTES - 1);
}

}  // namespace
}  // namespace vqt::logger
