// SPDX-License-Identifier: MIT
#include "app/views/FloatingOverlayModel.h"

#include "fakes/AppStateHarness.h"
#include "fakes/MainLoopWait.h"

#include <gtest/gtest.h>

#include <set>

namespace pallex::test {
namespace {

struct OverlayFixture : ::testing::Test {
    AppStateHarness harness;
    AppState *state = nullptr;
    void SetUp() override
    {
        state = &harness.create();
        auto start = state->startRecording();
        ASSERT_TRUE(waitUntil([&] { return start.isDone(); }));
        ASSERT_TRUE(state->isRecording());
    }
};

// The overlay's clock is derived from its tick count at five ticks a second, with whole seconds
// truncated: 4 ticks give 0 s, 5 give 1 s, 61 give 12 s (12.2 cut down), and 600 give 120 s, shown
// as "02:00".
TEST_F(OverlayFixture, TimeCountsTicksNotTheClock)
{
    FloatingOverlayModel model(*state);
    model.appear(QStringLiteral("Kate"));
    EXPECT_EQ(model.timeText(), "00:00");
    const struct {
        int ticks;
        const char *text;
    } cases[] = { { 4, "00:00" }, { 5, "00:01" }, { 61, "00:12" }, { 600, "02:00" } };
    for (const auto &c : cases) {
        // Ticks only accumulate within one appearance, so the cases must be listed in rising tick
        // order.
        while (model.ticks() < c.ticks)
            model.tick();
        EXPECT_EQ(model.timeText(), QString::fromLatin1(c.text)) << c.ticks << " ticks";
    }
}

// The expected list shows the dot flipping whenever the count reaches a multiple of four: ticks
// 1–3 opaque, 4–7 at 0.3, 8–11 opaque, 12 dim again.
TEST_F(OverlayFixture, DotFlipsEveryFourthTickAndStartsOpaqueAfterAHide)
{
    FloatingOverlayModel model(*state);
    model.appear(std::nullopt);
    std::vector<double> opacities;
    for (int i = 1; i <= 12; ++i) {
        model.tick();
        opacities.push_back(model.dotOpacity());
    }
    const std::vector<double> expected = { 1, 1, 1, 0.3, 0.3, 0.3, 0.3, 1, 1, 1, 1, 0.3 };
    EXPECT_EQ(opacities, expected);

    // Hiding resets the dot to fully opaque, and appearing again restarts the clock at zero.
    model.disappear();
    EXPECT_EQ(model.dotOpacity(), 1.0);
    model.appear(std::nullopt);
    EXPECT_EQ(model.timeText(), "00:00");
}

TEST_F(OverlayFixture, ApplicationNameAndLevels)
{
    FloatingOverlayModel model(*state);
    // An empty name shows "Unknown", while a missing name (nullopt) keeps whatever name was shown
    // before.
    model.appear(QString());
    EXPECT_EQ(model.activeAppName(), "Unknown");
    model.appear(QStringLiteral("Kate"));
    model.appear(std::nullopt); // no focused application: the name stays
    EXPECT_EQ(model.activeAppName(), "Kate");
    // Every tick draws new levels, spread over 0.3...1.0.
    std::set<double> seen;
    for (int i = 0; i < 20; ++i) {
        const auto before = model.audioLevels();
        model.tick();
        EXPECT_NE(model.audioLevels(), before) << "tick " << i;
        for (const auto &level : model.audioLevels())
            seen.insert(level.toDouble());
    }
    // Twenty ticks must yield at least 90 distinct values, all within 0.3–1.0 and reaching near
    // both ends, so a narrow or repeating pattern fails.
    EXPECT_GE(seen.size(), 90u);
    EXPECT_GE(*seen.begin(), 0.3);
    EXPECT_LE(*seen.rbegin(), 1.0);
    EXPECT_LT(*seen.begin(), 0.45) << "the bars reach down to the bottom of the range";
    EXPECT_GT(*seen.rbegin(), 0.85) << "and up to its top";
}

// Once recording has stopped, the next tick turns the timer off without counting, so the count
// stays at 10.
TEST_F(OverlayFixture, TimerStopsAndTimeFreezesOnceRecordingEnds)
{
    FloatingOverlayModel model(*state);
    model.appear(std::nullopt);
    EXPECT_TRUE(model.isTicking());
    for (int i = 0; i < 10; ++i)
        model.tick();
    auto stop = state->stopRecording();
    ASSERT_TRUE(waitUntil([&] { return stop.isDone(); }));
    model.tick();
    EXPECT_FALSE(model.isTicking());
    EXPECT_EQ(model.ticks(), 10);
}

// Limits are in seconds. With 300 s and "until next press", the text switches to a countdown once
// 270 s have passed (30 s left). 1379 ticks is 275.8 s, leaving 24.2 s, which shows as "0:25", so
// the countdown rounds up. Past the limit it stays at "0:00". A 20 s limit is inside the last
// thirty seconds from the start.
TEST_F(OverlayFixture, TheLimitShowsUntilNextPressAndTheTimeLeftInTheLastThirtySeconds)
{
    FloatingOverlayModel model(*state);
    model.appear(std::nullopt);
    EXPECT_EQ(model.limitText(), QString()); // held, no limit: nothing to say

    const struct {
        int limit;
        bool untilNextPress;
        int ticks; // 5 a second
        const char *text;
    } cases[] = {
        { 0, true, 0, "until next press" },
        { 300, false, 0, "" },
        { 300, true, 5 * 269, "until next press" },
        { 300, true, 5 * 270, "0:30 left" },
        { 300, false, 5 * 275 + 4, "0:25 left" },
        { 300, false, 5 * 300, "0:00 left" },
        { 300, false, 5 * 310, "0:00 left" },
        { 20, true, 0, "0:20 left" },
    };
    for (const auto &c : cases) {
        // Each case reappears first, which restarts the tick count from zero.
        model.appear(std::nullopt);
        model.setRecordingLimit(c.limit, c.untilNextPress);
        while (model.ticks() < c.ticks)
            model.tick();
        EXPECT_EQ(model.limitText(), QString::fromUtf8(c.text)) << c.limit << " s, " << c.ticks << " ticks";
    }
}

} // namespace
} // namespace pallex::test
