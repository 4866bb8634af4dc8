// SPDX-License-Identifier: MIT
#include "engine/asr/TdtDecoderV3.h"
#include "engine/runtime/MultiArray.h"

#include "engine/asr/ASRConstants.h"
#include "engine/asr/ASRError.h"
#include "engine/asr/EncoderFrameView.h"
#include "engine/runtime/ANEMemoryUtils.h"

#include <algorithm>
#include <cblas.h>
#include <climits>
#include <cmath>

namespace korvane {

namespace {

bool fitsInt32(int64_t value)
{
    return value >= INT_MIN && value <= INT_MAX;
}

// What the joint network answered for one (frame, decoder output) pair.
struct JointDecision {
    int token = 0;
    float confidence = 0; // the probability within [0, 1]; 0 when not finite
    int duration = 0; // frames, from the duration table
};

} // namespace

Result<MultiArray> TdtDecoderV3::prepareDecoderStep(
    const MultiArray &projection, const MultiArray *destination, int decoderHidden)
{
    const auto &shape = projection.shape();
    if (shape.size() != 3)
        return ASRError::processingFailed("Invalid decoder projection rank: " + shapeText(shape));
    if (shape[0] != 1)
        return ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    if (projection.type() != ElementType::float32)
        return ASRError::processingFailed(
            "Unsupported decoder projection type: " + std::string(elementTypeName(projection.type())));
    int hiddenAxis;
    if (shape[2] == decoderHidden)
        hiddenAxis = 2;
    else if (shape[1] == decoderHidden)
        hiddenAxis = 1;
    else
        return ASRError::processingFailed("Decoder projection hidden size mismatch: " + shapeText(shape));
    if (shape[hiddenAxis == 2 ? 1 : 2] != 1)
        return ASRError::processingFailed("Decoder projection time axis must be 1: " + shapeText(shape));

    MultiArray out;
    if (destination) {
        const auto &d = destination->shape();
        if (destination->type() != ElementType::float32 || d.size() != 3 || d[0] != 1 || d[1] != decoderHidden
            || d[2] != 1) {
            std::string dims;
            for (std::size_t i = 0; i < d.size(); ++i)
                dims += (i ? "x" : "") + std::to_string(d[i]);
            return ASRError::processingFailed("Prepared decoder step shape mismatch: " + dims);
        }
        out = *destination;
    } else {
        auto made = ANEMemoryUtils::createAlignedArray({ 1, decoderHidden, 1 }, ElementType::float32, true);
        if (!made)
            return made.error();
        out = std::move(*made);
    }
    const int64_t destinationStride = out.strides()[1];
    const int64_t sourceStride = projection.strides()[hiddenAxis];
    if (!fitsInt32(destinationStride))
        return ASRError::processingFailed("Decoder destination stride exceeds supported range");
    if (!fitsInt32(sourceStride))
        return ASRError::processingFailed("Decoder projection stride exceeds supported range");
    const float *source = projection.data<float>();
    if (sourceStride < 0)
        source += (decoderHidden - 1) * sourceStride; // BLAS walks negative increments from the low end
    cblas_scopy(decoderHidden, source, static_cast<int>(sourceStride), out.data<float>(),
        static_cast<int>(destinationStride));
    return out;
}

Result<TdtHypothesis> TdtDecoderV3::decode(const MultiArray &encoderOutput, int encoderSequenceLength,
    int actualAudioFrames, Model &decoderModel, Model &jointModel, TdtDecoderState &state,
    int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset, std::stop_token stop) const
{
    const TdtConfig &tdt = config.tdtConfig;
    const int blankId = tdt.blankId;
    const int encoderHidden = config.encoderHiddenSize;
    const int decoderHidden = state.hiddenSize(); // 640 for the released models
    if (decoderHidden < 1)
        return ASRError::processingFailed("Invalid decoder state");

    if (encoderSequenceLength < 2)
        return TdtHypothesis::fresh(state);
    auto view = EncoderFrameView::make(encoderOutput, encoderSequenceLength, encoderHidden);
    if (!view)
        return view.error();

    // Where to start. A carried timeJump says how far the previous window decoded past
    // its end; with neither a jump nor an adjustment the window overlaps the previous
    // one by the standard 25 frames (2 s).
    int t;
    if (!state.timeJump)
        t = contextFrameAdjustment;
    else if (*state.timeJump == 0 && contextFrameAdjustment == 0)
        t = ASRConstants::standardOverlapFrames;
    else
        t = std::max(0, *state.timeJump + contextFrameAdjustment);

    const int length = std::min(encoderSequenceLength, actualAudioFrames); // frames of real audio
    const int lastFrame = length - 1;
    if (t >= length)
        return TdtHypothesis::fresh(state);

    // Buffers of the call, allocated once and reused by every step.
    MultiArray targets = MultiArray::allocate({ 1, 1 }, ElementType::int32, true);
    MultiArray targetLength = MultiArray::allocate({ 1 }, ElementType::int32, true);
    auto alignedEncoderStep
        = ANEMemoryUtils::createAlignedArray({ 1, encoderHidden, 1 }, ElementType::float32, true);
    auto alignedDecoderStep
        = ANEMemoryUtils::createAlignedArray({ 1, decoderHidden, 1 }, ElementType::float32, true);
    if (!alignedEncoderStep)
        return alignedEncoderStep.error();
    if (!alignedDecoderStep)
        return alignedDecoderStep.error();
    MultiArray encoderStep = std::move(*alignedEncoderStep); // [1, H, 1], strides [16H, 16, 1]
    MultiArray decoderStep = std::move(*alignedDecoderStep); // [1, 640, 1]
    MultiArray tokenOut = MultiArray::allocate({ 1, 1, 1 }, ElementType::int32, true);
    MultiArray probOut = MultiArray::allocate({ 1, 1, 1 }, ElementType::float32, true);
    MultiArray durationOut = MultiArray::allocate({ 1, 1, 1 }, ElementType::int32, true);
    if (targets.empty() || targetLength.empty() || tokenOut.empty() || probOut.empty() || durationOut.empty())
        return ASRError::processingFailed("Cannot allocate decoder buffers");
    targetLength.data<int32_t>()[0] = 1;
    const int64_t encoderStepStride = encoderStep.strides()[1];

    const FeatureProvider jointInputs { { "encoder_step", encoderStep }, { "decoder_step", decoderStep } };
    PredictionOptions jointOptions = modelInference.predictionOptions;
    jointOptions.outputBackings["token_id"] = tokenOut;
    jointOptions.outputBackings["token_prob"] = probOut;
    jointOptions.outputBackings["duration"] = durationOut;
    FeatureProvider decoderInputs { { "targets", targets }, { "target_length", targetLength } };
    PredictionOptions decoderOptions = modelInference.predictionOptions;
    // The networks write into these at every step (entries replaced in place).
    FeatureProvider jointOutputs, decoderOutputs;

    // One run of the prediction network with `token`; the new recurrent state is written
    // into the state's own arrays. Returns the "decoder" projection.
    auto runDecoder = [&](int token) -> Result<MultiArray> {
        targets.data<int32_t>()[0] = token;
        decoderInputs.set("h_in", state.hiddenState);
        decoderInputs.set("c_in", state.cellState);
        decoderOptions.outputBackings["h_out"] = state.hiddenState;
        decoderOptions.outputBackings["c_out"] = state.cellState;
        if (auto done = decoderModel.predictInto(decoderInputs, decoderOutputs, decoderOptions); !done)
            return done.error();
        state.update(decoderOutputs);
        const MultiArray *projection = decoderOutputs.find("decoder");
        if (!projection)
            return ASRError::processingFailed("Invalid decoder output");
        return *projection;
    };

    // One joint run on `frame` with the decoder step as it stands.
    auto runJoint = [&](int frame) -> Result<JointDecision> {
        if (auto r = view->copyFrame(frame, encoderStep.data<float>(), encoderStepStride); !r)
            return r.error();
        if (auto done = jointModel.predictInto(jointInputs, jointOutputs, jointOptions); !done)
            return done.error();
        const MultiArray *token = jointOutputs.find("token_id");
        if (!token)
            return ASRError::processingFailed("Joint decision output missing token_id");
        const MultiArray *prob = jointOutputs.find("token_prob");
        if (!prob)
            return ASRError::processingFailed("Joint decision output missing token_prob");
        const MultiArray *cls = jointOutputs.find("duration");
        if (!cls)
            return ASRError::processingFailed("Joint decision output missing duration");
        if (token->count() != 1 || prob->count() != 1 || cls->count() != 1)
            return ASRError::processingFailed("Joint decision returned unexpected tensor shapes");

        JointDecision decision;
        decision.token = static_cast<int>(token->get(0));
        const auto p = static_cast<float>(prob->get(0));
        decision.confidence = std::isfinite(p) ? std::max(std::min(p, 1.0f), 0.0f) : 0.0f;
        const auto durationClass = static_cast<int>(cls->get(0));
        if (durationClass < 0 || durationClass >= static_cast<int>(tdt.durationBins.size()))
            return ASRError::processingFailed(
                "Duration bin index out of range: " + std::to_string(durationClass));
        decision.duration = tdt.durationBins[durationClass];
        return decision;
    };

    // The decoder output for the next joint run: the cached one, or a fresh decoder
    // run on `token` (not cached, so steps until the next emission recompute it).
    auto currentProjection = [&](int token) -> Result<MultiArray> {
        if (state.predictorOutput)
            return *state.predictorOutput;
        return runDecoder(token);
    };

    // After a non-blank emission the decoder runs on it and its output is cached.
    auto advanceDecoder = [&](int token, TdtHypothesis &hypothesis) -> Result<void> {
        auto projection = runDecoder(token);
        if (!projection)
            return projection.error();
        hypothesis.decState = state;
        state.predictorOutput = *projection;
        return {};
    };

    TdtHypothesis hypothesis = TdtHypothesis::fresh(state);
    // Room for every token the window may emit, so that steps never grow the vectors.
    const auto most
        = static_cast<std::size_t>(std::max(0, tdt.maxTokensPerChunk) + std::max(0, tdt.maxSymbolsPerStep));
    hypothesis.ySequence.reserve(most);
    hypothesis.timestamps.reserve(most);
    hypothesis.tokenConfidences.reserve(most);
    hypothesis.tokenDurations.reserve(most);

    // A fresh state is primed with the blank token.
    if (!state.lastToken && !state.predictorOutput) {
        state.hiddenState.zero();
        state.cellState.zero();
        auto projection = runDecoder(blankId);
        if (!projection)
            return projection.error();
        state.predictorOutput = *projection;
    }

    int lastEmissionFrame = -1;
    int symbolsAtFrame = 0;
    int emitted = 0;
    while (t < length) {
        if (stop.stop_requested())
            return CancellationError::make();
        auto projection = currentProjection(state.lastToken.value_or(blankId));
        if (!projection)
            return projection.error();
        if (auto r = prepareDecoderStep(*projection, &decoderStep, decoderHidden); !r)
            return r.error();
        auto decision = runJoint(std::min(t, lastFrame));
        if (!decision)
            return decision.error();

        // A second token at a frame that already emitted one must move on, or the
        // decoder could emit at one frame forever.
        if (decision->token != blankId && decision->duration == 0 && t == lastEmissionFrame
            && symbolsAtFrame >= 1)
            decision->duration = 1;
        // A blank with duration 0 would not advance at all.
        int advance = (decision->token == blankId && decision->duration == 0) ? 1 : decision->duration;
        int next = t + advance;

        // Blanks only re-run the joint: the decoder output is unchanged until an emission.
        while (decision->token == blankId && next < length) {
            if (stop.stop_requested())
                return CancellationError::make();
            t = next;
            decision = runJoint(std::min(t, lastFrame));
            if (!decision)
                return decision.error();
            advance = (decision->token == blankId && decision->duration == 0) ? 1 : decision->duration;
            next = t + advance;
        }
        // A token whose advance reaches past the window is left to the next window (or
        // to the flush below).
        if (next >= length || decision->token == blankId) {
            t = next;
            continue;
        }

        if (++emitted > tdt.maxTokensPerChunk)
            break;
        hypothesis.ySequence.push_back(decision->token);
        hypothesis.score += decision->confidence;
        hypothesis.timestamps.push_back(t + globalFrameOffset);
        hypothesis.tokenConfidences.push_back(decision->confidence);
        hypothesis.tokenDurations.push_back(advance);
        hypothesis.lastToken = decision->token;
        state.lastToken = decision->token;
        if (auto r = advanceDecoder(decision->token, hypothesis); !r)
            return r.error();

        // Cap the tokens emitted at one frame; the forced advance stays within the window.
        if (t == lastEmissionFrame) {
            if (++symbolsAtFrame >= tdt.maxSymbolsPerStep) {
                next = std::min(lastFrame, next + 1);
                lastEmissionFrame = -1;
                symbolsAtFrame = 0;
            }
        } else if (tdt.maxSymbolsPerStep >= 2) {
            lastEmissionFrame = t;
            symbolsAtFrame = 1;
        } else {
            next = std::min(lastFrame, next + 1);
            lastEmissionFrame = -1;
            symbolsAtFrame = 0;
        }
        t = next;
    }
    const int mainLoopEnd = t;

    // Last window: give the tokens the main loop declined at the end of the audio a
    // chance, probing the final frames in turn until enough blanks come in a row.
    if (isLastChunk && tdt.maxSymbolsPerStep > 0) {
        int inputToken = state.lastToken.value_or(blankId);
        int consecutiveBlanks = 0;
        const int frames = view->count;
        for (int k = 0; k < tdt.maxSymbolsPerStep && consecutiveBlanks < tdt.consecutiveBlankLimit; ++k) {
            if (stop.stop_requested())
                return CancellationError::make();
            auto projection = currentProjection(inputToken);
            if (!projection)
                return projection.error();
            const int candidates[3] = { std::min(frames - 1, t), std::min(frames - 1, lastFrame),
                std::min(frames - 1, std::max(length - 2, 0)) };
            if (auto r = prepareDecoderStep(*projection, &decoderStep, decoderHidden); !r)
                return r.error();
            auto decision = runJoint(candidates[k % 3]);
            if (!decision)
                return decision.error();
            if (decision->token != blankId) {
                hypothesis.ySequence.push_back(decision->token);
                hypothesis.score += decision->confidence;
                hypothesis.timestamps.push_back(std::min(lastFrame, t) + globalFrameOffset);
                hypothesis.tokenConfidences.push_back(decision->confidence);
                hypothesis.tokenDurations.push_back(decision->duration);
                hypothesis.lastToken = decision->token;
                state.lastToken = decision->token;
                if (auto r = advanceDecoder(decision->token, hypothesis); !r)
                    return r.error();
                consecutiveBlanks = 0;
                inputToken = decision->token;
            } else {
                ++consecutiveBlanks;
            }
            t = std::min(length, t + std::max(decision->duration, 1));
        }
    }

    // After punctuation the next window recomputes the decoder output from lastToken.
    if (state.lastToken
        && std::find(ASRConstants::punctuationTokens.begin(), ASRConstants::punctuationTokens.end(),
               *state.lastToken)
            != ASRConstants::punctuationTokens.end())
        state.predictorOutput.reset();
    state.timeJump = isLastChunk ? std::nullopt : std::optional<int>(mainLoopEnd - length);
    return hypothesis;
}

} // namespace korvane
