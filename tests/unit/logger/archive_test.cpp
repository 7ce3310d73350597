// Archives of detached generations: the ZIP itself, free names, pruning by
// byte order, leftovers of earlier runs and failures that keep the generation.
#include <gtest/gtest.h>

#include "logger/logger.hpp"
#include "logger_test_util.hpp"

namespace vqt::logger {
namespace {
using namespace test_util;

// Text that does not compress to nothing and spans many 8 KiB blocks.
std::string sample_log(std::size_t lines) {
    std::string out;
    for (std::size_t i = 0; i < lines; ++i)
        out += fmt::format("2025-03-01 14:05:{:02}.{:03} INFO  [smart_card::sweep] reader={} state=present\n", i % 60,
                           (i * 7) % 1000, i * 2654435761u % 9973);
    return out;
}

TEST(LogArchive, OneDeflateEntryNamedLogTxtDated1980) {
    TempDir tmp;
    const fs::path generation = tmp.path() / "log.1.archiving.20250101_120000.0.txt";
    const std::string content = sample_log(5000);
    // Guards the later size check: a quarter of a tiny text would say little, since the ZIP
    // headers alone could outweigh it.
    ASSERT_GT(content.size(), 100'000u);
    write_file(generation, content);

    // The capture has to be in place before the archiving starts, because a successful run is
    // expected to print nothing at all.
    StderrCapture err;
    // The archive is named after the local second in which it is made, which the test cannot know
    // exactly. The two clock readings bracket it, and each second between them is accepted: a run
    // from 12:00:00 to 12:00:01 allows two names.
    const std::time_t before = std::time(nullptr);
    archive_detached_generations(tmp.path(), {generation}, 10);
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(err.text(), "");

    // The generation goes away once its content is in the archive; the failure tests below check
    // the opposite case, where it has to stay.
    EXPECT_FALSE(fs::exists(generation));
    auto names = names_in(tmp.path() / "archive");
    ASSERT_EQ(names.size(), 1u);
    std::vector<std::string> allowed;
    for (std::time_t t = before; t <= after; ++t) allowed.push_back("log_" + local_stamp(t) + ".zip");
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), names[0]), allowed.end()) << names[0];

    const fs::path zip_path = tmp.path() / "archive" / names[0];
    EXPECT_LT(fs::file_size(zip_path), content.size() / 4);  // compressed
    auto zip = read_zip(zip_path);
    ASSERT_TRUE(zip.ok);
    EXPECT_NE(zip.format.find("deflation"), std::string::npos) << zip.format;
    ASSERT_EQ(zip.entries.size(), 1u);
    EXPECT_EQ(zip.entries[0].name, "log.txt");
    // Compared inside EXPECT_TRUE so that a mismatch does not print several hundred kilobytes of
    // log text twice.
    EXPECT_TRUE(zip.entries[0].data == content);
    // The classic ZIP timestamp carries no time zone, so the entry time is broken down as local
    // time. tm_year counts from 1900 and tm_mon from 0, which makes 80, 0, 1 the first of January
    // 1980, the earliest date the format can hold.
    std::tm tm = local_tm(zip.entries[0].mtime);
    EXPECT_EQ(tm.tm_year, 80);
    EXPECT_EQ(tm.tm_mon, 0);
    EXPECT_EQ(tm.tm_mday, 1);
    EXPECT_EQ(tm.tm_hour, 0);
    EXPECT_EQ(tm.tm_min, 0);
    EXPECT_EQ(tm.tm_sec, 0);
}

TEST(LogArchive, UnzipSeesTheSameEntry) {
    TempDir tmp;
    const fs::path generation = tmp.path() / "gen.txt";
    write_file(generation, "one line\n");
    archive_detached_generations(tmp.path(), {generation}, 10);
    auto names = names_in(tmp.path() / "archive");
    ASSERT_EQ(names.size(), 1u);
    const fs::path listing = tmp.path() / "listing.txt";
    // The error output goes into the listing too, so a failing command, including a missing unzip,
    // shows its reason in the assertion message below.
    std::string cmd = fmt::format("unzip -l '{}' > '{}' 2>&1", (tmp.path() / "archive" / names[0]).string(),
                                  listing.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file(listing);
    const std::string text = read_file(listing);
    EXPECT_NE(text.find("1980-01-01 00:00   log.txt"), std::string::npos) << text;
    EXPECT_NE(text.find("1 file"), std::string::npos) << text;
}

TEST(LogArchive, TakenNamesAndPartFilesMoveToTheNextSuffix) {
    struct Case {
        const char* name;
        bool part_of_1;  // "_1" is taken by a .part file of another writer
        // Each string holds the endings of both archives joined by "|". Which one applies depends
        // on whether the clock moved to the next second between the two archives, as the numbering
        // starts afresh with each new stamp.
        std::string one_second, two_seconds;  // suffixes of the two new archives
    };
    const Case cases[] = {
        {"plain name taken", false, "_1.zip|_2.zip", "_1.zip|_1.zip"},
        {"plain name taken, _1 being written", true, "_2.zip|_3.zip", "_2.zip|_2.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path archive = tmp.path() / "archive";
        fs::create_directories(archive);
        // The archiving below starts within the next few seconds: occupy the
        // names of each of those seconds.
        const std::time_t now = std::time(nullptr);
        std::vector<std::string> stamps;
        for (std::time_t t = now; t < now + 5; ++t) {
            stamps.push_back(local_stamp(t));
            write_file(archive / ("log_" + stamps.back() + ".zip"), "taken");
            // The finished _1.zip does not exist here, only its .part file. The name must still
            // count as taken, or two writers would end up with the same archive.
            if (c.part_of_1) write_file(archive / ("log_" + stamps.back() + "_1.zip.part"), "being written elsewhere");
        }
        const fs::path g1 = tmp.path() / "g1.txt";
        const fs::path g2 = tmp.path() / "g2.txt";
        write_file(g1, "first\n");
        write_file(g2, "second\n");
        archive_detached_generations(tmp.path(), {g1, g2}, 100);

        std::vector<std::string> made;
        for (const auto& n : names_in(archive)) {
            // Drops the names occupied above, and the check below drops the .part files, so that
            // only archives made by the call remain.
            const bool occupied = std::any_of(stamps.begin(), stamps.end(),
                                              [&](const std::string& s) { return n == "log_" + s + ".zip"; });
            if (!occupied && !n.ends_with(".part")) made.push_back(n);
        }
        ASSERT_EQ(made.size(), 2u);
        // Sorted by name, the two archives are in the order they were made.
        EXPECT_EQ(read_zip(archive / made[0]).entries.at(0).data, "first\n");
        EXPECT_EQ(read_zip(archive / made[1]).entries.at(0).data, "second\n");
        // 19 characters cover "log_" (4) and the stamp such as 20250101_120000 (15); what follows
        // is the suffix with its extension, for example "_1.zip".
        const bool same_second = made[0].substr(0, 19) == made[1].substr(0, 19);
        const std::string suffixes = made[0].substr(19) + "|" + made[1].substr(19);
        EXPECT_EQ(suffixes, same_second ? c.one_second : c.two_seconds) << made[0] << " " << made[1];
        // Moving on to another suffix must leave the files that held the names untouched.
        for (const auto& s : stamps) EXPECT_EQ(read_file(archive / ("log_" + s + ".zip")), "taken");
    }
}

TEST(LogArchive, PruneKeepsTheNewestByByteOrder) {
    TempDir tmp;
    const std::vector<std::string> archives = {
        "log_20250101_120000.zip",    "log_20250101_120000_1.zip", "log_20250101_120000_10.zip",
        "log_20250101_120000_2.zip",  "log_20250102_080000.zip",   "log_20250103_080000.zip",
        "log_20250104_080000.zip",    "log_20250105_080000.zip",   "log_20250106_080000.zip",
        "log_20250107_080000.zip",    "log_20250108_080000.zip",   "log_20250109_080000.zip",
    };
    // None of these has both the log_ prefix and the lower-case .zip ending. They are neither
    // deleted nor counted towards the nine, even the .part file that would sort ahead of all the
    // archives.
    const std::vector<std::string> others = {"log_20240101_000000.zip.part", "notes.zip", "alog_1.zip", "log_1.ZIP"};
    for (const auto& n : archives) write_file(tmp.path() / n, "zip");
    for (const auto& n : others) write_file(tmp.path() / n, "other");

    prune_archives(tmp.path(), 9);
    // Twelve archives less nine kept leaves three to delete. '.' sorts before both '_' and the
    // digits, and "_10" before "_2", so the plain name, _1 and _10 go while _2 stays, although its
    // number is lower than 10.
    std::vector<std::string> want(archives.begin() + 3, archives.end());  // plain < _1 < _10 < _2
    want.insert(want.end(), others.begin(), others.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_in(tmp.path()), want);

    prune_archives(tmp.path(), 9);  // nothing beyond keep: nothing deleted
    EXPECT_EQ(names_in(tmp.path()), want);
    prune_archives(tmp.path() / "missing", 0);  // an unlistable folder is no error
}

TEST(LogArchive, ArchivingKeepsTheNewestTen) {
    TempDir tmp;
    const fs::path archive = tmp.path() / "archive";
    fs::create_directories(archive);
    // Eleven old archives and the new one make twelve, so keeping ten removes days 1 and 2. The
    // stamps from the year 2000 also ensure that the new archive sorts last.
    for (int day = 1; day <= 11; ++day) write_file(archive / fmt::format("log_200001{:02}_000000.zip", day), "old");
    const fs::path g = tmp.path() / "g.txt";
    write_file(g, "newest\n");
    archive_detached_generations(tmp.path(), {g}, 10);
    auto names = names_in(archive);
    ASSERT_EQ(names.size(), 10u);
    EXPECT_EQ(names.front(), "log_20000103_000000.zip");  // the two oldest went
    EXPECT_EQ(read_zip(archive / names.back()).entries.at(0).data, "newest\n");
}

TEST(LogArchive, RemovePartialArchivesDeletesOnlyLeftovers) {
    TempDir tmp;
    const fs::path archive = tmp.path() / "archive";
    fs::create_directories(archive);
    write_file(archive / "log_20250101_120000.zip.part", "half");
    write_file(archive / "log_20250101_120000_3.zip.part", "half");
    write_file(archive / "log_20250101_120000.zip", "whole");
    write_file(archive / "other.zip.part", "not ours");
    write_file(archive / "log_20250101_120000.part", "not ours");
    // A leftover that cannot be deleted is reported and the cleanup goes on.
    fs::create_directories(archive / "log_20250101_110000.zip.part" / "inside");

    StderrCapture err;
    remove_partial_archives(tmp.path());
    // Of the names ending in .part, only those with both the log_ prefix and .zip.part are
    // leftovers to delete. The directory remains because it is not empty.
    EXPECT_EQ(names_in(archive), (std::vector<std::string>{"log_20250101_110000.zip.part", "log_20250101_120000.part",
                                                           "log_20250101_120000.zip", "other.zip.part"}));
    const std::string text = err.text();
    // rfind with position 0 matches only at the start of the text, so this is a prefix check. The
    // system's own error text after the colon varies and is left open.
    EXPECT_EQ(text.rfind(fmt::format("Failed to remove partial log archive {}: ",
                                     quoted(archive / "log_20250101_110000.zip.part")),
                         0),
              0u)
        << text;

    TempDir empty;
    remove_partial_archives(empty.path());  // no archive folder yet: nothing to do
}

TEST(LogArchive, UnreadableGenerationStaysAndLeavesNoArchive) {
    TempDir tmp;
    // A directory where the generation file should be: it opens but cannot be read.
    const fs::path bad = tmp.path() / "log.1.archiving.20250101_120000.1.txt";
    // The child inside lets the check below see that the directory was left with its contents, not
    // merely that something has this name.
    fs::create_directories(bad / "x");
    const fs::path good = tmp.path() / "log.1.archiving.20250101_120000.2.txt";
    write_file(good, "fine\n");

    StderrCapture err;
    // The unreadable one comes first, so the archive of the second shows that work continued after
    // the failure.
    archive_detached_generations(tmp.path(), {bad, good}, 10);
    const std::string text = err.text();
    EXPECT_EQ(text.rfind(fmt::format("Failed to archive log generation {}: ", quoted(bad)), 0), 0u) << text;
    EXPECT_TRUE(fs::is_directory(bad / "x"));
    EXPECT_FALSE(fs::exists(good));  // the failure ended only the work on the first one
    // One name rules out both a finished archive and a .part file for the unreadable generation;
    // the content read next shows that it belongs to the good one.
    auto names = names_in(tmp.path() / "archive");
    ASSERT_EQ(names.size(), 1u) << "a .part file was left behind";
    EXPECT_EQ(read_zip(tmp.path() / "archive" / names[0]).entries.at(0).data, "fine\n");
}

TEST(LogArchive, MissingGenerationOrArchiveFolderFails) {
    struct Case {
        const char* name;
        bool archive_is_file;
        bool generation_exists;
    };
    // In the first case the archive folder cannot be created because a file has its name, and the
    // generation must survive. In the second the folder can be created, but there is nothing to
    // read.
    for (const Case c : {Case{"archive folder is a file", true, true}, Case{"generation missing", false, false}}) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        if (c.archive_is_file) write_file(tmp.path() / "archive", "a file");
        const fs::path g = tmp.path() / "gen.txt";
        if (c.generation_exists) write_file(g, "kept\n");
        StderrCapture err;
        archive_detached_generations(tmp.path(), {g}, 10);
        EXPECT_EQ(err.text().rfind(fmt::format("Failed to archive log generation {}: ", quoted(g)), 0), 0u)
            << err.text();
        if (c.generation_exists) {
            EXPECT_EQ(read_file(g), "kept\n");
        }
        // Only this case has a folder to list, and it must hold neither an archive nor a .part
        // file.
        if (!c.archive_is_file) {
            EXPECT_TRUE(names_in(tmp.path() / "archive").empty());
        }
    }
}

}  // namespace
}  // namespace vqt::logger
