// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QRect>

namespace pallex {

// The application's item in the desktop's tray (the notification area): an icon that
// shows whether a recording runs or something needs the user's attention, a tooltip
// that says the state in words, a click that opens the popover, a menu, and desktop
// notifications.
class TrayItem : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Whether the desktop has a tray host that shows the item.
    virtual bool isAvailable() const = 0;
    // Puts the item into the tray.
    virtual void show() = 0;
    // The idle icon ("Pallex") or the recording icon ("Pallex Recording").
    virtual void setRecording(bool recording) = 0;
    virtual bool isRecording() const = 0;
    // The state shown while not recording: its words ("Ready: hold Right Alt to
    // dictate"), and whether it needs the user's attention (the icon then carries a
    // warning mark).
    virtual void setStatus(const QString &description, bool needsAttention) = 0;
    // A desktop notification, for what the user must know while the popover is closed.
    virtual void showNotification(const QString &title, const QString &body) = 0;
    // The icon's rectangle on the screen; empty when the host does not tell.
    virtual QRect geometry() const = 0;

signals:
    // The user clicked the item.
    void activated();
    // The entries of the item's menu: "Open Pallex", "Settings…" and "Quit".
    void openRequested();
    void settingsRequested();
    void quitRequested();
};

} // namespace pallex
