// SPDX-License-Identifier: MIT
#include "engine/import/GzipUnpacker.h"

#include "engine/import/ImportError.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace korvane {

namespace {

// Lets the unique_ptr release the libarchive reader with archive_read_free, so every early return
// in unpackInto also closes the source and frees the reader.
struct ReaderDeleter {
    void operator()(struct archive *reader) const { archive_read_free(reader); }
};

// Prefers libarchive's message for the reader's last error and falls back to the given phrase when
// libarchive has none.
std::string reasonOf(struct archive *reader, const char *fallback)
{
    const char *text = archive_error_string(reader);
    return text != nullptr ? text : fallback;
}

// libarchive's raw format reads the decompressed stream as one entry.
Result<void> unpackInto(
    const std::filesystem::path &source, const std::filesystem::path &destination, int fd, uint64_t maxBytes)
{
    std::unique_ptr<struct archive, ReaderDeleter> reader(archive_read_new());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_raw(reader.get());
    auto damaged = [&](const std::string &problem) -> Error {
        return ImportError::damaged(source.string(), "the gzip stream does not unpack (" + problem + ")");
    };
    // The source is read in blocks of 1 << 16 = 65536 bytes.
    if (archive_read_open_filename(reader.get(), source.c_str(), 1 << 16) != ARCHIVE_OK)
        return damaged(reasonOf(reader.get(), "cannot open"));
    struct archive_entry *entry = nullptr;
    // The raw format's single entry header must be read before archive_read_data yields any bytes;
    // a failure here means the stream has no entry.
    if (archive_read_next_header(reader.get(), &entry) != ARCHIVE_OK)
        return damaged(reasonOf(reader.get(), "no data"));
    // One buffer of 1 << 20 bytes is reused for every chunk, so memory stays flat however large
    // the output grows.
    std::vector<char> buffer(1 << 20);
    uint64_t total = 0;
    for (;;) {
        const la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
        // A read of zero bytes is the end of the stream, and every byte before it has already been
        // written.
        if (n == 0)
            return {};
        if (n < 0)
            return damaged(reasonOf(reader.get(), "read error"));
        total += static_cast<uint64_t>(n);
        // The limit is checked before the chunk is written. With maxBytes 3 and chunks of 2 and 2,
        // total reaches 4 on the second chunk and it is rejected, so at most maxBytes bytes ever
        // reach the file, which unpack then removes.
        if (total > maxBytes)
            return ImportError::damaged(source.string(),
                "it unpacks to more than " + std::to_string(maxBytes)
                    + " bytes, more than any checkpoint holds");
        // write may accept only part of a chunk, so this loops until all n bytes are written.
        for (la_ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(fd, buffer.data() + written, static_cast<std::size_t>(n - written));
            // A write interrupted by a signal before writing anything is retried.
            if (w < 0 && errno == EINTR)
                continue;
            // A write that returns 0 makes no progress, so it is reported as a full device
            // (ENOSPC) rather than looping forever.
            if (w <= 0)
                return ImportError::writeFailure(destination, std::strerror(w < 0 ? errno : ENOSPC));
            written += w;
        }
    }
}

} // namespace

Result<void> GzipUnpacker::unpack(
    const std::filesystem::path &source, const std::filesystem::path &destination, uint64_t maxBytes)
{
    // O_TRUNC discards anything already at destination, and O_CLOEXEC keeps the descriptor out of
    // child processes.
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return ImportError::writeFailure(destination, std::strerror(errno));
    auto done = unpackInto(source, destination, fd, maxBytes);
    // A failing close can mean data was lost, but it replaces only a success; an earlier error is
    // kept as the one returned.
    if (::close(fd) != 0 && done)
        done = ImportError::writeFailure(destination, std::strerror(errno));
    // A partial output is removed, so a failure never leaves a truncated file behind.
    if (!done)
        ::unlink(destination.c_str());
    return done;
}

} // namespace korvane
