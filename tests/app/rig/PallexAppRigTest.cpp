// SPDX-License-Identifier: MIT
// The pallex program on the rig's display: its icon sits in the tray, a click on it
// opens the popover, a click elsewhere closes it, and a second start gives way to the
// running instance and makes it show the popover; a SIGTERM quits it in order.
#include "engine/fakes/FakeModelHub.h"
#include "fakes/MainLoopWait.h"
#include "support/TempDir.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSize>
#include <gtest/gtest.h>

#include <algorithm>

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace pallex::test {
namespace {

using namespace std::chrono_literals;

QString run(const QStringList &command, bool *succeeded = nullptr)
{
    QProcess process;
    process.start(command.front(), command.mid(1));
    const bool finished = process.waitForFinished(10000);
    if (succeeded)
        *succeeded = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The whole window tree. xwininfo gives up when a window goes away while it walks the
// tree (pallex and the tray create and drop windows as they start), so it is asked
// again then.
QString windowTree()
{
    QString tree;
    for (int attempt = 0; attempt < 20; ++attempt) {
        bool succeeded = false;
        tree = run(
            { QStringLiteral("xwininfo"), QStringLiteral("-root"), QStringLiteral("-tree") }, &succeeded);
        if (succeeded)
            break;
    }
    return tree;
}

struct Window {
    QString id;
    QSize size;
};

// The viewable windows of pallex named "Pallex" (the tray icon is embedded in the
// tray's own windows, so the whole tree is searched).
std::vector<Window> pallexWindows()
{
    static const QRegularExpression line(
        QStringLiteral(R"(^\s*(0x[0-9a-f]+) "Pallex": \("pallex" "Pallex"\)\s+(\d+)x(\d+))"),
        QRegularExpression::MultilineOption);
    std::vector<Window> windows;
    const QString tree = windowTree();
    for (auto it = line.globalMatch(tree); it.hasNext();) {
        const auto match = it.next();
        const QString state = run({ QStringLiteral("xwininfo"), QStringLiteral("-id"), match.captured(1) });
        if (state.contains(QStringLiteral("IsViewable")))
            windows.push_back(
                { match.captured(1), QSize(match.captured(2).toInt(), match.captured(3).toInt()) });
    }
    return windows;
}

QString popoverWindow()
{
    for (const auto &window : pallexWindows())
        if (window.size == QSize(380, 460))
            return window.id;
    return {};
}

bool popoverVisible()
{
    return !popoverWindow().isEmpty();
}

void click(const QString &window, int x, int y)
{
    run({ QStringLiteral("xdotool"), QStringLiteral("mousemove"), QStringLiteral("--window"), window,
        QString::number(x), QString::number(y), QStringLiteral("click"), QStringLiteral("1") });
}

QString trayIcon()
{
    for (const auto &window : pallexWindows())
        if (window.size.width() <= 64 && window.size.height() <= 64)
            return window.id;
    return {};
}

struct PallexProcess {
    TempDir home;
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();

    PallexProcess()
    {
        const auto folder = [&](const char *name) {
            std::filesystem::create_directories(home / name);
            return QString::fromStdString((home / name).string());
        };
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), folder("config"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder("runtime"));
        std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), folder("cache"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), folder("data"));
        // No model download: a hosting service that is not there fails at once.
        environment.insert(QStringLiteral("REGISTRY_URL"), QStringLiteral("http://127.0.0.1:9"));
        environment.insert(QStringLiteral("MODEL_REGISTRY_URL"), QStringLiteral("http://127.0.0.1:9"));
        // The start-up milestones the tests wait for are on the debug level.
        environment.insert(QStringLiteral("PALLEX_DEBUG"), QStringLiteral("1"));
        std::filesystem::create_directories(home / "config" / "com.northquill.pallex");
        writeFile(
            home / "config" / "com.northquill.pallex" / "preferences.json", R"({"hasLaunchedBefore": true})");
    }
    ~PallexProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(5000))
                process.kill();
            process.waitForFinished(2000);
        }
    }
    void start(QProcess &p)
    {
        p.setProcessEnvironment(environment);
        p.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        p.start(QStringLiteral(PALLEX_APP_BINARY), {});
    }
    // Starts the main process with the small trained model in its cache, its output kept
    // for output().
    void startWithModel()
    {
        const auto cache = home / "data" / "Korvane" / "Models" / "parakeet-tdt-0.6b-v3";
        std::filesystem::create_directories(cache);
        std::filesystem::copy(
            std::filesystem::path(PALLEX_TEST_DATA_DIR) / "small-model" / "parakeet-tdt-0.6b-v3", cache,
            std::filesystem::copy_options::recursive);
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(PALLEX_APP_BINARY), {});
    }
    QString output()
    {
        output_ += QString::fromUtf8(process.readAll());
        return output_;
    }
    // Whether the line was logged after the first `from` characters of the output.
    bool logged(const QString &line, qsizetype from = 0) { return output().indexOf(line, from) >= 0; }

private:
    QString output_;
};

// Whether a client holds the pointer: then another one cannot grab it.
bool isPointerGrabbed()
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    const int status = XGrabPointer(display, DefaultRootWindow(display), False, ButtonPressMask,
        GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime);
    if (status == GrabSuccess)
        XUngrabPointer(display, CurrentTime);
    XCloseDisplay(display);
    return status == AlreadyGrabbed;
}

// The lines of a program's standard error that the QML engine or a view's document wrote.
QStringList qmlWarnings(QProcess &process)
{
    QStringList found;
    for (const auto &line : QString::fromUtf8(process.readAllStandardError()).split(QLatin1Char('\n')))
        if (line.contains(QLatin1String("QQml")) || line.contains(QLatin1String("qrc:/"))
            || line.contains(QLatin1String("QML")))
            found << line;
    return found;
}

TEST(PallexAppRigTest, TrayClickOpensThePopoverAndASecondStartShowsIt)
{
    PallexProcess pallex;
    pallex.start(pallex.process);
    ASSERT_TRUE(pallex.process.waitForStarted());

    QString icon;
    ASSERT_TRUE(waitUntil([&] { return !(icon = trayIcon()).isEmpty(); }, 15s)) << "no tray icon appeared";
    EXPECT_FALSE(popoverVisible());
    run({ QStringLiteral("xdotool"), QStringLiteral("mousemove"), QStringLiteral("--window"), icon,
        QStringLiteral("8"), QStringLiteral("8"), QStringLiteral("click"), QStringLiteral("1") });
    ASSERT_TRUE(waitUntil(popoverVisible, 10s)) << "the click did not open the popover";

    // A click on the desktop closes it; the icon opens it again after the 0.3 s.
    ASSERT_TRUE(waitUntil(isPointerGrabbed, 5s)) << "the popover did not take the pointer";
    run({ QStringLiteral("xdotool"), QStringLiteral("mousemove"), QStringLiteral("200"),
        QStringLiteral("600"), QStringLiteral("click"), QStringLiteral("1") });
    ASSERT_TRUE(waitUntil([] { return !popoverVisible(); }, 10s)) << "a click outside did not close it";
    spinFor(400ms);
    run({ QStringLiteral("xdotool"), QStringLiteral("mousemove"), QStringLiteral("--window"), icon,
        QStringLiteral("8"), QStringLiteral("8"), QStringLiteral("click"), QStringLiteral("1") });
    ASSERT_TRUE(waitUntil(popoverVisible, 10s));

    // Closed again by a second click; then a second start brings it back.
    run({ QStringLiteral("xdotool"), QStringLiteral("mousemove"), QStringLiteral("--window"), icon,
        QStringLiteral("8"), QStringLiteral("8"), QStringLiteral("click"), QStringLiteral("1") });
    ASSERT_TRUE(waitUntil([] { return !popoverVisible(); }, 10s));
    spinFor(400ms);

    QProcess second;
    pallex.start(second);
    ASSERT_TRUE(second.waitForFinished(15000)) << "the second start did not exit";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(waitUntil(popoverVisible, 10s)) << "the running instance did not show its popover";
    EXPECT_EQ(pallex.process.state(), QProcess::Running);
    const QStringList warnings = qmlWarnings(pallex.process);
    EXPECT_TRUE(warnings.isEmpty()) << "the views load cleanly:\n"
                                    << warnings.join(QLatin1Char('\n')).toStdString();
}

TEST(PallexAppRigTest, APrivateFolderThatCannotBeUsedStopsTheStartWithAMessage)
{
    PallexProcess pallex;
    const auto place = pallex.home / "runtime" / "pallex";
    writeFile(place, "not a folder");
    pallex.process.setProcessEnvironment(pallex.environment);
    pallex.process.start(QStringLiteral(PALLEX_APP_BINARY), {});
    ASSERT_TRUE(pallex.process.waitForFinished(15000)) << "pallex did not exit";
    EXPECT_EQ(pallex.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(pallex.process.exitCode(), 1);
    const QString errors = QString::fromUtf8(pallex.process.readAllStandardError());
    EXPECT_TRUE(errors.contains(QStringLiteral("[Pallex] Cannot start: %1 is not a folder of this user")
                                    .arg(QString::fromStdString(place.string()))))
        << errors.toStdString();
}

TEST(PallexAppRigTest, ThePopoverStaysWhileANewShortcutIsCaptured)
{
    PallexProcess pallex;
    pallex.start(pallex.process);
    ASSERT_TRUE(pallex.process.waitForStarted());
    QString icon;
    ASSERT_TRUE(waitUntil([&] { return !(icon = trayIcon()).isEmpty(); }, 15s)) << "no tray icon appeared";
    click(icon, 8, 8);
    ASSERT_TRUE(waitUntil(popoverVisible, 10s));
    ASSERT_TRUE(waitUntil(isPointerGrabbed, 5s));

    // "click to change" takes the keyboard for the capture; the popover shows it.
    const QString popover = popoverWindow();
    click(popover, 40, 406);
    spinFor(1s);
    EXPECT_EQ(popoverWindow(), popover) << "the capture closed the popover";
    run({ QStringLiteral("xdotool"), QStringLiteral("key"), QStringLiteral("F5") });
    const auto preferences = pallex.home / "config" / "com.northquill.pallex" / "preferences.json";
    EXPECT_TRUE(waitUntil(
        [&] { return QByteArray::fromStdString(readFile(preferences)).contains(R"("hotkeyCode": 96)"); }, 5s))
        << readFile(preferences);
    EXPECT_EQ(popoverWindow(), popover);
}

// A shortcut changed in the popover acts at once: F5 (a key without modifiers, chosen
// while the default is a modifier held alone), then right Ctrl held alone.
TEST(PallexAppRigTest, AShortcutChangedInThePopoverStartsTheNextDictation)
{
    PallexProcess pallex;
    pallex.startWithModel();
    ASSERT_TRUE(pallex.process.waitForStarted());
    ASSERT_TRUE(waitUntil(
        [&] {
            return pallex.logged(QStringLiteral("Models loaded successfully! isModelLoaded=YES"))
                && pallex.logged(QStringLiteral("GlobalHotkeyManager STARTED"));
        },
        180s))
        << pallex.output().toStdString();
    QString icon;
    ASSERT_TRUE(waitUntil([&] { return !(icon = trayIcon()).isEmpty(); }, 15s)) << "no tray icon appeared";
    const auto preferences = pallex.home / "config" / "com.northquill.pallex" / "preferences.json";
    const auto stored = [&](const char *text) {
        return waitUntil(
            [&] { return QByteArray::fromStdString(readFile(preferences)).contains(text); }, 10s);
    };
    // By key code: xdotool would press the left Ctrl with the right one.
    const auto key = [](KeySym sym, bool down) {
        Display *display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), down ? True : False, CurrentTime);
        XSync(display, False);
        XCloseDisplay(display);
    };

    struct Step {
        KeySym key;
        const char *storedText;
        const char *pressLine;
    };
    const Step steps[] = {
        { XK_F5, R"("hotkeyCode": 96)", "*** HOTKEY DOWN ***" },
        { XK_Control_R, R"("hotkeyDeviceFlags": 8192)", "*** MODIFIER HOTKEY DOWN ***" },
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.pressLine);
        if (!popoverVisible())
            click(icon, 8, 8);
        ASSERT_TRUE(waitUntil(popoverVisible, 10s));
        ASSERT_TRUE(waitUntil(isPointerGrabbed, 5s));
        const qsizetype captureStart = pallex.output().size();
        click(popoverWindow(), 40, 406); // "click to change"
        ASSERT_TRUE(waitUntil(
            [&] { return pallex.logged(QStringLiteral("capture mode STARTED"), captureStart); }, 5s));
        spinFor(300ms);
        key(step.key, true);
        key(step.key, false);
        ASSERT_TRUE(stored(step.storedText)) << readFile(preferences);
        ASSERT_TRUE(
            waitUntil([&] { return pallex.logged(QStringLiteral("STARTED - listening"), captureStart); }, 5s))
            << pallex.output().mid(captureStart).toStdString();

        // Held, the new shortcut starts a dictation.
        spinFor(300ms);
        const qsizetype pressStart = pallex.output().size();
        key(step.key, true);
        EXPECT_TRUE(waitUntil(
            [&] { return pallex.logged(QStringLiteral("Recording started successfully"), pressStart); }, 30s))
            << pallex.output().mid(captureStart).toStdString();
        EXPECT_TRUE(pallex.logged(QString::fromLatin1(step.pressLine), pressStart));
        spinFor(500ms);
        key(step.key, false);
        EXPECT_TRUE(waitUntil(
            [&] {
                const QString log = pallex.output().mid(pressStart);
                return log.contains(QStringLiteral("Transcription complete"))
                    || log.contains(QStringLiteral("Error stopping recording"));
            },
            60s))
            << pallex.output().mid(pressStart).toStdString();
    }
}

TEST(PallexAppRigTest, TerminationDuringTheModelDownloadQuitsInOrderAndKeepsThePartialFile)
{
    PallexProcess pallex;
    const std::filesystem::path served
        = pallex.home / "hub" / "nvidia" / "parakeet-tdt-0.6b-v3" / "parakeet-tdt-0.6b-v3.nemo";
    std::filesystem::create_directories(served.parent_path());
    std::filesystem::copy_file(
        std::filesystem::path(PALLEX_TEST_DATA_DIR) / "reference" / "small.nemo", served);
    korvane::test::FakeModelHub hub { pallex.home / "hub" };
    hub.paceFiles(100ms); // about six seconds for the file
    pallex.environment.insert(QStringLiteral("REGISTRY_URL"), QString::fromStdString(hub.baseURL()));
    const auto models = pallex.home / "data" / "Korvane" / "Models";
    const auto partial = models / ".parakeet-tdt-0.6b-v3.nemo.partial";
    const auto received = [&] {
        std::error_code error;
        const auto size = std::filesystem::file_size(partial, error);
        return error ? 0u : size;
    };
    pallex.start(pallex.process);
    ASSERT_TRUE(pallex.process.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return received() > 128u * 1024; }, 30s)) << "the download did not start";

    pallex.process.terminate(); // SIGTERM
    ASSERT_TRUE(pallex.process.waitForFinished(15000)) << "pallex did not quit";
    EXPECT_EQ(pallex.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(pallex.process.exitCode(), 0);
    EXPECT_LT(received(), std::filesystem::file_size(served));
    std::vector<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator(models))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    // The partial file, and the version of the checkpoint it holds for the next attempt.
    EXPECT_EQ(left,
        (std::vector<std::string> { partial.filename().string(), partial.filename().string() + ".etag" }));
}

} // namespace
} // namespace pallex::test
