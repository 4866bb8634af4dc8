// SPDX-License-Identifier: MIT
#include "app/platform/linux/WaylandSession.h"

#include "app/platform/linux/DesktopNotification.h"
#include "app/platform/linux/PortalKeystrokePoster.h"
#include "app/platform/linux/PortalRemoteDesktop.h"
#include "app/platform/linux/QtClipboardPasteboard.h"
#include "app/platform/linux/WaylandConnection.h"
#include "app/platform/linux/WaylandDataControlPasteboard.h"
#include "app/platform/linux/WaylandKeystrokePoster.h"
#include "app/platform/linux/WaylandWorkspace.h"
#include "app/platform/linux/X11SelectionPasteboard.h"
#include "app/support/Log.h"

#include <QCoreApplication>
#include <QDBusConnection>

#include <chrono>

namespace pallex {

namespace {

// The unreachable handler of WaylandKeystrokePoster: logs, then tells the user to paste by hand.
void notifyUnreachable()
{
    Log::system("[Pallex] Wayland session: no key reaches the focused window (the compositor offers neither "
                "zwp_virtual_keyboard_v1 nor org_kde_kwin_fake_input); the text stays on the clipboard");
    DesktopNotification::show(QCoreApplication::translate("WaylandSession", "Your text is on the clipboard"),
        QCoreApplication::translate("WaylandSession",
            "Pallex cannot send keys to other windows on this desktop, so it did not paste. Press Ctrl+V to "
            "paste the text. Pasting by itself needs a desktop that lets Pallex send keys: sway, Hyprland "
            "and other wlroots desktops (virtual keyboard), KDE Plasma (fake input), or an X11 session."));
}

// A refused consent gets its own text; every other failure gets the general one.
void notifyNotInserted(const PortalRemoteDesktop &remoteDesktop)
{
    const QString title = QCoreApplication::translate("WaylandSession", "Your text was not inserted");
    if (remoteDesktop.state() == PortalRemoteDesktop::State::refused) {
        DesktopNotification::show(title,
            QCoreApplication::translate("WaylandSession",
                "Pallex was not allowed to send keys to other windows, so it could not insert the text. "
                "It is in Pallex's history, where you can copy it. Pallex asks again when it next starts."));
        return;
    }
    DesktopNotification::show(title,
        QCoreApplication::translate("WaylandSession",
            "Pallex could not send the text to the focused window through the desktop's remote control. "
            "It is in Pallex's history, where you can copy it."));
}

// How long the start waits for the portal to say whether it offers a keyboard.
constexpr std::chrono::milliseconds portalQueryLimit { 2000 };

} // namespace

// True only when WAYLAND_DISPLAY is set and non-empty.
bool WaylandSession::isWaylandSession()
{
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// "xcb" only when WAYLAND_DISPLAY and DISPLAY are both non-empty and QT_QPA_PLATFORM is empty. For
// example, wayland-0 and :0 with no platform set give "xcb"; adding QT_QPA_PLATFORM=wayland gives
// empty. The lookup is a parameter, so any environment can be checked.
QByteArray WaylandSession::windowPlatform(const std::function<QByteArray(const char *)> &environment)
{
    if (environment("WAYLAND_DISPLAY").isEmpty() || environment("DISPLAY").isEmpty()
        || !environment("QT_QPA_PLATFORM").isEmpty()) {
        return {};
    }
    return QByteArrayLiteral("xcb");
}

// The environment is left untouched when the choice is empty.
void WaylandSession::chooseWindowPlatform()
{
    const QByteArray platform = windowPlatform([](const char *name) { return qgetenv(name); });
    if (!platform.isEmpty()) {
        qputenv("QT_QPA_PLATFORM", platform);
    }
}

// A null connection is logged but does not stop the start: each part below then takes its
// fallback.
WaylandSession WaylandSession::open()
{
    WaylandSession session;
    std::shared_ptr<WaylandConnection> connection = WaylandConnection::open();
    if (!connection) {
        Log::system("[Pallex] Wayland session: cannot connect to the compositor (WAYLAND_DISPLAY=%s)",
            qEnvironmentVariable("WAYLAND_DISPLAY"));
    }

    const char *clipboardName = "the toolkit's clipboard";
    bool clipboardIsShared = false; // other windows see what Pallex writes
    // The pasteboard is tried in this order: data control, then XWayland's selection (only with a
    // connection), then Qt's clipboard. clipboardIsShared later decides what the portal keys get.
    if (auto dataControl = WaylandDataControlPasteboard::create(connection)) {
        clipboardIsShared = true;
        clipboardName = WaylandDataControlPasteboard::protocolName(dataControl->protocol());
        session.pasteboard = std::move(dataControl);
    } else if (auto selection = connection ? X11SelectionPasteboard::create() : nullptr) {
        // GNOME: the compositor bridges XWayland's CLIPBOARD with the Wayland clipboard.
        clipboardIsShared = true;
        clipboardName = "XWayland's CLIPBOARD selection";
        session.pasteboard = std::move(selection);
    } else {
        if (connection) {
            Log::system("[Pallex] Wayland session: the compositor offers neither ext-data-control-v1 nor "
                        "zwlr_data_control_manager_v1; the clipboard goes through the toolkit, which other "
                        "Wayland windows see only while a Pallex window has the focus");
        }
        session.pasteboard = std::make_unique<QtClipboardPasteboard>();
    }

    // The Wayland poster is always built. The portal is queried only when it has no backend, and
    // that query can hold up the start for up to 2 seconds.
    auto keys = std::make_unique<WaylandKeystrokePoster>(connection);
    const char *keysName = WaylandKeystrokePoster::backendName(keys->backend());
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (keys->backend() == WaylandKeystrokePoster::Backend::none
        && PortalRemoteDesktop::offersKeyboard(bus, portalQueryLimit)) {
        // GNOME: keys through the desktop portal, after the user's consent.
        auto remoteDesktop
            = std::make_shared<PortalRemoteDesktop>(bus, PortalRemoteDesktop::defaultTokenFile());
        if (!clipboardIsShared) {
            Log::system("[Pallex] Wayland session: the clipboard Pallex writes does not reach other windows "
                        "here and the clipboard portal is not used; dictations are typed through the "
                        "remote desktop portal's keyboard instead of pasted");
        }
        // The portal poster gets the pasteboard only when other windows cannot see it, the case
        // logged above as typing instead of pasting. The handler's copy of remoteDesktop keeps it
        // alive as long as the handler.
        auto portalKeys = std::make_unique<PortalKeystrokePoster>(
            remoteDesktop, clipboardIsShared ? nullptr : session.pasteboard.get());
        portalKeys->setUnreachableHandler([remoteDesktop] { notifyNotInserted(*remoteDesktop); });
        // With the consent remembered nothing is asked: the session is ready before the first
        // dictation. Without it the desktop asks at the first dictation, when the user knows
        // why.
        if (remoteDesktop->hasStoredToken()) {
            // Starts now only with remembered consent; otherwise the session starts later.
            remoteDesktop->start();
        }
        keysName = "the remote desktop portal (org.freedesktop.portal.RemoteDesktop)";
        session.keystrokes = std::move(portalKeys);
    } else {
        // Logged only with a connection, since a failed connection was already logged.
        if (keys->backend() == WaylandKeystrokePoster::Backend::none && connection) {
            Log::system("[Pallex] Wayland session: the compositor offers neither zwp_virtual_keyboard_v1 nor "
                        "org_kde_kwin_fake_input; Pallex cannot paste, the text stays on the clipboard");
            Log::system("[Pallex] Wayland session: the desktop portal offers no keyboard through "
                        "org.freedesktop.portal.RemoteDesktop either");
        }
        // The poster is kept even with no backend, so a paste still reaches this handler.
        keys->setUnreachableHandler(&notifyUnreachable);
        session.keystrokes = std::move(keys);
    }

    auto workspace = std::make_unique<WaylandWorkspace>(connection);
    const char *windowName = workspace->protocolName();
    session.workspace = std::move(workspace);

    // The one line that records all three choices.
    Log::system("[Pallex] Wayland session: clipboard through %s, keys through %s, focused window through %s",
        clipboardName, keysName, windowName);
    return session;
}

} // namespace pallex
