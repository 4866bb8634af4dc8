// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace pallex {

class PreferenceStore;
class SoundPlayer;

// The start and stop cues of a dictation and their on/off switch, stored under
// "soundEffectsEnabled" (on when absent).
class SoundEffectsService : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("SoundEffectsService is a shared instance")
    Q_PROPERTY(bool isEnabled READ isEnabled WRITE setEnabled NOTIFY isEnabledChanged)
public:
    // The instance of the running application, on the standard preference store.
    // Created on first use; it plays through the player given to setPlayer().
    static SoundEffectsService &shared();

    // Logs "[Pallex] SoundEffectsService initialized". `player` may be null (silent)
    // until setPlayer() gives one.
    SoundEffectsService(PreferenceStore &preferences, SoundPlayer *player, QObject *parent = nullptr);

    void setPlayer(SoundPlayer *player) { player_ = player; }

    bool isEnabled() const;
    // Stores the switch at once.
    void setEnabled(bool enabled);

    // "Pop": a recording is about to start. Played only while enabled.
    void playStartCue();
    // "Blow": the shortcut was released while recording. Played only while enabled.
    void playStopCue();

signals:
    void isEnabledChanged();

private:
    void play(const QString &name);

    PreferenceStore &preferences_;
    SoundPlayer *player_;
};

} // namespace pallex
