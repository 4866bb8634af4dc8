// SPDX-License-Identifier: MIT
#pragma once

#include "engine/audio/AudioPcmBuffer.h"
#include "engine/support/Error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace korvane {

// Errors of opening and reading audio files (libsndfile underneath).
namespace AudioFileError {
inline constexpr std::string_view domain = "AudioFileError";
enum class Code { openFailed, readFailed };
} // namespace AudioFileError

// An audio file opened for reading in blocks: WAV, FLAC, OGG/Vorbis, Opus, AIFF and
// whatever else libsndfile decodes. Samples come out as float32, interleaved.
class AudioFile {
public:
    // Errors: AudioFileError openFailed, "Cannot open audio file {path}: {reason}", the
    // reason being "the file is empty" or libsndfile's ("Format not recognised.",
    // "System error : No such file or directory.").
    static Result<AudioFile> open(const std::filesystem::path &path);

    AudioFile(AudioFile &&) noexcept;
    AudioFile &operator=(AudioFile &&) noexcept;
    ~AudioFile();

    // float32, interleaved, the file's own rate and channel count.
    const AudioFormat &processingFormat() const { return format_; }
    // Frames in the file.
    int64_t length() const { return length_; }
    // Next frame to be read.
    int64_t framePosition() const { return position_; }

    // Reads up to buffer.frameCapacity() frames at the read position into a buffer of
    // processingFormat(); sets its frameLength to the frames delivered (0 at the end)
    // and advances the read position by as many.
    Result<void> read(AudioPcmBuffer &buffer);

private:
    AudioFile() = default;
    struct Handle;
    std::unique_ptr<Handle> handle_;
    std::filesystem::path path_;
    AudioFormat format_;
    int64_t length_ = 0;
    int64_t position_ = 0;
};

} // namespace korvane
