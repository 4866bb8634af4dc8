// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/MicrophonePermission.h"

namespace pallex::test {

// A fixed status; a request answers `grants` and, when granted, makes the status
// authorised.
class FakeMicrophonePermission : public MicrophonePermission {
public:
    int authorizationStatus() override { return status; }
    Task<bool> requestAccess() override
    {
        ++requests;
        if (grants)
            status = authorized;
        co_return grants;
    }

    int status = authorized;
    bool grants = true;
    int requests = 0;
};

} // namespace pallex::test
