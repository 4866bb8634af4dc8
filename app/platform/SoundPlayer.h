// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

namespace pallex {

// Short named cue sounds ("Pop", "Blow").
class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;

    // Starts the named sound and returns without waiting for it to end. An unknown
    // name plays nothing.
    virtual void play(const QString &name) = 0;
};

} // namespace pallex
