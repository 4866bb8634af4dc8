// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/TrayItem.h"

#include <QIcon>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace pallex {

// The tray item as a QSystemTrayIcon: a StatusNotifierItem where the desktop has a
// watcher, otherwise an XEmbed icon in the system tray. Notifications go to the
// desktop's notification service (org.freedesktop.Notifications on the session bus),
// else to the tray icon's own message balloon.
class SystemTrayItem : public TrayItem {
    Q_OBJECT
public:
    explicit SystemTrayItem(QObject *parent = nullptr);
    ~SystemTrayItem() override;

    bool isAvailable() const override;
    void show() override;
    void setRecording(bool recording) override;
    bool isRecording() const override { return isRecording_; }
    void setStatus(const QString &description, bool needsAttention) override;
    void showNotification(const QString &title, const QString &body) override;
    QRect geometry() const override;

    // What the item shows now, for tests.
    QString toolTip() const;
    bool showsAttention() const { return !isRecording_ && needsAttention_; }
    // The icon's drawing: "mic", "mic.recording" or "mic.attention".
    QString iconName() const;
    QMenu *menu() const { return menu_.get(); }

private:
    void update();
    void showBalloon(const QString &title, const QString &body);

    QSystemTrayIcon *icon_;
    std::unique_ptr<QMenu> menu_;
    QIcon idleIcon_;
    QIcon recordingIcon_;
    QIcon attentionIcon_;
    bool isRecording_ = false;
    bool needsAttention_ = false;
    QString description_;
};

} // namespace pallex
