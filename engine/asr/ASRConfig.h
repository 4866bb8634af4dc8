// SPDX-License-Identifier: MIT
#pragma once

#include "engine/asr/TdtConfig.h"

namespace korvane {

// Settings of the transcription pipeline.
struct ASRConfig {
    // Sample rate of all audio inside the engine; also the minimum number of samples
    // a transcription accepts (one second).
    int sampleRate = 16000;
    TdtConfig tdtConfig = TdtConfig::defaultConfig();
    // Expected hidden size of the encoder output.
    int encoderHiddenSize = 1024;
    // Allows long files to be transcribed from a temporary file instead of memory.
    bool streamingEnabled = true;
    // Files estimated longer than this many samples (480000 at 16 kHz = 30 s) are
    // transcribed from disk.
    int streamingThreshold = 480000;

    static ASRConfig defaultConfig() { return ASRConfig {}; }
};

} // namespace korvane
