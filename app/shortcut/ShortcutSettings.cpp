// SPDX-License-Identifier: MIT
#include "app/shortcut/ShortcutSettings.h"

#include "app/shortcut/GlobalHotkeyManager.h"
#include "app/support/Log.h"
#include "app/support/NotificationCenter.h"
#include "app/support/PreferenceStore.h"

#include <QPointer>

#include <utility>

namespace pallex {

// Only references are kept, so the preference store and the hotkey manager must outlive this
// object.
ShortcutSettings::ShortcutSettings(
    PreferenceStore &preferences, GlobalHotkeyManager &manager, QObject *parent)
    : QObject(parent)
    , preferences_(preferences)
    , manager_(manager)
{
}

qint64 ShortcutSettings::hotkeyCode() const
{
    return preferences_.integer(PreferenceKeys::hotkeyCode);
}
qint64 ShortcutSettings::hotkeyModifierRaw() const
{
    return preferences_.integer(PreferenceKeys::hotkeyModifierRaw);
}
qint64 ShortcutSettings::hotkeyDeviceFlags() const
{
    return preferences_.integer(PreferenceKeys::hotkeyDeviceFlags);
}
bool ShortcutSettings::isModifierOnlyHotkey() const
{
    return preferences_.boolean(PreferenceKeys::isModifierOnlyHotkey);
}

// Each setter posts hotkeyChanged for its one value, so setting all four posts four notifications,
// unlike handleCapturedHotkey.
void ShortcutSettings::setHotkeyCode(qint64 code)
{
    preferences_.setInteger(PreferenceKeys::hotkeyCode, code);
    NotificationCenter::defaultCenter().post(Notifications::hotkeyChanged);
}

void ShortcutSettings::setHotkeyModifierRaw(qint64 modifiers)
{
    preferences_.setInteger(PreferenceKeys::hotkeyModifierRaw, modifiers);
    NotificationCenter::defaultCenter().post(Notifications::hotkeyChanged);
}

void ShortcutSettings::setHotkeyDeviceFlags(qint64 flags)
{
    preferences_.setInteger(PreferenceKeys::hotkeyDeviceFlags, flags);
    NotificationCenter::defaultCenter().post(Notifications::hotkeyChanged);
}

void ShortcutSettings::setModifierOnlyHotkey(bool modifierOnly)
{
    preferences_.setBool(PreferenceKeys::isModifierOnlyHotkey, modifierOnly);
    NotificationCenter::defaultCenter().post(Notifications::hotkeyChanged);
}

Shortcut ShortcutSettings::effectiveHotkey() const
{
    // Any one of the four keys stored counts as a chosen shortcut. The Right Ctrl default replaces
    // the stored values only when none is stored and Right Alt is AltGr.
    const bool isChosen = preferences_.contains(PreferenceKeys::hotkeyCode)
        || preferences_.contains(PreferenceKeys::hotkeyModifierRaw)
        || preferences_.contains(PreferenceKeys::hotkeyDeviceFlags)
        || preferences_.contains(PreferenceKeys::isModifierOnlyHotkey);
    if (!isChosen && isRightAltAltGr_)
        return Shortcut::altGrDefault();
    // Otherwise the stored values are returned, cast to the Shortcut field types.
    return { static_cast<std::uint16_t>(hotkeyCode()), static_cast<std::uint64_t>(hotkeyModifierRaw()),
        isModifierOnlyHotkey(), static_cast<std::uint64_t>(hotkeyDeviceFlags()) };
}

void ShortcutSettings::setRightAltAltGr(bool isAltGr)
{
    // std::exchange returns the old value; when it is unchanged, nothing is logged or emitted.
    if (std::exchange(isRightAltAltGr_, isAltGr) == isAltGr)
        return;
    // This is logged only when the AltGr default is in effect, that is, when nothing was chosen.
    if (isAltGr && effectiveHotkey() == Shortcut::altGrDefault())
        Log::system(
            "[Pallex] Right Alt is AltGr in this keyboard layout: the default shortcut is Right Ctrl");
    emit effectiveHotkeyChanged();
}

void ShortcutSettings::setCapturing(bool capturing)
{
    // Every call clears the capture message, even when the capturing state does not change.
    if (std::exchange(isCapturing_, capturing) != capturing)
        emit isCapturingChanged();
    setCaptureMessage(QString());
}

void ShortcutSettings::setCaptureMessage(const QString &message)
{
    if (std::exchange(captureMessage_, message) != message)
        emit captureMessageChanged();
}

void ShortcutSettings::startCapture()
{
    setCapturing(true);
    // The manager keeps these callbacks. Capturing a QPointer makes them do nothing once this
    // object is deleted.
    const QPointer<ShortcutSettings> self(this);
    manager_.onHotkeyCaptured
        = [self](std::uint64_t modifiers, std::uint64_t deviceFlags, std::uint16_t keyCode) {
              if (self)
                  self->handleCapturedHotkey(modifiers, deviceFlags, keyCode);
          };
    // Escape or the timeout ends the capture inside the manager without a result.
    manager_.onCaptureCancelled = [self] {
        if (self)
            self->setCapturing(false);
    };
    manager_.onCaptureRefused = [self](std::uint16_t keyCode) {
        // A refusal shows a message only while a capture runs. A key whose name starts with "Key"
        // is called "That key".
        if (self && self->isCapturing_)
            self->setCaptureMessage(
                QStringLiteral("%1 types text: hold Ctrl, Alt or Super with it, or press another key")
                    .arg(Shortcut::keyName(keyCode).startsWith(QLatin1String("Key"))
                            ? QStringLiteral("That key")
                            : Shortcut::keyName(keyCode)));
    };
    // Capture mode begins only after the three callbacks are in place.
    manager_.beginCaptureMode();
}

void ShortcutSettings::stopCapture()
{
    manager_.endCaptureMode();
    setCapturing(false);
}

void ShortcutSettings::handleCapturedHotkey(
    std::uint64_t modifiers, std::uint64_t deviceFlags, std::uint16_t keyCode)
{
    // A nonzero key code, or no device flags, makes a key shortcut. keyCode 0 with rightAltBit is
    // modifier-only; for a key shortcut the device flags are stored as 0.
    const bool isKey = keyCode != 0 || deviceFlags == 0;
    {
        // The four values form one shortcut: stored together and announced once, so the
        // hotkey manager never runs on a mix of the old and the new one.
        PreferenceStore::WriteBatch write(preferences_);
        preferences_.setInteger(PreferenceKeys::hotkeyModifierRaw, static_cast<qint64>(modifiers));
        preferences_.setInteger(
            PreferenceKeys::hotkeyDeviceFlags, isKey ? 0 : static_cast<qint64>(deviceFlags));
        preferences_.setInteger(PreferenceKeys::hotkeyCode, isKey ? keyCode : 0);
        preferences_.setBool(PreferenceKeys::isModifierOnlyHotkey, !isKey);
        write.commit();
    }
    // A single notification follows the commit, after all four values are stored.
    NotificationCenter::defaultCenter().post(Notifications::hotkeyChanged);
    if (isKey)
        Log::debug("[Pallex] AppState received key hotkey: keyCode=%d, modifiers=0x%lX",
            static_cast<int>(keyCode), static_cast<unsigned long>(modifiers));
    else
        Log::debug("[Pallex] AppState received modifier-only: modifiers=0x%lX, deviceFlags=0x%llX",
            static_cast<unsigned long>(modifiers), static_cast<unsigned long long>(deviceFlags));
    // The capture ends once the new shortcut is stored.
    setCapturing(false);
}

} // namespace pallex
