// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/SoundPlayer.h"
#include "app/platform/linux/PulseConnection.h"

#include <QByteArray>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace pallex {

// Plays the application's own cue sounds ("Pop", "Blow": :/sounds/{name}.wav) through
// the audio server's default output, without waiting for them to end. A sound that
// cannot be played (unknown name, no server) is skipped.
class PulseSoundPlayer : public SoundPlayer {
public:
    struct Clip {
        int sampleRate = 0;
        int channels = 0;
        std::vector<std::int16_t> samples; // interleaved
    };

    PulseSoundPlayer();
    ~PulseSoundPlayer() override;

    void play(const QString &name) override;

    // A WAV (or any format libsndfile reads) held in memory, as 16-bit samples.
    static std::optional<Clip> decode(const QByteArray &bytes);

private:
    std::map<QString, Clip> clips_;
    PulseConnection connection_;
};

} // namespace pallex
