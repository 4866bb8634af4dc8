// SPDX-License-Identifier: MIT
#include "app/dictation/InputDeviceSelection.h"

#include "app/platform/AudioDevices.h"
#include "app/support/Log.h"
#include "app/support/PreferenceStore.h"

#include <QStringList>
#include <QVariantMap>

#include <algorithm>
#include <string>

namespace pallex {

namespace {

// Swift-like rendering of a list of names: ["Built-in", "USB \"Pro\""].
QString quotedList(const std::vector<AudioInputDevice> &devices)
{
    // Each name is wrapped in double quotes; backslashes are escaped before quotes so the
    // backslashes added for quotes are not doubled again, e.g. USB "Pro" becomes "USB \"Pro\"".
    QStringList names;
    for (const auto &device : devices) {
        QString name = device.name;
        name.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
            .replace(QLatin1Char('"'), QStringLiteral("\\\""));
        names.append(QLatin1Char('"') + name + QLatin1Char('"'));
    }
    return QLatin1Char('[') + names.join(QStringLiteral(", ")) + QLatin1Char(']');
}

} // namespace

InputDeviceSelection::InputDeviceSelection(
    PreferenceStore &preferences, AudioDevices &audioDevices, QObject *parent)
    : QObject(parent)
    , preferences_(preferences)
    , audioDevices_(audioDevices)
{
    // The list is filled at construction so the getters and display name work before any change
    // notification; the stored choice is not applied here but at each start and on device changes.
    refreshAudioDevices();
    connect(&audioDevices_, &AudioDevices::devicesChanged, this, [this] {
        Log::debug("[Pallex] Audio devices changed, refreshing and re-applying selected input");
        // The list is refreshed before applying because applySelectedInputDevice searches
        // availableInputDevices_; the reverse order would match against the stale list.
        refreshAudioDevices();
        applySelectedInputDevice();
    });
}

QString InputDeviceSelection::selectedMicUID() const
{
    return preferences_.string(PreferenceKeys::selectedMicUID);
}

void InputDeviceSelection::setSelectedMicUID(const QString &uid)
{
    preferences_.setString(PreferenceKeys::selectedMicUID, uid);
}

void InputDeviceSelection::refreshAudioDevices()
{
    AudioDevices::Listing listing = audioDevices_.inputDevices();
    // On failure the previous list is kept and no change signals are emitted.
    if (!listing.ok) {
        Log::system("[Pallex] Failed to get audio devices: %d", static_cast<int>(listing.status));
        return;
    }
    std::vector<AudioInputDevice> devices = std::move(listing.devices);
    // Built-in first, then by name in code-point order of the composed names.
    std::stable_sort(
        devices.begin(), devices.end(), [](const AudioInputDevice &a, const AudioInputDevice &b) {
            // Built-in devices sort before all others; stable_sort keeps the listing's order for
            // devices whose names compare equal.
            if (a.isBuiltIn != b.isBuiltIn)
                return a.isBuiltIn;
            // Names are compared as NFC code points, so a precomposed "é" and "e" plus a combining
            // accent order the same way.
            return a.name.normalized(QString::NormalizationForm_C).toUcs4()
                < b.name.normalized(QString::NormalizationForm_C).toUcs4();
        });
    availableInputDevices_ = std::move(devices);
    emit availableInputDevicesChanged();
    // The display name is looked up in the list, so it can change whenever the list does.
    emit selectedMicDisplayNameChanged();
    Log::system("[Pallex] Found %d input devices: %s", static_cast<int>(availableInputDevices_.size()),
        quotedList(availableInputDevices_));
}

void InputDeviceSelection::applySelectedInputDevice()
{
    const QString selection = selectedMicUID();
    // "system_default" leaves the system's default input untouched.
    if (selection == QLatin1String("system_default")) {
        Log::debug("[Pallex] Using system default input device");
        return;
    }
    const AudioInputDevice *chosen = nullptr;
    // Because built-ins are sorted first, this picks the first built-in in the sorted list.
    if (selection == QLatin1String("builtin_auto")) {
        for (const auto &device : availableInputDevices_) {
            if (device.isBuiltIn) {
                chosen = &device;
                break;
            }
        }
        if (!chosen) {
            Log::system("[Pallex] ⚠️ No built-in mic found, using system default");
            return;
        }
    } else {
        for (const auto &device : availableInputDevices_) {
            if (device.uid == selection) {
                chosen = &device;
                break;
            }
        }
        if (!chosen) {
            Log::system(
                "[Pallex] ⚠️ Selected device not found (UID: %s), using system default", selection);
            return;
        }
    }
    // An unreadable default counts as id 0 and is compared with the chosen device's id; when they
    // match, no set call is made.
    const std::uint32_t current = audioDevices_.defaultInputDevice().value_or(0);
    if (current == chosen->id) {
        Log::debug("[Pallex] Default input already correct (ID: %d), skipping", chosen->id);
        return;
    }
    // A nonzero status from the set call is logged with its number.
    if (const std::int32_t status = audioDevices_.setDefaultInputDevice(chosen->id); status != 0)
        Log::print("[Pallex] Failed to set default input device: " + std::to_string(status));
    Log::debug("[Pallex] ✓ Set input device (ID: %d)", chosen->id);
}

QString InputDeviceSelection::selectedMicDisplayName() const
{
    const QString selection = selectedMicUID();
    if (selection == QLatin1String("system_default"))
        return QStringLiteral("System Default");
    if (selection == QLatin1String("builtin_auto"))
        return QStringLiteral("Built-in Mic (Auto)");
    // A stored uid for a device that is no longer listed falls through to "Unknown".
    for (const auto &device : availableInputDevices_) {
        if (device.uid == selection)
            return device.name;
    }
    return QStringLiteral("Unknown");
}

QVariantList InputDeviceSelection::availableInputDeviceList() const
{
    QVariantList list;
    // One map per device, in the sorted order of availableInputDevices_.
    for (const auto &device : availableInputDevices_)
        list.append(QVariantMap { { QStringLiteral("id"), device.id }, { QStringLiteral("uid"), device.uid },
            { QStringLiteral("name"), device.name }, { QStringLiteral("isBuiltIn"), device.isBuiltIn } });
    return list;
}

} // namespace pallex
