// SPDX-License-Identifier: MIT
#include "engine/asr/ChunkProcessor.h"

#include "engine/asr/ASRConstants.h"
#include "engine/asr/ASRError.h"
#include "engine/asr/AsrManager.h"

#include <algorithm>
#include <cmath>

namespace korvane {

namespace {

constexpr int64_t frameSamples = ASRConstants::samplesPerEncoderFrame; // 1280 samples = 80 ms
constexpr double frameSeconds = ASRConstants::secondsPerEncoderFrame;

// Rounds down to whole encoder frames: 2500 samples give 1280, and anything under 1280 gives 0.
int64_t wholeFrames(int64_t samples)
{
    return samples / frameSamples * frameSamples;
}

// A token with its place in its list and its span in seconds.
struct IndexedToken {
    // Position in the original left or right list; stitch cuts that list at this index.
    std::size_t index = 0;
    ChunkProcessor::Token token;
    // Start and end in seconds; the end is always one frame after the start, whatever the token's
    // duration.
    double start = 0;
    double end = 0;
};

double startOf(const ChunkProcessor::Token &token)
{
    // Converts a frame index to seconds: timestamp 25 is 2.0 s at 80 ms per frame.
    return token.timestamp * frameSeconds;
}

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>; // (index in left, index in right)

// Left up to the first match, then each matched left token followed by the longer of
// the two unmatched gaps before the next match (left on ties), then right after the
// last match.
std::vector<ChunkProcessor::Token> stitch(const std::vector<ChunkProcessor::Token> &left,
    const std::vector<ChunkProcessor::Token> &right, const Pairs &pairs)
{
    // Expects at least one pair, with both indices rising from pair to pair; the run and LCS
    // searches in merge produce pairs that way.
    std::vector<ChunkProcessor::Token> out(
        left.begin(), left.begin() + static_cast<std::ptrdiff_t>(pairs.front().first));
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const auto [l, r] = pairs[k];
        out.push_back(left[l]);
        if (k + 1 < pairs.size()) {
            const auto [nextL, nextR] = pairs[k + 1];
            // For example, pairs (3, 0) then (6, 2) leave a leftGap of 2 and a rightGap of 1, so
            // left[4] and left[5] are kept.
            const std::size_t leftGap = nextL > l + 1 ? nextL - l - 1 : 0;
            const std::size_t rightGap = nextR > r + 1 ? nextR - r - 1 : 0;
            if (leftGap >= rightGap)
                out.insert(out.end(), left.begin() + static_cast<std::ptrdiff_t>(l + 1),
                    left.begin() + static_cast<std::ptrdiff_t>(l + 1 + leftGap));
            else
                out.insert(out.end(), right.begin() + static_cast<std::ptrdiff_t>(r + 1),
                    right.begin() + static_cast<std::ptrdiff_t>(r + 1 + rightGap));
        }
    }
    // Each matched token comes from the left list; its right twin and the right tokens before the
    // first match are dropped.
    out.insert(out.end(), right.begin() + static_cast<std::ptrdiff_t>(pairs.back().second + 1), right.end());
    return out;
}

} // namespace

ChunkProcessor::ChunkProcessor(
    const AudioSampleSource &sampleSource, int64_t totalSamples, double overlapSeconds, int melContextSamples)
    : sampleSource_(sampleSource)
    , totalSamples_(totalSamples)
    , overlapSeconds_(overlapSeconds)
    , melContextSamples_(melContextSamples)
{
    // The window keeps room for the context frame and one mel hop.
    chunkSamples_ = wholeFrames(std::max<int64_t>(
        ASRConstants::maxModelSamples - melContextSamples_ - ASRConstants::melHopSize, frameSamples));
    // A 2.0 s overlap is 32000 samples, exactly 25 frames, unless half a chunk is smaller.
    overlapSamples_ = wholeFrames(std::min<int64_t>(
        chunkSamples_ / 2, static_cast<int64_t>(overlapSeconds_ * ASRConstants::sampleRate)));
    // The stride is the chunk minus the overlap but never under one frame, so the loop in windows
    // always advances.
    strideSamples_ = wholeFrames(std::max<int64_t>(chunkSamples_ - overlapSamples_, frameSamples));
}

std::vector<ChunkProcessor::Window> ChunkProcessor::windows() const
{
    std::vector<Window> out;
    for (int64_t start = 0;;) {
        const int64_t end = std::min(start + chunkSamples_, totalSamples_);
        if (start >= end)
            break;
        // The first window has no context; each later one is read one context block earlier, so
        // the preprocessor sees audio before the window's start.
        const int64_t context = start == 0 ? 0 : melContextSamples_;
        Window window;
        window.start = start;
        window.end = end;
        window.readStart = start - context;
        // readStart + context equals start, so this is ceil((end - start) / 1280), the frames of
        // new audio only.
        window.actualAudioFrames
            = static_cast<int>((end - window.readStart - context + frameSamples - 1) / frameSamples);
        // With AsrManager's one-frame context this is 1 for every window after the first.
        window.contextFrameAdjustment = static_cast<int>(context / frameSamples);
        // A window is last when a full chunk would reach the end; its end has already been clipped
        // to totalSamples_.
        window.isLastChunk = start + chunkSamples_ >= totalSamples_;
        // start is a sum of strides, each a whole number of frames, so this division is exact.
        window.globalFrameOffset = static_cast<int>(start / frameSamples);
        out.push_back(window);
        if (window.isLastChunk)
            break;
        start += strideSamples_;
        // Stops rather than producing an empty window when the stride steps past the end.
        if (start >= totalSamples_)
            break;
    }
    return out;
}

Result<ASRResult> ChunkProcessor::process(AsrManager &manager, std::chrono::steady_clock::time_point start,
    const std::function<void(double)> &progress, std::stop_token stop) const
{
    // One state for the run, cleared before every window: each window decodes fresh.
    auto state = TdtDecoderState::make(manager.decoderLayers(), manager.decoderHiddenSize());
    // The manager's per-source states are not touched by this run.
    if (!state)
        return ASRError::processingFailed("Failed to allocate decoder state: " + state.error().description);

    // One buffer is reused for every window.
    std::vector<float> window(ASRConstants::maxModelSamples, 0.0f);
    std::vector<std::vector<Token>> chunkTokens;
    for (const Window &w : windows()) {
        if (stop.stop_requested())
            return CancellationError::make();
        state->clear();
        // This window's audio, then zeros up to the model's fixed 240000 samples.
        std::fill(window.begin(), window.end(), 0.0f);
        // The context block plus the window's audio; it fits because chunkSamples_ leaves room for
        // the context and a mel hop.
        const int64_t readCount = w.end - w.readStart;
        if (auto r = sampleSource_.copySamples(window.data(), w.readStart, readCount); !r)
            return r.error();

        // readCount is the true length given to the preprocessor, context included.
        auto output = manager.executeWindowInference(window, static_cast<int>(readCount), w.actualAudioFrames,
            *state, w.contextFrameAdjustment, w.isLastChunk, w.globalFrameOffset, stop);
        if (!output)
            return output.error();
        const TdtHypothesis &hypothesis = output->hypothesis;
        std::vector<Token> tokens;
        // A window with no tokens or no encoder frames still adds an empty list, so the lists keep
        // window order.
        if (!hypothesis.ySequence.empty() && output->encoderLength != 0) {
            const std::size_t n = hypothesis.ySequence.size();
            if (hypothesis.timestamps.size() != n || hypothesis.tokenConfidences.size() != n)
                return ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
            // Durations are optional; without a full list, every token's duration is 0.
            const bool hasDurations = hypothesis.tokenDurations.size() == n;
            tokens.reserve(n);
            for (std::size_t i = 0; i < n; ++i)
                tokens.push_back({ hypothesis.ySequence[i], hypothesis.timestamps[i],
                    hypothesis.tokenConfidences[i], hasDurations ? hypothesis.tokenDurations[i] : 0 });
        }
        chunkTokens.push_back(std::move(tokens));
        // The last window breaks before reporting; the manager's finishProgress closes the stream.
        if (w.isLastChunk)
            break;
        // The fraction of audio covered so far: with chunkSamples_ C and totalSamples_ 3C, the
        // first window reports 1/3.
        if (progress)
            progress(std::clamp(static_cast<double>(std::min(w.start + chunkSamples_, totalSamples_))
                    / static_cast<double>(totalSamples_),
                0.0, 1.0));
    }

    std::vector<Token> merged;
    // Folded left to right: the result merged so far is the left list for each next window.
    for (const auto &tokens : chunkTokens)
        merged = merge(merged, tokens, overlapSeconds_);
    // The sort is stable, so tokens at the same frame keep their merged order.
    if (merged.size() >= 2)
        std::stable_sort(merged.begin(), merged.end(),
            [](const Token &a, const Token &b) { return a.timestamp < b.timestamp; });

    // Every token gets a duration entry here, so the durations list always matches the ids.
    std::vector<int> ids, timestamps, durations;
    std::vector<float> confidences;
    for (const Token &token : merged) {
        ids.push_back(token.tokenId);
        timestamps.push_back(token.timestamp);
        confidences.push_back(token.confidence);
        durations.push_back(token.duration);
    }
    // The duration comes from totalSamples_, the full converted length.
    return ResultAssembly::assemble(ids, timestamps, confidences, durations, manager.vocabulary(),
        static_cast<int>(totalSamples_), manager.config().sampleRate, start);
}

std::vector<ChunkProcessor::Token> ChunkProcessor::merge(
    const std::vector<Token> &left, const std::vector<Token> &right, double overlapSeconds)
{
    // An empty side leaves the other unchanged, so empty windows drop out of the merge.
    if (left.empty())
        return right;
    if (right.empty())
        return left;

    const double a = startOf(right.front()); // where the right list starts
    const double b = startOf(left.back()) + frameSeconds; // where the left list ends
    // The lists do not overlap in time. For example, a left token at frame 100 ends at 8.08 s and
    // a right token at frame 102 starts at 8.16 s, so the lists are concatenated.
    if (a >= b) {
        std::vector<Token> joined = left;
        joined.insert(joined.end(), right.begin(), right.end());
        return joined;
    }

    std::vector<IndexedToken> leftOverlap, rightOverlap;
    for (std::size_t i = 0; i < left.size(); ++i) {
        const double start = startOf(left[i]);
        // The compared regions are the left tokens ending after a − overlapSeconds and the right
        // tokens starting before b + overlapSeconds.
        if (start + frameSeconds > a - overlapSeconds)
            leftOverlap.push_back({ i, left[i], start, start + frameSeconds });
    }
    for (std::size_t j = 0; j < right.size(); ++j) {
        const double start = startOf(right[j]);
        if (start < b + overlapSeconds)
            rightOverlap.push_back({ j, right[j], start, start + frameSeconds });
    }
    // Fallback: left tokens starting before the midpoint of a and b, then right tokens starting at
    // or after it.
    const double midpoint = (a + b) / 2;
    auto midpointCut = [&] {
        std::vector<Token> out;
        for (const Token &token : left)
            if (startOf(token) < midpoint)
                out.push_back(token);
        for (const Token &token : right)
            if (startOf(token) >= midpoint)
                out.push_back(token);
        return out;
    };
    if (leftOverlap.size() < 2 || rightOverlap.size() < 2)
        return midpointCut();

    // The same token heard by both windows: equal id, starts less than half the overlap apart.
    auto matches = [&](const IndexedToken &x, const IndexedToken &y) {
        // With a 2.0 s overlap, two starts must be under 1.0 s apart; tokens from different
        // windows are compared on one timeline.
        return x.token.tokenId == y.token.tokenId && std::abs(x.start - y.start) < overlapSeconds / 2;
    };
    const std::size_t n = leftOverlap.size(), m = rightOverlap.size();

    // Longest contiguous run of matches; the first one wins ties.
    std::size_t bestLength = 0, bestI = 0, bestJ = 0;
    // Tries every pair of start positions and extends the run while tokens keep matching, so the
    // cost grows with n × m × run length.
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < m; ++j) {
            std::size_t k = 0;
            while (i + k < n && j + k < m && matches(leftOverlap[i + k], rightOverlap[j + k]))
                ++k;
            if (k > bestLength) {
                bestLength = k;
                bestI = i;
                bestJ = j;
            }
        }
    }
    // A run of 1 is enough when the left region has under four tokens; otherwise half of them is
    // needed, so 10 tokens need a run of 5.
    const std::size_t required = n < 4 ? 1 : n / 2;
    if (bestLength >= required) {
        Pairs pairs;
        for (std::size_t k = 0; k < bestLength; ++k)
            pairs.emplace_back(leftOverlap[bestI + k].index, rightOverlap[bestJ + k].index);
        return stitch(left, right, pairs);
    }

    // Otherwise the longest common subsequence under the same match rule.
    std::vector<std::vector<std::size_t>> dp(n + 1, std::vector<std::size_t>(m + 1, 0));
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j)
            dp[i][j] = matches(leftOverlap[i - 1], rightOverlap[j - 1])
                ? dp[i - 1][j - 1] + 1
                : std::max(dp[i - 1][j], dp[i][j - 1]);
    Pairs pairs;
    // Backtracks from the end, stepping back in right on ties; matches are recorded as they are
    // met, so the pairs come out last first.
    for (std::size_t i = n, j = m; i > 0 && j > 0;) {
        if (matches(leftOverlap[i - 1], rightOverlap[j - 1])) {
            pairs.emplace_back(leftOverlap[i - 1].index, rightOverlap[j - 1].index);
            --i;
            --j;
        } else if (dp[i][j - 1] >= dp[i - 1][j]) {
            --j;
        } else {
            --i;
        }
    }
    // With no common token at all, the midpoint cut decides.
    if (pairs.empty())
        return midpointCut();
    std::reverse(pairs.begin(), pairs.end());
    return stitch(left, right, pairs);
}

} // namespace korvane
