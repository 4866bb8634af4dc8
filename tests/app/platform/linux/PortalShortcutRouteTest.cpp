// SPDX-License-Identifier: MIT
// The shortcut through the desktop portal, against a stand-in portal (python-dbusmock,
// global_shortcuts_portal.py beside this file) on a private session bus: a portal that
// is missing or refuses, a backend as the current interface defines it, one as KDE
// Plasma 5.27 behaves (shortcuts bound only from CreateSession, Activated repeated
// while the key is held), and a portal that goes away.
#include "app/platform/linux/PortalShortcutRoute.h"
#include "app/shortcut/Shortcut.h"

#include "fakes/MainLoopWait.h"
#include "fakes/PrivateSessionBus.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace pallex::test {
namespace {

using namespace std::chrono_literals;

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");

QString templatePath()
{
    return QStringLiteral(PALLEX_SOURCE_DIR "/tests/app/platform/linux/global_shortcuts_portal.py");
}

struct PortalFixture {
    PrivateSessionBus bus;
    QDBusConnection connection = bus.connect(QStringLiteral("pallex"));
    QDBusConnection control = bus.connect(QStringLiteral("control"));

    bool startPortal(const QJsonObject &parameters = {})
    {
        return bus.startMock(
            { QStringLiteral("--template"), templatePath(), QStringLiteral("--parameters"),
                QString::fromUtf8(QJsonDocument(parameters).toJson(QJsonDocument::Compact)) },
            portalService);
    }
    // A key of the desktop: Activated `times` times, or Deactivated.
    void press(int times = 1)
    {
        // uint() makes the repeat count an unsigned D-Bus integer rather than a signed int.
        standIn(QStringLiteral("Press"), { QStringLiteral("dictate"), uint(times) });
    }
    void release() { standIn(QStringLiteral("Release"), { QStringLiteral("dictate") }); }
    void standIn(const QString &method, const QVariantList &arguments)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(
            portalService, portalPath, QStringLiteral("org.freedesktop.portal.StandIn"), method);
        call.setArguments(arguments);
        const QDBusMessage reply = control.call(call);
        ASSERT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
    }
    // The portal's methods called so far with that name (python-dbusmock keeps a log).
    int calls(const QString &method)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath,
            QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("GetMethodCalls"));
        call << method;
        const QDBusMessage reply = control.call(call);
        // -1 marks a failed or empty reply, so it cannot be mistaken for a count of zero.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return -1;
        // a(tsav): the time, the method's name and its arguments of each call.
        const QDBusArgument list = reply.arguments().first().value<QDBusArgument>();
        int count = 0;
        list.beginArray();
        // Every part of each entry is read, its time, name and all its arguments, because a
        // QDBusArgument only moves past what is extracted. Only the entries themselves are
        // counted.
        while (!list.atEnd()) {
            qulonglong time = 0;
            QString name;
            list.beginStructure();
            list >> time >> name;
            list.beginArray();
            while (!list.atEnd()) {
                QDBusVariant argument;
                list >> argument;
            }
            list.endArray();
            list.endStructure();
            ++count;
        }
        list.endArray();
        return count;
    }
};

TEST(PortalShortcutRouteTest, TheDefaultIsACombinationInThePortalsForm)
{
    // The portal's form writes modifiers in capitals and the key in lower case, unlike displayText
    // below. The expected strings give the trigger for each key code used.
    EXPECT_EQ(PortalShortcutRoute::preferredTrigger(Shortcut::storedDefault()), "CTRL+ALT+space");
    EXPECT_EQ(PortalShortcutRoute::preferredTrigger({ 96, 0, false, 0 }), "F5");
    EXPECT_EQ(
        PortalShortcutRoute::preferredTrigger({ 40, Shortcut::controlBit | Shortcut::shiftBit, false, 0 }),
        "CTRL+SHIFT+k");
    EXPECT_EQ(PortalShortcutRoute::preferredTrigger({ 27, Shortcut::superBit, false, 0 }), "LOGO+minus");
    EXPECT_EQ(PortalShortcutRoute::defaultShortcut().displayText(), "Ctrl+Alt+Space");
}

TEST(PortalShortcutRouteTest, AMissingOrRefusingPortalStopsTheRouteWithTheReason)
{
    struct Case {
        const char *what;
        QJsonObject parameters; // the stand-in's; none at all: no portal on the bus
        bool portal;
        bool withInterface;
        const char *reason;
    };
    const Case cases[] = {
        { "no portal", {}, false, false, "" },
        { "a portal without global shortcuts", {}, true, false,
            "the desktop portal offers no global shortcuts" },
        { "the session cancelled", { { "refuse", "CreateSession" }, { "response", 1 } }, true, true,
            "the session was refused" },
        { "the session failed", { { "refuse", "CreateSession" }, { "response", 2 } }, true, true,
            "the portal could not create a session" },
        { "the binding cancelled", { { "refuse", "BindShortcuts" }, { "response", 1 } }, true, true,
            "the shortcut was refused" },
        { "the binding failed", { { "refuse", "BindShortcuts" }, { "response", 2 } }, true, true,
            "the portal could not bind the shortcut" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PortalFixture portal;
        ASSERT_FALSE(portal.bus.address().isEmpty()) << "dbus-daemon did not start";
        if (c.portal && c.withInterface)
            ASSERT_TRUE(portal.startPortal(c.parameters));
        else if (c.portal) // a portal of other interfaces only, as GNOME before 48
            ASSERT_TRUE(portal.bus.startMock(
                { portalService, portalPath, QStringLiteral("org.freedesktop.portal.Settings") },
                portalService));
        PortalShortcutRoute route(portal.connection);
        QSignalSpy stopped(&route, &ShortcutRoute::stoppedUnexpectedly);
        // With no portal on the bus, start() fails at once and nothing is emitted. Otherwise
        // start() succeeds and the refusal arrives later through stoppedUnexpectedly.
        if (!c.portal) {
            EXPECT_FALSE(route.start(Shortcut::storedDefault()));
            EXPECT_FALSE(route.isRunning());
            continue;
        }
        ASSERT_TRUE(route.start(Shortcut::storedDefault()));
        EXPECT_TRUE(route.isRunning());
        ASSERT_TRUE(waitUntil([&] { return stopped.size() == 1; }, 10s));
        EXPECT_FALSE(route.isRunning());
        EXPECT_FALSE(route.isBound());
        // Responses 1 and 2 are the portal's cancelled and failed answers, and each stage gives
        // its own reason. The reason is checked only as a prefix, so errorString may carry more
        // detail after it.
        EXPECT_TRUE(route.errorString().startsWith(QLatin1String(c.reason)))
            << route.errorString().toStdString();
        // A route stopped before binding reports no trigger.
        EXPECT_TRUE(route.assignedTrigger().isEmpty());
    }
}

// As the interface defines it: the shortcuts of BindShortcuts are bound and come back
// with the trigger the desktop assigned.
TEST(PortalShortcutRouteTest, ABackendHonouringBindShortcutsReportsPressAndRelease)
{
    PortalFixture portal;
    // The desktop assigns a trigger other than the one asked for, and the route must report the
    // one assigned.
    ASSERT_TRUE(portal.startPortal({ { "backend", "current" }, { "assign", "Ctrl+Alt+D" } }));
    PortalShortcutRoute route(portal.connection);
    QSignalSpy pressed(&route, &ShortcutRoute::pressed);
    QSignalSpy released(&route, &ShortcutRoute::released);
    QSignalSpy triggerChanged(&route, &ShortcutRoute::assignedTriggerChanged);
    ASSERT_TRUE(route.start(Shortcut::storedDefault()));
    ASSERT_TRUE(waitUntil([&] { return route.isBound(); }, 10s)) << route.errorString().toStdString();
    EXPECT_TRUE(route.reportsRelease());
    EXPECT_EQ(route.assignedTrigger(), "Ctrl+Alt+D");
    EXPECT_EQ(triggerChanged.size(), 1);
    EXPECT_EQ(route.version(), 1u);
    EXPECT_FALSE(route.canConfigureTrigger()); // version 1 has no configuration to open

    // Two rounds show that a release leaves the route ready for the next press, with the release
    // count one behind until each release arrives.
    for (int round = 1; round <= 2; ++round) {
        portal.press();
        ASSERT_TRUE(waitUntil([&] { return pressed.size() == round; }, 5s));
        EXPECT_EQ(released.size(), round - 1);
        portal.release();
        ASSERT_TRUE(waitUntil([&] { return released.size() == round; }, 5s));
    }
    // A release without a press is no release.
    portal.release();
    // waitUntil cannot prove that something is absent, so the loop spins for a while to let any
    // stray signal arrive before the count is checked.
    spinFor(200ms);
    EXPECT_EQ(released.size(), 2);

    // The user changes the trigger in the desktop's settings.
    portal.standIn(QStringLiteral("Assign"), { QStringLiteral("Ctrl+Alt+F9") });
    // The new trigger reaches the route through the portal's signal, so it is waited for rather
    // than read at once.
    ASSERT_TRUE(waitUntil([&] { return route.assignedTrigger() == "Ctrl+Alt+F9"; }, 5s));

    route.stop();
    EXPECT_FALSE(route.isRunning());
    // A press after stop() must emit nothing.
    portal.press();
    spinFor(200ms);
    EXPECT_EQ(pressed.size(), 2) << "a stopped route reports nothing";
}

// As KDE Plasma 5.27: only CreateSession's shortcuts are bound, BindShortcuts answers an
// empty list (the trigger is then listed), and a held key repeats Activated.
TEST(PortalShortcutRouteTest, APlasmaLikeBackendIsBoundThroughTheSessionAndRepeatsCountOnce)
{
    PortalFixture portal;
    ASSERT_TRUE(portal.startPortal({ { "backend", "plasma" }, { "version", 2 } }));
    PortalShortcutRoute route(portal.connection);
    QSignalSpy pressed(&route, &ShortcutRoute::pressed);
    QSignalSpy released(&route, &ShortcutRoute::released);
    ASSERT_TRUE(route.start({ 96, 0, false, 0 })); // F5
    ASSERT_TRUE(waitUntil([&] { return !route.assignedTrigger().isEmpty(); }, 10s))
        << route.errorString().toStdString();
    EXPECT_EQ(route.assignedTrigger(), "F5");
    // BindShortcuts answered an empty list, so the route learned the trigger with exactly one
    // ListShortcuts call.
    EXPECT_EQ(portal.calls(QStringLiteral("ListShortcuts")), 1);

    // Fifteen Activated signals for one hold of the key. Only the first is a press until the
    // release comes.
    portal.press(15);
    ASSERT_TRUE(waitUntil([&] { return pressed.size() == 1; }, 5s));
    // Gives the remaining repeats time to arrive, so a second press from them would be seen.
    spinFor(200ms);
    EXPECT_EQ(pressed.size(), 1) << "repeats while held are one press";
    portal.release();
    ASSERT_TRUE(waitUntil([&] { return released.size() == 1; }, 5s));
    // After a release, new repeats make a second press again.
    portal.press(3);
    ASSERT_TRUE(waitUntil([&] { return pressed.size() == 2; }, 5s));
    portal.release();
    ASSERT_TRUE(waitUntil([&] { return released.size() == 2; }, 5s));

    // Version 2 opens the desktop's own shortcut configuration for "change".
    EXPECT_TRUE(route.canConfigureTrigger());
    route.configureTrigger();
    EXPECT_TRUE(waitUntil([&] { return portal.calls(QStringLiteral("ConfigureShortcuts")) == 1; }, 5s));
}

TEST(PortalShortcutRouteTest, APortalThatGoesAwayWhileHeldReleasesAndStops)
{
    PortalFixture portal;
    ASSERT_TRUE(portal.startPortal());
    PortalShortcutRoute route(portal.connection);
    QSignalSpy released(&route, &ShortcutRoute::released);
    QSignalSpy stopped(&route, &ShortcutRoute::stoppedUnexpectedly);
    ASSERT_TRUE(route.start(Shortcut::storedDefault()));
    ASSERT_TRUE(waitUntil([&] { return route.isBound(); }, 10s));
    // The spy starts after binding, so its count covers this press alone.
    QSignalSpy pressed(&route, &ShortcutRoute::pressed);
    portal.press();
    ASSERT_TRUE(waitUntil([&] { return pressed.size() == 1; }, 5s));

    portal.bus.killMocks();
    ASSERT_TRUE(waitUntil([&] { return stopped.size() == 1; }, 10s));
    EXPECT_EQ(released.size(), 1) << "the dictation held through the portal ends";
    EXPECT_FALSE(route.isRunning());
    EXPECT_EQ(route.errorString(), "the desktop portal went away");
}

TEST(PortalShortcutRouteTest, ASessionClosedByTheDesktopStopsTheRoute)
{
    PortalFixture portal;
    ASSERT_TRUE(portal.startPortal());
    PortalShortcutRoute route(portal.connection);
    QSignalSpy stopped(&route, &ShortcutRoute::stoppedUnexpectedly);
    ASSERT_TRUE(route.start(Shortcut::storedDefault()));
    ASSERT_TRUE(waitUntil([&] { return route.isBound(); }, 10s));
    portal.standIn(QStringLiteral("CloseSession"), {});
    ASSERT_TRUE(waitUntil([&] { return stopped.size() == 1; }, 10s));
    EXPECT_EQ(route.errorString(), "the desktop closed the session");
}

} // namespace
} // namespace pallex::test
