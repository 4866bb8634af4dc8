// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/ShortcutRoute.h"

#include "app/platform/linux/PortalRequest.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QVariantMap>

class QDBusServiceWatcher;
class QDBusMessage;

namespace pallex {

// The shortcut through the desktop portal's global shortcuts
// (org.freedesktop.portal.GlobalShortcuts: KDE Plasma 5.27 and later, GNOME 48 and
// later, Hyprland). The portal binds one shortcut, "dictate", for this application (it
// knows the application by its desktop entry, com.northquill.pallex); the desktop
// decides the trigger, the shortcut given to start() is only its preference. A key held
// alone cannot be a portal shortcut: a modifier-only shortcut is asked for as
// defaultShortcut() instead.
//
// Activated is the press and Deactivated the release. Plasma repeats Activated while
// the key is held; only the first one after a release counts.
//
// start() answers false only when there is no portal on the session bus; everything
// after that is asynchronous: a portal without global shortcuts, or one that refuses
// the session or the binding, ends the route with stoppedUnexpectedly() (errorString()
// says why), as does the portal going away or closing the session.
class PortalShortcutRoute : public ShortcutRoute {
    Q_OBJECT
public:
    static constexpr const char *shortcutId = "dictate";
    static constexpr const char *applicationId = "com.northquill.pallex";

    // Ctrl+Alt+Space: held comfortably with one hand, and none of GNOME, KDE Plasma,
    // sway's, Hyprland's or Xfce's default key bindings uses it.
    static KeyChord defaultShortcut();
    // The trigger in the portal's form ("CTRL+ALT+space"); the default's for a
    // modifier-only shortcut.
    static QString preferredTrigger(const KeyChord &given);

    explicit PortalShortcutRoute(
        QDBusConnection bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);
    ~PortalShortcutRoute() override;

    QString name() const override;
    bool reportsRelease() const override { return true; }
    bool start(const KeyChord &shortcut) override;
    void stop() override;
    bool isRunning() const override { return isRunning_; }
    QString assignedTrigger() const override { return assignedTrigger_; }
    bool canConfigureTrigger() const override;
    void configureTrigger() override;

    // The shortcut is bound (the portal answered the binding).
    bool isBound() const { return isBound_; }
    // The portal's interface version (0 until known).
    unsigned version() const { return version_; }
    // Why the route stopped by itself.
    const QString &errorString() const { return errorString_; }

private slots:
    void onSessionCreated(uint response, const QVariantMap &results);
    void onBound(uint response, const QVariantMap &results);
    void onListed(uint response, const QVariantMap &results);
    void onActivated(
        const QDBusObjectPath &session, const QString &id, qulonglong timestamp, const QVariantMap &options);
    void onDeactivated(
        const QDBusObjectPath &session, const QString &id, qulonglong timestamp, const QVariantMap &options);
    void onShortcutsChanged(const QDBusMessage &message);
    void onSessionClosed(const QVariantMap &details);

private:
    void readVersion();
    void createSession();
    void bindShortcuts();
    void sendRequest(const QDBusMessage &call, const QString &whatFailed);
    void listShortcuts();
    // A new request's handle token; the Response of the request comes on the path this
    // returns, which is watched before the call goes out.
    QString watchRequest(const char *slot);
    QVariant shortcutsArgument() const;
    void takeAssignedTrigger(const QVariant &shortcuts);
    void fail(const QString &reason);
    void reset();

    QDBusConnection bus_;
    QDBusServiceWatcher *portalWatcher_ = nullptr;
    KeyChord preferred_;
    QString description_;
    PortalRequest request_;
    QString sessionPath_;
    QString assignedTrigger_;
    QString errorString_;
    unsigned version_ = 0;
    unsigned tokenCounter_ = 0;
    bool isRunning_ = false;
    bool isBound_ = false;
    bool isHeld_ = false;
    // Bumped by every start() and stop(): answers of an earlier start are dropped.
    unsigned generation_ = 0;
};

} // namespace pallex
