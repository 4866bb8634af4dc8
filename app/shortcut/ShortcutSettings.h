// SPDX-License-Identifier: MIT
#pragma once

#include "app/shortcut/Shortcut.h"

#include <QObject>
#include <QString>

#include <cstdint>

namespace pallex {

class GlobalHotkeyManager;
class PreferenceStore;

// The stored dictation shortcut and the capture of a new one.
//
// The shortcut is four stored values (key code, modifiers, device flags, modifier-only);
// each setter posts "hotkeyChanged" once the value is stored, so the hotkey manager is
// reconfigured from whatever has been stored by then. Main thread only.
class ShortcutSettings : public QObject {
    Q_OBJECT
public:
    // Both must outlive the settings; the manager records the captured shortcuts.
    ShortcutSettings(PreferenceStore &preferences, GlobalHotkeyManager &manager, QObject *parent = nullptr);

    qint64 hotkeyCode() const;
    void setHotkeyCode(qint64 code);
    qint64 hotkeyModifierRaw() const;
    void setHotkeyModifierRaw(qint64 modifiers);
    qint64 hotkeyDeviceFlags() const;
    void setHotkeyDeviceFlags(qint64 flags);
    bool isModifierOnlyHotkey() const;
    void setModifierOnlyHotkey(bool modifierOnly);

    // The shortcut to configure the hotkey manager with: the stored one, except that a
    // shortcut never chosen by the user becomes right Control alone where right Alt is
    // the AltGr key (so typing "@" or "€" never starts a dictation).
    Shortcut effectiveHotkey() const;
    QString displayString() const { return effectiveHotkey().displayText(); }
    // Whether the keyboard layout makes right Alt the AltGr key (from the event tap).
    void setRightAltAltGr(bool isAltGr);

    // Capture of a new shortcut through the hotkey manager: the next key (with its
    // modifiers), or the modifiers held and released alone, become the stored shortcut.
    // Escape cancels, and so does the capture timeout without a key; isCapturing falls
    // back to false either way. A key that types a character without Ctrl, Alt or Super
    // is refused, and captureMessage says so.
    void startCapture();
    void stopCapture();
    bool isCapturing() const { return isCapturing_; }
    void setCapturing(bool capturing);
    // Why the last key of the running capture was refused; empty when none was.
    const QString &captureMessage() const { return captureMessage_; }
    // Stores a captured shortcut. A key result has device flags 0 (on the A key its key
    // code is 0 too); a modifier-only result always has the device bit of a key. Posts
    // "hotkeyChanged" once, after all four values are stored.
    void handleCapturedHotkey(std::uint64_t modifiers, std::uint64_t deviceFlags, std::uint16_t keyCode);

signals:
    void isCapturingChanged();
    void captureMessageChanged();
    // The shortcut in force changed without a stored value changing (the layout's AltGr).
    void effectiveHotkeyChanged();

private:
    void setCaptureMessage(const QString &message);

    PreferenceStore &preferences_;
    GlobalHotkeyManager &manager_;
    bool isCapturing_ = false;
    QString captureMessage_;
    bool isRightAltAltGr_ = false;
};

} // namespace pallex
