// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/linux/PortalRequest.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <filesystem>
#include <optional>

class QDBusMessage;

namespace pallex {

// A keyboard for the focused window through the desktop portal's remote desktop
// (org.freedesktop.portal.RemoteDesktop: GNOME, where the compositor offers no protocol
// for synthetic keys). CreateSession, SelectDevices (a keyboard, persist_mode 2) and
// Start; the desktop asks the user once, then the key events go out with
// NotifyKeyboardKeysym.
//
// The desktop remembers the consent through a restore token that Start returns; it is
// kept in a file only the user can read (a capability: it is never logged) and passed
// to SelectDevices next time, so the question is not asked again. Each token serves
// once: every Start replaces it.
//
// Everything is asynchronous; waitUntilStarted() runs the event loop until the session
// is started or refused, which the first key of a dictation does.
class PortalRemoteDesktop : public QObject {
    Q_OBJECT
public:
    enum class State { idle, starting, started, refused, failed };

    // The device type of a keyboard in SelectDevices' types.
    static constexpr unsigned keyboardDevice = 1;

    // $XDG_STATE_HOME/pallex/remote-desktop-token (~/.local/state without it); empty
    // without a home.
    static std::filesystem::path defaultTokenFile();
    // Whether the bus's desktop portal offers a keyboard through the remote desktop
    // interface. Waits at most `limit` for the portal's answer.
    static bool offersKeyboard(const QDBusConnection &bus, std::chrono::milliseconds limit);

    PortalRemoteDesktop(QDBusConnection bus, std::filesystem::path tokenFile, QObject *parent = nullptr);
    ~PortalRemoteDesktop() override;

    [[nodiscard]] State state() const { return state_; }
    // Why the session was refused or failed.
    [[nodiscard]] const QString &errorString() const { return errorString_; }
    // A restore token from an earlier session is stored: starting asks nothing.
    [[nodiscard]] bool hasStoredToken() const;

    // Starts a session unless one is started or starting. A session the desktop closed
    // is started again; after a refusal nothing is asked again until the next run.
    void start();
    // start(), then runs the event loop until the session is started (and its keyboard
    // has settled) or refused, at most `limit`. True when keys can be sent. After one
    // wait ran out, later ones for the same session return at once.
    bool waitUntilStarted(std::chrono::milliseconds limit);

    // One key event on the session's keyboard, by X keysym; false without a started
    // session. The events go out in order, without waiting for the portal's answers.
    bool notifyKeysym(unsigned keysym, bool pressed);

signals:
    void stateChanged();

private slots:
    void onSessionCreated(uint response, const QVariantMap &results);
    void onDevicesSelected(uint response, const QVariantMap &results);
    void onStarted(uint response, const QVariantMap &results);
    void onSessionClosed(const QVariantMap &details);

    // The slots above are private too; moc needs them apart.
private: // NOLINT(readability-redundant-access-specifiers)
    QString watchRequest(const char *slot);
    void sendRequest(const QDBusMessage &call, const QString &whatFailed);
    void selectDevices();
    void startSession();
    void refuse(uint response, const QString &what);
    void fail(const QString &reason);
    void setState(State state);
    void forgetSession();

    [[nodiscard]] std::optional<QString> readToken() const;
    void storeToken(const QString &token);
    void removeToken();

    QDBusConnection bus_;
    std::filesystem::path tokenFile_;
    State state_ = State::idle;
    QString errorString_;
    PortalRequest request_;
    QString sessionPath_;
    std::chrono::steady_clock::time_point readyAt_;
    unsigned tokenCounter_ = 0;
    // Bumped by every new session: answers about an earlier one are dropped.
    unsigned generation_ = 0;
    // The session a wait gave up on.
    unsigned abandonedGeneration_ = 0;
};

} // namespace pallex
