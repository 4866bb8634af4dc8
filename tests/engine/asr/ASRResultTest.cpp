// SPDX-License-Identifier: MIT
#include "engine/asr/ASRResult.h"

#include <gtest/gtest.h>

using namespace korvane;
using namespace korvane::ResultAssembly;

namespace {
// The prefix ▁ marks the start of a word. Id 6 is an empty piece and id 7 is the marker alone.
const TokenVocabulary vocabulary = { { 1, "\u2581the" }, { 2, "\u2581cat" }, { 3, "\u2581Hel" }, { 4, "lo" },
    { 5, "\u2581world" }, { 6, "" }, { 7, "\u2581" } };
}

// Each ▁ becomes a space and the leading space is trimmed, so 3, 4, 5 reads "Hello world". Unknown
// id 9000 and empty id 6 add nothing, and a text of markers only ends up empty.
TEST(ASRResultTest, TextJoinsPiecesAndSkipsUnknownIds)
{
    EXPECT_EQ(textFromTokens({}, vocabulary), "");
    EXPECT_EQ(textFromTokens({ 3, 4, 5 }, vocabulary), "Hello world");
    EXPECT_EQ(textFromTokens({ 1, 9000, 6, 2 }, vocabulary), "the cat");
    EXPECT_EQ(textFromTokens({ 7, 7 }, vocabulary), "");
}

// Frames are 0.08 s apart, so frame 10 starts at 0.8 s. Without durations a token ends where the
// next one starts (frame 12 at 0.96 s), and the last token lasts one frame (0.96 + 0.08 = 1.04).
TEST(ASRResultTest, TimingsUseDurationsOrTheNextTokenStart)
{
    const auto timings = tokenTimings({ 1, 2 }, { 10, 12 }, { 0.5f, 0.75f }, {}, vocabulary);
    ASSERT_EQ(timings.size(), 2u);
    EXPECT_EQ(timings[0].token, " the");
    EXPECT_DOUBLE_EQ(timings[0].startTime, 0.8);
    EXPECT_DOUBLE_EQ(timings[0].endTime, 0.96);
    EXPECT_DOUBLE_EQ(timings[1].endTime, 1.04);
    EXPECT_FLOAT_EQ(timings[1].confidence, 0.75f);

    // Durations are counted in frames: frame 10 plus 1 ends at 0.88 s, and frame 12 plus 2 ends at
    // 1.12 s.
    const auto withDurations = tokenTimings({ 1, 2 }, { 10, 12 }, { 1, 1 }, { 1, 2 }, vocabulary);
    EXPECT_DOUBLE_EQ(withDurations[0].endTime, 0.88);
    EXPECT_DOUBLE_EQ(withDurations[1].startTime, 0.96);
    EXPECT_DOUBLE_EQ(withDurations[1].endTime, 1.12);

    // Two tokens at one frame: each lasts one frame. Unknown ids are named by number.
    const auto same = tokenTimings({ 9000, 2 }, { 5, 5 }, { 1, 1 }, {}, vocabulary);
    EXPECT_EQ(same[0].token, "token_9000");
    EXPECT_DOUBLE_EQ(same[0].endTime, 0.48);
    EXPECT_DOUBLE_EQ(same[1].endTime, 0.48);

    // Sorted by frame, stable; misaligned lists give nothing.
    const auto sorted = tokenTimings({ 1, 2, 5 }, { 12, 10, 12 }, { 1, 1, 1 }, {}, vocabulary);
    EXPECT_EQ(sorted[0].tokenId, 2);
    EXPECT_EQ(sorted[1].tokenId, 1);
    EXPECT_EQ(sorted[2].tokenId, 5);
    EXPECT_TRUE(tokenTimings({ 1, 2 }, { 10 }, { 1, 1 }, {}, vocabulary).empty());
}

TEST(ASRResultTest, ConfidenceIsTheBoundedMean)
{
    // A mean of 0.075 is raised to the floor of 0.1.
    EXPECT_FLOAT_EQ(overallConfidence(2, false, { 0.05f, 0.1f }), 0.1f);
    EXPECT_FLOAT_EQ(overallConfidence(2, false, { 1.0f, 1.0f }), 1.0f);
    EXPECT_FLOAT_EQ(overallConfidence(2, false, { 0.5f, 0.7f }), 0.6f);
    // With the flag set the result is the floor 0.1, even when every confidence is 1.0.
    EXPECT_FLOAT_EQ(overallConfidence(2, true, { 1.0f, 1.0f }), 0.1f);
    // One confidence of 1.0 with a count of 2 gives 0.5.
    EXPECT_FLOAT_EQ(overallConfidence(2, false, { 1.0f }), 0.5f);
}

TEST(ASRResultTest, AssemblyOfNothingAndJsonCoding)
{
    // 20000 samples at 16000 Hz last 1.25 s. No tokens give the floor confidence and a present but
    // empty timing list.
    const ASRResult empty
        = assemble({}, {}, {}, {}, vocabulary, 20000, 16000, std::chrono::steady_clock::now());
    EXPECT_EQ(empty.text, "");
    EXPECT_FLOAT_EQ(empty.confidence, 0.1f);
    EXPECT_DOUBLE_EQ(empty.duration, 1.25);
    ASSERT_TRUE(empty.tokenTimings.has_value());
    EXPECT_TRUE(empty.tokenTimings->empty());

    ASRResult result
        = assemble({ 7 }, { 0 }, { 0.9f }, { 1 }, vocabulary, 16000, 16000, std::chrono::steady_clock::now());
    EXPECT_FLOAT_EQ(result.confidence, 0.1f); // a text of spaces only
    result.duration = 10;
    result.processingTime = 0.5;
    // rtfx is duration over processing time: 10 / 0.5 = 20.
    EXPECT_FLOAT_EQ(result.rtfx(), 20.0f);

    const nlohmann::json json = result;
    EXPECT_EQ(json.size(), 5u); // absent optionals are omitted
    for (const char *key : { "text", "confidence", "duration", "processingTime", "tokenTimings" })
        EXPECT_TRUE(json.contains(key)) << key;
    EXPECT_EQ(json["tokenTimings"][0]["tokenId"], 7);
    EXPECT_EQ(json["tokenTimings"][0]["startTime"], 0.0);
    // Decoding the JSON gives back an equal result.
    EXPECT_EQ(json.get<ASRResult>(), result);
}
