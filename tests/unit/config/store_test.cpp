// The configuration file on disk: path, load, the safe save and the write lock.

#include <future>

#include <gtest/gtest.h>

#include "config/store.hpp"
#include "config_env.hpp"
#include "support/log_capture.hpp"

namespace vqt::config::store {
namespace {

using test::Step;
namespace fs = std::filesystem;

// The class adds nothing of its own: members the tests use without declaring them, such as root_,
// come from test::ConfigEnv.
class Store : public test::ConfigEnv {};

types::ConfigurationFile sample(std::string name) {
    auto c = types::generate_default_config();
    c.name = std::move(name);
    // The arrow needs the default configuration to carry a server section; TheDefaultConfig test
    // in types_test.cpp holds it to that.
    c.server->password = "secret";
    c.cards["ABCDEFGH12345678"].iccid = "89AB";
    return c;
}

TEST_F(Store, PathIsUnderHomeAndTheFolderIsCreated) {
    test::LogCapture logs;
    auto p = get_config_path();
    ASSERT_TRUE(p.has_value()) << p.error().text();
    EXPECT_EQ(*p, config_path());
    EXPECT_TRUE(fs::is_directory(dir()));
    EXPECT_TRUE(logs.contains("Home directory found: " + root_.string()));
    EXPECT_TRUE(logs.contains("Final config file path: \"" + config_path().string() + "\""));

    // A file where the folder should be: the folder cannot be created.
    fs::remove_all(root_ / "Documents");
    // The unnamed stream is destroyed at the end of this statement, so the regular file is on disk
    // and closed before the next call tries to create a folder beneath it.
    std::ofstream(root_ / "Documents") << "not a folder";
    auto blocked = get_config_path();
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(logs.contains("Failed to create config directory \"" + dir().string() + "\": "));

    ::unsetenv("HOME");
    // HOME is now missing altogether, which is an error; a HOME that is set but empty is accepted,
    // as the next test shows.
    auto none = get_config_path();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().text(), "Failed to get home directory environment variable");
    EXPECT_TRUE(logs.contains("Failed to get home directory environment variable: "));
}

TEST_F(Store, EmptyHomeGivesAPathRelativeToTheWorkingFolder) {
    auto cwd = fs::current_path();
    fs::current_path(root_);
    ::setenv("HOME", "", 1);
    auto p = get_config_path();
    // The working folder belongs to the whole process, so it is put back before the first
    // assertion: a failing ASSERT returns at once and would leave later tests running inside
    // root_.
    fs::current_path(cwd);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, fs::path("Documents/vqt/config.yaml"));
    EXPECT_TRUE(fs::is_directory(root_ / "Documents" / "vqt"));
}

TEST_F(Store, SaveWritesAnOwnerOnlyFileThatLoadsBack) {
    auto path = get_config_path().value();
    auto c = sample("first");
    ASSERT_TRUE(save_config(path, c).has_value());
    EXPECT_EQ(mode(path), 0600u);
    EXPECT_FALSE(fs::exists(dir() / "config.yaml.tmp"));
    EXPECT_EQ(load(), c);

    // A leftover temporary file with wider permissions is narrowed and used.
    std::ofstream(dir() / "config.yaml.tmp") << "stale";
    fs::permissions(dir() / "config.yaml.tmp", fs::perms(0644));
    // Both the leftover and the saved file are 0644 here, so the 0600 expected below has to come
    // from the save and cannot be a mode that was already on disk.
    fs::permissions(path, fs::perms(0644));
    auto d = sample("second");
    ASSERT_TRUE(save_config(path, d).has_value());
    EXPECT_EQ(mode(path), 0600u);
    EXPECT_FALSE(fs::exists(dir() / "config.yaml.tmp"));
    EXPECT_EQ(load(), d);
}

TEST_F(Store, AFailedSaveAtAnyStepLeavesThePreviousFile) {
    auto path = get_config_path().value();
    auto old = sample("old");
    ASSERT_TRUE(save_config(path, old).has_value());
    // The raw bytes are kept as well as the parsed object, since a rewritten file could differ in
    // text and still load as an equal configuration.
    const std::string before = read(path);

    for (Step step : {Step::Open, Step::Chmod, Step::Write, Step::Sync, Step::Close, Step::Rename}) {
        // Each call replaces the step set before it: the last turn of the loop sets Rename, yet
        // the save after the loop succeeds once SyncDir is set instead.
        fail_step(step);
        auto r = save_config(path, sample("new"));
        EXPECT_FALSE(r.has_value()) << static_cast<int>(step);
        EXPECT_EQ(read(path), before) << static_cast<int>(step);
        EXPECT_FALSE(fs::exists(dir() / "config.yaml.tmp")) << static_cast<int>(step);
        EXPECT_EQ(load(), old);
    }
    // The folder flush is best effort: its failure does not fail the save.
    fail_step(Step::SyncDir);
    // The new name loads although the flush failed, so the file had already been replaced when the
    // folder flush was tried.
    EXPECT_TRUE(save_config(path, sample("new")).has_value());
    EXPECT_EQ(load().name, "new");
}

TEST_F(Store, ATemporaryPathThatIsAFolderFailsTheSaveByStructure) {
    auto path = get_config_path().value();
    ASSERT_TRUE(save_config(path, sample("old")).has_value());
    fs::create_directory(dir() / "config.yaml.tmp");
    auto r = save_config(path, sample("new"));
    ASSERT_FALSE(r.has_value());
    // The temporary file is only ever created new: a folder in its place stays.
    EXPECT_EQ(r.error().code, std::errc::file_exists);
    // The folder is empty, so a plain remove of the temporary path would have deleted it; the
    // failed save must not clean up something it did not create.
    EXPECT_TRUE(fs::is_directory(dir() / "config.yaml.tmp"));
    EXPECT_EQ(load().name, "old");

    EXPECT_EQ(save_config(fs::path("/"), sample("x")).error().text(), "config path has no parent directory");
    // Appending an empty component leaves a path that ends in a separator, so its file name is
    // empty although it has a parent.
    EXPECT_EQ(save_config(dir() / "", sample("x")).error().text(), "config path has no file name");
}

// A link planted at the temporary file's name: the save must neither write
// the configuration (password included) through it nor rename it into place.
TEST_F(Store, ASaveNeverWritesThroughASymlink) {
    auto path = get_config_path().value();
    const fs::path victim = root_ / "victim.txt";
    std::ofstream(victim) << "keep me";
    fs::create_symlink(victim, dir() / "config.yaml.tmp");
    ASSERT_TRUE(save_config(path, sample("first")).has_value());
    EXPECT_EQ(read(victim), "keep me");
    // symlink_status looks at the entry itself. A status that follows links would report a regular
    // file even if the link had been renamed into place.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(mode(path), 0600u);
    EXPECT_EQ(load().name, "first");
    // Again the entry itself is examined, so a link left behind would be noticed even if its
    // target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "config.yaml.tmp")));
}

TEST_F(Store, ClosingSavesWaitsForTheSaveInFlightAndRefusesLaterOnes) {
    using namespace std::chrono_literals;
    auto path = get_config_path().value();
    std::promise<void> release;
    auto held = std::make_shared<test::HeldSync>();
    held->release = release.get_future().share();
    auto in_sync = held->in_sync.get_future();
    // The held file system has to be installed before the save starts, and both futures are taken
    // from it first, so the test cannot miss the moment the save reaches its sync.
    testing::set_file_system(held);

    // launch::async forces a separate thread. A deferred task would not start until get(), and the
    // wait below would not see the sync being reached.
    auto saving = std::async(std::launch::async, [&] { return save_config(path, sample("in flight")); });
    // Closing may start only once the save is known to be inside its sync; otherwise close_saves
    // could win the race and the save would be refused instead of waited for.
    ASSERT_EQ(in_sync.wait_for(10s), std::future_status::ready);
    auto closing = std::async(std::launch::async, [] { return close_saves(10s); });
    // The 300 ms are far below the 10 s that close_saves was given, so a timeout here means it is
    // still waiting for the held save.
    EXPECT_EQ(closing.wait_for(300ms), std::future_status::timeout) << "returned while a save was in flight";
    release.set_value();
    EXPECT_TRUE(closing.get());
    EXPECT_TRUE(saving.get().has_value());
    EXPECT_EQ(load().name, "in flight");
    EXPECT_FALSE(fs::exists(dir() / "config.yaml.tmp"));

    // Later saves fail at once and create nothing.
    testing::set_file_system(nullptr);
    auto later = save_config(path, sample("later"));
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().text(), "configuration saves are closed: the application is exiting");
    EXPECT_FALSE(fs::exists(dir() / "config.yaml.tmp"));
    EXPECT_EQ(load().name, "in flight");

    // With nothing in flight closing returns at once.
    EXPECT_TRUE(close_saves(0ms));
}

TEST_F(Store, ASaveThatOutlastsTheWaitIsReported) {
    using namespace std::chrono_literals;
    auto path = get_config_path().value();
    std::promise<void> release;
    auto held = std::make_shared<test::HeldSync>();
    held->release = release.get_future().share();
    auto in_sync = held->in_sync.get_future();
    testing::set_file_system(held);
    auto saving = std::async(std::launch::async, [&] { return save_config(path, sample("slow")); });
    ASSERT_EQ(in_sync.wait_for(10s), std::future_status::ready);
    // The save is still held when the 100 ms run out, so the result is false.
    EXPECT_FALSE(close_saves(100ms));
    // The release must come before get(), which would otherwise wait for a save that cannot
    // finish. The save then succeeds: running out of time does not cancel it.
    release.set_value();
    EXPECT_TRUE(saving.get().has_value());
}

TEST_F(Store, LoadReportsReadAndFormatErrors) {
    auto path = get_config_path().value();
    EXPECT_TRUE(load_config(path).error().is_not_found());
    fs::create_directory(path);
    EXPECT_EQ(load_config(path).error().code, std::errc::is_a_directory);
    // The folder has to go before write_config can put a regular file at the same path.
    fs::remove(path);
    write_config("name: \xff\xfe\n");
    EXPECT_EQ(load_config(path).error().text(), "stream did not contain valid UTF-8");
    write_config("name: a\nname: b\n");
    EXPECT_NE(load_config(path).error().text().find("duplicate field `name`"), std::string::npos);
}

TEST_F(Store, APoisonedWriteLockWarnsOnEveryLaterTaking) {
    test::LogCapture logs;
    { auto g = config_write_guard(); }
    EXPECT_FALSE(logs.contains("CONFIG_WRITE_LOCK was poisoned"));
    try {
        // The guard is destroyed while the exception unwinds the stack, and that is what poisons
        // the lock; the plain taking above left no warning.
        auto g = config_write_guard();
        throw std::runtime_error("holder panicked");
    } catch (const std::runtime_error&) {
    }
    { auto g = config_write_guard(); }
    { auto g = config_write_guard(); }
    // Two takings follow the throw and each one logs a line, so recovering does not clear the
    // poisoned state.
    EXPECT_EQ(logs.matching("WARN  [config::store] CONFIG_WRITE_LOCK was poisoned — recovering").size(), 2u);
}

TEST(Utf8, ChecksAndDecodesLossily) {
    EXPECT_FALSE(utf8_error("plain ascii, é, 漢字, 😀").has_value());
    // The bytes a and b take indexes 0 and 1, so the bad byte is reported at index 2.
    EXPECT_EQ(utf8_error("ab\xff").value(), "invalid utf-8 sequence of 1 bytes from index 2");
    // The byte e6 opens a three-byte sequence and only two bytes are there, so the text counts as
    // cut short, not as invalid.
    EXPECT_EQ(utf8_error("ab\xe6\xbc").value(), "incomplete utf-8 byte sequence from index 2");
    EXPECT_TRUE(utf8_error("\xed\xa0\x80").has_value());  // a surrogate
    EXPECT_TRUE(utf8_error("\xc0\xaf").has_value());      // overlong
    // The literals are split because b is a hex digit: written together, the escape would swallow
    // it. The bad byte becomes U+FFFD, whose UTF-8 form is ef bf bd.
    EXPECT_EQ(decode_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace vqt::config::store
