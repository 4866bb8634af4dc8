// SPDX-License-Identifier: MIT
#include "app/platform/linux/PortalRemoteDesktop.h"

#include "app/platform/linux/PortalRequest.h"

#include "app/support/Log.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace pallex {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The names shared with PortalRequest; only the interface is this file's own.
const QString &portalService = PortalRequest::service;
const QString &portalPath = PortalRequest::path;
const QString remoteDesktopInterface = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString &sessionInterface = PortalRequest::sessionInterface;

// The desktop remembers the consent until the user revokes it.
constexpr unsigned persistUntilRevoked = 2;
// A new keyboard is announced to the clients, which then ask for its keymap: keys sent
// before they have it are lost.
constexpr std::chrono::milliseconds deviceSettleTime { 100 };

QDBusMessage portalCall(const QString &method)
{
    return QDBusMessage::createMethodCall(portalService, portalPath, remoteDesktopInterface, method);
}

QVariant sessionArgument(const QString &path)
{
    return QVariant::fromValue(QDBusObjectPath(path));
}

} // namespace

fs::path PortalRemoteDesktop::defaultTokenFile()
{
    // Only absolute values are used; an empty or relative variable falls through. For example,
    // XDG_STATE_HOME=/s gives /s/pallex/remote-desktop-token.
    if (const char *xdg = std::getenv("XDG_STATE_HOME"); (xdg != nullptr) && *xdg == '/') {
        return fs::path(xdg) / "pallex" / "remote-desktop-token";
    }
    if (const char *home = std::getenv("HOME"); (home != nullptr) && *home == '/') {
        return fs::path(home) / ".local" / "state" / "pallex" / "remote-desktop-token";
    }
    // An empty path turns token storing, reading and removal into no-ops.
    return {};
}

bool PortalRemoteDesktop::offersKeyboard(const QDBusConnection &bus, std::chrono::milliseconds limit)
{
    if (!bus.isConnected()) {
        return false;
    }
    QDBusMessage get = QDBusMessage::createMethodCall(
        portalService, portalPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << remoteDesktopInterface << QStringLiteral("AvailableDeviceTypes");
    // A blocking call that gives up after `limit` milliseconds; an error or timeout reply is not a
    // ReplyMessage and gives false.
    const QDBusMessage reply = bus.call(get, QDBus::Block, static_cast<int>(limit.count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return false;
    }
    // Properties.Get wraps the value in a variant. The value is a bitmask of device types, of
    // which only the keyboard bit is tested.
    const unsigned types = reply.arguments().first().value<QDBusVariant>().variant().toUInt();
    return (types & keyboardDevice) != 0;
}

PortalRemoteDesktop::PortalRemoteDesktop(QDBusConnection bus, fs::path tokenFile, QObject *parent)
    : QObject(parent)
    , bus_(bus)
    , tokenFile_(std::move(tokenFile))
    , request_(bus)
{
}

PortalRemoteDesktop::~PortalRemoteDesktop()
{
    // The session is closed synchronously, waiting at most 1000 ms for the portal.
    if (!sessionPath_.isEmpty()) {
        bus_.call(QDBusMessage::createMethodCall(
                      portalService, sessionPath_, sessionInterface, QStringLiteral("Close")),
            QDBus::Block, 1000);
    }
    forgetSession();
}

bool PortalRemoteDesktop::hasStoredToken() const
{
    return readToken().has_value();
}

void PortalRemoteDesktop::start()
{
    // refused is sticky for the rest of the run. Only idle (after a Closed signal) and failed lead
    // to a new session.
    if (state_ == State::starting || state_ == State::started || state_ == State::refused) {
        return;
    }
    // forgetSession() already bumps generation_; the second bump gives the new session a number no
    // pending answer carries.
    forgetSession();
    errorString_.clear();
    ++generation_;
    setState(State::starting);

    // The Response watch is set before the call is sent, so the answer cannot come before anyone
    // listens.
    const QString requestToken = watchRequest(SLOT(onSessionCreated(uint, QVariantMap)));
    QDBusMessage call = portalCall(QStringLiteral("CreateSession"));
    call << QVariantMap { { QStringLiteral("handle_token"), requestToken },
        { QStringLiteral("session_handle_token"), QStringLiteral("pallex_keys%1").arg(generation_) } };
    sendRequest(call, QStringLiteral("the portal could not create a session"));
}

bool PortalRemoteDesktop::waitUntilStarted(std::chrono::milliseconds limit)
{
    start();
    // A wait already gave up on this session (the desktop's question is still open): the
    // key does not wait again, the session is used once the user has answered.
    if (state_ == State::starting && abandonedGeneration_ == generation_) {
        // A later key for the same still-open question returns false at once rather than blocking
        // for another full limit.
        return false;
    }
    if (state_ == State::starting) {
        // A nested event loop keeps D-Bus answers and timers running. User input is held back
        // meanwhile, so no clicks or keys are handled inside the wait.
        QEventLoop loop;
        QTimer timeout;
        timeout.setSingleShot(true);
        connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
        // stateChanged is emitted on every change, but the loop quits only once the state has left
        // starting.
        connect(this, &PortalRemoteDesktop::stateChanged, &loop, [this, &loop] {
            if (state_ != State::starting) {
                loop.quit();
            }
        });
        timeout.start(limit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        if (state_ == State::starting) {
            // Marking the generation lets the session still complete in the background. The next
            // key sent after the user answers uses it.
            abandonedGeneration_ = generation_;
            Log::system(
                "[Pallex] Remote desktop portal: no answer from the desktop yet; this text is not typed");
        }
    }
    if (state_ != State::started) {
        return false;
    }
    // readyAt_ is the start time plus deviceSettleTime. For example, a session started 40 ms ago
    // waits 60 ms plus 1 ms more, so the deadline has surely passed.
    const auto now = std::chrono::steady_clock::now();
    if (now < readyAt_) {
        QEventLoop loop;
        QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(readyAt_ - now) + 1ms, &loop,
            &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    // The desktop may close the session during the settle wait, so the state is checked again.
    return state_ == State::started;
}

QString PortalRemoteDesktop::watchRequest(const char *slot)
{
    // For example, generation 3 and a fifth request give pallex_keys3_5. tokenCounter_ never
    // resets, so no token repeats within a run.
    QString token = QStringLiteral("pallex_keys%1_%2").arg(generation_).arg(++tokenCounter_);
    request_.watch(token, this, slot);
    return token;
}

// Sends a request whose answer comes as a Response signal; a call the portal refuses
// outright fails the session with `whatFailed` and the portal's message.
void PortalRemoteDesktop::sendRequest(const QDBusMessage &call, const QString &whatFailed)
{
    // The watcher is a child of this object and deletes itself once finished.
    auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    const unsigned generation = generation_;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [this, generation, whatFailed](QDBusPendingCallWatcher *answer) {
            answer->deleteLater();
            // An error about an earlier generation, or after the state already moved on, is
            // dropped.
            if (generation == generation_ && state_ == State::starting && answer->isError()) {
                fail(QStringLiteral("%1 (%2)").arg(whatFailed, answer->error().message()));
            }
        });
}

void PortalRemoteDesktop::onSessionCreated(uint response, const QVariantMap &results)
{
    // Only one request is watched at a time, and each Response ends its watch.
    request_.unwatch();
    if (state_ != State::starting) {
        return;
    }
    // 0 is success. refuse() treats 1 as the user saying no and every other code as the portal
    // ending the request.
    if (response != 0) {
        refuse(response, QStringLiteral("the session"));
        return;
    }
    sessionPath_ = PortalRequest::sessionPath(results);
    if (sessionPath_.isEmpty()) {
        fail(QStringLiteral("the portal answered without a session"));
        return;
    }
    // Listens for the desktop closing the session; forgetSession() drops this connection again.
    bus_.connect(portalService, sessionPath_, sessionInterface, QStringLiteral("Closed"), this,
        SLOT(onSessionClosed(QVariantMap)));
    // Next step: SelectDevices, then Start, each waiting on its own Response.
    selectDevices();
}

void PortalRemoteDesktop::selectDevices()
{
    const QString requestToken = watchRequest(SLOT(onDevicesSelected(uint, QVariantMap)));
    QVariantMap options { { QStringLiteral("handle_token"), requestToken },
        { QStringLiteral("types"), QVariant::fromValue(uint(keyboardDevice)) },
        { QStringLiteral("persist_mode"), QVariant::fromValue(uint(persistUntilRevoked)) } };
    // A token from an earlier Start lets the desktop skip the question.
    if (const auto token = readToken()) {
        options.insert(QStringLiteral("restore_token"), *token);
    }
    QDBusMessage call = portalCall(QStringLiteral("SelectDevices"));
    call << sessionArgument(sessionPath_) << options;
    sendRequest(call, QStringLiteral("the portal could not select a keyboard"));
}

void PortalRemoteDesktop::onDevicesSelected(uint response, const QVariantMap & /*results*/)
{
    request_.unwatch();
    if (state_ != State::starting) {
        return;
    }
    if (response != 0) {
        refuse(response, QStringLiteral("the keyboard"));
        return;
    }
    startSession();
}

void PortalRemoteDesktop::startSession()
{
    const QString requestToken = watchRequest(SLOT(onStarted(uint, QVariantMap)));
    QDBusMessage call = portalCall(QStringLiteral("Start"));
    // The empty string is the parent window, here none.
    call << sessionArgument(sessionPath_) << QString()
         << QVariantMap { { QStringLiteral("handle_token"), requestToken } };
    sendRequest(call, QStringLiteral("the portal could not start the session"));
}

void PortalRemoteDesktop::onStarted(uint response, const QVariantMap &results)
{
    request_.unwatch();
    if (state_ != State::starting) {
        return;
    }
    if (response != 0) {
        // A token passed with a refused session is spent.
        removeToken();
        refuse(response, QStringLiteral("remote control of the keyboard"));
        return;
    }
    // The devices the user granted; a portal that does not say granted what was asked.
    const QVariant devices = results.value(QStringLiteral("devices"));
    // A missing devices entry counts as the keyboard being granted; only a reported mask without
    // the keyboard bit fails.
    if (devices.isValid() && (devices.toUInt() & keyboardDevice) == 0) {
        fail(QStringLiteral("the desktop started the session without a keyboard"));
        return;
    }
    // A desktop that does not remember the consent (or was told not to) gives no token;
    // an old one is of no use then.
    const QString token = results.value(QStringLiteral("restore_token")).toString();
    if (token.isEmpty()) {
        removeToken();
    } else {
        storeToken(token);
    }
    // Keys must wait deviceSettleTime after the start; waitUntilStarted() enforces it.
    readyAt_ = std::chrono::steady_clock::now() + deviceSettleTime;
    Log::system("[Pallex] Remote desktop portal: keyboard session started%s",
        token.isEmpty() ? " (the desktop will ask again next time)" : "");
    setState(State::started);
}

void PortalRemoteDesktop::onSessionClosed(const QVariantMap & /*details*/)
{
    // A Closed signal after a refusal or failure changes nothing, so refused stays sticky.
    if (state_ != State::started && state_ != State::starting) {
        return;
    }
    Log::system("[Pallex] Remote desktop portal: the desktop closed the keyboard session");
    // Back to idle, so the next start() creates a fresh session.
    forgetSession();
    setState(State::idle);
}

bool PortalRemoteDesktop::notifyKeysym(unsigned keysym, bool pressed)
{
    if (state_ != State::started) {
        return false;
    }
    QDBusMessage call = portalCall(QStringLiteral("NotifyKeyboardKeysym"));
    // Arguments: the session, empty options, the keysym as a signed int, and 1 for pressed or 0
    // for released.
    call << sessionArgument(sessionPath_) << QVariantMap() << static_cast<int>(keysym)
         << static_cast<uint>(pressed ? 1 : 0);
    // send() only queues the message; the result says whether it was queued, not whether the
    // portal accepted it.
    return bus_.send(call);
}

void PortalRemoteDesktop::refuse(uint response, const QString &what)
{
    // Only code 1 becomes refused; the session is dropped without a Close, since the desktop ended
    // it.
    if (response == 1) {
        errorString_ = QStringLiteral("%1 was refused").arg(what);
        Log::system(
            "[Pallex] Remote desktop portal: %s; Pallex will not ask again until it restarts", errorString_);
        forgetSession();
        setState(State::refused);
        return;
    }
    fail(QStringLiteral("the portal ended the request for %1").arg(what));
}

void PortalRemoteDesktop::fail(const QString &reason)
{
    errorString_ = reason;
    Log::system("[Pallex] Remote desktop portal: %s", reason);
    // Unlike in the destructor, Close goes out asynchronously here, because fail() runs inside
    // D-Bus callbacks.
    if (!sessionPath_.isEmpty()) {
        bus_.asyncCall(QDBusMessage::createMethodCall(
            portalService, sessionPath_, sessionInterface, QStringLiteral("Close")));
    }
    forgetSession();
    setState(State::failed);
}

void PortalRemoteDesktop::setState(State state)
{
    // Setting the current state again emits nothing, so waiters see only real changes.
    if (state == state_) {
        return;
    }
    state_ = state;
    emit stateChanged();
}

void PortalRemoteDesktop::forgetSession()
{
    // Dropping the watch discards any Response still on its way. The generation bump below makes
    // sendRequest's error callbacks for the old session ignore themselves.
    request_.unwatch();
    if (!sessionPath_.isEmpty()) {
        bus_.disconnect(portalService, sessionPath_, sessionInterface, QStringLiteral("Closed"), this,
            SLOT(onSessionClosed(QVariantMap)));
    }
    sessionPath_.clear();
    ++generation_;
}

std::optional<QString> PortalRemoteDesktop::readToken() const
{
    if (tokenFile_.empty()) {
        return std::nullopt;
    }
    QFile file(QString::fromStdString(tokenFile_.string()));
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // At most 4096 bytes are read. Trimming removes the newline storeToken() appends; a blank file
    // counts as no token.
    const QString token = QString::fromUtf8(file.read(4096)).trimmed();
    if (token.isEmpty()) {
        return std::nullopt;
    }
    return token;
}

// Written under another name and renamed over the old one, created readable by the user
// only: the token lets whoever holds it control the keyboard without asking.
void PortalRemoteDesktop::storeToken(const QString &token)
{
    if (tokenFile_.empty()) {
        return;
    }
    std::error_code error;
    const fs::path folder = tokenFile_.parent_path();
    fs::create_directories(folder, error);
    // Errors are collected in `error` and ignored. If the folder cannot be made, the open below
    // fails and is logged.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
    const fs::path partial = fs::path(tokenFile_).concat(".partial");
    // O_NOFOLLOW refuses a symlink at the partial path. O_TRUNC empties an earlier partial file
    // that was left behind.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        Log::system("[Pallex] Remote desktop portal: cannot store the desktop's consent in %s",
            QString::fromStdString(folder.string()));
        return;
    }
    const QByteArray bytes = token.toUtf8() + '\n';
    // The mode given to open applies only when the file is created, so fchmod also narrows an
    // existing partial file. A short write counts as failure.
    const bool written = ::fchmod(fd, 0600) == 0
        && ::write(fd, bytes.constData(), static_cast<size_t>(bytes.size())) == bytes.size();
    ::close(fd);
    // rename replaces the old token in one step within the same folder, so a reader sees either
    // the old file or the complete new one.
    if (!written || ::rename(partial.c_str(), tokenFile_.c_str()) != 0) {
        ::unlink(partial.c_str());
        Log::system("[Pallex] Remote desktop portal: cannot store the desktop's consent in %s",
            QString::fromStdString(folder.string()));
    }
}

void PortalRemoteDesktop::removeToken()
{
    // A missing file makes unlink fail, which is ignored.
    if (!tokenFile_.empty()) {
        ::unlink(tokenFile_.c_str());
    }
}

} // namespace pallex
