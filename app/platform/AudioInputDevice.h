// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <cstdint>

namespace pallex {

// One audio input device of the system.
struct AudioInputDevice {
    std::uint32_t id = 0; // the audio server's id, valid while the device is attached
    QString uid; // persistent unique identifier
    QString name; // display name
    bool isBuiltIn = false;

    friend bool operator==(const AudioInputDevice &, const AudioInputDevice &) = default;
};

} // namespace pallex
