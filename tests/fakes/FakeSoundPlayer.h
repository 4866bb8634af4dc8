// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/SoundPlayer.h"

#include <functional>
#include <vector>

namespace pallex::test {

// Records the names of the sounds it is asked to play.
class FakeSoundPlayer : public SoundPlayer {
public:
    void play(const QString &name) override
    {
        played.push_back(name);
        if (onPlay)
            onPlay(name);
    }

    std::vector<QString> played;
    std::function<void(const QString &)> onPlay;
};

} // namespace pallex::test
