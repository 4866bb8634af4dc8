// SPDX-License-Identifier: MIT
#pragma once

#include "support/TempDir.h"

#include <QProcess>

#include <string>

namespace pallex::test {

// An audio server of the test's own (PulseAudio in user mode, as the rig runs it, with
// a virtual microphone "vmic" fed by the sink "micfeed"), which the test may stop and
// start again. While it exists, this process's PULSE_SERVER names it; the previous
// value comes back afterwards.
class PrivateAudioServer {
public:
    PrivateAudioServer();
    ~PrivateAudioServer();

    // Starts the server and waits until it answers; false when it does not.
    bool start();
    // Stops the server and waits for it to end.
    void stop();

private:
    TempDir dir_ { "pallex-pa" };
    QProcess process_;
    std::string previousServer_;
    bool hadServer_ = false;
};

} // namespace pallex::test
