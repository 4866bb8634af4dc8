// SPDX-License-Identifier: MIT
#pragma once

#include "engine/asr/TdtDecoderState.h"

#include <optional>
#include <vector>

namespace korvane {

// The tokens one decoder call emitted, with their frames, durations and confidences.
struct TdtHypothesis {
    float score = 0; // sum of the emitted tokens' confidences
    std::vector<int> ySequence; // token ids in order
    std::optional<TdtDecoderState> decState; // state at the last emission
    std::vector<int> timestamps; // encoder frame of each token in the whole audio
    std::vector<int> tokenDurations; // frame advance that followed each token
    std::vector<float> tokenConfidences; // probability of each token within [0, 1]
    std::optional<int> lastToken;

    // No tokens yet; decState is (a copy of) the state the call was given.
    static TdtHypothesis fresh(const TdtDecoderState &state)
    {
        TdtHypothesis hypothesis;
        hypothesis.decState = state;
        return hypothesis;
    }
};

} // namespace korvane
