// SPDX-License-Identifier: MIT
#include "app/platform/linux/PortalShortcutRoute.h"

#include "app/platform/linux/X11KeyTable.h"
#include "app/support/Log.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

#include <X11/Xlib.h>

namespace {

// One entry of the portal's shortcut lists: an id and its properties.
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

// Marshalled as a D-Bus struct of a string and a string-to-variant map, the element type of the
// portal's shortcut arrays.
QDBusArgument &operator<<(QDBusArgument &argument, const PortalShortcut &shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

// Reads the fields in the same order they are written.
const QDBusArgument &operator>>(const QDBusArgument &argument, PortalShortcut &shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

} // namespace

// Declared at global scope because the type sits in an unnamed namespace outside pallex.
Q_DECLARE_METATYPE(PortalShortcut)

namespace pallex {

namespace {

const QString &portalService = PortalRequest::service;
const QString &portalPath = PortalRequest::path;
const QString shortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString &sessionInterface = PortalRequest::sessionInterface;

void registerTypes()
{
    // The static local runs the registration once per process, however many routes are built.
    static const bool registered = [] {
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<QList<PortalShortcut>>();
        return true;
    }();
    (void)registered;
}

// Values that came from the bus arrive as a QDBusArgument still to be demarshalled; a list built
// in this process is held directly.
QList<PortalShortcut> shortcutList(const QVariant &value)
{
    if (value.canConvert<QDBusArgument>())
        return qdbus_cast<QList<PortalShortcut>>(value.value<QDBusArgument>());
    return value.value<QList<PortalShortcut>>();
}

QDBusMessage portalCall(const QString &method)
{
    return QDBusMessage::createMethodCall(portalService, portalPath, shortcutsInterface, method);
}

} // namespace

KeyChord PortalShortcutRoute::defaultShortcut()
{
    // Control+Alt and the space key, not modifier-only.
    return { KeyChord::spaceKeyCode, KeyChord::controlBit | KeyChord::altBit, false, 0 };
}

QString PortalShortcutRoute::preferredTrigger(const KeyChord &given)
{
    // A modifier-only chord or one without a key cannot be a portal trigger, so the default is
    // used instead.
    const KeyChord shortcut = given.isModifierOnly || given.keyCode == 0 ? defaultShortcut() : given;
    QStringList parts;
    // Modifiers come in the fixed order CTRL, ALT, SHIFT, LOGO and the key comes last. For
    // example, Control and Alt with a key whose keysym name is "space" give "CTRL+ALT+space".
    if (shortcut.modifiers & KeyChord::controlBit)
        parts << QStringLiteral("CTRL");
    if (shortcut.modifiers & KeyChord::altBit)
        parts << QStringLiteral("ALT");
    if (shortcut.modifiers & KeyChord::shiftBit)
        parts << QStringLiteral("SHIFT");
    if (shortcut.modifiers & KeyChord::superBit)
        parts << QStringLiteral("LOGO");
    const unsigned long keysym = X11KeyTable::keysymForKeyCode(shortcut.keyCode);
    const char *keyName = keysym ? XKeysymToString(keysym) : nullptr;
    // The X keysym name is used where one exists; otherwise the chord's own key name is used.
    parts << (keyName ? QString::fromLatin1(keyName) : KeyChord::keyName(shortcut.keyCode));
    return parts.join(QLatin1Char('+'));
}

PortalShortcutRoute::PortalShortcutRoute(QDBusConnection bus, QObject *parent)
    : ShortcutRoute(parent)
    , bus_(bus)
    , request_(bus)
{
    registerTypes();
}

PortalShortcutRoute::~PortalShortcutRoute()
{
    stop();
}

QString PortalShortcutRoute::name() const
{
    return QStringLiteral("desktop shortcut portal");
}

bool PortalShortcutRoute::canConfigureTrigger() const
{
    // Opening the desktop's configuration needs a bound shortcut and interface version 2 or later.
    return isBound_ && version_ >= 2;
}

bool PortalShortcutRoute::start(const KeyChord &shortcut)
{
    // start() also restarts: any running session is closed first.
    stop();
    errorString_.clear();
    if (!bus_.isConnected()) {
        Log::system("[Pallex] Shortcut portal: no session bus");
        return false;
    }
    QDBusConnectionInterface *daemon = bus_.interface();
    // The .value() calls block on the bus daemon. An activatable portal counts, since the first
    // call starts it.
    const bool present = daemon
        && (daemon->isServiceRegistered(portalService).value()
            || daemon->activatableServiceNames().value().contains(portalService));
    if (!present) {
        Log::system("[Pallex] Shortcut portal: no desktop portal on the session bus");
        return false;
    }
    // Same rule as preferredTrigger(); preferred_ is what every request sends.
    preferred_ = shortcut.isModifierOnly || shortcut.keyCode == 0 ? defaultShortcut() : shortcut;
    if (shortcut != preferred_)
        Log::system("[Pallex] Shortcut portal: %s cannot be a portal shortcut; asking for %s",
            shortcut.displayText(), preferred_.displayText());
    description_ = QStringLiteral("Dictate (hold to talk)");
    isRunning_ = true;
    // Callbacks of an earlier run carry the old generation and drop themselves.
    ++generation_;
    portalWatcher_
        = new QDBusServiceWatcher(portalService, bus_, QDBusServiceWatcher::WatchForUnregistration, this);
    connect(portalWatcher_, &QDBusServiceWatcher::serviceUnregistered, this,
        [this] { fail(QStringLiteral("the desktop portal went away")); });

    // A host application names itself to portals that ask (xdg-desktop-portal 1.19 and
    // later); before that the portal finds the desktop entry itself. The answer is not
    // needed: the calls that follow are queued behind it.
    QDBusMessage registration = QDBusMessage::createMethodCall(portalService, portalPath,
        QStringLiteral("org.freedesktop.host.portal.Registry"), QStringLiteral("Register"));
    registration << QString::fromLatin1(applicationId) << QVariantMap();
    // The reply is not awaited and not checked.
    bus_.asyncCall(registration);
    // The chain that follows: version, then CreateSession, then BindShortcuts, then ListShortcuts
    // when the bind named no trigger.
    readVersion();
    return true;
}

void PortalShortcutRoute::readVersion()
{
    QDBusMessage get = QDBusMessage::createMethodCall(
        portalService, portalPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << shortcutsInterface << QStringLiteral("version");
    auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(get), this);
    const unsigned generation = generation_;
    connect(
        watcher, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher *call) {
            call->deleteLater();
            // An answer for a run that was stopped or restarted is ignored.
            if (generation != generation_ || !isRunning_)
                return;
            const QDBusPendingReply<QDBusVariant> reply = *call;
            if (reply.isError()) {
                // Not being able to read the version means the interface is taken as absent.
                fail(QStringLiteral("the desktop portal offers no global shortcuts (%1)")
                         .arg(reply.error().name()));
                return;
            }
            // The version decides canConfigureTrigger(); the session is created whatever its
            // value.
            version_ = reply.value().variant().toUInt();
            createSession();
        });
}

QString PortalShortcutRoute::watchRequest(const char *slot)
{
    // For example, generation 2 and a seventh request give pallex2_7.
    QString token = QStringLiteral("pallex%1_%2").arg(generation_).arg(++tokenCounter_);
    request_.watch(token, this, slot);
    return token;
}

QVariant PortalShortcutRoute::shortcutsArgument() const
{
    const QVariantMap properties { { QStringLiteral("description"), description_ },
        { QStringLiteral("preferred_trigger"), preferredTrigger(preferred_) } };
    // Exactly one shortcut, under shortcutId, with a description and the preferred trigger.
    return QVariant::fromValue(QList<PortalShortcut> { { QString::fromLatin1(shortcutId), properties } });
}

void PortalShortcutRoute::createSession()
{
    const QString requestToken = watchRequest(SLOT(onSessionCreated(uint, QVariantMap)));
    // The shortcuts go with the session too: Plasma 5.27 binds only the ones that come
    // here, and ignores those of BindShortcuts.
    const QVariantMap options { { QStringLiteral("handle_token"), requestToken },
        { QStringLiteral("session_handle_token"), QStringLiteral("pallex%1").arg(generation_) },
        { QStringLiteral("shortcuts"), shortcutsArgument() } };
    QDBusMessage call = portalCall(QStringLiteral("CreateSession"));
    call << options;
    sendRequest(call, QStringLiteral("the portal could not create a session"));
}

void PortalShortcutRoute::onSessionCreated(uint response, const QVariantMap &results)
{
    // Each Response ends its watch; the next step sets a new one.
    request_.unwatch();
    if (!isRunning_)
        return;
    // 1 means the desktop or user refused; any other nonzero code ends the route as a plain
    // failure.
    if (response != 0) {
        fail(response == 1 ? QStringLiteral("the session was refused")
                           : QStringLiteral("the portal could not create a session"));
        return;
    }
    sessionPath_ = PortalRequest::sessionPath(results);
    if (sessionPath_.isEmpty()) {
        fail(QStringLiteral("the portal answered without a session"));
        return;
    }
    // Plasma answers with the shortcuts it bound from the session's options.
    takeAssignedTrigger(results.value(QStringLiteral("shortcuts")));
    // Activated and Deactivated come from the portal's main object for all sessions; the slots
    // keep only this session and shortcut.
    bus_.connect(portalService, portalPath, shortcutsInterface, QStringLiteral("Activated"), this,
        SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    bus_.connect(portalService, portalPath, shortcutsInterface, QStringLiteral("Deactivated"), this,
        SLOT(onDeactivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    bus_.connect(portalService, portalPath, shortcutsInterface, QStringLiteral("ShortcutsChanged"), this,
        SLOT(onShortcutsChanged(QDBusMessage)));
    bus_.connect(portalService, sessionPath_, sessionInterface, QStringLiteral("Closed"), this,
        SLOT(onSessionClosed(QVariantMap)));
    bindShortcuts();
}

void PortalShortcutRoute::bindShortcuts()
{
    const QString requestToken = watchRequest(SLOT(onBound(uint, QVariantMap)));
    QDBusMessage call = portalCall(QStringLiteral("BindShortcuts"));
    call << QVariant::fromValue(QDBusObjectPath(sessionPath_)) << shortcutsArgument() << QString()
         << QVariantMap { { QStringLiteral("handle_token"), requestToken } };
    sendRequest(call, QStringLiteral("the portal could not bind the shortcut"));
}

// Sends a request whose answer comes as a Response signal; a call the portal refuses
// outright ends the route with `whatFailed` and the portal's message.
void PortalShortcutRoute::sendRequest(const QDBusMessage &call, const QString &whatFailed)
{
    auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    const unsigned generation = generation_;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [this, generation, whatFailed](QDBusPendingCallWatcher *call) {
            call->deleteLater();
            // An error for an earlier run, or after stop(), is dropped.
            if (generation == generation_ && isRunning_ && call->isError())
                fail(QStringLiteral("%1 (%2)").arg(whatFailed, call->error().message()));
        });
}

void PortalShortcutRoute::onBound(uint response, const QVariantMap &results)
{
    request_.unwatch();
    if (!isRunning_)
        return;
    if (response != 0) {
        fail(response == 1 ? QStringLiteral("the shortcut was refused")
                           : QStringLiteral("the portal could not bind the shortcut"));
        return;
    }
    // Setting isBound_ lets canConfigureTrigger() return true from here on.
    isBound_ = true;
    takeAssignedTrigger(results.value(QStringLiteral("shortcuts")));
    // Plasma 5.27 answers with an empty list; the bound shortcuts are listed on request.
    if (assignedTrigger_.isEmpty())
        listShortcuts();
    else
        Log::system(
            "[Pallex] Shortcut portal: %s bound to %s", QString::fromLatin1(shortcutId), assignedTrigger_);
}

void PortalShortcutRoute::listShortcuts()
{
    const QString requestToken = watchRequest(SLOT(onListed(uint, QVariantMap)));
    QDBusMessage call = portalCall(QStringLiteral("ListShortcuts"));
    call << QVariant::fromValue(QDBusObjectPath(sessionPath_))
         << QVariantMap { { QStringLiteral("handle_token"), requestToken } };
    // No error watcher is attached, so a failed ListShortcuts call leaves the route running and
    // simply without a trigger name.
    bus_.asyncCall(call);
}

void PortalShortcutRoute::onListed(uint response, const QVariantMap &results)
{
    request_.unwatch();
    if (!isRunning_)
        return;
    // A nonzero response keeps the trigger already known.
    if (response == 0)
        takeAssignedTrigger(results.value(QStringLiteral("shortcuts")));
    if (assignedTrigger_.isEmpty())
        Log::system("[Pallex] Shortcut portal: %s is bound without a trigger yet; the desktop's shortcut "
                    "settings assign one",
            QString::fromLatin1(shortcutId));
    else
        Log::system(
            "[Pallex] Shortcut portal: %s bound to %s", QString::fromLatin1(shortcutId), assignedTrigger_);
}

void PortalShortcutRoute::takeAssignedTrigger(const QVariant &shortcuts)
{
    // Only the first entry with this shortcut's id counts; a list without it leaves the trigger
    // unchanged.
    for (const PortalShortcut &shortcut : shortcutList(shortcuts)) {
        if (shortcut.id != QLatin1String(shortcutId))
            continue;
        const QString trigger = shortcut.properties.value(QStringLiteral("trigger_description")).toString();
        // The signal is emitted only when the text actually changes.
        if (trigger != assignedTrigger_) {
            assignedTrigger_ = trigger;
            emit assignedTriggerChanged();
        }
        return;
    }
}

void PortalShortcutRoute::onActivated(
    const QDBusObjectPath &session, const QString &id, qulonglong, const QVariantMap &)
{
    // Signals for other sessions or shortcuts are ignored.
    if (!isRunning_ || session.path() != sessionPath_ || id != QLatin1String(shortcutId))
        return;
    // Plasma repeats Activated every few dozen milliseconds while the key is held.
    if (isHeld_)
        return;
    isHeld_ = true;
    Log::debug("[Pallex] *** PORTAL SHORTCUT DOWN ***");
    emit pressed();
}

void PortalShortcutRoute::onDeactivated(
    const QDBusObjectPath &session, const QString &id, qulonglong, const QVariantMap &)
{
    // A Deactivated without a matching Activated is dropped, so released() always follows a
    // pressed().
    if (!isRunning_ || session.path() != sessionPath_ || id != QLatin1String(shortcutId) || !isHeld_)
        return;
    isHeld_ = false;
    Log::debug("[Pallex] *** PORTAL SHORTCUT UP ***");
    emit released();
}

void PortalShortcutRoute::onShortcutsChanged(const QDBusMessage &message)
{
    const QList<QVariant> arguments = message.arguments();
    // The arguments are the session path and the shortcut list; they are read from the raw
    // message, and a shorter message is ignored.
    if (!isRunning_ || arguments.size() < 2 || arguments[0].value<QDBusObjectPath>().path() != sessionPath_)
        return;
    takeAssignedTrigger(arguments[1]);
    Log::system("[Pallex] Shortcut portal: %s is now %s", QString::fromLatin1(shortcutId), assignedTrigger_);
}

void PortalShortcutRoute::onSessionClosed(const QVariantMap &)
{
    // A Closed signal after stop() changes nothing.
    if (isRunning_)
        fail(QStringLiteral("the desktop closed the session"));
}

void PortalShortcutRoute::configureTrigger()
{
    if (!canConfigureTrigger()) {
        Log::system("[Pallex] Shortcut portal: the desktop offers no shortcut configuration to open");
        return;
    }
    QDBusMessage call = portalCall(QStringLiteral("ConfigureShortcuts"));
    // Arguments: the session, an empty parent window and no options. The answer is not awaited.
    call << QVariant::fromValue(QDBusObjectPath(sessionPath_)) << QString() << QVariantMap();
    bus_.asyncCall(call);
}

void PortalShortcutRoute::fail(const QString &reason)
{
    // Runs once per run: reset() clears isRunning_, so later failures return here.
    if (!isRunning_)
        return;
    errorString_ = reason;
    Log::system("[Pallex] Shortcut portal stopped: %s", reason);
    // Read before reset() clears isHeld_.
    const bool wasHeld = isHeld_;
    reset();
    // A dictation held through the portal ends with it.
    if (wasHeld)
        emit released();
    // Emitted after reset(), so a handler can call start() again.
    emit stoppedUnexpectedly();
}

void PortalShortcutRoute::stop()
{
    if (!isRunning_)
        return;
    // Asynchronous: stop() also runs from the destructor and from start().
    if (!sessionPath_.isEmpty()) {
        bus_.asyncCall(QDBusMessage::createMethodCall(
            portalService, sessionPath_, sessionInterface, QStringLiteral("Close")));
    }
    reset();
}

void PortalShortcutRoute::reset()
{
    request_.unwatch();
    // The signal connections exist only once a session path was set, so without one there is
    // nothing to disconnect.
    if (!sessionPath_.isEmpty()) {
        bus_.disconnect(portalService, portalPath, shortcutsInterface, QStringLiteral("Activated"), this,
            SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
        bus_.disconnect(portalService, portalPath, shortcutsInterface, QStringLiteral("Deactivated"), this,
            SLOT(onDeactivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
        bus_.disconnect(portalService, portalPath, shortcutsInterface, QStringLiteral("ShortcutsChanged"),
            this, SLOT(onShortcutsChanged(QDBusMessage)));
        bus_.disconnect(portalService, sessionPath_, sessionInterface, QStringLiteral("Closed"), this,
            SLOT(onSessionClosed(QVariantMap)));
    }
    // Possibly inside its own signal.
    if (portalWatcher_)
        portalWatcher_->deleteLater();
    portalWatcher_ = nullptr;
    // Outstanding version and request callbacks of this run now see a different generation and do
    // nothing.
    ++generation_;
    isRunning_ = false;
    isBound_ = false;
    isHeld_ = false;
    sessionPath_.clear();
    // Observers learn that no trigger is known any more; nothing is emitted if there was none.
    if (!assignedTrigger_.isEmpty()) {
        assignedTrigger_.clear();
        emit assignedTriggerChanged();
    }
}

} // namespace pallex
