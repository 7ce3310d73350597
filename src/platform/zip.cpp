/*
 * Builds a ZIP archive with a single entry by driving libarchive's write calls. Both start
 * functions go through State::begin, which sets the format and writes the entry's header; they
 * differ in the output they open, a callback appending to a string or a file descriptor. After
 * that come any number of writes, then finish, which completes the archive and hands over the
 * string.
 */
#include "platform/zip.hpp"

#include <archive.h>
#include <archive_entry.h>

namespace vqt::platform::zip {

struct ZipWriter::State {
    struct archive* a = nullptr;
    std::string out;  // the archive's bytes when it is built in memory

    // Covers a writer dropped before finish or after a failure. Freeing an archive that is still
    // open closes it first, which may call to_memory again; `out` is still alive then, as members
    // are destroyed after this body.
    ~State() {
        if (a) archive_write_free(a);
    }
    // Copies libarchive's text, which belongs to the archive, and falls back to a fixed one when
    // there is none.
    std::string error() const {
        const char* text = a ? archive_error_string(a) : nullptr;
        return text ? text : "ZIP writer failed";
    }
    // Reports the full size as written; libarchive would take a smaller count as a partial write.
    static la_ssize_t to_memory(struct archive*, void* self, const void* data, std::size_t size) {
        static_cast<State*>(self)->out.append(static_cast<const char*>(data), size);
        return static_cast<la_ssize_t>(size);
    }
    // Format, compression and the entry's header; `open` opens the output.
    template <class Open>
    std::expected<void, std::string> begin(const std::string& name, std::int64_t size, std::time_t mtime,
                                           std::size_t block_bytes, Open open) {
        a = archive_write_new();
        if (!a) return std::unexpected(std::string("cannot allocate the ZIP writer"));
        // The format comes first, since the compression setting applies to the ZIP format already
        // chosen. A last block of 1 byte means the end of the archive is not padded to a full
        // block.
        if (archive_write_set_format_zip(a) != ARCHIVE_OK || archive_write_zip_set_compression_deflate(a) != ARCHIVE_OK ||
            archive_write_set_bytes_per_block(a, static_cast<int>(block_bytes)) != ARCHIVE_OK ||
            archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK || !open(a))
            return std::unexpected(error());
        struct archive_entry* entry = archive_entry_new();
        if (!entry) return std::unexpected(std::string("cannot allocate the ZIP entry"));
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        // A negative size means the length is not known in advance, as in start; the entry's size
        // then stays unset.
        if (size >= 0) archive_entry_set_size(entry, size);
        archive_entry_set_mtime(entry, mtime, 0);
        const int rc = archive_write_header(a, entry);
        // Freed before the result is checked, so a failed header does not leak the entry.
        archive_entry_free(entry);
        if (rc != ARCHIVE_OK) return std::unexpected(error());
        return {};
    }
};

ZipWriter::ZipWriter() : state_(std::make_unique<State>()) {}
ZipWriter::~ZipWriter() = default;

std::expected<void, std::string> ZipWriter::start(const std::string& entry_name, std::time_t mtime) {
    State* s = state_.get();
    return s->begin(entry_name, -1, mtime, 10240, [s](struct archive* a) {
        return archive_write_open(a, s, nullptr, &State::to_memory, nullptr) == ARCHIVE_OK;
    });
}

std::expected<void, std::string> ZipWriter::start_file(int fd, const std::string& entry_name, std::int64_t size,
                                                       std::time_t mtime, std::size_t block_bytes) {
    return state_->begin(entry_name, size, mtime, block_bytes,
                         [fd](struct archive* a) { return archive_write_open_fd(a, fd) == ARCHIVE_OK; });
}

std::expected<void, std::string> ZipWriter::write(std::string_view data) {
    if (data.empty()) return {};
    if (!state_->a) return std::unexpected(std::string("the ZIP entry was not started"));
    const auto n = archive_write_data(state_->a, data.data(), data.size());
    // A short count is a failure too: libarchive takes no more than the declared size of an entry.
    if (n < 0 || static_cast<std::size_t>(n) != data.size()) return std::unexpected(state_->error());
    return {};
}

std::expected<std::string, std::string> ZipWriter::finish() {
    if (!state_->a) return std::unexpected(std::string("the ZIP entry was not started"));
    // Closing writes the ZIP's central directory and flushes the last block, so `out` is complete
    // only after it.
    if (archive_write_finish_entry(state_->a) != ARCHIVE_OK || archive_write_close(state_->a) != ARCHIVE_OK)
        return std::unexpected(state_->error());
    archive_write_free(state_->a);
    // Keeps the destructor from freeing the archive again and makes a later write of data or
    // finish report an entry that was not started.
    state_->a = nullptr;
    return std::move(state_->out);
}

}  // namespace vqt::platform::zip
