// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/AudioInputDevice.h"

#include <QObject>

#include <cstdint>
#include <optional>
#include <vector>

namespace pallex {

// The audio server's input devices and its default input. Implementations emit only
// the signal declared here.
class AudioDevices : public QObject {
    Q_OBJECT
public:
    // The result of an enumeration: the devices, or the server's status code when the
    // list could not be read.
    struct Listing {
        bool ok = true;
        std::int32_t status = 0;
        std::vector<AudioInputDevice> devices;
    };

    using QObject::QObject;

    // Every device that has input channels and whose name and UID could be read, in
    // the server's order (monitors of outputs are not inputs).
    virtual Listing inputDevices() = 0;
    // The id of the default input device; absent when it cannot be read.
    virtual std::optional<std::uint32_t> defaultInputDevice() = 0;
    // Makes the device the default input of the whole system. Returns 0 on success,
    // otherwise the server's status code.
    virtual std::int32_t setDefaultInputDevice(std::uint32_t id) = 0;

signals:
    // The list of devices changed (a device appeared or went away); on the main thread.
    void devicesChanged();
};

} // namespace pallex
