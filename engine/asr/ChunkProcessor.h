// SPDX-License-Identifier: MIT
#pragma once

#include "engine/asr/ASRResult.h"
#include "engine/audio/AudioSampleSource.h"
#include "engine/support/AppLogger.h"
#include "engine/support/Error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <vector>

namespace korvane {

class AsrManager;

// Transcribes audio longer than one model window (240000 samples, 15 s) in overlapping
// windows read one at a time from a sample source, then stitches the per-window token
// lists together where they overlap.
//
// Sizes, all whole encoder frames (1280 samples):
//   chunk   (240000 − melContext − 160) rounded down: 238080 samples = 186 frames = 14.88 s
//   overlap min(chunk / 2, 2 s) rounded down:          32000 samples = 25 frames = 2.0 s
//   stride  chunk − overlap:                          206080 samples = 161 frames = 12.88 s
// Every later window starts one frame (melContextSamples) early so that the mel front
// end sees the audio before the chunk; the decoder skips that context frame.
class ChunkProcessor {
public:
    // The unit the merge works on.
    struct Token {
        int tokenId = 0;
        int timestamp = 0; // encoder frame in the whole audio
        float confidence = 0;
        int duration = 0; // frames

        bool operator==(const Token &) const = default;
    };

    // One window of the run.
    struct Window {
        int64_t start = 0; // S: first sample of the chunk
        int64_t end = 0; // E: one past its last sample
        int64_t readStart = 0; // R: S minus the context (0 for the first chunk)
        int actualAudioFrames = 0;
        int contextFrameAdjustment = 0;
        bool isLastChunk = false;
        int globalFrameOffset = 0;

        bool operator==(const Window &) const = default;
    };

    ChunkProcessor(const AudioSampleSource &sampleSource, int64_t totalSamples, double overlapSeconds = 2.0,
        int melContextSamples = 1280);

    int64_t chunkSamples() const { return chunkSamples_; }
    int64_t overlapSamples() const { return overlapSamples_; }
    int64_t strideSamples() const { return strideSamples_; }

    // The windows a run reads, in order.
    std::vector<Window> windows() const;

    // Decodes every window through `manager` (window inference) and assembles the result.
    // `progress` receives the share of audio done after each window but the last.
    // Errors of the source, the models and the decoder pass through; CancellationError
    // when `stop` is requested (checked before every window).
    Result<ASRResult> process(AsrManager &manager, std::chrono::steady_clock::time_point start,
        const std::function<void(double)> &progress, std::stop_token stop = {}) const;

    // Stitches the next window's tokens (`right`) onto everything so far (`left`).
    static std::vector<Token> merge(
        const std::vector<Token> &left, const std::vector<Token> &right, double overlapSeconds);

private:
    const AudioSampleSource &sampleSource_;
    int64_t totalSamples_ = 0;
    AppLogger logger_ { "ChunkProcessor" };
    double overlapSeconds_ = 2.0;
    int melContextSamples_ = 1280;
    int64_t chunkSamples_ = 0;
    int64_t overlapSamples_ = 0;
    int64_t strideSamples_ = 0;
};

} // namespace korvane
