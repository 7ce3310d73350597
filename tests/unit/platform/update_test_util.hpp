/*
 * Gives the update tests real files, keys, archives and HTTP instead of mocks. A test normally
 * starts with a TempDir, and the other helpers build below its path: keys, the installed layout,
 * packages made from Entry lists and the folder that HttpServer serves. After an update,
 * current_version and snapshot read the disk back to show what changed. Setup failures in external
 * commands, the temporary folder or the server start are thrown as exceptions, whereas
 * current_version reports through EXPECT and so needs a running test.
 */
#pragma once
// Fixtures for the update facility tests: temporary folders, minisign keys
// made with the minisign tool, tar.gz packages written with libarchive, an
// installed-program layout, and the loopback HTTP server of
// tests/support/update_server.py.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program; HttpServer passes it on so that the child inherits
// the environment.
extern char** environ;

namespace vqt::update_test {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, without an error.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& p, std::string_view content, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    // Replaces the whole mode once the file is closed, so the result does not depend on the umask.
    fs::permissions(p, perms);
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline void run(const std::string& cmd) {
    // The redirection binds to the last command of the string, so a caller that redirects output
    // itself must wrap its command in sh -c.
    int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    if (rc != 0) throw std::runtime_error("command failed: " + cmd);
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "vqt-update-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, which is why the template is a writable
        // string.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        // Resolves links in the temporary path, so paths built from it match what fs::canonical
        // returns, as in current_version.
        path_ = fs::canonical(tmpl);
    }
    ~TempDir() {
        // The error_code overload reports failure here instead of throwing out of a destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A minisign key pair without a password.
class MinisignKey {
public:
    explicit MinisignKey(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir_);
        // -W makes a key without a password, so neither this command nor a later signing stops at
        // a prompt; -f overwrites an existing pair.
        run("minisign -G -f -W -p " + (dir_ / "key.pub").string() + " -s " + (dir_ / "key.sec").string());
    }
    std::string public_key_file() const { return read_file(dir_ / "key.pub"); }
    // The .minisig text for `data`.
    std::string sign(std::string_view data, const std::string& trusted_comment = "timestamp:1 file:package.tar.gz",
                     bool legacy = false) const {
        // Each call reuses the same two file names, so calls on one key must not overlap. Earlier
        // results stay valid because the text is returned by value.
        auto file = dir_ / "to-sign";
        write_file(file, data);
        auto sig = dir_ / "to-sign.minisig";
        // The trusted comment stands between single quotes in a shell command, so it must not
        // contain one itself.
        run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (dir_ / "key.sec").string() + " -m " +
            file.string() + " -x " + sig.string() + " -t '" + trusted_comment + "'");
        return read_file(sig);
    }

private:
    fs::path dir_;
};

struct Entry {
    enum Kind { file, dir, symlink } kind = file;
    std::string name;
    std::string content;  // file content or symlink target
    int mode = 0644;
};

// A gzip-compressed tar archive of `entries`, written exactly as given.
inline std::string make_package(const std::vector<Entry>& entries) {
    // The compressed archive has to fit in these 4 MiB (1 << 22 = 4194304 bytes); libarchive does
    // not grow the buffer.
    std::vector<char> buffer(1 << 22);
    std::size_t used = 0;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    if (archive_write_open_memory(a, buffer.data(), buffer.size(), &used) != ARCHIVE_OK)
        throw std::runtime_error("archive_write_open_memory");
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
        if (e.kind == Entry::file) {
            archive_entry_set_filetype(entry, AE_IFREG);
            // A tar header stores the size ahead of the content, so it must be known before
            // archive_write_header.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        } else if (e.kind == Entry::dir) {
            archive_entry_set_filetype(entry, AE_IFDIR);
        } else {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.content.c_str());
        }
        archive_write_header(a, entry);
        if (e.kind == Entry::file) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive and flushes gzip, so used is final only after this
    // call.
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buffer.data(), used);
}

// A program folder of version `version`: the executable and a data file.
inline std::vector<Entry> program_entries(const std::string& version) {
    return {
        {Entry::file, "kestrum", "#!/bin/sh\necho " + version + "\n", 0755},
        {Entry::dir, "share", "", 0755},
        {Entry::file, "share/version.txt", version, 0644},
    };
}

// <prefix>/versions/0.8.2/{kestrum,share/version.txt}, <prefix>/current -> versions/0.8.2
inline fs::path make_installed_layout(const fs::path& root, const std::string& version = "0.8.2") {
    auto prefix = root / "app";
    auto dir = prefix / "versions" / version;
    write_file(dir / "kestrum", "#!/bin/sh\necho " + version + "\n", fs::perms::owner_all);
    write_file(dir / "share" / "version.txt", version);
    // The target is relative and resolves from the prefix folder: current leads to versions/0.8.2
    // beside it, even if the whole prefix is moved.
    fs::create_directory_symlink(fs::path("versions") / version, prefix / "current");
    return prefix;
}

// Every path below `root` with its kind, symlink target or content: equal
// snapshots mean nothing changed on disk.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
    // The map sorts by path, so the order in which the directory is walked does not affect a
    // comparison.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        auto rel = fs::relative(it->path(), root).string();
        // Looks at the link itself. A status that follows links would record current as a plain
        // folder and miss a changed target.
        auto st = it->symlink_status();
        if (fs::is_symlink(st))
            out[rel] = "link:" + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(st))
            out[rel] = "dir";
        else
            out[rel] = "file:" + read_file(it->path());
    }
    return out;
}

// The version that <prefix>/current names, after checking that it is complete.
inline std::string current_version(const fs::path& prefix) {
    // Throws when the link is missing or dangling; otherwise the last part of the resolved path,
    // such as 0.8.2, is the version.
    auto dir = fs::canonical(prefix / "current");
    auto version = dir.filename().string();
    EXPECT_EQ(read_file(dir / "share" / "version.txt"), version) << "incomplete version folder " << dir;
    EXPECT_TRUE(fs::is_regular_file(dir / "kestrum")) << "no program in " << dir;
    return version;
}

// tests/support/update_server.py serving `root` on a free loopback port.
class HttpServer {
public:
    explicit HttpServer(const fs::path& root) {
        auto script = fs::path(VQT_TESTS_SOURCE_DIR) / "support" / "update_server.py";
        int in[2], out[2];
        // Close-on-exec keeps the child from inheriting the original pipe ends. It gets just the
        // copies made by adddup2 as its stdin and stdout, which do not carry the flag.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string py = "python3", s = script.string(), r = root.string();
        // argv needs writable char pointers, so the local strings own the bytes until the spawn
        // call returns.
        char* argv[] = {py.data(), s.data(), r.data(), nullptr};
        if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        // The server's first output line is its port. The parent's copy of the write end is closed
        // by now, so a child that dies early ends the loop with end of file instead of blocking
        // it.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        // atoi gives 0 for an empty or non-numeric line, which the next check turns into an
        // exception.
        port_ = std::atoi(line.c_str());
        if (port_ <= 0) throw std::runtime_error("update_server.py did not start");
    }
    // Closes the child's stdin, asks it to terminate and then waits for it, so no zombie process
    // remains.
    ~HttpServer() {
        ::close(stdin_);
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

}  // namespace vqt::update_test
