// SPDX-License-Identifier: MIT
#include "app/dictation/SoundEffectsService.h"
#include "app/support/PreferenceStore.h"
#include "fakes/FakeSoundPlayer.h"
#include "fakes/LogCapture.h"
#include "support/TempDir.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace pallex;
using namespace pallex::test;

TEST(SoundEffectsServiceTest, CuesPlayWhileEnabledAndTheSwitchIsStored)
{
    TempDir dir;
    FakeSoundPlayer player;
    {
        // The store lives only inside this block, so the store reopened below reads back the
        // switch that setEnabled(false) saved.
        PreferenceStore store(dir / "preferences.json");
        LogCapture log;
        SoundEffectsService sounds(store, &player);
        EXPECT_TRUE(log.logged("[Pallex] SoundEffectsService initialized"));
        EXPECT_TRUE(sounds.isEnabled());
        sounds.playStartCue();
        sounds.playStopCue();
        // The start cue is "Pop" and the stop cue is "Blow"; cues play when enabled, which is the
        // default.
        EXPECT_EQ(player.played, (std::vector<QString> { QStringLiteral("Pop"), QStringLiteral("Blow") }));

        QSignalSpy changed(&sounds, &SoundEffectsService::isEnabledChanged);
        sounds.setEnabled(false);
        EXPECT_EQ(changed.count(), 1);
    }
    PreferenceStore reopened(dir / "preferences.json");
    SoundEffectsService sounds(reopened, &player);
    // The disabled state survives reopening, and cues played while disabled add nothing to the
    // player's list.
    EXPECT_FALSE(sounds.isEnabled());
    sounds.playStartCue();
    sounds.playStopCue();
    EXPECT_EQ(player.played, (std::vector<QString> { QStringLiteral("Pop"), QStringLiteral("Blow") }));
    sounds.setEnabled(true);
    sounds.playStopCue();
    sounds.playStartCue();
    // Once re-enabled, cues play in the order they are called, whatever that order is.
    EXPECT_EQ(player.played,
        (std::vector<QString> {
            QStringLiteral("Pop"), QStringLiteral("Blow"), QStringLiteral("Blow"), QStringLiteral("Pop") }));

    // With a null player, enabling and playing a cue must simply do nothing.
    SoundEffectsService silent(reopened, nullptr); // no player yet: nothing to play through
    silent.setEnabled(true);
    silent.playStartCue();
}
