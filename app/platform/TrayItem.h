// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QRect>

namespace pallex {

// The application's item in the desktop's tray (the notification area): an icon that
// shows whether a recording runs, and a click that opens the popover.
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
    // The icon's rectangle on the screen; empty when the host does not tell.
    virtual QRect geometry() const = 0;

signals:
    // The user clicked the item.
    void activated();
};

} // namespace pallex
