// SPDX-License-Identifier: MIT
#include "engine/audio/DiskBackedAudioSampleSource.h"

#include "engine/audio/AudioSourceError.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace korvane {

// open() hands its descriptor to adopt() in the same way as the factory. Only a failure of the
// open itself leaves the file untouched.
std::optional<DiskBackedAudioSampleSource> DiskBackedAudioSampleSource::open(
    const std::filesystem::path &file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    return adopt(fd, file);
}

std::optional<DiskBackedAudioSampleSource> DiskBackedAudioSampleSource::adopt(
    int fd, const std::filesystem::path &file)
{
    struct stat info { };
    // adopt() owns the descriptor from the call on, so it closes it on this failure.
    if (fstat(fd, &info) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    DiskBackedAudioSampleSource source;
    source.fd_ = fd;
    source.fileURL_ = file;
    // The division truncates: a 10-byte file gives 2 samples, and its last 2 bytes are never read.
    source.sampleCount_ = static_cast<int64_t>(info.st_size) / floatStride;
    return source;
}

// The moved-from source keeps descriptor −1 and an empty path, so its destructor neither closes
// nor removes anything.
DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(DiskBackedAudioSampleSource &&other) noexcept
    : fd_(std::exchange(other.fd_, -1))
    , fileURL_(std::move(other.fileURL_))
    , sampleCount_(std::exchange(other.sampleCount_, 0))
{
    // Cleared explicitly, since a moved-from path is not guaranteed to be empty.
    other.fileURL_.clear();
}

DiskBackedAudioSampleSource &DiskBackedAudioSampleSource::operator=(
    DiskBackedAudioSampleSource &&other) noexcept
{
    // Without this check, a self-move would close its own descriptor and remove its own file.
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        fileURL_ = std::move(other.fileURL_);
        other.fileURL_.clear();
        sampleCount_ = std::exchange(other.sampleCount_, 0);
    }
    return *this;
}

DiskBackedAudioSampleSource::~DiskBackedAudioSampleSource()
{
    release();
}

void DiskBackedAudioSampleSource::release()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    cleanup();
}

void DiskBackedAudioSampleSource::cleanup()
{
    // A moved-from source has an empty path and skips removal.
    if (fileURL_.empty())
        return;
    std::error_code ignored;
    // The error_code overload never throws, so a missing file is ignored here and in the
    // destructor.
    std::filesystem::remove(fileURL_, ignored);
}

Result<void> DiskBackedAudioSampleSource::copySamples(float *destination, int64_t offset, int64_t count) const
{
    if (count < 1 || sampleCount_ == 0)
        return {};
    offset = std::max<int64_t>(offset, 0);
    if (offset >= sampleCount_)
        return {};
    const int64_t n = std::min(count, sampleCount_ - offset);
    auto *out = reinterpret_cast<char *>(destination);
    std::size_t remaining = static_cast<std::size_t>(n) * floatStride;
    // Samples map to bytes at 4 each: offset 1000 with count 256 reads bytes 4000 to 5023.
    off_t position = static_cast<off_t>(offset) * floatStride;
    while (remaining > 0) {
        // pread neither uses nor moves the descriptor's shared file offset, which lets this const
        // method read any range.
        const ssize_t got = ::pread(fd_, out, remaining, position);
        if (got < 0 && errno == EINTR)
            continue;
        // A result of 0 means the file ends before the range that sampleCount promised.
        if (got <= 0)
            return AudioSourceError::processingFailed("Failed to read samples from " + fileURL_.string()
                + ": " + (got < 0 ? std::strerror(errno) : "unexpected end of file"));
        out += got;
        remaining -= static_cast<std::size_t>(got);
        position += got;
    }
    return {};
}

} // namespace korvane
