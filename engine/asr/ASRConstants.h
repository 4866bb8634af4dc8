// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>

namespace korvane {

// Engine-wide numbers of the audio front end and the token decoder.
struct ASRConstants {
    // Samples per second of engine audio.
    static constexpr int sampleRate = 16000;
    // Samples between mel-spectrogram frames: 160 samples = 10 ms.
    static constexpr int melHopSize = 160;
    // Mel frames per encoder frame.
    static constexpr int encoderSubsampling = 8;
    // 160 samples × 8 = 1280 samples = 80 ms per encoder frame.
    static constexpr int samplesPerEncoderFrame = melHopSize * encoderSubsampling;
    static constexpr double secondsPerEncoderFrame = 0.08;
    // Width of an encoder output frame of the 0.6B models.
    static constexpr int encoderHiddenSize = 1024;
    // Width of the prediction-network state.
    static constexpr int decoderHiddenSize = 640;
    // Longest audio one model call takes: 15 s.
    static constexpr double maxDurationSeconds = 15.0;
    // 15 s × 16000 = 240000 samples.
    static constexpr int maxModelSamples = 240000;
    // Standard chunk overlap: 25 encoder frames × 80 ms = 2.0 s.
    static constexpr int standardOverlapFrames = 25;
    static constexpr double highWERThreshold = 0.15;
    // Vocabulary ids of punctuation tokens.
    static constexpr std::array<int, 3> punctuationTokens = { 7883, 7952, 7948 };
    static constexpr float minConfidence = 0.1f;
    static constexpr float maxConfidence = 1.0f;

    // Encoder frames covering `samples` samples: the ceiling of samples / 1280 (0 for 0).
    static constexpr int calculateEncoderFrames(int64_t samples)
    {
        if (samples <= 0) {
            // Integer division truncates toward zero, which is the ceiling here.
            return static_cast<int>(samples / samplesPerEncoderFrame);
        }
        return static_cast<int>((samples + samplesPerEncoderFrame - 1) / samplesPerEncoderFrame);
    }
};

} // namespace korvane
