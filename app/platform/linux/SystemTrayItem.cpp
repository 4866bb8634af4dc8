// SPDX-License-Identifier: MIT
#include "app/platform/linux/SystemTrayItem.h"

#include "app/support/Log.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>

namespace pallex {

namespace {
// Passed to showMessage as the balloon's timeout hint in milliseconds, so ten seconds.
constexpr int balloonMs = 10000;
} // namespace

// The icon is a QObject child and is deleted with this item; the menu has no parent and is owned
// by menu_, because setContextMenu does not take ownership.
SystemTrayItem::SystemTrayItem(QObject *parent)
    : TrayItem(parent)
    , icon_(new QSystemTrayIcon(this))
    , menu_(std::make_unique<QMenu>())
    , idleIcon_(QStringLiteral(":/resources/icons/tray/mic.svg"))
    , recordingIcon_(QStringLiteral(":/resources/icons/tray/mic.recording.svg"))
    , attentionIcon_(QStringLiteral(":/resources/icons/tray/mic.attention.svg"))
{
    // Only a left click or a double click emits activated(); the context-menu reason is left to
    // the icon, and other reasons are dropped.
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            emit activated();
    });
    menu_->addAction(QStringLiteral("Open Pallex"), this, &TrayItem::openRequested);
    menu_->addAction(QStringLiteral("Settings…"), this, &TrayItem::settingsRequested);
    menu_->addSeparator();
    menu_->addAction(QStringLiteral("Quit"), this, &TrayItem::quitRequested);
    icon_->setContextMenu(menu_.get());
    // Gives the icon its first drawing and tooltip before show() is ever called.
    update();
}

SystemTrayItem::~SystemTrayItem()
{
    // menu_ is destroyed right after this body, while icon_ lives until QObject deletes its
    // children, so the icon must stop pointing at the menu first.
    icon_->setContextMenu(nullptr);
}

bool SystemTrayItem::isAvailable() const
{
    // A host of status notifier items (KDE Plasma, GNOME's AppIndicator extension,
    // waybar), or an XEmbed tray on the X display.
    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    // The reply's value is false when the bus call fails, so an unreachable bus falls through to
    // the XEmbed check.
    if (bus && bus->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")).value())
        return true;
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void SystemTrayItem::show()
{
    icon_->show();
}

void SystemTrayItem::setRecording(bool recording)
{
    isRecording_ = recording;
    update();
}

void SystemTrayItem::setStatus(const QString &description, bool needsAttention)
{
    description_ = description;
    needsAttention_ = needsAttention;
    update();
}

QString SystemTrayItem::toolTip() const
{
    // Recording overrides any status; otherwise a description of "Model missing" gives "Pallex —
    // Model missing" and an empty one gives just "Pallex".
    if (isRecording_)
        return QStringLiteral("Pallex — Recording");
    return description_.isEmpty() ? QStringLiteral("Pallex") : QStringLiteral("Pallex — ") + description_;
}

QString SystemTrayItem::iconName() const
{
    // Same precedence as update() and showsAttention(): recording beats attention, which beats
    // idle.
    return isRecording_   ? QStringLiteral("mic.recording")
        : needsAttention_ ? QStringLiteral("mic.attention")
                          : QStringLiteral("mic");
}

void SystemTrayItem::update()
{
    icon_->setIcon(isRecording_ ? recordingIcon_ : needsAttention_ ? attentionIcon_ : idleIcon_);
    icon_->setToolTip(toolTip());
}

void SystemTrayItem::showNotification(const QString &title, const QString &body)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        showBalloon(title, body);
        return;
    }
    QDBusMessage notify = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"), QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("Notify"));
    const QVariantMap hints { { QStringLiteral("desktop-entry"), QStringLiteral("com.northquill.pallex") } };
    // Notify's arguments in order: app name, replaces id 0 for a new notification, app icon,
    // summary, body, no actions, hints, and -1 for the server's default timeout.
    notify << QStringLiteral("Pallex") << 0u << QStringLiteral("com.northquill.pallex") << title << body
           << QStringList() << hints << -1;
    // Not awaited: the main thread never waits on the bus.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(notify), this);
    // title and body are copied into the lambda so the fallback still has them when the reply
    // comes later.
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [this, title, body](QDBusPendingCallWatcher *call) {
            call->deleteLater();
            if (call->isError()) {
                Log::system(
                    "[Pallex] No notification service (%s); using the tray's message", call->error().name());
                showBalloon(title, body);
            }
        });
}

void SystemTrayItem::showBalloon(const QString &title, const QString &body)
{
    // With the icon hidden or no balloon support, the message is dropped.
    if (icon_->isVisible() && QSystemTrayIcon::supportsMessages())
        icon_->showMessage(title, body, attentionIcon_, balloonMs);
}

QRect SystemTrayItem::geometry() const
{
    return icon_->geometry();
}

} // namespace pallex
