/*
 * Gives tests scratch files on disk and ways to read back what was written to them. The header is
 * all inline, so several test sources can include it. StderrCapture builds on the rest: it points
 * descriptor 2 at a file inside its own TempDir and reads it through read_file, so the captured
 * text is gone once the object is. Failures mostly show as empty results or a false flag, so a
 * test has to check for them.
 */
#pragma once
// Helpers of the logger tests: temporary folders, file contents, capture of
// standard error, polling with a deadline and reading ZIP archives back.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vqt::logger::test_util {
namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X in place, so it needs this writable string rather than a
        // literal.
        std::string templ = (fs::temp_directory_path() / "vqt-logger-XXXXXX").string();
        char* made = ::mkdtemp(templ.data());
        if (made == nullptr) std::abort();
        path_ = made;
    }
    ~TempDir() {
        // With an error code, a failed removal is ignored instead of throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Returns the bytes unchanged; a file that can't be opened gives an empty string, the same as an
// empty file.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const fs::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing or unreadable folder ends the loop at once and yields an empty list.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    // Directory order is unspecified, so sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// Polls `condition` every 10 ms until it holds or `deadline` passes.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    // The condition is tested before the clock, so it runs at least once even with a zero
    // deadline.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Sends standard error to a file while it lives; `text()` reads what arrived.
class StderrCapture {
public:
    StderrCapture() {
        ::fflush(stderr);
        // Keeps the original target open, so the destructor can put it back.
        saved_ = ::dup(STDERR_FILENO);
        file_ = dir_.path() / "stderr.txt";
        int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() {
        ::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    std::string text() const {
        ::fflush(stderr);
        return read_file(file_);
    }

private:
    // Destroyed after the destructor body, so standard error is restored before the folder is
    // removed.
    TempDir dir_;
    fs::path file_;
    int saved_ = -1;
};

struct ZipEntry {
    std::string name;
    std::string data;
    std::time_t mtime = 0;
};

struct ZipContents {
    std::string format;  // libarchive's name of the format, "ZIP 2.0 (deflation)"
    std::vector<ZipEntry> entries;
    bool ok = false;
};

// Reads a ZIP file back with libarchive.
inline ZipContents read_zip(const fs::path& path) {
    ZipContents out;
    struct archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    if (archive_read_open_filename(a, path.c_str(), 8192) != ARCHIVE_OK) {
        archive_read_free(a);
        return out;
    }
    struct archive_entry* entry = nullptr;
    int rc;
    while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
        ZipEntry e;
        e.name = archive_entry_pathname(entry);
        e.mtime = archive_entry_mtime(entry);
        char buf[8192];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) e.data.append(buf, static_cast<std::size_t>(n));
        // Damaged data: entries already read stay in the result, this one is dropped and `ok`
        // stays false.
        if (n < 0) {
            archive_read_free(a);
            return out;
        }
        if (out.format.empty() && archive_format_name(a)) out.format = archive_format_name(a);
        out.entries.push_back(std::move(e));
    }
    // Only a clean end of the archive counts, so an empty archive is ok with no entries.
    out.ok = rc == ARCHIVE_EOF;
    archive_read_free(a);
    return out;
}

// The local broken-down time of `t`.
inline std::tm local_tm(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

inline std::string local_stamp(std::time_t t) {
    std::tm tm = local_tm(t);
    char buf[32];
    // For example, 5 March 2024, 07:08:09 local time gives "20240305_070809".
    std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return std::string(buf, n);
}

}  // namespace vqt::logger::test_util
