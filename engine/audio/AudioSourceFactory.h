// SPDX-License-Identifier: MIT
#pragma once

#include "engine/audio/DiskBackedAudioSampleSource.h"
#include "engine/support/AppLogger.h"
#include "engine/support/Error.h"

#include <filesystem>

namespace korvane {

// Makes disk-backed sample sources: converts an audio file once, in a streaming pass,
// into a temporary file of mono float32 samples at the target rate.
//
// The temporary file, "korvane-streaming-{UUID}.raw", lives in a per-user folder with
// mode 0700 ("korvane-{uid}" under $TMPDIR, or /tmp), so recordings are never readable
// by other users. A failed creation removes what it wrote.
class AudioSourceFactory {
public:
    struct DiskBackedSource {
        DiskBackedAudioSampleSource source;
        double loadDuration = 0; // seconds spent converting
    };

    AudioSourceFactory() = default;

    // The file converted to mono float32 samples at `targetSampleRate`. Input is read in
    // blocks of 16384 frames and converted output is written as it comes, so memory use
    // does not depend on the recording's length. Errors: AudioSourceError
    // processingFailed.
    Result<DiskBackedSource> makeDiskBackedSource(
        const std::filesystem::path &file, int targetSampleRate) const;

    // The per-user folder for temporary audio, created with mode 0700 when missing.
    // Errors when it exists but is not a private folder of this user.
    static Result<std::filesystem::path> temporaryDirectory();

private:
    AppLogger logger_ { "AudioSourceFactory" };
};

} // namespace korvane
