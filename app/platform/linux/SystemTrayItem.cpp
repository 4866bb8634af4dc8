// SPDX-License-Identifier: MIT
#include "app/platform/linux/SystemTrayItem.h"

#include <QSystemTrayIcon>

namespace pallex {

SystemTrayItem::SystemTrayItem(QObject *parent)
    : TrayItem(parent)
    , icon_(new QSystemTrayIcon(this))
    , idleIcon_(QStringLiteral(":/resources/icons/tray/capsule.svg"))
    , recordingIcon_(QStringLiteral(":/resources/icons/tray/capsule.fill.svg"))
{
    icon_->setIcon(idleIcon_);
    icon_->setToolTip(QStringLiteral("Pallex"));
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            emit activated();
    });
}

SystemTrayItem::~SystemTrayItem() = default;

bool SystemTrayItem::isAvailable() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void SystemTrayItem::show()
{
    icon_->show();
}

void SystemTrayItem::setRecording(bool recording)
{
    isRecording_ = recording;
    icon_->setIcon(recording ? recordingIcon_ : idleIcon_);
    icon_->setToolTip(recording ? QStringLiteral("Pallex Recording") : QStringLiteral("Pallex"));
}

QRect SystemTrayItem::geometry() const
{
    return icon_->geometry();
}

} // namespace pallex
