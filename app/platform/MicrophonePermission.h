// SPDX-License-Identifier: MIT
#pragma once

#include "app/support/Task.h"

namespace pallex {

// Whether this application may record the microphone.
class MicrophonePermission {
public:
    // The authorisation statuses, as their integers are logged.
    enum Status : int { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

    virtual ~MicrophonePermission() = default;

    virtual int authorizationStatus() = 0;
    // Asks the user (where the platform asks); yields whether access was granted.
    virtual Task<bool> requestAccess() = 0;
};

} // namespace pallex
