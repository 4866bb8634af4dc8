// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/AudioInputDevice.h"

#include <QObject>
#include <QString>
#include <QVariantList>

#include <vector>

namespace pallex {

class AudioDevices;
class PreferenceStore;

// The microphone a dictation records from: the system's input devices (built-in first,
// then by name) and the stored choice ("system_default", "builtin_auto" or a device's
// uid), made the default input at each start. The list follows the system's devices.
// Main thread only.
class InputDeviceSelection : public QObject {
    Q_OBJECT
public:
    // Lists the devices and watches for changes. Both must outlive the selection.
    InputDeviceSelection(PreferenceStore &preferences, AudioDevices &audioDevices, QObject *parent = nullptr);

    const std::vector<AudioInputDevice> &availableInputDevices() const { return availableInputDevices_; }
    // Maps with "id", "uid", "name" and "isBuiltIn".
    QVariantList availableInputDeviceList() const;
    void refreshAudioDevices();
    // Makes the chosen device the system's default input; a chosen device that is not
    // attached leaves the default as it is.
    void applySelectedInputDevice();

    QString selectedMicUID() const;
    void setSelectedMicUID(const QString &uid);
    QString selectedMicDisplayName() const;

signals:
    void availableInputDevicesChanged();
    void selectedMicDisplayNameChanged();

private:
    PreferenceStore &preferences_;
    AudioDevices &audioDevices_;
    std::vector<AudioInputDevice> availableInputDevices_;
};

} // namespace pallex
