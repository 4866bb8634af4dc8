// SPDX-License-Identifier: MIT
#include "engine/asr/TdtDecoderV3.h"
#include "engine/runtime/MultiArray.h"

#include "engine/asr/ASRConstants.h"
#include "engine/asr/ASRError.h"
#include "engine/asr/EncoderFrameView.h"
#include "engine/runtime/AlignedArrays.h"
#include "engine/runtime/JointDecision.h"

#include <algorithm>
#include <cblas.h>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

namespace korvane {

namespace {

bool fitsInt32(int64_t value)
{
    return value >= INT_MIN && value <= INT_MAX;
}

// What the joint network answered for one (frame, decoder output) pair.
struct StepDecision {
    int token = 0;
    float confidence = 0; // the probability within [0, 1]; 0 when not finite
    int duration = 0; // frames, from the duration table
};

// Where a window's decoding starts. A carried timeJump says how far the previous window
// decoded past its end; with neither a jump nor an adjustment the window overlaps the
// previous one by the standard 25 frames (2 s).
int startFrame(const TdtDecoderState &state, int contextFrameAdjustment)
{
    if (!state.timeJump)
        return contextFrameAdjustment;
    if (*state.timeJump == 0 && contextFrameAdjustment == 0)
        return ASRConstants::standardOverlapFrames;
    return std::max(0, *state.timeJump + contextFrameAdjustment);
}

// Frames to advance after a decision: a blank with duration 0 would not advance at all.
int advanceFor(const StepDecision &decision, int blankId)
{
    return (decision.token == blankId && decision.duration == 0) ? 1 : decision.duration;
}

std::string secondsText(int frame)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f s", frame * ASRConstants::secondsPerEncoderFrame);
    return text;
}

// One call of decode: the window's buffers, allocated once and reused by every step, and
// the steps of greedy decoding over them.
class WindowDecoding {
public:
    WindowDecoding(const TdtDecoderV3 &owner, const EncoderFrameView &view, int length, Model &decoderModel,
        Model &jointModel, TdtDecoderState &state)
        : owner_(owner)
        , tdt_(owner.config.tdtConfig)
        , blankId_(tdt_.blankId)
        , view_(view)
        , length_(length)
        , lastFrame_(length - 1)
        , decoderModel_(decoderModel)
        , jointModel_(jointModel)
        , state_(state)
        , hypothesis_(TdtHypothesis::fresh(state))
    {
    }

    Result<void> allocate(int encoderHidden, int decoderHidden);
    // With our own joint, its encoder side is projected for every frame the window may
    // visit, and decisions are asked of it frame by frame (evaluated several frames
    // ahead while the decoder step holds). Other joints run step by step.
    Result<void> useWindowJoint(int encoderHidden);
    Result<void> primeFreshState();
    // The main loop from frame `t`; returns the frame where it ended.
    Result<int> decodeFrames(int t, int globalFrameOffset, std::stop_token stop);
    // Last window: gives the tokens the main loop declined at the end of the audio a
    // chance, probing the final frames in turn until enough blanks come in a row.
    Result<void> flushLastWindow(int t, int globalFrameOffset, std::stop_token stop);
    TdtHypothesis &hypothesis() { return hypothesis_; }

private:
    Result<MultiArray> runDecoder(int token);
    Result<StepDecision> runJoint(int frame);
    Result<MultiArray> currentProjection(int token);
    Result<void> prepareJointInput(int token);
    Result<void> emit(const StepDecision &decision, int timestamp, int duration);

    const TdtDecoderV3 &owner_;
    const TdtConfig &tdt_;
    const int blankId_;
    const EncoderFrameView &view_;
    const int length_; // frames of real audio
    const int lastFrame_;
    Model &decoderModel_;
    Model &jointModel_;
    korvane::JointDecision *windowJoint_ = nullptr;
    int projectedFrames_ = 0;
    TdtDecoderState &state_;
    TdtHypothesis hypothesis_;
    int decoderHidden_ = 0;

    MultiArray targets_;
    MultiArray targetLength_;
    MultiArray encoderStep_; // [1, H, 1], strides [16H, 16, 1]
    MultiArray decoderStep_; // [1, 640, 1]
    int64_t encoderStepStride_ = 0;
    FeatureProvider jointInputs_;
    PredictionOptions jointOptions_;
    FeatureProvider decoderInputs_;
    PredictionOptions decoderOptions_;
    // The networks write into these at every step (entries replaced in place).
    FeatureProvider jointOutputs_, decoderOutputs_;
};

Result<void> WindowDecoding::allocate(int encoderHidden, int decoderHidden)
{
    decoderHidden_ = decoderHidden;
    targets_ = MultiArray::allocate({ 1, 1 }, ElementType::int32, true);
    targetLength_ = MultiArray::allocate({ 1 }, ElementType::int32, true);
    auto alignedEncoderStep
        = AlignedArrays::createAlignedArray({ 1, encoderHidden, 1 }, ElementType::float32, true);
    auto alignedDecoderStep
        = AlignedArrays::createAlignedArray({ 1, decoderHidden, 1 }, ElementType::float32, true);
    if (!alignedEncoderStep)
        return alignedEncoderStep.error();
    if (!alignedDecoderStep)
        return alignedDecoderStep.error();
    encoderStep_ = std::move(*alignedEncoderStep);
    decoderStep_ = std::move(*alignedDecoderStep);
    MultiArray tokenOut = MultiArray::allocate({ 1, 1, 1 }, ElementType::int32, true);
    MultiArray probOut = MultiArray::allocate({ 1, 1, 1 }, ElementType::float32, true);
    MultiArray durationOut = MultiArray::allocate({ 1, 1, 1 }, ElementType::int32, true);
    if (targets_.empty() || targetLength_.empty() || tokenOut.empty() || probOut.empty()
        || durationOut.empty())
        return ASRError::processingFailed("Cannot allocate decoder buffers");
    targetLength_.data<int32_t>()[0] = 1;
    encoderStepStride_ = encoderStep_.strides()[1];

    jointInputs_ = FeatureProvider { { "encoder_step", encoderStep_ }, { "decoder_step", decoderStep_ } };
    jointOptions_ = owner_.modelInference.predictionOptions;
    jointOptions_.outputBackings["token_id"] = tokenOut;
    jointOptions_.outputBackings["token_prob"] = probOut;
    jointOptions_.outputBackings["duration"] = durationOut;
    decoderInputs_ = FeatureProvider { { "targets", targets_ }, { "target_length", targetLength_ } };
    decoderOptions_ = owner_.modelInference.predictionOptions;

    // Room for every token the window may emit, so that steps never grow the vectors.
    const auto most
        = static_cast<std::size_t>(std::max(0, tdt_.maxTokensPerChunk) + std::max(0, tdt_.maxSymbolsPerStep));
    hypothesis_.ySequence.reserve(most);
    hypothesis_.timestamps.reserve(most);
    hypothesis_.tokenConfidences.reserve(most);
    hypothesis_.tokenDurations.reserve(most);
    return {};
}

Result<void> WindowDecoding::useWindowJoint(int encoderHidden)
{
    auto *joint = dynamic_cast<korvane::JointDecision *>(&jointModel_);
    if (!joint || joint->config().encoderHidden != encoderHidden
        || joint->config().predHidden != decoderHidden_)
        return {};
    // The main loop reads frames below length; the flush may read frame length too.
    const int frames = std::min(view_.count, length_ + 1);
    std::vector<float> rows(static_cast<std::size_t>(frames) * static_cast<std::size_t>(encoderHidden));
    for (int f = 0; f < frames; ++f)
        if (auto r = view_.copyFrame(f, rows.data() + static_cast<std::size_t>(f) * encoderHidden, 1); !r)
            return r.error();
    joint->setEncoderFrames(rows.data(), encoderHidden, frames);
    windowJoint_ = joint;
    projectedFrames_ = frames;
    return {};
}

// One run of the prediction network with `token`; the new recurrent state is written
// into the state's own arrays. Returns the "decoder" projection.
Result<MultiArray> WindowDecoding::runDecoder(int token)
{
    targets_.data<int32_t>()[0] = token;
    decoderInputs_.set("h_in", state_.hiddenState);
    decoderInputs_.set("c_in", state_.cellState);
    decoderOptions_.outputBackings["h_out"] = state_.hiddenState;
    decoderOptions_.outputBackings["c_out"] = state_.cellState;
    if (auto done = decoderModel_.predictInto(decoderInputs_, decoderOutputs_, decoderOptions_); !done)
        return done.error();
    state_.update(decoderOutputs_);
    const MultiArray *projection = decoderOutputs_.find("decoder");
    if (!projection)
        return ASRError::processingFailed("Invalid decoder output");
    return *projection;
}

// One joint run on `frame` with the decoder step as it stands.
Result<StepDecision> WindowDecoding::runJoint(int frame)
{
    if (windowJoint_ && frame >= 0 && frame < projectedFrames_) {
        const auto answer = windowJoint_->decide(frame);
        StepDecision decision;
        decision.token = answer.tokenId;
        if (decision.token != blankId_) { // a blank's probability is never used
            const float p = windowJoint_->probability(frame);
            decision.confidence = std::isfinite(p) ? std::max(std::min(p, 1.0f), 0.0f) : 0.0f;
        }
        if (answer.durationClass < 0 || answer.durationClass >= static_cast<int>(tdt_.durationBins.size()))
            return ASRError::processingFailed(
                "Duration bin index out of range: " + std::to_string(answer.durationClass));
        decision.duration = tdt_.durationBins[answer.durationClass];
        return decision;
    }
    if (auto r = view_.copyFrame(frame, encoderStep_.data<float>(), encoderStepStride_); !r)
        return r.error();
    if (auto done = jointModel_.predictInto(jointInputs_, jointOutputs_, jointOptions_); !done)
        return done.error();
    const MultiArray *token = jointOutputs_.find("token_id");
    if (!token)
        return ASRError::processingFailed("Joint decision output missing token_id");
    const MultiArray *prob = jointOutputs_.find("token_prob");
    if (!prob)
        return ASRError::processingFailed("Joint decision output missing token_prob");
    const MultiArray *cls = jointOutputs_.find("duration");
    if (!cls)
        return ASRError::processingFailed("Joint decision output missing duration");
    if (token->count() != 1 || prob->count() != 1 || cls->count() != 1)
        return ASRError::processingFailed("Joint decision returned unexpected tensor shapes");

    StepDecision decision;
    decision.token = static_cast<int>(token->get(0));
    const auto p = static_cast<float>(prob->get(0));
    decision.confidence = std::isfinite(p) ? std::max(std::min(p, 1.0f), 0.0f) : 0.0f;
    const auto durationClass = static_cast<int>(cls->get(0));
    if (durationClass < 0 || durationClass >= static_cast<int>(tdt_.durationBins.size()))
        return ASRError::processingFailed(
            "Duration bin index out of range: " + std::to_string(durationClass));
    decision.duration = tdt_.durationBins[durationClass];
    return decision;
}

// The decoder output for the next joint run: the cached one, or a fresh decoder run on
// `token` (not cached, so steps until the next emission recompute it).
Result<MultiArray> WindowDecoding::currentProjection(int token)
{
    if (state_.predictorOutput)
        return *state_.predictorOutput;
    return runDecoder(token);
}

// Puts the decoder output for `token` into the joint's decoder step.
Result<void> WindowDecoding::prepareJointInput(int token)
{
    auto projection = currentProjection(token);
    if (!projection)
        return projection.error();
    if (auto r = TdtDecoderV3::prepareDecoderStep(*projection, &decoderStep_, decoderHidden_); !r)
        return r.error();
    if (windowJoint_)
        windowJoint_->setDecoderStep(decoderStep_.data<float>(), decoderStep_.strides()[1]);
    return {};
}

// A fresh state is primed with the blank token.
Result<void> WindowDecoding::primeFreshState()
{
    if (state_.lastToken || state_.predictorOutput)
        return {};
    state_.hiddenState.zero();
    state_.cellState.zero();
    auto projection = runDecoder(blankId_);
    if (!projection)
        return projection.error();
    state_.predictorOutput = *projection;
    return {};
}

// Appends an emitted token; the decoder then runs on it and its output is cached.
Result<void> WindowDecoding::emit(const StepDecision &decision, int timestamp, int duration)
{
    hypothesis_.ySequence.push_back(decision.token);
    hypothesis_.score += decision.confidence;
    hypothesis_.timestamps.push_back(timestamp);
    hypothesis_.tokenConfidences.push_back(decision.confidence);
    hypothesis_.tokenDurations.push_back(duration);
    hypothesis_.lastToken = decision.token;
    state_.lastToken = decision.token;
    auto projection = runDecoder(decision.token);
    if (!projection)
        return projection.error();
    hypothesis_.decState = state_;
    state_.predictorOutput = *projection;
    return {};
}

Result<int> WindowDecoding::decodeFrames(int t, int globalFrameOffset, std::stop_token stop)
{
    int lastEmissionFrame = -1;
    int symbolsAtFrame = 0;
    int emitted = 0;
    while (t < length_) {
        if (stop.stop_requested())
            return CancellationError::make();
        if (auto r = prepareJointInput(state_.lastToken.value_or(blankId_)); !r)
            return r.error();
        auto decision = runJoint(std::min(t, lastFrame_));
        if (!decision)
            return decision.error();

        // A second token at a frame that already emitted one must move on, or the
        // decoder could emit at one frame forever.
        if (decision->token != blankId_ && decision->duration == 0 && t == lastEmissionFrame
            && symbolsAtFrame >= 1)
            decision->duration = 1;
        int advance = advanceFor(*decision, blankId_);
        int next = t + advance;

        // Blanks only re-run the joint: the decoder output is unchanged until an emission.
        while (decision->token == blankId_ && next < length_) {
            if (stop.stop_requested())
                return CancellationError::make();
            t = next;
            decision = runJoint(std::min(t, lastFrame_));
            if (!decision)
                return decision.error();
            advance = advanceFor(*decision, blankId_);
            next = t + advance;
        }
        // A token whose advance reaches past the window is left to the next window (or
        // to the flush).
        if (next >= length_ || decision->token == blankId_) {
            t = next;
            continue;
        }

        if (++emitted > tdt_.maxTokensPerChunk) {
            // Whatever was said in the rest of the window is lost: say so.
            owner_.logger.warning("Token limit of " + std::to_string(tdt_.maxTokensPerChunk)
                + " reached in the window " + secondsText(globalFrameOffset) + " – "
                + secondsText(globalFrameOffset + length_) + "; speech from "
                + secondsText(globalFrameOffset + t) + " to the window's end was not decoded");
            break;
        }
        if (auto r = emit(*decision, t + globalFrameOffset, advance); !r)
            return r.error();

        // Cap the tokens emitted at one frame; the forced advance stays within the window.
        if (t == lastEmissionFrame) {
            if (++symbolsAtFrame >= tdt_.maxSymbolsPerStep) {
                next = std::min(lastFrame_, next + 1);
                lastEmissionFrame = -1;
                symbolsAtFrame = 0;
            }
        } else if (tdt_.maxSymbolsPerStep >= 2) {
            lastEmissionFrame = t;
            symbolsAtFrame = 1;
        } else {
            next = std::min(lastFrame_, next + 1);
            lastEmissionFrame = -1;
            symbolsAtFrame = 0;
        }
        t = next;
    }
    return t;
}

Result<void> WindowDecoding::flushLastWindow(int t, int globalFrameOffset, std::stop_token stop)
{
    int inputToken = state_.lastToken.value_or(blankId_);
    int consecutiveBlanks = 0;
    const int frames = view_.count;
    for (int k = 0; k < tdt_.maxSymbolsPerStep && consecutiveBlanks < tdt_.consecutiveBlankLimit; ++k) {
        if (stop.stop_requested())
            return CancellationError::make();
        if (auto r = prepareJointInput(inputToken); !r)
            return r.error();
        const int candidates[3] = { std::min(frames - 1, t), std::min(frames - 1, lastFrame_),
            std::min(frames - 1, std::max(length_ - 2, 0)) };
        auto decision = runJoint(candidates[k % 3]);
        if (!decision)
            return decision.error();
        if (decision->token != blankId_) {
            if (auto r = emit(*decision, std::min(lastFrame_, t) + globalFrameOffset, decision->duration); !r)
                return r.error();
            consecutiveBlanks = 0;
            inputToken = decision->token;
        } else {
            ++consecutiveBlanks;
        }
        t = std::min(length_, t + std::max(decision->duration, 1));
    }
    return {};
}

bool isPunctuation(int token)
{
    return std::find(ASRConstants::punctuationTokens.begin(), ASRConstants::punctuationTokens.end(), token)
        != ASRConstants::punctuationTokens.end();
}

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
            for (std::size_t i = 0; i < d.size(); ++i) {
                if (i)
                    dims += 'x';
                dims += std::to_string(d[i]);
            }
            return ASRError::processingFailed("Prepared decoder step shape mismatch: " + dims);
        }
        out = *destination;
    } else {
        auto made = AlignedArrays::createAlignedArray({ 1, decoderHidden, 1 }, ElementType::float32, true);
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
    const int decoderHidden = state.hiddenSize(); // 640 for the released models
    if (decoderHidden < 1)
        return ASRError::processingFailed("Invalid decoder state");
    if (encoderSequenceLength < 2)
        return TdtHypothesis::fresh(state);
    auto view = EncoderFrameView::make(encoderOutput, encoderSequenceLength, config.encoderHiddenSize);
    if (!view)
        return view.error();

    const int t = startFrame(state, contextFrameAdjustment);
    const int length = std::min(encoderSequenceLength, actualAudioFrames); // frames of real audio
    if (t >= length)
        return TdtHypothesis::fresh(state);

    WindowDecoding window(*this, *view, length, decoderModel, jointModel, state);
    if (auto r = window.allocate(config.encoderHiddenSize, decoderHidden); !r)
        return r.error();
    if (auto r = window.useWindowJoint(config.encoderHiddenSize); !r)
        return r.error();
    if (auto r = window.primeFreshState(); !r)
        return r.error();
    auto mainLoopEnd = window.decodeFrames(t, globalFrameOffset, stop);
    if (!mainLoopEnd)
        return mainLoopEnd.error();
    if (isLastChunk && config.tdtConfig.maxSymbolsPerStep > 0)
        if (auto r = window.flushLastWindow(*mainLoopEnd, globalFrameOffset, stop); !r)
            return r.error();

    // After punctuation the next window recomputes the decoder output from lastToken.
    if (state.lastToken && isPunctuation(*state.lastToken))
        state.predictorOutput.reset();
    state.timeJump = isLastChunk ? std::nullopt : std::optional<int>(*mainLoopEnd - length);
    return std::move(window.hypothesis());
}

} // namespace korvane
