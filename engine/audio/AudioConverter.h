// SPDX-License-Identifier: MIT
#pragma once

#include "engine/audio/AudioPcmBuffer.h"
#include "engine/support/AppLogger.h"
#include "engine/support/Error.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace korvane {

// Turns audio in any form (a file, a PCM buffer, samples at another rate) into the one
// form the recogniser accepts: float32 samples, one channel, at the target rate
// (16 kHz by default). Every call builds and releases its own resampler; a converter
// holds no state between calls and serves one caller at a time.
//
// Channel reduction: files of any channel count, and buffers of one or two channels, are
// mixed down by averaging before the band-limited resampler; buffers of three or more
// channels take a plain averaging-and-linear-interpolation path.
//
// Errors are AudioConverterError values, or AudioFileError values passed through from
// opening and reading files.
class AudioConverter {
public:
    // Default target: float32, 16000 Hz, one channel, non-interleaved. When `debug` is
    // set, conversions log their sizes at debug level.
    explicit AudioConverter(std::optional<AudioFormat> targetFormat = std::nullopt, bool debug = false);
    // Target: float32, mono, non-interleaved at `sampleRate`.
    AudioConverter(double sampleRate, bool debug);

    const AudioFormat &targetFormat() const { return targetFormat_; }

    // The buffer in the target format. A buffer already in the target format is copied
    // as it is; an empty buffer gives an empty array.
    Result<std::vector<float>> resampleBuffer(const AudioPcmBuffer &buffer) const;

    // The whole file in the target format. The file is read one second at a time (at
    // least 4096 frames), reduced to mono at its own rate, then rate-converted in one
    // piece so that the resampler sees one continuous signal.
    Result<std::vector<float>> resampleAudioFile(const std::filesystem::path &path) const;

    // Mono samples at `sourceRate` converted to the target rate. Returned unchanged when
    // the rates are equal.
    Result<std::vector<float>> resample(const std::vector<float> &samples, double sourceRate) const;

private:
    Result<std::vector<float>> convertBuffer(
        const AudioPcmBuffer &buffer, const AudioFormat &outputFormat) const;
    Result<std::vector<float>> averageChannels(
        const AudioPcmBuffer &buffer, const AudioFormat &outputFormat) const;
    Result<std::vector<float>> monoChunk(const AudioPcmBuffer &chunk) const;

    AppLogger logger_ { "AudioConverter" };
    AudioFormat targetFormat_;
    bool debug_ = false;
};

} // namespace korvane
