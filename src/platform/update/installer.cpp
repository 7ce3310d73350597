/*
 * Turns a package held in memory into a version folder and then moves the current link onto it.
 * New content is built under temporary names inside the prefix and put in place by rename, so a
 * reader of the final names does not see a half-written tree. File contents are synced before the
 * rename that publishes them and the parent folders after it, which is why the steps of install
 * cannot be reordered. Leftover guards own the temporary names until a rename hands them on. The
 * layout functions find the prefix that install works in, and restart_program goes back through
 * the link.
 */
#include "platform/update/installer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sodium.h>

#include "platform/update/process_exec.hpp"
#include "platform/update/semver.hpp"

namespace vqt::platform::update {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view NOT_PACKAGED =
    "the application was not installed from an update package; install the update manually";

std::string errno_text(int err) { return std::strerror(err); }

// Gives 12 hex digits from 6 random bytes, for names that must not collide with leftovers of an
// earlier run. The width of two keeps leading zeros, so byte 10 becomes "0a". sodium_init may be
// called repeatedly; only a negative result is a failure.
std::string random_suffix() {
    if (sodium_init() < 0) std::abort();
    std::array<unsigned char, 6> raw{};
    randombytes_buf(raw.data(), raw.size());
    std::string out;
    for (auto b : raw) out += fmt::format("{:02x}", b);
    return out;
}

// Flushes one file or folder to disk. Syncing a folder makes the names in it durable, which
// syncing the files alone does not. O_NOFOLLOW makes the open fail on a symlink, so callers pass
// only real files and folders.
std::expected<void, std::string> fsync_path(const fs::path& p, bool directory) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (directory ? O_DIRECTORY : 0));
    if (fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", p.string(), errno_text(errno)));
    int rc = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(fmt::format("cannot sync {}: {}", p.string(), errno_text(err)));
    return {};
}

// Syncs what lies below root, then root itself, because the iterator does not yield its starting
// folder. Symlinks and special files are skipped: fsync_path would refuse a link, and the link's
// name is already covered by syncing its folder.
std::expected<void, std::string> fsync_tree(const fs::path& root) {
    std::error_code ec;
    // A failed constructor or increment sets ec and ends the loop, so the check after the loop is
    // what tells an error from a normal end.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        auto status = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_regular_file(status) || fs::is_directory(status))
            if (auto ok = fsync_path(it->path(), fs::is_directory(status)); !ok) return ok;
    }
    if (ec) return std::unexpected(fmt::format("cannot walk {}: {}", root.string(), ec.message()));
    return fsync_path(root, true);
}

// An entry name must stay inside the folder it is extracted to.
bool safe_entry_name(std::string_view name) {
    // Whole path components are compared: "a/../b" is refused, while "a..b" passes. An empty name
    // is refused too, which covers entries without a path name.
    if (name.empty() || name.front() == '/') return false;
    for (const auto& part : fs::path(name))
        if (part == "..") return false;
    return true;
}

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

// Copies entries one at a time from the in-memory reader to the disk writer. Any error returns at
// once and leaves a partial tree in `into`; removing it is the caller's job, done in install by
// the staging guard. The unique_ptrs free both libarchive handles on each return.
std::expected<void, std::string> extract(std::span<const std::uint8_t> package, const fs::path& into) {
    std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
    std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
    if (!in || !out) return std::unexpected("out of memory");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // Entries are re-rooted below the absolute staging path, which libarchive's
    // absolute-path guard (ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS) would refuse;
    // safe_entry_name refuses absolute and ".." names before re-rooting instead.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK)
        return std::unexpected(fmt::format("the update package cannot be read: {}", archive_error_string(in.get())));

    std::size_t entries = 0;
    archive_entry* entry = nullptr;
    while (true) {
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // libarchive's error codes are negative and grow worse downwards, so this test lets
        // warnings through and stops on failed or fatal results. The writer calls below use the
        // same threshold.
        if (r < ARCHIVE_WARN)
            return std::unexpected(fmt::format("the update package is damaged: {}", archive_error_string(in.get())));
        // A copy, because the entry's path is replaced just below while the messages still need
        // the name as packed.
        std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        if (!safe_entry_name(name)) return std::unexpected(fmt::format("the update package contains an unsafe path: {}", name));
        archive_entry_set_pathname(entry, (into / name).c_str());
        // A hard link in a tar names another entry of the same archive, so its target needs the
        // same check and the same re-rooting as the path. Without it the link would be resolved
        // against the working folder of the process.
        if (const char* link = archive_entry_hardlink(entry)) {
            if (!safe_entry_name(link))
                return std::unexpected(fmt::format("the update package contains an unsafe link: {}", link));
            archive_entry_set_hardlink(entry, (into / link).c_str());
        }
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            return std::unexpected(
                fmt::format("the update package cannot be extracted at {}: {}", name, archive_error_string(out.get())));
        // Folders, links and empty files carry no data blocks, so the copy loop is skipped for
        // them.
        if (archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            // Each block brings its own offset, which keeps the holes of sparse files in place.
            // The loop ends on anything but ARCHIVE_OK, so here even a warning counts as damage;
            // only ARCHIVE_EOF is a proper end.
            while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
                    return std::unexpected(fmt::format("cannot write {}: {}", name, archive_error_string(out.get())));
            }
            if (r != ARCHIVE_EOF)
                return std::unexpected(fmt::format("the update package is damaged: {}", archive_error_string(in.get())));
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            return std::unexpected(fmt::format("cannot write {}: {}", name, archive_error_string(out.get())));
        ++entries;
    }
    // Closing is when libarchive applies postponed work such as final folder permissions and
    // times, so its result must be checked before the tree is used.
    if (archive_write_close(out.get()) < ARCHIVE_WARN)
        return std::unexpected(fmt::format("cannot finish the extraction: {}", archive_error_string(out.get())));
    if (entries == 0) return std::unexpected("the update package is empty");
    return {};
}

// Removes what an install left behind on failure; best effort.
struct Leftover {
    // An empty path means there is nothing to remove. Clear it once a rename has given the item
    // its final name.
    fs::path path;
    ~Leftover() {
        if (path.empty()) return;
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

}  // namespace

std::string_view to_string(InstallStep step) {
    switch (step) {
        case InstallStep::extracting: return "extracting";
        case InstallStep::staging: return "staging";
        case InstallStep::linking: return "linking";
        case InstallStep::switching: return "switching";
    }
    return "unknown";
}

// Accepts two shapes: /opt/app/current/prog and /opt/app/versions/1.2.0/prog both give the prefix
// /opt/app and the executable prog. The folder name alone is not enough; the prefix must also hold
// a symlink named current, since that is what install replaces.
std::expected<InstallLayout, std::string> layout_for_executable(const fs::path& exe) {
    fs::path dir = exe.parent_path();
    fs::path prefix;
    if (dir.filename() == "current")
        prefix = dir.parent_path();
    else if (dir.parent_path().filename() == "versions")
        prefix = dir.parent_path().parent_path();
    else
        return std::unexpected(std::string(NOT_PACKAGED));
    std::error_code ec;
    if (prefix.empty() || !fs::is_symlink(fs::symlink_status(prefix / "current", ec)))
        return std::unexpected(std::string(NOT_PACKAGED));
    // Resolves links in the prefix itself, so that later paths do not depend on how the program
    // was started.
    auto canonical = fs::canonical(prefix, ec);
    if (ec) return std::unexpected(std::string(NOT_PACKAGED));
    return InstallLayout{canonical, exe.filename().string()};
}

// The kernel reports the resolved path here, so a program started through the current link
// normally shows up under versions/<version>.
std::expected<InstallLayout, std::string> running_layout() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(fmt::format("cannot find the running program: {}", ec.message()));
    return layout_for_executable(exe);
}

Installer::Installer(InstallLayout layout, StepHook hook) : layout_(std::move(layout)), hook_(std::move(hook)) {}

// Refuses a version with a slash or a leading dot before touching the disk, because the string
// becomes one path component and dot names are used for temporary items. An error before the final
// rename leaves the current link as it was.
std::expected<void, std::string> Installer::install(std::span<const std::uint8_t> package,
                                                    const std::string& version) const {
    // The version names a folder: it must be a plain semantic version.
    if (auto v = parse_semver(version); !v || version.find('/') != std::string::npos || version.starts_with('.'))
        return std::unexpected(fmt::format("the update version \"{}\" cannot name a folder", version));

    const fs::path& prefix = layout_.prefix;
    const fs::path versions = prefix / "versions";
    const fs::path target = versions / version;
    const fs::path current = prefix / "current";
    // Calling an empty std::function would throw, so a missing hook counts as success.
    auto step = [&](InstallStep s) -> std::expected<void, std::string> {
        if (hook_) return hook_(s);
        return {};
    };

    // 1. extracting
    if (auto ok = step(InstallStep::extracting); !ok) return ok;
    // mkdtemp replaces the X characters in place, hence the mutable string. The folder sits in the
    // prefix rather than in a system temporary folder because rename cannot cross file systems.
    std::string staging_template = (prefix / ".staging-XXXXXX").string();
    if (::mkdtemp(staging_template.data()) == nullptr)
        return std::unexpected(fmt::format("cannot create a staging folder in {}: {}", prefix.string(), errno_text(errno)));
    Leftover staging{staging_template};
    if (auto ok = extract(package, staging.path); !ok) return ok;
    std::error_code ec;
    // symlink_status does not follow links, so a package whose program is a symlink is refused. If
    // the lookup fails, the status is not a regular file either, and the same error is returned.
    auto exe_status = fs::symlink_status(staging.path / layout_.executable, ec);
    if (!fs::is_regular_file(exe_status) || (exe_status.permissions() & fs::perms::owner_exec) == fs::perms::none)
        return std::unexpected(fmt::format("the update package does not contain the program {}", layout_.executable));
    // mkdtemp creates the folder for its owner only. This opens it to mode 755 so that other users
    // can run the installed program.
    fs::permissions(staging.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec, ec);
    if (ec) return std::unexpected(fmt::format("cannot set the permissions of {}: {}", staging.path.string(), ec.message()));
    // Must come before the rename into versions: otherwise a power loss could leave the final name
    // on disk with missing file contents.
    if (auto ok = fsync_tree(staging.path); !ok) return ok;

    // 2. staging
    if (auto ok = step(InstallStep::staging); !ok) return ok;
    // An existing folder is not an error here; ec is set only when the folder cannot be made.
    fs::create_directory(versions, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", versions.string(), ec.message()));
    // Looks at the name itself, so even a dangling symlink at the target is found and moved away.
    if (fs::exists(fs::symlink_status(target, ec))) {
        // Only the version that current resolves to is protected from replacement. If current
        // cannot be resolved, equivalent yields false and the install goes on.
        std::error_code ec1, ec2;
        if (fs::equivalent(fs::canonical(current, ec1), target, ec2))
            return std::unexpected(fmt::format("version {} is already installed", version));
        // A complete or partial copy from an interrupted install: set it aside.
        Leftover old{versions / fmt::format(".old-{}-{}", version, random_suffix())};
        // Renaming first frees the target name in one step, where deleting in place could stop
        // halfway. The guard deletes the old copy at the end of this block.
        if (::rename(target.c_str(), old.path.c_str()) != 0)
            return std::unexpected(fmt::format("cannot move {} aside: {}", target.string(), errno_text(errno)));
    }
    if (::rename(staging.path.c_str(), target.c_str()) != 0)
        return std::unexpected(fmt::format("cannot move the new version into {}: {}", target.string(), errno_text(errno)));
    // Disarms the guard, as the folder now lives under its version name.
    staging.path.clear();
    // Makes the new version's name durable, then the versions folder's own name in the prefix.
    // Both must reach the disk before current can point there.
    if (auto ok = fsync_path(versions, true); !ok) return ok;
    if (auto ok = fsync_path(prefix, true); !ok) return ok;

    // 3. linking
    if (auto ok = step(InstallStep::linking); !ok) return ok;
    // The link's target is relative, for example versions/1.2.0, so it stays right if the whole
    // prefix is moved. It gets a temporary name because symlink fails on an existing one.
    Leftover link{prefix / fmt::format(".current-{}", random_suffix())};
    if (::symlink((fs::path("versions") / version).c_str(), link.path.c_str()) != 0)
        return std::unexpected(fmt::format("cannot create a link in {}: {}", prefix.string(), errno_text(errno)));

    // 4. switching
    if (auto ok = step(InstallStep::switching); !ok) return ok;
    // rename replaces the old link itself, not the folder it points to, and there is no moment
    // without a current entry.
    if (::rename(link.path.c_str(), current.c_str()) != 0)
        return std::unexpected(fmt::format("cannot switch {} to the new version: {}", current.string(), errno_text(errno)));
    link.path.clear();
    // A failure here is reported after the switch: current already names the new version.
    if (auto ok = fsync_path(prefix, true); !ok) return ok;
    return {};
}

// The returned path keeps the current link unresolved, so it starts whichever version the link
// names at that moment. Call it after install to get the new one.
std::expected<std::filesystem::path, std::string> restart_program(const InstallLayout& layout) {
    const fs::path program = layout.prefix / "current" / layout.executable;
    if (auto ok = process::check_executable(program); !ok) return std::unexpected(ok.error());
    return program;
}

}  // namespace vqt::platform::update
