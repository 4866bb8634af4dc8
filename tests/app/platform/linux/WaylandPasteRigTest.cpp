// SPDX-License-Identifier: MIT
// The paste in a Wayland session (scripts/rig.sh --wayland): the data-control
// clipboard, the keys and the focused window's app id on a real compositor, with native
// Wayland windows as targets; a whole dictation through AppState with a fake
// transcriber. On sway (wlroots) the keys go through the virtual keyboard; on KWin
// (PALLEX_RIG_COMPOSITOR=kwin) through KDE's fake input. And a compositor without those
// protocols, stood in for.
#include "app/platform/linux/WaylandConnection.h"
#include "app/platform/linux/WaylandDataControlPasteboard.h"
#include "app/platform/linux/WaylandKeystrokePoster.h"
#include "app/platform/linux/WaylandSession.h"
#include "app/platform/linux/WaylandWorkspace.h"
#include "fakes/LogCapture.h"
#include "fakes/MainLoopWait.h"
#include "support/PastingApp.h"
#include "support/StandInCompositor.h"
#include "support/TempDir.h"
#include "support/WaylandClipboardTools.h"
#include "support/WaylandEditor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

using namespace pallex;
using namespace pallex::test;
using namespace std::chrono_literals;

namespace {

// The rig script selects Wayland mode through PALLEX_RIG_MODE. Every test here is skipped without
// it.
bool isWaylandRig()
{
    return qEnvironmentVariable("PALLEX_RIG_MODE") == QStringLiteral("wayland");
}

// Tells which compositor the rig started. This decides the expected key backend and which tests
// are skipped.
bool isKWin()
{
    return qEnvironmentVariable("PALLEX_RIG_COMPOSITOR") == QStringLiteral("kwin");
}

// Builds the paste pieces over one Wayland connection. Because pasting is declared last, it is
// destroyed first, before the pasteboard, keystroke poster and workspace it refers to.
struct WaylandPasteRigTest : ::testing::Test {
    LogCapture log;
    TempDir dir;
    // Shared, because the pasteboard, keystroke poster and workspace are each built from this one
    // connection.
    std::shared_ptr<WaylandConnection> connection;
    std::unique_ptr<WaylandDataControlPasteboard> pasteboard;
    std::unique_ptr<WaylandKeystrokePoster> keystrokes;
    std::unique_ptr<WaylandWorkspace> workspace;
    std::unique_ptr<PastingApp> pasting;

    // The steps run in order: the connection must exist before the parts made from it, and
    // PastingApp needs all three. A failed ASSERT ends SetUp early, and gtest then does not run
    // the test body.
    void SetUp() override
    {
        if (!isWaylandRig())
            GTEST_SKIP() << "runs under scripts/rig.sh --wayland";
        connection = WaylandConnection::open();
        ASSERT_TRUE(connection);
        pasteboard = WaylandDataControlPasteboard::create(connection);
        ASSERT_TRUE(pasteboard) << "the compositor offers no data control";
        keystrokes = std::make_unique<WaylandKeystrokePoster>(connection);
        // The key backend must follow the compositor: KWin's fake input on KWin, the virtual
        // keyboard on sway.
        ASSERT_EQ(keystrokes->backend(),
            isKWin() ? WaylandKeystrokePoster::Backend::fakeInput
                     : WaylandKeystrokePoster::Backend::virtualKeyboard);
        workspace = std::make_unique<WaylandWorkspace>(connection);
        ASSERT_TRUE(workspace->isAvailable());
        pasting = std::make_unique<PastingApp>(*pasteboard, *keystrokes, *workspace);
    }

    void dictate(const QString &text) { pasting->dictate(text); }

    // After the wait, the log is cleared so the next call needs a fresh "restored" message rather
    // than matching an old one.
    bool restored()
    {
        const bool done
            = waitUntil([&] { return log.logged("[Pallex] Clipboard restored after auto-paste"); });
        log.lines.clear();
        return done;
    }
};

} // namespace

TEST_F(WaylandPasteRigTest, ANativeQtWindowReceivesTheTextAndTheClipboardComesBackByteForByte)
{
    WaylandEditor editor;
    ASSERT_TRUE(editor.waitForFocus());
    // The focused window's app id can arrive after the window has the focus, so it is awaited
    // separately.
    ASSERT_TRUE(waitUntil([&] { return workspace->focusedWindowClass().has_value(); }));

    struct Case {
        const char *type; // as given to wl-copy
        QByteArray bytes;
    };
    // Three kinds of clipboard content: UTF-8 text with non-ASCII characters and a newline, HTML,
    // and a small PNG. Each must survive a paste byte for byte.
    const Case cases[] = {
        { "text/plain;charset=utf-8", QByteArray("before, with ümlauts\nand two lines") },
        { "text/html", QByteArray("<meta charset=\"utf-8\"><b>bold</b> <i>before</i>") },
        { "image/png", smallPng(5, 4, Qt::darkCyan) },
    };
    QString expected;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        // The clipboard is awaited until it reads back the new bytes. Otherwise the dictation
        // could save and restore the previous case's content.
        runToEnd(QStringLiteral("wl-copy"), { "--type", c.type }, c.bytes);
        ASSERT_TRUE(waitUntil([&] { return wlPaste(QString::fromUtf8(c.type)) == c.bytes; }));
        const QStringList typesBefore = wlPasteTypes();

        dictate(QStringLiteral("hello wörld"));
        // Each dictation adds the text with a trailing space. After three cases the editor holds
        // "hello wörld " three times over.
        expected += QStringLiteral("hello wörld ");
        EXPECT_TRUE(waitUntil([&] { return editor.text() == expected; })) << editor.text().toStdString();
        ASSERT_TRUE(restored());
        // KWin's XWayland bridge adds the X11 names of text (STRING, UTF8_STRING, ...).
        if (!isKWin()) {
            EXPECT_EQ(wlPasteTypes(), typesBefore);
        }
        // Every type offered before the paste must still give the original bytes after the
        // restore.
        for (const QString &type : typesBefore)
            EXPECT_EQ(wlPaste(type), c.bytes) << type.toStdString();
    }
    // The history entry's app name must equal the focused window's app id reported by the
    // workspace.
    EXPECT_EQ(pasting->app.transcriptHistory().first().appName, workspace->focusedWindowClass().value());
}

TEST_F(WaylandPasteRigTest, WhereKeysCannotTypeTheTypingMethodPastes)
{
    if (!isKWin())
        GTEST_SKIP() << "KWin's fake input sends keys through the user's layout";
    // Switches insertion to typing. With KWin's fake input this text cannot be typed, so the app
    // pastes instead, as the log line below shows.
    pasting->app.setInsertionMethod(QStringLiteral("type"));
    WaylandEditor editor;
    ASSERT_TRUE(editor.waitForFocus());
    // "kept" on the clipboard lets the end of the test check that the typing fallback restored the
    // clipboard.
    runToEnd(QStringLiteral("wl-copy"), {}, "kept");

    dictate(QStringLiteral("typed or pasted"));
    EXPECT_TRUE(waitUntil([&] { return editor.text() == QStringLiteral("typed or pasted "); }))
        << editor.text().toStdString();
    EXPECT_TRUE(log.logged("[Pallex] The transcript could not be typed, pasting it instead"));
    ASSERT_TRUE(restored());
    EXPECT_EQ(wlPaste(QStringLiteral("text/plain")), "kept");
}

TEST_F(WaylandPasteRigTest, FootRunningCatReceivesTheTextThroughControlShiftV)
{
    // foot 1.13 divides by the output's physical size, which KWin's virtual output gives
    // as -1 mm, and dies at start; the next test stands in for it there.
    if (isKWin())
        GTEST_SKIP() << "foot does not start on KWin's virtual output";
    // cat inside foot writes whatever the terminal receives to this file, so the file's bytes show
    // what arrived.
    const QString file = QString::fromStdString((dir / "typed").string());
    QProcess foot;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A UTF-8 locale for the terminal and the shell it runs.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    foot.setProcessEnvironment(environment);
    // Non-canonical: the terminal hands each byte to cat at once, not only whole lines.
    foot.start(QStringLiteral("foot"), { "sh", "-c", "stty -icanon; exec cat > \"$0\"", file });
    // Kills foot whenever the test leaves this scope, including after a failed ASSERT returns
    // early.
    struct Stop {
        QProcess &process;
        ~Stop()
        {
            process.kill();
            process.waitForFinished(5000);
        }
    } stop { foot };
    // foot gets up to 15 s to start and take the focus. On failure, the message shows which app id
    // had the focus instead.
    ASSERT_TRUE(waitUntil([&] { return workspace->focusedWindowClass() == QStringLiteral("foot"); }, 15s))
        << workspace->focusedWindowClass().value_or(QStringLiteral("(none)")).toStdString();
    // The file exists once the shell has opened the redirect for cat, so the terminal is ready to
    // receive.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(file); }));
    runToEnd(QStringLiteral("wl-copy"), {}, "kept");

    dictate(QStringLiteral("hello from a terminal"));
    auto content = [&] {
        QFile typed(file);
        return typed.open(QIODevice::ReadOnly) ? typed.readAll() : QByteArray();
    };
    // The text arrives in full only if the paste used the terminal chord, Ctrl+Shift+V, named in
    // this test.
    EXPECT_TRUE(waitUntil([&] { return content() == "hello from a terminal "; })) << content().toStdString();
    EXPECT_EQ(pasting->app.transcriptHistory().first().appName, QStringLiteral("foot"));
    ASSERT_TRUE(restored());
    EXPECT_EQ(wlPaste(QStringLiteral("text/plain")), "kept");
}

TEST_F(WaylandPasteRigTest, AWindowWithFootsAppIdIsPastedIntoAsATerminal)
{
    // The compositor's window list (KWin: Plasma's window management, which reports the
    // name of the window's desktop entry) gives the app id the terminal chord is chosen by.
    WaylandEditor terminal({ "--class", "foot", "--terminal" });
    ASSERT_TRUE(terminal.waitForFocus());
    ASSERT_TRUE(waitUntil([&] { return workspace->focusedWindowClass() == QStringLiteral("foot"); }))
        << workspace->focusedWindowClass().value_or(QStringLiteral("(none)")).toStdString();
    runToEnd(QStringLiteral("wl-copy"), {}, "kept");

    dictate(QStringLiteral("into a terminal"));
    EXPECT_TRUE(waitUntil([&] { return terminal.text() == QStringLiteral("into a terminal "); }))
        << terminal.text().toStdString();
    EXPECT_EQ(pasting->app.transcriptHistory().first().appName, QStringLiteral("foot"));
    ASSERT_TRUE(restored());
    EXPECT_EQ(wlPaste(QStringLiteral("text/plain")), "kept");
}

TEST_F(WaylandPasteRigTest, PasteAndTypingArriveUnchangedWithAGermanLayout)
{
    if (isKWin())
        GTEST_SKIP() << "sets the layout through sway's IPC";
    // Sets a German layout through sway's IPC. In that layout y and z swap places, so keys sent by
    // layout position would show up as "zy".
    ASSERT_EQ(std::system("swaymsg -q input type:keyboard xkb_layout de"), 0);
    // Sets the layout back to "us" on every exit from the test, so later tests type with the usual
    // layout.
    struct Restore {
        ~Restore() { std::system("swaymsg -q input type:keyboard xkb_layout us"); }
    } restore;
    WaylandEditor editor;
    ASSERT_TRUE(editor.waitForFocus());

    dictate(QStringLiteral("yz Zürich"));
    ASSERT_TRUE(waitUntil([&] { return editor.text() == QStringLiteral("yz Zürich "); }))
        << editor.text().toStdString();
    ASSERT_TRUE(restored());

    // Sharp s, umlaut, @, euro sign, emoji, cedilla and tab: some need other key levels and some
    // have no key in the layout.
    const QString typed = QStringLiteral("Größe yz @ € 😀 ça\tend");
    runToEnd(QStringLiteral("wl-copy"), {}, "untouched");
    ASSERT_TRUE(keystrokes->typeText(typed));
    EXPECT_TRUE(waitUntil([&] { return editor.text() == QStringLiteral("yz Zürich ") + typed; }))
        << editor.text().toStdString();
    // Typing must leave the clipboard exactly as it was.
    EXPECT_EQ(wlPaste(QStringLiteral("text/plain")), "untouched");
}

namespace {

// A stand-in of the desktop's notification server on the session bus.
class NotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // A connection of its own under a fixed name, so the server appears to the app as a separate
    // client. The result of claiming the service name is kept for the test to check.
    NotificationServer()
        : bus_(QDBusConnection::connectToBus(
            QDBusConnection::SessionBus, QStringLiteral("notification-stand-in")))
    {
        bus_.registerObject(
            QStringLiteral("/org/freedesktop/Notifications"), this, QDBusConnection::ExportAllSlots);
        isRegistered_ = bus_.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }
    ~NotificationServer() override
    {
        bus_.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        QDBusConnection::disconnectFromBus(QStringLiteral("notification-stand-in"));
    }
    bool isRegistered() const { return isRegistered_; }
    QStringList summaries, bodies;

public slots:
    // Exported as the D-Bus Notify method. It records the summary and body, and returns the count
    // as the notification id, so ids start at 1.
    uint Notify(const QString &, uint, const QString &, const QString &summary, const QString &body,
        const QStringList &, const QVariantMap &, int)
    {
        summaries << summary;
        bodies << body;
        return static_cast<uint>(summaries.size());
    }

private:
    QDBusConnection bus_;
    bool isRegistered_ = false;
};

} // namespace

TEST(WaylandSessionRigTest, WithoutDataControlOrVirtualKeyboardTheTextStaysAndTheUserIsTold)
{
    if (!isWaylandRig())
        GTEST_SKIP() << "runs under scripts/rig.sh --wayland";
    TempDir dir;
    StandInCompositor compositor(dir.path());
    ASSERT_TRUE(compositor.isRunning());
    NotificationServer notifications;
    ASSERT_TRUE(notifications.isRegistered());
    const QByteArray realDisplay = qgetenv("WAYLAND_DISPLAY");
    const QByteArray xDisplay = qgetenv("DISPLAY");
    qputenv("WAYLAND_DISPLAY", QByteArray(compositor.socketPath().c_str()));
    // With DISPLAY unset, the session cannot fall back to X11 either.
    qunsetenv("DISPLAY"); // no XWayland either
    LogCapture log;
    WaylandSession session = WaylandSession::open();
    // The variables are set back at once, so the checks below and later tests use the real
    // compositor again.
    qputenv("WAYLAND_DISPLAY", realDisplay);
    qputenv("DISPLAY", xDisplay);

    EXPECT_TRUE(
        log.logged("[Pallex] Wayland session: the compositor offers neither ext-data-control-v1 nor "
                   "zwlr_data_control_manager_v1; the clipboard goes through the toolkit, which other "
                   "Wayland windows see only while a Pallex window has the focus"));
    EXPECT_TRUE(
        log.logged("[Pallex] Wayland session: the compositor offers neither zwp_virtual_keyboard_v1 nor "
                   "org_kde_kwin_fake_input; Pallex cannot paste, the text stays on the clipboard"));
    EXPECT_TRUE(
        log.logged("[Pallex] Wayland session: clipboard through the toolkit's clipboard, keys through "
                   "none, focused window through none"));
    // No key protocol is available, so the keystroke poster must report that it cannot reach the
    // focused window.
    EXPECT_FALSE(session.keystrokes->canReachFocusedWindow());

    PastingApp pasting(*session.pasteboard, *session.keystrokes, *session.workspace);
    // Wrapped so that a fatal failure inside dictate stops this test here.
    ASSERT_NO_FATAL_FAILURE(pasting.dictate(QStringLiteral("not lost")));
    const AppState &app = pasting.app;

    EXPECT_EQ(app.transcriptHistory().first().text, QStringLiteral("not lost"));
    // "Unknown" shows that no source of the focused window's app id was available.
    EXPECT_EQ(app.transcriptHistory().first().appName, QStringLiteral("Unknown"));
    // Nothing was pasted, so there is no clipboard to restore. The transcript, with its trailing
    // space, stays on the clipboard.
    EXPECT_FALSE(app.hasPendingClipboardRestore());
    EXPECT_EQ(session.pasteboard->string(Pasteboard::plainTextType), QStringLiteral("not lost "));
    // The user is told through the notification server, and the body must mention Ctrl+V as the
    // way to paste.
    ASSERT_TRUE(waitUntil([&] { return !notifications.summaries.isEmpty(); }));
    EXPECT_EQ(notifications.summaries.first(), QStringLiteral("Your text is on the clipboard"));
    EXPECT_TRUE(notifications.bodies.first().contains(QStringLiteral("Ctrl+V")));
}

#include "WaylandPasteRigTest.moc"
