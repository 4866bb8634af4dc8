// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/TrayItem.h"

#include <QIcon>

class QSystemTrayIcon;

namespace pallex {

// The tray item as a QSystemTrayIcon: a StatusNotifierItem where the desktop has a
// watcher, otherwise an XEmbed icon in the system tray.
class SystemTrayItem : public TrayItem {
    Q_OBJECT
public:
    explicit SystemTrayItem(QObject *parent = nullptr);
    ~SystemTrayItem() override;

    bool isAvailable() const override;
    void show() override;
    void setRecording(bool recording) override;
    bool isRecording() const override { return isRecording_; }
    QRect geometry() const override;

private:
    QSystemTrayIcon *icon_;
    QIcon idleIcon_;
    QIcon recordingIcon_;
    bool isRecording_ = false;
};

} // namespace pallex
