// SPDX-License-Identifier: MIT
#include "app/dictation/SoundEffectsService.h"

#include "app/platform/SoundPlayer.h"
#include "app/support/Log.h"
#include "app/support/PreferenceStore.h"

namespace pallex {

SoundEffectsService &SoundEffectsService::shared()
{
    // Heap-allocated on the first call and never deleted here; it starts with no player, so every
    // cue stays silent until setPlayer() supplies one.
    static SoundEffectsService *instance = new SoundEffectsService(PreferenceStore::standard(), nullptr);
    return *instance;
}

SoundEffectsService::SoundEffectsService(PreferenceStore &preferences, SoundPlayer *player, QObject *parent)
    : QObject(parent)
    , preferences_(preferences)
    , player_(player)
{
    // The popover's toggle and any other writer of the key go through the store.
    connect(&preferences_, &PreferenceStore::valueChanged, this, [this](const QString &key) {
        // The store signals for every key; only the sound switch's key is passed on as
        // isEnabledChanged, compared through a QLatin1String built from the key's view.
        if (key
            == QLatin1String(
                PreferenceKeys::soundEffectsEnabled.data(), PreferenceKeys::soundEffectsEnabled.size()))
            emit isEnabledChanged();
    });
    Log::debug("[Pallex] SoundEffectsService initialized");
}

bool SoundEffectsService::isEnabled() const
{
    // Read from the store on each call rather than cached, so a value written elsewhere is seen at
    // once.
    return preferences_.boolean(PreferenceKeys::soundEffectsEnabled);
}

void SoundEffectsService::setEnabled(bool enabled)
{
    preferences_.setBool(PreferenceKeys::soundEffectsEnabled, enabled);
}

void SoundEffectsService::playStartCue()
{
    play(QStringLiteral("Pop"));
}

void SoundEffectsService::playStopCue()
{
    play(QStringLiteral("Blow"));
}

void SoundEffectsService::play(const QString &name)
{
    // The switch is checked on every cue, so turning it off silences the next one; a null player
    // plays nothing either way.
    if (isEnabled() && player_)
        player_->play(name);
}

} // namespace pallex
