// SPDX-License-Identifier: MIT
#include "engine/asr/TdtDecoderV3.h"
#include "engine/asr/EncoderFrameView.h"

#include "engine/asr/ASRError.h"
#include "engine/fakes/CoreTestSupport.h"
#include "engine/fakes/ScriptedModels.h"
#include "engine/runtime/AlignedArrays.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace korvane;
using pallex::test::encoderFrames;
using pallex::test::frameOf;
using pallex::test::ScriptedDecoder;
using pallex::test::ScriptedJoint;
using Answer = ScriptedJoint::Answer;

namespace {

// Each DecodeRun sets the decoder's encoder width to this, so the shape check below rejects a
// width of 7 with "expected 8".
constexpr int hidden = 8; // encoder width of these tests
// The id the decoder treats as blank: a joint answer with it emits nothing, and the prediction
// network's priming run uses it as its target.
constexpr int blank = 8192;

// Bundles a decoder with a scripted prediction network and joint, plus one decoder state. Tests
// read what ran back from decoderModel.targets and joint.calls.
struct DecodeRun {
    TdtDecoderV3 decoder;
    ScriptedDecoder decoderModel;
    ScriptedJoint joint;
    // Kept across run() calls, so a second run starts from the first's lastToken, timeJump and
    // cached projection. Tests also preset its fields before decoding.
    TdtDecoderState state = TdtDecoderState::make(2).value();

    DecodeRun()
    {
        decoder.config.encoderHiddenSize = hidden;
        // The default answer is blank with probability 1 and duration class 1, so each frame is
        // visited once unless a test scripts otherwise.
        joint.answer = [](int, int, int) { return Answer { blank, 1.0f, 1 }; };
    }

    // `frames` is the encoder output's length and `actualFrames` the real frames inside it; only
    // the real ones are decoded. isLast defaults to true, so non-last tests pass false.
    Result<TdtHypothesis> run(int frames, int actualFrames, bool isLast = true, int contextAdjustment = 0,
        int globalOffset = 0, std::stop_token stop = {})
    {
        // A fresh encoder output is built on every call, while the state carries over.
        return decoder.decode(encoderFrames(frames, hidden), frames, actualFrames, decoderModel, joint, state,
            contextAdjustment, isLast, globalOffset, stop);
    }

    // The frame of each joint call in call order, used to check which frames were visited and how
    // often.
    std::vector<int> jointFrames() const
    {
        std::vector<int> out;
        for (const auto &call : joint.calls)
            out.push_back(call.frame);
        return out;
    }
};

} // namespace

// A valid length of 0 or 1 returns an empty hypothesis without priming the prediction network or
// calling the joint. Every state field keeps the value set here.
TEST(TdtDecoderV3Test, TooShortEncoderOutputLeavesStateUntouched)
{
    for (int length : { 0, 1 }) {
        DecodeRun r;
        r.state.lastToken = 42;
        r.state.timeJump = 3;
        r.state.hiddenState.data<float>()[0] = 7.0f;
        auto hyp = r.decoder.decode(
            encoderFrames(4, hidden), length, 4, r.decoderModel, r.joint, r.state, 0, true, 0);
        ASSERT_TRUE(hyp.ok());
        EXPECT_TRUE(hyp->ySequence.empty());
        EXPECT_TRUE(r.decoderModel.targets.empty());
        EXPECT_TRUE(r.joint.calls.empty());
        EXPECT_EQ(r.state.lastToken, 42);
        EXPECT_EQ(r.state.timeJump, 3);
        EXPECT_EQ(r.state.hiddenState.data<float>()[0], 7.0f);
    }
}

// Worked cases: with no timeJump the first frame is the adjustment (0 or 1). timeJump 5 with
// adjustment 2 starts at 7, and timeJump 3 with −10 clamps to 0. timeJump 0 starts at 1 with
// adjustment 1, but at 25 with adjustment 0.
TEST(TdtDecoderV3Test, StartFrameFollowsTimeJumpAndContextAdjustment)
{
    struct Case {
        std::optional<int> timeJump;
        int contextAdjustment;
        int firstFrame;
    };
    for (const Case &c : { Case { std::nullopt, 0, 0 }, Case { std::nullopt, 1, 1 }, Case { 0, 0, 25 },
             Case { 3, -10, 0 }, Case { 5, 2, 7 }, Case { 0, 1, 1 } }) {
        DecodeRun r;
        r.state.timeJump = c.timeJump;
        ASSERT_TRUE(r.run(40, 40, false, c.contextAdjustment).ok());
        ASSERT_FALSE(r.joint.calls.empty());
        EXPECT_EQ(r.joint.calls.front().frame, c.firstFrame)
            << "timeJump " << c.timeJump.value_or(-1) << " adjustment " << c.contextAdjustment;
    }
    // Starting at or past the audio decodes nothing.
    DecodeRun past;
    // With timeJump 0 and no adjustment the start is frame 25, as in the table above. That is past
    // the 20 real frames, so neither network runs.
    past.state.timeJump = 0;
    auto hyp = past.run(40, 20, false);
    ASSERT_TRUE(hyp.ok());
    EXPECT_TRUE(past.joint.calls.empty());
    EXPECT_TRUE(past.decoderModel.targets.empty());
}

TEST(TdtDecoderV3Test, BlankWindowVisitsEveryFrameOnceAndPrimesOnce)
{
    DecodeRun r;
    // Blank with duration class 0 must still advance one frame.
    r.joint.answer = [](int, int, int) { return Answer { blank, 0.9f, 0 }; };
    // Twelve frames with a blank of duration class 0 still give exactly twelve joint calls, one
    // per frame.
    auto hyp = r.run(12, 12, false);
    ASSERT_TRUE(hyp.ok());
    EXPECT_TRUE(hyp->ySequence.empty());
    EXPECT_EQ(r.jointFrames(), (std::vector<int> { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 }));
    EXPECT_EQ(r.decoderModel.targets, std::vector<int> { blank }); // priming only
    // The loop leaves at frame 12 of a 12-frame window, so the carried jump is 12 − 12 = 0.
    EXPECT_EQ(r.state.timeJump, 0);
    // Blanks alone never set lastToken.
    EXPECT_FALSE(r.state.lastToken.has_value());
}

TEST(TdtDecoderV3Test, EmissionsRecordFramesDurationsAndRunTheDecoder)
{
    DecodeRun r;
    // frame 0: token 5, advance 2; frame 2: blank, advance 3; frame 5: token 6 with prob
    // above 1, advance 1; then blanks.
    r.joint.answer = ScriptedJoint::sequence({ { 5, 0.5f, 2 }, { blank, 1.0f, 3 }, { 6, 1.5f, 1 } });
    // Global offset 100 is added to the local frames 0 and 5, giving timestamps 100 and 105.
    auto hyp = r.run(10, 10, false, 0, 100);
    ASSERT_TRUE(hyp.ok());
    EXPECT_EQ(hyp->ySequence, (std::vector<int> { 5, 6 }));
    EXPECT_EQ(hyp->timestamps, (std::vector<int> { 100, 105 }));
    EXPECT_EQ(hyp->tokenDurations, (std::vector<int> { 2, 1 }));
    // The raw probability 1.5 is clamped to 1.0.
    EXPECT_EQ(hyp->tokenConfidences, (std::vector<float> { 0.5f, 1.0f }));
    // The score sums the clamped confidences, 0.5 + 1.0, not the raw 0.5 + 1.5.
    EXPECT_FLOAT_EQ(hyp->score, 1.5f);
    EXPECT_EQ(hyp->lastToken, 6);
    EXPECT_EQ(r.state.lastToken, 6);
    // Prime with blank, then one run per emission.
    EXPECT_EQ(r.decoderModel.targets, (std::vector<int> { blank, 5, 6 }));
    // The joint sees the projection of the last emitted token.
    EXPECT_EQ(r.joint.calls[0].decoderToken, blank);
    // calls[1] is the blank at frame 2 and already sees token 5. calls[2] at frame 5 still sees 5,
    // and calls[3] follows the emission of 6.
    EXPECT_EQ(r.joint.calls[1].decoderToken, 5);
    EXPECT_EQ(r.joint.calls[3].decoderToken, 6);
    // The state was written in place: three runs each added 1.
    EXPECT_TRUE(r.decoderModel.usedBackings);
    EXPECT_EQ(r.state.hiddenState.data<float>()[0], 3.0f);
    ASSERT_TRUE(hyp->decState.has_value());
    // The hypothesis's decoder state shares storage with the run's state rather than pointing at a
    // separate array.
    EXPECT_EQ(hyp->decState->hiddenState.data(), r.state.hiddenState.data());
}

TEST(TdtDecoderV3Test, ConfidenceIsClampedAndNonFiniteGivesZero)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    DecodeRun r;
    r.joint.answer
        = ScriptedJoint::sequence({ { 1, -0.2f, 1 }, { 2, nan, 1 }, { 3, inf, 1 }, { 4, 0.25f, 1 } });
    auto hyp = r.run(8, 8, false);
    ASSERT_TRUE(hyp.ok());
    // −0.2 clamps to 0, NaN and infinity give 0, and 0.25 passes through.
    EXPECT_EQ(hyp->tokenConfidences, (std::vector<float> { 0.0f, 0.0f, 0.0f, 0.25f }));
}

TEST(TdtDecoderV3Test, RepeatGuardMovesTheSecondTokenAtAFrameOn)
{
    DecodeRun r;
    // Frame 3 answers tokens of duration 0 twice; the second is recorded with duration 1.
    r.joint.answer = ScriptedJoint::sequence({ { blank, 1, 3 }, { 7, 1, 0 }, { 8, 1, 0 }, { 9, 1, 1 } });
    auto hyp = r.run(10, 10, false);
    ASSERT_TRUE(hyp.ok());
    EXPECT_EQ(hyp->ySequence, (std::vector<int> { 7, 8, 9 }));
    // Frame 0's blank jumps to 3, and 7 stays there with duration 0. 8 is the second zero-duration
    // token at frame 3, so its duration becomes 1. 9 is then decoded at frame 4.
    EXPECT_EQ(hyp->timestamps, (std::vector<int> { 3, 3, 4 }));
    EXPECT_EQ(hyp->tokenDurations, (std::vector<int> { 0, 1, 1 }));
}

TEST(TdtDecoderV3Test, PerFrameCapForcesAnAdvanceWithinTheWindow)
{
    // Two symbols allowed per frame: after the second the frame is left two on.
    DecodeRun two;
    two.decoder.config.tdtConfig.maxSymbolsPerStep = 2;
    two.joint.answer = ScriptedJoint::sequence({ { 7, 1, 0 }, { 8, 1, 0 }, { 9, 1, 1 } });
    ASSERT_TRUE(two.run(10, 10, false).ok());
    const auto frames = two.jointFrames();
    // Only the first three calls are checked; later frames depend on the blank answers that
    // follow.
    EXPECT_EQ((std::vector<int> { frames.begin(), frames.begin() + 3 }), (std::vector<int> { 0, 0, 2 }));

    // One symbol per frame: every emission moves on, clamped to the last frame.
    DecodeRun one;
    one.decoder.config.tdtConfig.maxSymbolsPerStep = 1;
    one.joint.answer = [](int frame, int, int) {
        return frame >= 3 ? Answer { blank, 1, 1 } : Answer { 5, 1, 0 };
    };
    // Frames 0–2 each answer a zero-duration token, but the cap of one symbol per frame moves each
    // emission on by one frame.
    auto hyp = one.run(4, 4, false);
    ASSERT_TRUE(hyp.ok());
    EXPECT_EQ(hyp->timestamps, (std::vector<int> { 0, 1, 2 }));

    DecodeRun clamped;
    clamped.decoder.config.tdtConfig.maxSymbolsPerStep = 1;
    clamped.decoder.config.tdtConfig.maxTokensPerChunk = 4;
    clamped.joint.answer = [](int, int, int) { return Answer { 5, 1, 0 }; };
    auto atEnd = clamped.run(3, 3, false);
    ASSERT_TRUE(atEnd.ok());
    // At the last frame the forced advance cannot leave the window, so frame 2 repeats until the
    // token cap of 4 ends the loop.
    EXPECT_EQ(atEnd->timestamps, (std::vector<int> { 0, 1, 2, 2 }));
}

TEST(TdtDecoderV3Test, TokenCapEndsTheLoopWithANegativeTimeJump)
{
    DecodeRun r;
    r.decoder.config.tdtConfig.maxTokensPerChunk = 3;
    r.joint.answer = [](int, int, int) { return Answer { 5, 1, 1 }; };
    korvane::test::CapturedLogLines log;
    // Every answer is a token advancing one frame; the offset of 100 places the window for the
    // warning text.
    auto hyp = r.run(10, 10, false, 0, 100);
    ASSERT_TRUE(hyp.ok());
    EXPECT_EQ(hyp->ySequence.size(), 3u);
    // One warning names the window and where the dropped speech starts.
    const std::string lines = log.text();
    // At 0.08 s per frame: offset 100 gives 8.00 s, frame 110 (offset plus 10) gives 8.80 s, and
    // the undecoded fourth token's frame 103 gives 8.24 s.
    EXPECT_NE(
        lines.find("[WARN] [Korvane.TDT] Token limit of 3 reached in the window 8.00 s – 8.80 s; speech "
                   "from 8.24 s to the window's end was not decoded\n"),
        std::string::npos)
        << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
    // The fourth token (frame 3) is not emitted; decoding stopped 7 frames before the end.
    EXPECT_EQ(r.state.timeJump, 3 - 10);
    // Priming plus three emissions; the fourth answer never reaches the prediction network.
    EXPECT_EQ(r.decoderModel.targets.size(), 4u);

    // The default cap: the 151st token is not emitted.
    DecodeRun many;
    // Even calls answer duration 0 and odd ones duration 1, so each frame gets two tokens. Over
    // 200 frames that is far more than 150.
    many.joint.answer = [](int, int, int call) { return Answer { 5, 1, call % 2 == 0 ? 0 : 1 }; };
    auto capped = many.run(200, 200, false);
    ASSERT_TRUE(capped.ok());
    EXPECT_EQ(capped->ySequence.size(), 150u);
    ASSERT_TRUE(many.state.timeJump.has_value());
    // Stopping early for the cap always leaves a jump below zero, unlike the non-negative jumps of
    // a window decoded to its end.
    EXPECT_LT(*many.state.timeJump, 0);
}

TEST(TdtDecoderV3Test, TokenReachingTheWindowEndIsLeftForTheNextWindow)
{
    DecodeRun r;
    // At frame 8 of 10 a token would advance 4 frames: past the end, so not emitted.
    r.joint.answer = [](int frame, int, int) {
        return frame == 8 ? Answer { 5, 1, 4 } : Answer { blank, 1, 1 };
    };
    // Frame 8 + 4 = 12 is at or past the window's 10 frames. In a non-last window the token is not
    // emitted and the excess is carried as the jump.
    auto hyp = r.run(10, 10, false);
    ASSERT_TRUE(hyp.ok());
    EXPECT_TRUE(hyp->ySequence.empty());
    EXPECT_EQ(r.state.timeJump, 2); // 8 + 4 − 10
}

TEST(TdtDecoderV3Test, PaddedFramesAreNotDecoded)
{
    DecodeRun r;
    // Twenty output frames, of which only the first six are real; the 14 padded ones are never
    // given to the joint.
    auto hyp = r.run(20, 6, false);
    ASSERT_TRUE(hyp.ok());
    EXPECT_EQ(r.jointFrames(), (std::vector<int> { 0, 1, 2, 3, 4, 5 }));
}

TEST(TdtDecoderV3Test, LastWindowFlushEmitsDeclinedTokensAtTheEnd)
{
    DecodeRun r;
    // Main loop: frame 5 (of 8 real frames, 10 in the output) answers a token that would
    // advance past the end. The flush then probes frames t (clamped), the last frame and
    // the one before it, in turn.
    int flushCalls = 0;
    r.joint.answer = [&](int, int, int call) {
        if (call < 5)
            return Answer { blank, 1, 1 };
        if (call == 5)
            return Answer { 5, 1, 4 }; // frame 5, next = 9 ≥ 8: declined
        ++flushCalls;
        return flushCalls == 1 ? Answer { 11, 0.5f, 0 } : Answer { blank, 1, 0 };
    };
    // A last window: 10 output frames, 8 real, global offset 50. The flush runs after the main
    // loop declines the token at frame 5.
    auto hyp = r.run(10, 8, true, 0, 50);
    ASSERT_TRUE(hyp.ok());
    EXPECT_EQ(hyp->ySequence, std::vector<int> { 11 });
    // t after the main loop is 9, so the token is stamped at the last frame (7).
    EXPECT_EQ(hyp->timestamps, std::vector<int> { 57 });
    // The flushed token keeps its answered duration class of 0.
    EXPECT_EQ(hyp->tokenDurations, std::vector<int> { 0 });
    // Candidates: t (9 at first, a padded frame within the output's 10; then t is held
    // at the length, 8), the last frame 7, and length − 2 = 6.
    const auto frames = r.jointFrames();
    ASSERT_EQ(frames.size(), 6u + 6u); // main loop 6 calls, flush 1 token + 5 blanks
    EXPECT_EQ(
        (std::vector<int> { frames.begin() + 6, frames.end() }), (std::vector<int> { 9, 7, 6, 8, 7, 6 }));
    // After the last window's flush, no time jump is carried.
    EXPECT_FALSE(r.state.timeJump.has_value());
}

TEST(TdtDecoderV3Test, FlushStopsAfterMaxSymbolsPerStepSteps)
{
    DecodeRun r;
    r.decoder.config.tdtConfig.maxSymbolsPerStep = 3;
    // Every flush step emits; the flush stops after 3 steps.
    r.joint.answer = [](int, int, int call) {
        return call < 4 ? Answer { blank, 1, 1 } : Answer { 9, 1, 1 };
    };
    // Calls 0–3 are blanks over the four frames. Every answer after that emits, so only the
    // maxSymbolsPerStep limit ends the flush.
    auto hyp = r.run(4, 4, true);
    ASSERT_TRUE(hyp.ok());
    EXPECT_EQ(hyp->ySequence, (std::vector<int> { 9, 9, 9 }));
    // Each flushed token is stamped at the last real frame, 3.
    EXPECT_EQ(hyp->timestamps, (std::vector<int> { 3, 3, 3 }));
}

TEST(TdtDecoderV3Test, PunctuationDropsTheCachedDecoderOutput)
{
    // For each of these three ids, ending a window on it clears the cached prediction output while
    // lastToken still records it.
    for (int punctuation : { 7883, 7952, 7948 }) {
        DecodeRun r;
        r.joint.answer = ScriptedJoint::sequence({ { punctuation, 1, 1 } });
        ASSERT_TRUE(r.run(6, 6, false).ok());
        EXPECT_EQ(r.state.lastToken, punctuation);
        EXPECT_FALSE(r.state.predictorOutput.has_value());

        // The next window computes the projection from the punctuation before its first joint run.
        r.decoderModel.targets.clear();
        r.joint.calls.clear();
        // timeJump 0 with adjustment 1 starts the next window at frame 1, per the start-frame
        // table.
        r.state.timeJump = 0;
        ASSERT_TRUE(r.run(6, 6, false, 1).ok());
        ASSERT_FALSE(r.decoderModel.targets.empty());
        // The first prediction run is on the kept last token, not the blank priming, and it
        // happens before the first joint call.
        EXPECT_EQ(r.decoderModel.targets.front(), punctuation);
        EXPECT_EQ(r.joint.calls.front().decoderToken, punctuation);
    }
    // Any other last token keeps its projection cached.
    DecodeRun other;
    other.joint.answer = ScriptedJoint::sequence({ { 17, 1, 1 } });
    ASSERT_TRUE(other.run(6, 6, false).ok());
    // Id 17 leaves the projection cached for the next window.
    EXPECT_TRUE(other.state.predictorOutput.has_value());
}

TEST(TdtDecoderV3Test, FailuresCarryTheirFixedTexts)
{
    struct Case {
        std::function<void(DecodeRun &)> setUp;
        MultiArray encoder;
        std::string message;
    };
    const std::vector<Case> cases = {
        { [](DecodeRun &r) {
             // A duration class of 5 falls outside the duration bins the decoder maps to frame
             // advances.
             r.joint.answer = ScriptedJoint::sequence({ { 5, 1, 5 } });
         },
            encoderFrames(4, hidden), "Duration bin index out of range: 5" },
        { [](DecodeRun &r) { r.joint.omit = "token_id"; }, encoderFrames(4, hidden),
            "Joint decision output missing token_id" },
        { [](DecodeRun &r) { r.joint.omit = "token_prob"; }, encoderFrames(4, hidden),
            "Joint decision output missing token_prob" },
        { [](DecodeRun &r) { r.joint.omit = "duration"; }, encoderFrames(4, hidden),
            "Joint decision output missing duration" },
        { [](DecodeRun &r) { r.joint.twoElements = true; }, encoderFrames(4, hidden),
            "Joint decision returned unexpected tensor shapes" },
        { [](DecodeRun &r) { r.decoderModel.omitProjection = true; }, encoderFrames(4, hidden),
            "Invalid decoder output" },
        { {}, MultiArray::allocate({ 1, 4 }, ElementType::float32), "Invalid encoder output shape: [1, 4]" },
        { {}, MultiArray::allocate({ 2, hidden, 4 }, ElementType::float32),
            "Unsupported batch dimension: 2" },
        { {}, MultiArray::allocate({ 1, 7, 4 }, ElementType::float32),
            "Encoder hidden size mismatch: [1, 7, 4], expected 8" },
        { {}, MultiArray::allocate({ 1, hidden, 4 }, ElementType::int32),
            "Unsupported encoder output type: int32" },
    };
    // Each case decodes a four-frame last window. Every failure is an ASR processingFailed error
    // whose text is the fixed prefix plus the case's message.
    for (const Case &c : cases) {
        DecodeRun r;
        // Cases with an empty setUp fail on the encoder array's shape or type alone.
        if (c.setUp)
            c.setUp(r);
        auto hyp = r.decoder.decode(c.encoder, 4, 4, r.decoderModel, r.joint, r.state, 0, true, 0);
        ASSERT_FALSE(hyp.ok()) << c.message;
        EXPECT_TRUE(hyp.error().is(ASRError::domain, ASRError::Code::processingFailed));
        EXPECT_EQ(hyp.error().description, "ASR processing failed: " + c.message);
    }
}

TEST(TdtDecoderV3Test, CancellationStopsBeforeTheNextStep)
{
    DecodeRun r;
    std::stop_source source;
    r.joint.answer = [&](int, int, int call) {
        if (call == 2)
            source.request_stop();
        return Answer { blank, 1, 1 };
    };
    // The stop is requested inside the third joint call.
    auto hyp = r.run(10, 10, true, 0, 0, source.get_token());
    ASSERT_FALSE(hyp.ok());
    EXPECT_EQ(hyp.error().domain, CancellationError::domain);
    // The request is seen before the next step, so no fourth joint call is made and the result is
    // a cancellation error, not a partial hypothesis.
    EXPECT_EQ(r.joint.calls.size(), 3u);
}

TEST(EncoderFrameViewTest, CopiesFramesOfEveryLayout)
{
    const int frames = 5;
    // [1, T, H] time-major, and [1, H, T] hidden-major.
    for (bool timeMajor : { false, true }) {
        // The view finds the time axis from the layout: axis 1 for [1, T, H] and axis 2 for [1, H,
        // T].
        auto view = EncoderFrameView::make(encoderFrames(frames, hidden, timeMajor), frames, hidden);
        ASSERT_TRUE(view.ok());
        EXPECT_EQ(view->timeAxis, timeMajor ? 1 : 2);
        auto step = AlignedArrays::createAlignedArray({ 1, hidden, 1 }, ElementType::float32).value();
        ASSERT_EQ(step.strides()[1], 16); // the tile-padded destination stride
        for (int t = 0; t < frames; ++t) {
            // copyFrame writes the frame's hidden values into the destination, each one the given
            // stride apart.
            ASSERT_TRUE(view->copyFrame(t, step.data<float>(), step.strides()[1]).ok());
            EXPECT_EQ(frameOf(step), t);
        }
    }

    // Padded strides, and negative time and hidden strides over reversed storage.
    std::vector<float> storage(frames * hidden * 3, -1.0f);
    // A [1, H, T] view whose elements lie three floats apart, so the view must follow the strides
    // and not assume contiguity.
    MultiArray padded = MultiArray::view(
        storage.data(), { 1, hidden, frames }, ElementType::float32, { hidden * frames * 3, frames * 3, 3 });
    std::vector<float> reversed(frames * hidden);
    // A [1, T, H] view starting at the storage's last float with negative strides, so frame 0
    // reads from the end backwards.
    MultiArray backwards = MultiArray::view(reversed.data() + reversed.size() - 1, { 1, frames, hidden },
        ElementType::float32, { frames * hidden, -hidden, -1 });
    for (MultiArray *array : { &padded, &backwards }) {
        for (int t = 0; t < frames; ++t)
            for (int h = 0; h < hidden; ++h)
                array->set(array == &padded ? h * frames + t : t * hidden + h, t * 1000 + h);
        auto view = EncoderFrameView::make(*array, frames, hidden);
        ASSERT_TRUE(view.ok());
        std::vector<float> out(hidden * 2, -5.0f);
        for (int t = 0; t < frames; ++t) {
            // A destination stride of 2 puts the hidden values in the even slots only.
            ASSERT_TRUE(view->copyFrame(t, out.data(), 2).ok());
            for (int h = 0; h < hidden; ++h)
                ASSERT_EQ(out[h * 2], t * 1000 + h) << "frame " << t;
            EXPECT_EQ(out[1], -5.0f); // the gaps of the destination stay untouched
        }
    }
}

TEST(EncoderFrameViewTest, RejectsBadIndicesAndStrides)
{
    auto view = EncoderFrameView::make(encoderFrames(6, hidden), 4, hidden);
    ASSERT_TRUE(view.ok());
    // Built from six frames with a valid length of 4, so indices 4 and 5 are refused.
    EXPECT_EQ(view->count, 4); // the valid length bounds the frames
    std::vector<float> out(hidden);
    for (int index : { -1, 4 })
        EXPECT_EQ(view->copyFrame(index, out.data(), 1).error().description,
            "ASR processing failed: Encoder frame index out of range: " + std::to_string(index));
    // A destination stride of 2^33 is rejected before any copy.
    EXPECT_EQ(view->copyFrame(0, out.data(), int64_t { 1 } << 33).error().description,
        "ASR processing failed: Destination stride exceeds supported range");
    // These copies of the view change only hiddenStride, to show copyFrame checks it on each call.
    auto zero = *view;
    zero.hiddenStride = 0;
    EXPECT_EQ(zero.copyFrame(0, out.data(), 1).error().description,
        "ASR processing failed: Invalid hidden stride: 0");
    auto wide = *view;
    wide.hiddenStride = int64_t { 1 } << 33;
    EXPECT_EQ(wide.copyFrame(0, out.data(), 1).error().description,
        "ASR processing failed: Hidden stride exceeds supported range");
    // A valid length of 0 is refused when the view is made, not on the first copy.
    EXPECT_EQ(EncoderFrameView::make(encoderFrames(6, hidden), 0, hidden).error().description,
        "ASR processing failed: Encoder output has no frames");
}

TEST(TdtDecoderV3Test, PrepareDecoderStepAcceptsBothProjectionLayouts)
{
    auto destination = AlignedArrays::createAlignedArray({ 1, 640, 1 }, ElementType::float32).value();
    // Both the [1, 640, 1] and [1, 1, 640] projection layouts are accepted and produce the same
    // prepared step.
    for (std::vector<int64_t> shape :
        { std::vector<int64_t> { 1, 640, 1 }, std::vector<int64_t> { 1, 1, 640 } }) {
        MultiArray projection = MultiArray::allocate(shape, ElementType::float32);
        for (int i = 0; i < 640; ++i)
            projection.data<float>()[i] = static_cast<float>(i);
        auto out = TdtDecoderV3::prepareDecoderStep(projection, &destination);
        ASSERT_TRUE(out.ok());
        // With a destination given, the result shares its storage, so no array is made.
        EXPECT_EQ(out->data(), destination.data());
        for (int i = 0; i < 640; ++i)
            ASSERT_EQ(destination.data<float>()[i * destination.strides()[1]], i);
    }
    struct Case {
        MultiArray projection;
        std::optional<MultiArray> destination;
        std::string message;
    };
    const std::vector<Case> cases = {
        { MultiArray::allocate({ 640, 1 }, ElementType::float32), {},
            "Invalid decoder projection rank: [640, 1]" },
        { MultiArray::allocate({ 2, 640, 1 }, ElementType::float32), {},
            "Unsupported decoder batch dimension: 2" },
        { MultiArray::allocate({ 1, 640, 1 }, ElementType::float16), {},
            "Unsupported decoder projection type: float16" },
        { MultiArray::allocate({ 1, 320, 2 }, ElementType::float32), {},
            "Decoder projection hidden size mismatch: [1, 320, 2]" },
        { MultiArray::allocate({ 1, 640, 2 }, ElementType::float32), {},
            "Decoder projection time axis must be 1: [1, 640, 2]" },
        { MultiArray::allocate({ 1, 640, 1 }, ElementType::float32),
            MultiArray::allocate({ 1, 640, 2 }, ElementType::float32),
            "Prepared decoder step shape mismatch: 1x640x2" },
    };
    for (const Case &c : cases) {
        // Cases with no destination pass a null pointer, so the checks run on the projection
        // alone.
        auto out = TdtDecoderV3::prepareDecoderStep(c.projection, c.destination ? &*c.destination : nullptr);
        ASSERT_FALSE(out.ok()) << c.message;
        EXPECT_EQ(out.error().description, "ASR processing failed: " + c.message);
    }
    // Without a destination a new [1, 640, 1] array is made.
    auto made = TdtDecoderV3::prepareDecoderStep(MultiArray::allocate({ 1, 1, 640 }, ElementType::float32));
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(made->shape(), (std::vector<int64_t> { 1, 640, 1 }));
}
