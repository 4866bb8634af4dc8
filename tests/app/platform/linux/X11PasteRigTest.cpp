// SPDX-License-Identifier: MIT
// The paste on a real X server: the Qt clipboard, XTest keys, the focused window's
// class; a whole dictation through AppState with a fake transcriber.
#include "app/platform/linux/QtClipboardPasteboard.h"
#include "app/platform/linux/X11Workspace.h"
#include "app/platform/linux/XTestKeystrokePoster.h"
#include "fakes/LogCapture.h"
#include "fakes/MainLoopWait.h"
#include "support/PastingApp.h"
#include "support/TempDir.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QProcess>

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

// Xlib last: its macros (None, Bool) clash with other headers.
#include "support/X11TestWindow.h"

#include <X11/Xatom.h>

using namespace pallex;
using namespace pallex::test;
using namespace std::chrono_literals;

namespace {

// Another application's copy: owns CLIPBOARD on its own connection and serves the
// given targets until another client takes the selection.
class ClipboardOwner {
public:
    // Takes CLIPBOARD on its own connection and syncs before the serving thread starts, so the
    // server already records this window as owner when the constructor returns.
    explicit ClipboardOwner(std::map<std::string, QByteArray> targets)
        : targets_(std::move(targets))
    {
        display_ = XOpenDisplay(nullptr);
        // A 1x1 unmapped window is enough: owning a selection needs a window id, not a visible
        // window.
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        XSync(display_, False);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread is joined before the display is closed, because serve() keeps using display_
    // until it sees stop_.
    ~ClipboardOwner()
    {
        stop_ = true;
        thread_.join();
        XCloseDisplay(display_);
    }
    // Turns false once the server has sent SelectionClear, that is, once another client has taken
    // CLIPBOARD; nothing sets it back.
    bool owns() const { return !lost_; }

private:
    // Polls instead of blocking in XNextEvent: queued events are drained, then it sleeps 2 ms, so
    // stop_ is checked on every cycle and the join in the destructor cannot hang.
    void serve()
    {
        const Atom targetsAtom = XInternAtom(display_, "TARGETS", False);
        while (!stop_) {
            while (XPending(display_)) {
                XEvent e;
                XNextEvent(display_, &e);
                if (e.type == SelectionClear)
                    lost_ = true;
                if (e.type != SelectionRequest)
                    continue;
                const XSelectionRequestEvent &r = e.xselectionrequest;
                // The reply echoes the request's requestor, selection, target, time and property;
                // setting the property to None below tells the requestor the conversion was
                // refused.
                XSelectionEvent reply {};
                reply.type = SelectionNotify;
                reply.requestor = r.requestor;
                reply.selection = r.selection;
                reply.target = r.target;
                reply.time = r.time;
                reply.property = r.property;
                char *name = XGetAtomName(display_, r.target);
                const std::string target = name ? name : "";
                XFree(name);
                // TARGETS is answered with a list of 32-bit atoms: TARGETS itself plus each
                // interned key of targets_, e.g. text/plain and image/png give three atoms.
                if (r.target == targetsAtom) {
                    std::vector<Atom> atoms { targetsAtom };
                    for (const auto &[t, bytes] : targets_)
                        atoms.push_back(XInternAtom(display_, t.c_str(), False));
                    XChangeProperty(display_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char *>(atoms.data()), int(atoms.size()));
                } else if (auto it = targets_.find(target); it != targets_.end()) {
                    // A known target is written as 8-bit data, typed with the requested target
                    // atom, in a single property.
                    XChangeProperty(display_, r.requestor, r.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(it->second.constData()),
                        int(it->second.size()));
                } else {
                    reply.property = None;
                }
                // Flushed at once, because the loop may sleep before any other call would send the
                // event.
                XSendEvent(display_, r.requestor, False, 0, reinterpret_cast<XEvent *>(&reply));
                XFlush(display_);
            }
            std::this_thread::sleep_for(2ms);
        }
    }

    std::map<std::string, QByteArray> targets_;
    Display *display_;
    Window window_;
    Atom clipboard_;
    std::thread thread_;
    // Both flags are atomic because the test thread and the serving thread each write one and read
    // the other.
    std::atomic<bool> stop_ { false };
    std::atomic<bool> lost_ { false };
};

// Reads the clipboard as another client does, while this process keeps serving it.
QByteArray readClipboard(const QString &target)
{
    // xclip is a separate client; the wait goes through waitUntil rather than a blocking wait, so
    // this process can still answer xclip's request when it owns CLIPBOARD itself.
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), { "-o", "-selection", "clipboard", "-t", target });
    waitUntil([&] { return xclip.state() == QProcess::NotRunning; });
    // If xclip fails or the owner refuses the target, this is an empty array.
    return xclip.readAllStandardOutput();
}

struct X11PasteRigTest : ::testing::Test {
    // Declared first, so it is built before the platform objects and destroyed after them.
    LogCapture log;
    TempDir dir;
    QtClipboardPasteboard pasteboard;
    XTestKeystrokePoster keystrokes;
    X11Workspace workspace;
    std::unique_ptr<PastingApp> pasting;

    void SetUp() override
    {
        // The Qt clipboard and X11Workspace must talk to the same X server as the test windows and
        // the injected keys.
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under scripts/rig.sh";
        // Built after the platform check; pasting is declared after the objects it is given, so it
        // is destroyed before them.
        pasting = std::make_unique<PastingApp>(pasteboard, keystrokes, workspace);
    }

    void dictate(const QString &text) { pasting->dictate(text); }

    // A focused text field of this process.
    std::unique_ptr<QLineEdit> textField()
    {
        auto field = std::make_unique<QLineEdit>();
        field->setWindowTitle(QStringLiteral("Target"));
        field->show();
        field->activateWindow();
        field->setFocus();
        EXPECT_TRUE(
            waitUntil([&] { return field->hasFocus() && workspace.focusedWindowClass().has_value(); }));
        return field;
    }
};

} // namespace

TEST_F(X11PasteRigTest, PastesIntoAQtFieldAndBringsBackTextAndImage)
{
    // A small binary target, checked byte for byte after the restore.
    const QByteArray png = smallPng(4, 3, Qt::magenta);
    auto owner = std::make_unique<ClipboardOwner>(
        std::map<std::string, QByteArray> { { "text/plain", "before" }, { "image/png", png } });
    auto field = textField();
    // Waits until this process sees the image, so the state saved before the paste includes it.
    waitUntil([&] { return pasteboard.types(0).contains(QStringLiteral("image/png")); });

    dictate(QStringLiteral("hello wörld"));
    // The typed text ends with one space after the dictated words.
    EXPECT_TRUE(waitUntil([&] { return field->text() == QStringLiteral("hello wörld "); }))
        << field->text().toStdString();
    // Pasting took CLIPBOARD from the other client.
    EXPECT_FALSE(owner->owns());

    EXPECT_TRUE(waitUntil([&] { return log.logged("[Pallex] Clipboard restored after auto-paste"); }));
    // With the other client's connection closed, only this process can answer the reads that
    // follow.
    owner.reset();
    const QByteArray targets = readClipboard(QStringLiteral("TARGETS"));
    EXPECT_TRUE(targets.contains("image/png") && targets.contains("text/plain")) << targets.toStdString();
    EXPECT_EQ(readClipboard(QStringLiteral("image/png")), png);
    EXPECT_EQ(readClipboard(QStringLiteral("text/plain")), "before");
}

TEST_F(X11PasteRigTest, ACopyByAnotherClientAfterThePasteSurvives)
{
    auto field = textField();
    dictate(QStringLiteral("first"));
    ASSERT_TRUE(waitUntil([&] { return field->text() == QStringLiteral("first "); }));

    // A copy made after the paste but before the restore; the expected log line and the read show
    // that the newer copy is kept.
    ClipboardOwner other(std::map<std::string, QByteArray> { { "text/plain", "copied later" } });
    EXPECT_TRUE(waitUntil(
        [&] { return log.logged("[Pallex] Clipboard changed after auto-paste, skipping restore"); }));
    EXPECT_EQ(readClipboard(QStringLiteral("text/plain")), "copied later");
}

TEST_F(X11PasteRigTest, ATerminalReceivesControlShiftV)
{
    // A window of class kitty: the chord it receives is Ctrl+Shift+V instead of the Ctrl+V a text
    // field gets.
    X11TestWindow terminal("kitty", "kitty");
    ASSERT_TRUE(waitUntil([&] { return workspace.focusedWindowClass() == QStringLiteral("kitty"); }));
    EXPECT_EQ(workspace.frontmostApplicationName(), QStringLiteral("kitty"));
    // Drops the keys received before the dictation.
    terminal.takeKeys();

    dictate(QStringLiteral("ls"));
    spinFor(50ms);
    // Waits up to 2 s for six key events.
    EXPECT_EQ(terminal.takeKeys(6, 2s),
        (std::vector<std::string> { "+Control_L", "+Shift_L", "+v", "-v", "-Shift_L", "-Control_L" }));
    // A non-empty history shows the dictation went all the way through the app, not only through
    // the keys.
    ASSERT_FALSE(pasting->app.transcriptHistory().isEmpty());
}

TEST_F(X11PasteRigTest, ExactlyTheChordsModifiersAreDownWhateverTheUserHolds)
{
    X11TestWindow window("Keylog", "keylog");
    X11KeyInjector user;
    // The user holds Left Alt and Right Shift while the chord is posted.
    user.key(XK_Alt_L, true);
    user.key(XK_Shift_R, true);
    window.takeKeys();

    ASSERT_TRUE(keystrokes.postKeyEvent(9, true, 0x100000));
    ASSERT_TRUE(keystrokes.postKeyEvent(9, false, 0x100000));
    // Held modifiers are released first, then only the chord's own modifier goes down around v,
    // and nothing is pressed again afterwards.
    EXPECT_EQ(window.takeKeys(6, 2s),
        (std::vector<std::string> { "-Shift_R", "-Alt_L", "+Control_L", "+v", "-v", "-Control_L" }));
}

TEST_F(X11PasteRigTest, PasteArrivesAfterTheLayoutChangesToDvorak)
{
    auto field = textField();
    dictate(QStringLiteral("qwerty"));
    ASSERT_TRUE(waitUntil([&] { return field->text() == QStringLiteral("qwerty "); }));

    // A second dictation after the layout switch must still arrive, so keys are chosen by the
    // current layout.
    ASSERT_EQ(std::system("setxkbmap dvorak"), 0);
    struct Restore {
        // Runs on any exit from the test, including a failed ASSERT, so the layout goes back to
        // us.
        ~Restore() { std::system("setxkbmap us"); }
    } restore;
    dictate(QStringLiteral("dvorak"));
    EXPECT_TRUE(waitUntil([&] { return field->text() == QStringLiteral("qwerty dvorak "); }))
        << field->text().toStdString();
}

// Real terminals without a paste key: the text is typed into them, whatever the layout,
// and the clipboard stays the user's.
TEST_F(X11PasteRigTest, ASentenceIsTypedIntoXtermAndRxvtWithAnyLayoutAndTheClipboardStays)
{
    struct Terminal {
        const char *program;
        const char *windowClass;
    };
    // Each program paired with the window class xdotool searches for and the workspace reports.
    const Terminal terminals[] = { { "xterm", "XTerm" }, { "urxvt", "URxvt" } };
    ASSERT_EQ(std::system("setxkbmap de"), 0);
    struct Restore {
        ~Restore() { std::system("setxkbmap us"); }
    } restore;
    // Mixes accented letters, € and a dash, which the German layout mostly lacks, so typing cannot
    // rely on one key per character.
    const QString sentence = QStringLiteral("Ça, déjà vu? Naïve Straße: 5 € — ok! (Ünïcödé)");

    for (const auto &t : terminals) {
        SCOPED_TRACE(t.program);
        // A fresh owner per terminal; since the text is typed, not pasted, it must still own
        // CLIPBOARD at the end.
        ClipboardOwner owner(std::map<std::string, QByteArray> { { "text/plain", "mine" } });
        const auto file = dir / (std::string(t.program) + ".txt");
        QProcess terminal;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // A UTF-8 locale, so the terminal and cat pass the multibyte characters through unchanged.
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        terminal.setProcessEnvironment(environment);
        // The terminal runs cat into a file, so the file holds exactly what was typed into the
        // window.
        terminal.start(QString::fromLatin1(t.program),
            { QStringLiteral("-e"), QStringLiteral("sh"), QStringLiteral("-c"),
                QStringLiteral("cat > '%1'").arg(QString::fromStdString(file.string())) });
        ASSERT_TRUE(terminal.waitForStarted()) << t.program << " is needed (scripts/install-deps.sh)";
        QProcess focus;
        // search --sync waits until a window of that class exists, then windowfocus --sync gives
        // it the focus.
        focus.start(QStringLiteral("xdotool"),
            { QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--class"),
                QString::fromLatin1(t.windowClass), QStringLiteral("windowfocus"),
                QStringLiteral("--sync") });
        ASSERT_TRUE(focus.waitForFinished(30000));
        ASSERT_TRUE(waitUntil(
            [&] { return workspace.focusedWindowClass() == QString::fromLatin1(t.windowClass); }, 10s));
        // Gives the terminal time to be ready for input once focused.
        spinFor(300ms);

        dictate(sentence);
        // The end of the line and of the input: cat writes the file and the terminal closes.
        ASSERT_TRUE(keystrokes.typeText(QStringLiteral("\n")));
        spinFor(200ms);
        // Ctrl+D on an empty line ends cat's input, so cat exits, writes the file and the terminal
        // closes.
        ASSERT_TRUE(keystrokes.postKeyEvent(2, true, Shortcut::controlBit)); // Ctrl+D
        ASSERT_TRUE(keystrokes.postKeyEvent(2, false, Shortcut::controlBit));
        EXPECT_TRUE(waitUntil([&] { return terminal.state() == QProcess::NotRunning; }, 20s));
        // The dictated sentence plus its trailing space, then the typed newline.
        EXPECT_EQ(QString::fromStdString(readFile(file)), sentence + QStringLiteral(" \n"));
        EXPECT_TRUE(owner.owns());
        EXPECT_EQ(readClipboard(QStringLiteral("text/plain")), "mine");
        EXPECT_TRUE(log.logged("[Pallex] Transcript typed into the focused window"));
        // Kills a terminal that did not close, so the next iteration starts without it.
        if (terminal.state() != QProcess::NotRunning) {
            terminal.kill();
            terminal.waitForFinished();
        }
    }
}
