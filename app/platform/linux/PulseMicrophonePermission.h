// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/MicrophonePermission.h"

namespace pallex {

// A native desktop has no per-application microphone permission: recording is allowed
// unless the audio server refuses this client (a sandbox without microphone access,
// a server that denies the connection). An unreachable server is not a refusal: the
// recorder then fails to start and says so.
class PulseMicrophonePermission : public MicrophonePermission {
public:
    int authorizationStatus() override;
    Task<bool> requestAccess() override;
};

} // namespace pallex
