// SPDX-License-Identifier: MIT
#pragma once

#include "engine/audio/AudioSampleSource.h"

#include <filesystem>
#include <optional>

namespace korvane {

// A sample source over a temporary file of raw float32 samples (machine byte order, no
// header), read by ranges on demand so that memory use does not grow with the length
// of the recording. Made by AudioSourceFactory.
//
// The source owns its file: cleanup() removes it, and so does the destructor, so the
// file never outlives the source whichever way a transcription ends. A source made by
// adopt() reads through a descriptor whose file was already unlinked. Move-only.
class DiskBackedAudioSampleSource final : public AudioSampleSource {
public:
    // Bytes per sample.
    static constexpr int floatStride = 4;

    // Opens `file` for reading; sampleCount = its size / 4. Returns an empty optional
    // when it cannot be opened (the file is then left alone).
    static std::optional<DiskBackedAudioSampleSource> open(const std::filesystem::path &file);
    // Takes over `fd`, open for reading, on a file that was at `file` (and may be unlinked
    // already); sampleCount = its size / 4. Returns an empty optional, the descriptor
    // closed, when its size cannot be read.
    static std::optional<DiskBackedAudioSampleSource> adopt(int fd, const std::filesystem::path &file);

    DiskBackedAudioSampleSource(DiskBackedAudioSampleSource &&other) noexcept;
    DiskBackedAudioSampleSource &operator=(DiskBackedAudioSampleSource &&other) noexcept;
    DiskBackedAudioSampleSource(const DiskBackedAudioSampleSource &) = delete;
    DiskBackedAudioSampleSource &operator=(const DiskBackedAudioSampleSource &) = delete;
    ~DiskBackedAudioSampleSource() override;

    const std::filesystem::path &fileURL() const { return fileURL_; }
    int64_t sampleCount() const override { return sampleCount_; }
    // Errors: AudioSourceError processingFailed when the file cannot be read.
    Result<void> copySamples(float *destination, int64_t offset, int64_t count) const override;

    // Removes the temporary file; a failure (the file already gone) is ignored.
    void cleanup();

private:
    DiskBackedAudioSampleSource() = default;
    void release();

    int fd_ = -1;
    std::filesystem::path fileURL_;
    int64_t sampleCount_ = 0;
};

} // namespace korvane
