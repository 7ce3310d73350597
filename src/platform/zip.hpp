#pragma once
// The ZIP writer of the program: one deflate-compressed entry, written into
// memory (the log upload) or into an open file (the log archives), through
// libarchive.
//
// A ZipWriter belongs to one thread at a time; it never blocks apart from
// the file writes of start_file/write/finish.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vqt::platform::zip {

class ZipWriter {
public:
    ZipWriter();
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Starts the entry `entry_name` of an archive built in memory; finish()
    // returns the archive's bytes.
    std::expected<void, std::string> start(const std::string& entry_name, std::time_t mtime = std::time(nullptr));
    // Starts the entry, `size` bytes long, of an archive written to `fd` in
    // blocks of `block_bytes`; finish() returns an empty text.
    std::expected<void, std::string> start_file(int fd, const std::string& entry_name, std::int64_t size,
                                                std::time_t mtime, std::size_t block_bytes);
    std::expected<void, std::string> write(std::string_view data);
    // Ends the entry and the archive.
    std::expected<std::string, std::string> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vqt::platform::zip
