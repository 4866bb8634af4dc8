// SPDX-License-Identifier: MIT
#include "app/platform/linux/PulseMicrophonePermission.h"

#include "app/platform/linux/PulseConnection.h"

namespace pallex {

int PulseMicrophonePermission::authorizationStatus()
{
    // Each query makes its own connection, which is closed on return.
    PulseConnection connection("Pallex");
    PulseConnection::Lock lock(connection);
    int error = 0;
    if (connection.ensureConnected(std::chrono::milliseconds(1000), &error))
        return authorized;
    // Only access and authentication-key errors count as a refusal. A time-out or missing server
    // reads as authorized, so that the recorder reports the failure itself.
    return error == PA_ERR_ACCESS || error == PA_ERR_AUTHKEY ? denied : authorized;
}

Task<bool> PulseMicrophonePermission::requestAccess()
{
    co_return authorizationStatus() == authorized;
}

} // namespace pallex
