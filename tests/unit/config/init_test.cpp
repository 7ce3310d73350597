// Initialisation: first use, re-stamping, backup and salvage of unreadable
// files, and the "access" notice.

#include <sys/stat.h>

#include <ctime>

#include <gtest/gtest.h>

#include "bounded_child.hpp"
#include "config/cache.hpp"
#include "config/init.hpp"
#include "config_env.hpp"
#include "support/log_capture.hpp"

namespace vqt::config::init {
namespace {

using test::Step;
using types::ConfigurationFile;
namespace fs = std::filesystem;

class Init : public test::ConfigEnv {};

// A few hundred bytes that expand to over a hundred million nodes.
const char* const LAUGHS =
    "a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
    "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
    "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
    "g: &g [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\nh: [*g, *g, *g, *g, *g, *g, *g, *g, *g, *g]\n";

const char* const GOOD_FILE =
    "name: Custom name\n"
    "version: 0.8.1\n"
    "description: Custom description\n"
    "appearance: {dark_theme: Dark}\n"
    "ident: VQT0000000000777\n"
    "server: {host: 'broker:1883', auth_enabled: true, username: fleet, password: ' s3cret '}\n"
    "cards:\n"
    "  ABCDEFGH12345678: {iccid: 89AB, name: One}\n"
    "beta_updates: true\n"
    "debug_log_until: 99\n";

TEST_F(Init, FirstUseWritesTheDefaults) {
    test::LogCapture logs;
    ASSERT_TRUE(init_config().has_value());
    EXPECT_TRUE(logs.contains("Config file not found. Generating default config."));
    EXPECT_TRUE(logs.contains("config: saved config"));
    EXPECT_TRUE(CONFIG_INITIALIZED.load());
    EXPECT_EQ(mode(config_path()), 0600u);
    auto c = load();
    EXPECT_EQ(c.name, "Orvana GPS Kestrum");
    EXPECT_EQ(c.version, "0.8.2");
    ASSERT_TRUE(c.ident);
    EXPECT_TRUE(types::is_valid_ident(*c.ident));
    EXPECT_TRUE(c.cards.empty());
    EXPECT_EQ(cache::get_from_cache(cache::CacheSection::Ident, "ident"), *c.ident);
    EXPECT_EQ(cache::get_from_cache(cache::CacheSection::Server, "host"), types::default_server_host());
}

TEST_F(Init, AnOlderVersionIsRestampedAndNothingElseChanges) {
    write_config(GOOD_FILE);
    auto before = types::config_from_yaml(GOOD_FILE).value();
    ASSERT_TRUE(init_config().has_value());
    auto after = load();
    EXPECT_EQ(after.version, "0.8.2");
    after.version = before.version;
    EXPECT_EQ(after, before);
    EXPECT_EQ(cache::get_from_cache(cache::CacheSection::Appearance, "dark_theme"), "Dark");
    EXPECT_EQ(cache::saved_credentials(), (std::pair<std::string, std::string>{"fleet", " s3cret "}));
}

TEST_F(Init, AFailedStampOnlySaveIsOnlyAWarning) {
    write_config(GOOD_FILE);
    const std::string before = read(config_path());
    fail_step(Step::Rename);
    test::LogCapture logs;
    ASSERT_TRUE(init_config().has_value());
    EXPECT_TRUE(logs.contains("WARN  [config::init] config: version stamp not saved ("));
    EXPECT_TRUE(CONFIG_INITIALIZED.load());
    EXPECT_EQ(read(config_path()), before);
    EXPECT_EQ(cache::get_from_cache(cache::CacheSection::Ident, "ident"), "VQT0000000000777");
}

TEST_F(Init, AnUnchangedFileIsLeftAsItIs) {
    write_config(std::string(GOOD_FILE).replace(std::string(GOOD_FILE).find("0.8.1"), 5, "0.8.2"));
    const std::string before = read(config_path());
    test::LogCapture logs;
    ASSERT_TRUE(init_config().has_value());
    EXPECT_TRUE(logs.contains("config: unchanged on disk, left as-is"));
    EXPECT_EQ(read(config_path()), before);
}

TEST_F(Init, AnEmptyFileGetsVersionAndIdentOnly) {
    write_config("");
    ASSERT_TRUE(init_config().has_value());
    auto c = load();
    EXPECT_EQ(c.version, "0.8.2");
    ASSERT_TRUE(c.ident);
    EXPECT_TRUE(types::is_valid_ident(*c.ident));
    EXPECT_EQ(c.name, "");
    EXPECT_FALSE(c.appearance.has_value());
    EXPECT_FALSE(c.server.has_value());
    EXPECT_EQ(cache::get_from_cache(cache::CacheSection::Server, "host"), types::default_server_host());
}

TEST_F(Init, ARequiredSaveThatFailsFailsInitialisation) {
    write_config("version: 0.8.2\nident: ''\n");
    fail_step(Step::Write);
    auto r = init_config();
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(CONFIG_INITIALIZED.load());
    EXPECT_EQ(cache::get_from_cache(cache::CacheSection::Ident, "ident"), "");
    EXPECT_EQ(read(config_path()), "version: 0.8.2\nident: ''\n");
}

TEST_F(Init, ADirectoryNamedLikeTheFileIsAnErrorWithoutBackup) {
    fs::create_directories(config_path());
    auto r = init_config();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, std::errc::is_a_directory);
    EXPECT_TRUE(backups().empty());
    EXPECT_FALSE(CONFIG_INITIALIZED.load());
}

TEST_F(Init, AFileWhoseMetadataCannotBeReadIsReported) {
    fs::create_directories(dir());
    fs::create_symlink("config.yaml", config_path());  // a link to itself: ELOOP
    test::LogCapture logs;
    auto r = init_config();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, std::errc::too_many_symbolic_link_levels);
    EXPECT_TRUE(logs.contains("ERROR [config::init] Config file \"" + config_path().string() + "\" is not accessible: "));
    EXPECT_TRUE(backups().empty());
}

struct Unreadable {
    const char* name;
    std::string text;
    const char* error_part;                 // in the "Config parse failed (" line
    std::function<void(const ConfigurationFile&)> check;  // on the salvaged file
};

TEST_F(Init, UnreadableFilesAreBackedUpAndSalvaged) {
    // The auth_enabled case: the typed read fails; everything that reads is kept.
    std::string yes_file = GOOD_FILE;
    yes_file.replace(yes_file.find("auth_enabled: true"), 18, "auth_enabled: yes");
    yes_file += "auto_install_updates: !flag true\n";
    // Files that are not entirely YAML text, and files past the reader's limits.
    std::string nul_file = GOOD_FILE;
    nul_file.insert(nul_file.find("Custom name") + 6, 1, '\0');
    std::string utf16_file;
    for (char c : std::string_view(GOOD_FILE)) utf16_file += std::string{c, '\0'};
    std::string large_file = GOOD_FILE;
    while (large_file.size() <= store::MAX_CONFIG_BYTES) large_file += "# " + std::string(1000, '-') + "\n";
    std::string many_nodes = "extra:\n";
    for (int i = 0; i < 300'000; ++i) many_nodes += "- 1\n";
    const auto keeps_everything = [](const ConfigurationFile& c) {
        EXPECT_EQ(c.ident, "VQT0000000000777");
        ASSERT_TRUE(c.server);
        EXPECT_EQ(c.server->host, "broker:1883");
        EXPECT_EQ(c.server->password, " s3cret ");
        ASSERT_EQ(c.cards.size(), 1u);
        EXPECT_EQ(c.cards.at("ABCDEFGH12345678").name, "One");
    };

    const Unreadable cases[] = {
        {"not yaml", "name: [unclosed\n", " at line ",
         [](const ConfigurationFile& c) {
             EXPECT_EQ(c.name, "Orvana GPS Kestrum");
             EXPECT_TRUE(c.cards.empty());
         }},
        {"auth_enabled yes", yes_file, "expected a boolean", nullptr},
        {"duplicate key", std::string(GOOD_FILE) + "ident: VQT0000000000888\n", "duplicate field `ident`",
         [](const ConfigurationFile& c) {
             EXPECT_NE(c.ident, "VQT0000000000777");
             EXPECT_NE(c.ident, "VQT0000000000888");
             EXPECT_TRUE(c.cards.empty());
             EXPECT_EQ(c.server->host, types::default_server_host());
         }},
        {"second document", std::string(GOOD_FILE) + "---\nname: again\n", "more than one document",
         [](const ConfigurationFile& c) {
             EXPECT_TRUE(c.cards.empty());
             EXPECT_NE(c.ident, "VQT0000000000777");
         }},
        {"wrong types", "name: [a]\nident: !id VQT0000000000555\nserver: {host: 8883}\ncards: {ABCDEFGH12345678: {iccid: AB}, BAD0000000000001: {expire: x}}\n",
         "invalid type: sequence",
         [](const ConfigurationFile& c) {
             EXPECT_EQ(c.ident, "VQT0000000000555");
             EXPECT_EQ(c.server->host, "8883");
             ASSERT_EQ(c.cards.size(), 1u);
             EXPECT_EQ(c.cards.at("ABCDEFGH12345678").iccid, "AB");
         }},
        {"not utf-8", "ident: VQT0000000000444\nname: \xff\n", "not valid UTF-8: ",
         [](const ConfigurationFile& c) { EXPECT_EQ(c.ident, "VQT0000000000444"); }},
        {"a NUL byte", nul_file, "not valid YAML text: character U+0000 is not allowed at line 1 column 13",
         keeps_everything},
        {"UTF-16 without a byte-order mark", utf16_file, "not valid YAML text: character U+0000", keeps_everything},
        {"larger than the limit", large_file, "file larger than 4194304 bytes", keeps_everything},
        // Past the reader's limits: read entry by entry, so the entry past
        // them costs only itself (the ident, the server and the cards were lost).
        {"nested too deep", std::string(GOOD_FILE) + "extra: " + std::string(100, '[') + std::string(100, ']') + "\n",
         "nested deeper than 63 levels", keeps_everything},
        {"nested too deep before the rest",
         "extra: " + std::string(100, '[') + std::string(100, ']') + "\n" + GOOD_FILE, "nested deeper than 63 levels",
         keeps_everything},
        {"one key nested three million deep", std::string(GOOD_FILE) + "extra: " + std::string(3'000'000, '['),
         "nested deeper than 63 levels", keeps_everything},
        {"aliases that expand without end", std::string(GOOD_FILE) + LAUGHS, "too large or too deeply nested",
         keeps_everything},
        {"more nodes than the reader takes", std::string(GOOD_FILE) + many_nodes,
         "the document has more than 250000 nodes", keeps_everything},
        // A shape the YAML library crashes on is read entry by entry too
        // (it lost the ident, the server and the cards).
        {"a tab before a block indicator inside an explicit key", std::string(GOOD_FILE) + "? k:\t|\n  x\n",
         "a tab before the indicator '|' inside an explicit key", keeps_everything},
    };
    for (const auto& base : cases) {
        SCOPED_TRACE(base.name);
        TearDown();
        SetUp();
        const std::string& text = base.text;
        write_config(text, fs::perms(0644));
        test::LogCapture logs;
        ASSERT_TRUE(init_config().has_value());
        EXPECT_TRUE(CONFIG_INITIALIZED.load());
        EXPECT_TRUE(BACKED_UP.load());

        auto saved = backups();
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(read(saved.front()), text);
        EXPECT_EQ(mode(saved.front()), 0600u);
        EXPECT_EQ(mode(config_path()), 0600u);
        // config.yaml.corrupt.YYYYMMDD_HHMMSS
        auto stamp = saved.front().filename().string().substr(std::string("config.yaml.corrupt.").size());
        EXPECT_EQ(stamp.size(), 15u);
        EXPECT_EQ(stamp[8], '_');

        auto lines = logs.matching("Config parse failed (");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines.front().find(base.error_part), std::string::npos) << lines.front();
        EXPECT_NE(lines.front().find("). Original saved as \"" + saved.front().string() + "\", recovering what parses."),
                  std::string::npos)
            << lines.front();

        auto c = load();
        EXPECT_EQ(c.version, "0.8.2");
        ASSERT_TRUE(c.ident);
        ASSERT_TRUE(c.server);
        EXPECT_EQ(c.description, "Application for the tachograph cards authentication");
        EXPECT_EQ(c.appearance->dark_theme, types::DarkTheme::Auto);
        EXPECT_FALSE(c.debug_log_until.has_value());
        if (base.check) base.check(c);
        EXPECT_EQ(cache::get_from_cache(cache::CacheSection::Ident, "ident"), *c.ident);
    }

    // The auth_enabled: yes salvage in detail (the last SetUp left its file behind).
    TearDown();
    SetUp();
    write_config(yes_file);
    ASSERT_TRUE(init_config().has_value());
    auto c = load();
    EXPECT_EQ(c.ident, "VQT0000000000777");
    EXPECT_EQ(c.server, (types::ServerConfig{"broker:1883", std::nullopt, "fleet", " s3cret "}));
    ASSERT_EQ(c.cards.size(), 1u);
    EXPECT_EQ(c.cards.at("ABCDEFGH12345678").name, "One");
    EXPECT_EQ(c.name, "Orvana GPS Kestrum");
    EXPECT_EQ(c.beta_updates, true);
    EXPECT_EQ(c.auto_install_updates, true);  // a boolean behind a tag is kept
}

// A registry past the reader's node limit (as earlier versions saved it):
// the repair keeps the ident and the server wherever they stand, and as many
// cards as a file that reads back can hold, the first ones of the file.
TEST_F(Init, ARegistryPastTheNodeLimitKeepsWhatTheRepairedFileCanHold) {
    auto source = types::generate_default_config();
    source.server = types::ServerConfig{"broker:1883", true, "fleet", " s3cret "};
    for (int i = 0; i < 10'440; ++i) source.cards.emplace(fmt::format("C{:015d}", i), test::learnt_card(i));
    // Written in two halves (the writer refuses the whole), with the ident
    // after the cards, where a hand edit may have put it.
    source.ident.reset();
    auto first_half = source, second_half = source;
    std::erase_if(first_half.cards, [](const auto& e) { return e.first >= "C000000000005220"; });
    std::erase_if(second_half.cards, [](const auto& e) { return e.first < "C000000000005220"; });
    const std::string tail = types::config_to_yaml(second_half).value();
    std::string text = types::config_to_yaml(first_half).value() + tail.substr(tail.find("cards:\n") + 7) +
                       "ident: VQT0000000000777\n";
    text.replace(text.find("ident: null\n"), 12, "");
    ASSERT_LT(text.size(), store::MAX_CONFIG_BYTES);
    write_config(text);

    test::LogCapture logs;
    ASSERT_TRUE(init_config().has_value());
    EXPECT_TRUE(logs.contains("Config parse failed (the document has more than 250000 nodes"));
    ASSERT_EQ(backups().size(), 1u);
    EXPECT_EQ(read(backups().front()), text);

    auto repaired = load();
    EXPECT_EQ(repaired.ident, "VQT0000000000777");
    EXPECT_EQ(repaired.server, source.server);
    const std::size_t kept = repaired.cards.size();
    EXPECT_GT(kept, 10'000u);
    for (std::size_t i = 0; i < kept; ++i) {
        const std::string number = fmt::format("C{:015d}", i);
        ASSERT_TRUE(repaired.cards.contains(number)) << number;
        EXPECT_EQ(repaired.cards.at(number), source.cards.at(number));
    }
    // The cards left out are named in the log.
    auto holds = logs.matching(fmt::format("config: the repaired file holds the first {} cards of ", kept));
    ASSERT_EQ(holds.size(), 1u);
    EXPECT_NE(holds.front().find(fmt::format("(first left out: C{:015d})", kept)), std::string::npos) << holds.front();
    // One card more would not have read back.
    auto one_more = repaired;
    const std::string next = fmt::format("C{:015d}", kept);
    one_more.cards.emplace(next, source.cards.at(next));
    EXPECT_FALSE(store::config_text(one_more).has_value());

    // The repaired file reads at the next start.
    reset_state();
    logs.clear();
    ASSERT_TRUE(init_config().has_value());
    EXPECT_FALSE(logs.contains("Config parse failed"));
    EXPECT_EQ(backups().size(), 1u);
}

TEST_F(Init, AServerWithoutHostKeepsTheDefaultServer) {
    write_config("name: [x]\nserver: {username: u}\n");
    test::LogCapture logs;
    ASSERT_TRUE(init_config().has_value());
    EXPECT_TRUE(logs.contains("ERROR [config::init] config: server section not recoverable (no host)"));
    EXPECT_EQ(load().server, (types::ServerConfig{types::default_server_host(), std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(Init, ASecondAttemptInTheSameRunMakesNoSecondCopy) {
    write_config("name: [x]\n");
    ASSERT_TRUE(init_config().has_value());
    auto first = backups();
    ASSERT_EQ(first.size(), 1u);

    // The file turns unreadable again later in the run (for example a hand edit).
    ::sleep(1);
    write_config("name: [y]\n");
    test::LogCapture logs;
    ASSERT_TRUE(init_config().has_value());
    EXPECT_EQ(backups(), first);
    auto lines = logs.matching("Original saved as \"" + first.front().string() + "\"");
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(Init, WhenTheCopyFailsTheFileIsMovedToTheBackupName) {
    write_config("name: [x]\nident: VQT0000000000321\n", fs::perms(0644));
    fail_step(Step::Copy);
    ASSERT_TRUE(init_config().has_value());
    auto saved = backups();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(read(saved.front()), "name: [x]\nident: VQT0000000000321\n");
    EXPECT_EQ(mode(saved.front()), 0600u);
    EXPECT_EQ(load().ident, "VQT0000000000321");
}

TEST_F(Init, WhenNoBackupCanBeMadeTheFileIsLeftUntouched) {
    write_config("name: [x]\n");
    fail_step(Step::Copy);
    // A folder at the backup name cannot be replaced by the file: both ways fail.
    struct FailBoth : test::FailingFileSystem {
        FailBoth() : FailingFileSystem(Step::Copy) {}
        std::expected<void, IoError> rename(const fs::path&, const fs::path&) override {
            return std::unexpected(IoError::from_errno(EXDEV));
        }
    };
    store::testing::set_file_system(std::make_shared<FailBoth>());
    test::LogCapture logs;
    auto r = init_config();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("config parse failed: ")) << r.error().text();
    EXPECT_TRUE(logs.contains("and backup failed ("));
    EXPECT_TRUE(logs.contains(". Leaving \"" + config_path().string() + "\" untouched."));
    EXPECT_EQ(read(config_path()), "name: [x]\n");
    EXPECT_FALSE(BACKED_UP.load());
    EXPECT_FALSE(CONFIG_INITIALIZED.load());

    // The next attempt tries the backup again.
    store::testing::set_file_system(nullptr);
    ASSERT_TRUE(init_config().has_value());
    EXPECT_EQ(backups().size(), 1u);
}

// Only a regular file is read: a FIFO blocked the start for good, /dev/zero
// read until the memory ran out. Each runs in a child with bounded time and memory.
TEST_F(Init, AnythingButARegularFileIsRefusedWithoutReadingIt) {
    if (!test::BOUNDED_CHILD_AVAILABLE) GTEST_SKIP() << "the address-space bound does not work under the sanitizer";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* kind;
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is a FIFO"},
        {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "is a character device"},
        {"a link to /dev/null", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, "is a character device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        fs::create_directories(dir());
        c.make(config_path());
        const std::string refusal = "not a regular file: \"" + config_path().string() + "\" " + c.kind;
        auto outcome = test::run_bounded(256u << 20, 10, [&] {
            auto r = init_config();
            if (r.has_value()) return false;
            std::fprintf(stderr, "%s: %s\n", c.name, r.error().text().c_str());
            // The same refusal for the writers' read.
            auto loaded = store::load_config(config_path());
            return r.error().text() == refusal && !loaded && loaded.error().text() == refusal;
        });
        EXPECT_TRUE(outcome.passed()) << outcome.describe();
        // Left as it was, and no backup.
        EXPECT_TRUE(fs::exists(fs::symlink_status(config_path())));
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(config_path())));
        EXPECT_TRUE(backups().empty());
    }
}

// A file system that fails like a full disk: copies and new files fail with
// ENOSPC, while a rename (which needs no space) works until `renames` ran out.
struct FullDisk : test::FailingFileSystem {
    explicit FullDisk(int renames = 1'000) : FailingFileSystem(Step::None), renames_left(renames) {}
    std::expected<int, IoError> open_for_write(const fs::path&) override {
        return std::unexpected(IoError::from_errno(ENOSPC));
    }
    std::expected<void, IoError> copy_owner_only(const fs::path&, const fs::path&) override {
        return std::unexpected(IoError::from_errno(ENOSPC));
    }
    std::expected<void, IoError> rename(const fs::path& from, const fs::path& to) override {
        if (renames_left-- <= 0) return std::unexpected(IoError::from_errno(EIO));
        return FailingFileSystem::rename(from, to);
    }
    int renames_left;
};

// An unreadable file on a full disk: the copy fails, so the file is moved to
// its backup name; the repair cannot be saved either. The file must not stay
// away, or the next attempt starts over with a new ident and the built-in server.
TEST_F(Init, AFullDiskNeverLeavesTheProgramWithoutItsFile) {
    std::string unreadable = GOOD_FILE;
    unreadable.replace(unreadable.find("auth_enabled: true"), 18, "auth_enabled: yes");
    struct Case {
        const char* name;
        int renames;            // renames that work while the disk is full
        bool file_in_place;     // config.yaml is back after the failed attempt
    };
    const Case cases[] = {
        {"the file is moved back", 1'000, true},
        {"moving back fails too: the next attempt repairs from the backup", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        write_config(unreadable);
        store::testing::set_file_system(std::make_shared<FullDisk>(c.renames));
        test::LogCapture logs;
        auto r = init_config();
        ASSERT_FALSE(r.has_value());
        EXPECT_FALSE(CONFIG_INITIALIZED.load());
        EXPECT_TRUE(logs.contains("config: the repaired file was not saved ("));
        if (c.file_in_place) {
            EXPECT_EQ(read(config_path()), unreadable);
            EXPECT_TRUE(backups().empty());
        } else {
            EXPECT_FALSE(fs::exists(config_path()));
            ASSERT_EQ(backups().size(), 1u);
            EXPECT_EQ(read(backups().front()), unreadable);
        }

        // Space again: the next attempt keeps the ident, the server and the cards.
        store::testing::set_file_system(nullptr);
        ASSERT_TRUE(init_config().has_value());
        auto saved = backups();
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(read(saved.front()), unreadable);
        EXPECT_EQ(mode(saved.front()), 0600u);
        auto config = load();
        EXPECT_EQ(config.ident, "VQT0000000000777");
        EXPECT_EQ(config.server, (types::ServerConfig{"broker:1883", std::nullopt, "fleet", " s3cret "}));
        EXPECT_EQ(config.cards.size(), 1u);
        EXPECT_EQ(cache::get_from_cache(cache::CacheSection::Ident, "ident"), "VQT0000000000777");
    }
}

// A link planted at the backup's name: the backup must not write through it.
TEST_F(Init, ABackupIsNeverWrittenThroughASymlink) {
    const fs::path victim = root_ / "victim.txt";
    std::ofstream(victim) << "keep me";
    const unsigned victim_mode = mode(victim);
    write_config("name: [x]\nserver: {host: 'b:1', password: hunter2}\n");
    // Links for every backup name of the next seconds.
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now; t < now + 5; ++t) {
        char stamp[32];
        std::tm tm{};
        ::localtime_r(&t, &tm);
        std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
        fs::create_symlink(victim, dir() / (std::string("config.yaml.corrupt.") + stamp));
    }
    ASSERT_TRUE(init_config().has_value());
    EXPECT_EQ(read(victim), "keep me");
    EXPECT_EQ(mode(victim), victim_mode);
    // The unreadable file took the link's place (moved, since the copy could not be made).
    std::vector<fs::path> real;
    for (const auto& b : backups())
        if (fs::is_regular_file(fs::symlink_status(b))) real.push_back(b);
    ASSERT_EQ(real.size(), 1u);
    EXPECT_EQ(read(real.front()), "name: [x]\nserver: {host: 'b:1', password: hunter2}\n");
    EXPECT_EQ(mode(real.front()), 0600u);
    EXPECT_EQ(load().server->password, "hunter2");
}

// The temporary file exists only during a save; one left by an interrupted
// save (it holds the password) goes at the start.
TEST_F(Init, ATemporaryFileLeftByAnInterruptedSaveIsRemoved) {
    write_config(std::string(GOOD_FILE).replace(std::string(GOOD_FILE).find("0.8.1"), 5, "0.8.2"));
    std::ofstream(dir() / "config.yaml.tmp") << "server: {host: 'b:1', password: hunter2}\n";
    ASSERT_TRUE(init_config().has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "config.yaml.tmp")));
}

TEST_F(Init, TheAccessNoticeNamesTheFile) {
    emit_access_warning();
    ::unsetenv("HOME");
    emit_access_warning();
    auto events = app_->events_named("global-notification");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload.dump(),
              nlohmann::ordered_json({{"notification_type", "access"},
                                      {"message", "The configuration \"" + config_path().string() +
                                                      "\" is not accessible yet; retrying"}})
                  .dump());
    EXPECT_EQ(events[1].payload["message"], "The configuration ~/Documents/vqt/config.yaml is not accessible yet; retrying");
}

}  // namespace
}  // namespace vqt::config::init
