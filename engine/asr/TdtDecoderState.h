// SPDX-License-Identifier: MIT
#pragma once

#include "engine/runtime/FeatureProvider.h"
#include "engine/runtime/MultiArray.h"
#include "engine/support/Error.h"

#include <optional>

namespace korvane {

// The prediction network's carried state for one audio source. Copies share the two
// recurrent arrays (they are multi-arrays with reference semantics); decoder runs write
// their new state into these very arrays.
struct TdtDecoderState {
    MultiArray hiddenState; // [L, 1, 640] float32 (640: the prediction network's width)
    MultiArray cellState; // [L, 1, 640] float32
    // Last emitted token id; absent at the start of an audio.
    std::optional<int> lastToken;
    // Cached "decoder" output for lastToken, so a step need not run the decoder again.
    std::optional<MultiArray> predictorOutput;
    // Frames decoding ran past the end of the previous window; absent at the start and
    // after a last window.
    std::optional<int> timeJump;

    // Zeroed arrays for `layers` recurrent layers of `hiddenSize` values (640 for the
    // released models; reduced test models are narrower). Errors: ASRError
    // processingFailed for impossible sizes, AlignedArrayError when memory runs out.
    static Result<TdtDecoderState> make(int layers = 2, int hiddenSize = 640);
    // The width of the recurrent arrays.
    int hiddenSize() const { return hiddenState.empty() ? 0 : static_cast<int>(hiddenState.shape()[2]); }

    // Zeroes both arrays and forgets lastToken, predictorOutput and timeJump.
    void clear();
    // Takes "h_out" and "c_out" of a decoder output when present; keeps the current
    // array for any that is missing.
    void update(const FeatureProvider &decoderOutput);
};

} // namespace korvane
