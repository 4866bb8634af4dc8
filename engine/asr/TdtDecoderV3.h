// SPDX-License-Identifier: MIT
#pragma once

#include "engine/asr/ASRConfig.h"
#include "engine/asr/TdtDecoderState.h"
#include "engine/asr/TdtHypothesis.h"
#include "engine/runtime/Model.h"
#include "engine/runtime/MultiArray.h"
#include "engine/runtime/PredictionOptions.h"
#include "engine/support/AppLogger.h"
#include "engine/support/Error.h"

#include <stop_token>

namespace korvane {

// Options the decoder predicts with; their output backings are set before every run.
struct TdtModelInference {
    PredictionOptions predictionOptions;
};

// Greedy token-and-duration transducer decoding of one window of encoder output.
//
// At every step the joint network looks at one encoder frame and at the prediction
// network's output for the tokens emitted so far, and answers with a token, its
// probability and a duration class (frames to advance). The prediction network runs
// only after a non-blank emission (and once to prime a fresh state); blank steps re-run
// only the joint.
//
// Models, feature names exact:
//   decoder  in  "targets" int32 [1, 1], "target_length" int32 [1] = 1,
//                "h_in", "c_in" float32 [L, 1, 640]
//            out "decoder" float32 [1, 640, 1] or [1, 1, 640], "h_out", "c_out" (written
//                into the arrays passed as h_in/c_in)
//   joint    in  "encoder_step" float32 [1, H, 1], "decoder_step" float32 [1, 640, 1]
//            out "token_id" int32, "token_prob" float32, "duration" int32 (one element each)
struct TdtDecoderV3 {
    AppLogger logger { "TDT" };
    ASRConfig config;
    TdtModelInference modelInference;

    // Decodes one window. `encoderOutput` is the encoder's "encoder" feature and
    // `encoderSequenceLength` its "encoder_length"; frames from `actualAudioFrames` on
    // are padding. `contextFrameAdjustment` shifts the start frame (0 for a single
    // window); `globalFrameOffset` is added to every timestamp. The last window also
    // flushes tokens the main loop declined at the end of the audio.
    //
    // `decoderState` is updated in place. Errors: ASRError processingFailed with fixed
    // texts; model errors pass through; CancellationError when `stop` is requested
    // (checked before every step).
    Result<TdtHypothesis> decode(const MultiArray &encoderOutput, int encoderSequenceLength,
        int actualAudioFrames, Model &decoderModel, Model &jointModel, TdtDecoderState &decoderState,
        int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset, std::stop_token stop = {}) const;

    // Copies a "decoder" projection ([1, 640, 1] or [1, 1, 640], any strides) into
    // `destination`, which must be float32 [1, 640, 1]; without one, a new array is made.
    // 640 is `hiddenSize`, the prediction network's width (the decoder state's).
    static Result<MultiArray> prepareDecoderStep(
        const MultiArray &projection, const MultiArray *destination = nullptr, int hiddenSize = 640);
};

} // namespace korvane
