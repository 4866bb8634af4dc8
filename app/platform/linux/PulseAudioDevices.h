// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/AudioDevices.h"
#include "app/platform/linux/PulseConnection.h"

#include <QTimer>

namespace pallex {

// The audio server's sources as input devices. Monitors of outputs are not inputs. A
// device's id is the source's index, its uid the source's name, its name the
// description; it is built in when the server says its form factor is "internal" or
// it sits on the PCI or platform bus. Sources appearing or going away, and the server
// coming back after it was gone, emit devicesChanged() on the main thread.
class PulseAudioDevices : public AudioDevices {
    Q_OBJECT
public:
    explicit PulseAudioDevices(QObject *parent = nullptr);
    ~PulseAudioDevices() override;

    Listing inputDevices() override;
    std::optional<std::uint32_t> defaultInputDevice() override;
    std::int32_t setDefaultInputDevice(std::uint32_t id) override;

    // The built-in rule on a source's "device.form_factor" and "device.bus" (either may
    // be null).
    static bool isBuiltIn(const char *formFactor, const char *bus);

private:
    void subscribe();
    void reconnectIfGone();

    PulseConnection connection_;
    QTimer reconnectTimer_;
    bool wasConnected_ = false;
};

} // namespace pallex
