// SPDX-License-Identifier: MIT
#include "engine/asr/ChunkProcessor.h"

#include <gtest/gtest.h>

using namespace korvane;
using Token = ChunkProcessor::Token;
using Window = ChunkProcessor::Window;

namespace {

// Tokens (id, frame); confidence 1, duration 1. 12.5 frames = 1 s.
std::vector<Token> tokens(std::initializer_list<std::pair<int, int>> list)
{
    std::vector<Token> out;
    for (auto [id, frame] : list)
        out.push_back({ id, frame, 1.0f, 1 });
    return out;
}

std::vector<int> ids(const std::vector<Token> &list)
{
    std::vector<int> out;
    for (const Token &t : list)
        out.push_back(t.tokenId);
    return out;
}

} // namespace

TEST(ChunkProcessorTest, SizesAreWholeEncoderFrames)
{
    const ArrayAudioSampleSource source(std::vector<float>(10));
    const ChunkProcessor chunks(source, 300000);
    EXPECT_EQ(chunks.chunkSamples(), 238080); // 186 frames
    EXPECT_EQ(chunks.overlapSamples(), 32000); // 25 frames
    EXPECT_EQ(chunks.strideSamples(), 206080); // 161 frames
}

TEST(ChunkProcessorTest, WindowsCoverTheAudioWithOneContextFrame)
{
    const ArrayAudioSampleSource source(std::vector<float>(10));
    // 300000 samples: a first chunk, then a last one read one frame early.
    EXPECT_EQ(ChunkProcessor(source, 300000).windows(),
        (std::vector<Window> {
            { 0, 238080, 0, 186, 0, false, 0 }, { 206080, 300000, 204800, 74, 1, true, 161 } }));
    // 480001 samples need three chunks.
    const auto three = ChunkProcessor(source, 480001).windows();
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[1].start, 206080);
    EXPECT_EQ(three[2].start, 412160);
    EXPECT_EQ(three[2].end, 480001);
    EXPECT_EQ(three[2].readStart, 412160 - 1280);
    EXPECT_TRUE(three[2].isLastChunk);
    EXPECT_FALSE(three[1].isLastChunk);
    EXPECT_EQ(three[2].globalFrameOffset, 322);
}

TEST(ChunkProcessorTest, MergeJoinsOrCutsListsThatBarelyOverlap)
{
    // Either side empty: the other side unchanged.
    EXPECT_EQ(ChunkProcessor::merge({}, tokens({ { 1, 5 } }), 2.0), tokens({ { 1, 5 } }));
    EXPECT_EQ(ChunkProcessor::merge(tokens({ { 1, 5 } }), {}, 2.0), tokens({ { 1, 5 } }));
    // Left ends at 14.88 s (frame 185), right starts at 14.96 s (frame 187): joined.
    EXPECT_EQ(ids(ChunkProcessor::merge(
                  tokens({ { 1, 180 }, { 2, 185 } }), tokens({ { 3, 187 }, { 4, 190 } }), 2.0)),
        (std::vector<int> { 1, 2, 3, 4 }));
    // One token each in the overlap: midpoint cut. a = 14.4 s, b = 14.96 s, midpoint 14.68 s:
    // the left token at 14.8 s is dropped, the right one at 14.4 s (< midpoint) too.
    EXPECT_EQ(ids(ChunkProcessor::merge(
                  tokens({ { 1, 100 }, { 2, 185 } }), tokens({ { 3, 180 }, { 4, 200 } }), 2.0)),
        (std::vector<int> { 1, 4 }));
}

TEST(ChunkProcessorTest, MergeKeepsTheLeftCopyOfMatchedTokens)
{
    // The same id at 13.00 s on the left and 13.08 s on the right: one match suffices
    // with two or three overlap tokens, and the left copy is kept.
    const auto left = tokens({ { 10, 150 }, { 20, 160 }, { 30, 162 } });
    const auto right = tokens({ { 31, 158 }, { 30, 163 }, { 40, 170 } });
    const auto merged = ChunkProcessor::merge(left, right, 2.0);
    EXPECT_EQ(ids(merged), (std::vector<int> { 10, 20, 30, 40 }));
    EXPECT_EQ(merged[2].timestamp, 162);
}

TEST(ChunkProcessorTest, MergeStitchesLongestRunOrCommonSubsequence)
{
    // A contiguous run of two matches (required: half of four overlap tokens).
    const auto run = ChunkProcessor::merge(tokens({ { 1, 140 }, { 2, 145 }, { 3, 150 }, { 4, 155 } }),
        tokens({ { 3, 151 }, { 4, 156 }, { 5, 160 } }), 2.0);
    EXPECT_EQ(ids(run), (std::vector<int> { 1, 2, 3, 4, 5 }));

    // Six overlap tokens need a run of three; the best run is one, so the common
    // subsequence (2, 4, 6) stitches, taking the longer gap between matches.
    const auto left = tokens({ { 1, 140 }, { 2, 142 }, { 3, 144 }, { 4, 146 }, { 5, 148 }, { 6, 150 } });
    const auto right = tokens({ { 2, 142 }, { 7, 143 }, { 8, 144 }, { 4, 146 }, { 6, 150 }, { 9, 160 } });
    const auto merged = ChunkProcessor::merge(left, right, 2.0);
    // Between 2 and 4: right's gap (7, 8) beats left's (3); between 4 and 6: left's (5).
    EXPECT_EQ(ids(merged), (std::vector<int> { 1, 2, 7, 8, 4, 5, 6, 9 }));

    // No matches at all: midpoint cut. a = 11.2 s, b = 12.08 s, midpoint 11.64 s.
    const auto none = ChunkProcessor::merge(
        tokens({ { 1, 140 }, { 2, 145 }, { 3, 150 } }), tokens({ { 7, 140 }, { 8, 146 }, { 9, 155 } }), 2.0);
    EXPECT_EQ(ids(none), (std::vector<int> { 1, 2, 8, 9 }));

    // Equal ids 1.2 s apart do not match (a stitch would keep left's 1 and 2): midpoint
    // cut at 11.84 s.
    const auto far
        = ChunkProcessor::merge(tokens({ { 1, 130 }, { 2, 150 } }), tokens({ { 1, 145 }, { 3, 151 } }), 2.0);
    EXPECT_EQ(ids(far), (std::vector<int> { 1, 3 }));
}
