// SPDX-License-Identifier: MIT
#include "app/shell/PallexApp.h"

#include "app/dictation/AppState.h"
#include "app/dictation/SoundEffectsService.h"
#include "app/platform/linux/LinuxPlatform.h"
#include "app/platform/linux/ShortcutRoutes.h"
#include "app/platform/linux/TerminationSignals.h"
#include "app/platform/linux/WaylandSession.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/SingleInstance.h"
#include "app/shortcut/CommandShortcutRoute.h"
#include "app/shortcut/GlobalHotkeyControl.h"
#include "app/shortcut/GlobalHotkeyManager.h"
#include "app/shortcut/KeyboardDeviceShortcutRoute.h"
#include "app/shortcut/RouteHotkeyControl.h"
#include "app/shortcut/ShortcutSettings.h"
#include "app/support/Log.h"
#include "app/support/PreferenceStore.h"
#include "app/support/Updater.h"
#include "app/transcription/TranscriptionModelLoader.h"
#include "app/transcription/TranscriptionService.h"
#include "app/vocabulary/VocabularyService.h"

#include <QApplication>
#include <cstdio>
#include <cstring>
#include <optional>

namespace pallex {

namespace {

// Printed to stdout for --help, and to stderr after an argument error just before exiting with
// status 2.
constexpr const char *usage
    = "Usage: pallex [--help] [--version] [--verbose]\n"
      "       pallex --press | --release | --toggle\n"
      "\n"
      "Push-to-talk dictation: hold the shortcut, speak, release, and the text is\n"
      "pasted into the focused application. Pallex lives in the system tray; starting\n"
      "it again while it runs opens its popover.\n"
      "\n"
      "  --verbose   also log each step, for a bug report (as PALLEX_DEBUG=1 does)\n"
      "\n"
      "For the key bindings of a Wayland desktop (the settings window shows the lines\n"
      "for yours); each hands the event to the running Pallex and returns at once,\n"
      "with exit status 1 when Pallex does not run:\n"
      "  --press     the shortcut went down: a dictation starts\n"
      "  --release   the shortcut came up: the dictation ends and its text is pasted\n"
      "  --toggle    starts a dictation, or ends the one that runs (for desktops\n"
      "              whose bindings see only the press)\n";

// The command of a shortcut option ("--press"), if it is one.
std::optional<SingleInstance::Command> shortcutCommand(const char *argument)
{
    // Only arguments that begin with "--" are tried as shortcut commands, and the dashes are
    // stripped first, so "--press" is parsed as "press"; "-h" or a bare "press" yields nullopt
    // here.
    if (std::strncmp(argument, "--", 2) != 0)
        return std::nullopt;
    return SingleInstance::parseCommand(QByteArrayView(argument + 2));
}

} // namespace

// Arguments are handled before any QApplication exists, so --help, --version and the shortcut
// commands return without starting Qt or claiming the single instance. After that, the services
// are built on the stack in dependency order and are destroyed in reverse once exec() returns.
int PallexApp::main(int argc, char **argv)
{
    // Arguments are checked left to right, and the first help, version or shortcut option decides
    // the outcome; for example, "pallex --verbose --help" turns on debug logging, then prints the
    // usage and returns 0.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(usage, stdout);
            return 0;
        }
        if (!std::strcmp(argv[i], "--version")) {
            std::printf("pallex %s\n", PALLEX_VERSION);
            return 0;
        }
        if (const auto command = shortcutCommand(argv[i])) {
            // A shortcut command must be the only argument: "pallex --press --verbose" has argc 3,
            // so it prints this error with the usage and exits with 2.
            if (argc != 2) {
                std::fprintf(stderr, "pallex: %s takes no other argument\n\n%s", argv[i], usage);
                return 2;
            }
            QString error;
            // The command goes to the running instance. Exit status 0 means it was delivered; 1
            // comes with the error text, as the usage promises for when no instance runs.
            if (SingleInstance::sendCommand(*command, &error))
                return 0;
            std::fprintf(stderr, "pallex: %s: %s\n", argv[i], qPrintable(error));
            return 1;
        }
        // Continues the loop so that later arguments are still checked.
        if (!std::strcmp(argv[i], "--verbose")) {
            Log::setDebugEnabled(true);
            continue;
        }
        std::fprintf(stderr, "pallex: unknown argument '%s'\n\n%s", argv[i], usage);
        return 2;
    }

    // Called before the QApplication is constructed, because Qt loads its window platform plugin
    // in that constructor.
    WaylandSession::chooseWindowPlatform();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pallex"));
    QApplication::setApplicationVersion(QStringLiteral(PALLEX_VERSION));
    QApplication::setOrganizationDomain(QStringLiteral("com.northquill.pallex"));
    QApplication::setDesktopFileName(QStringLiteral("com.northquill.pallex"));
    // Closing the popover or the settings window must not end the event loop, since the
    // application lives in the tray.
    QApplication::setQuitOnLastWindowClosed(false);

    SingleInstance instance;
    // The code below runs only in the process that holds the instance. On handedOver, another
    // running instance took over this start and this process exits with 0; on failed, it logs and
    // exits with 1.
    switch (instance.claim()) {
    case SingleInstance::Claim::claimed:
        break;
    case SingleInstance::Claim::handedOver:
        return 0;
    case SingleInstance::Claim::failed:
        Log::system("[Pallex] Cannot start: %s", instance.errorString());
        return 1;
    }
    // Before the services: it goes after them, so a second signal still ends a slow
    // shutdown at once.
    TerminationSignals terminationSignals;

    auto &preferences = PreferenceStore::standard();
    auto &sounds = SoundEffectsService::shared();
    auto &vocabulary = VocabularyService::shared();
    LinuxPlatform platform;
    // The player is owned by platform, while the shared service outlives this function; that is
    // why the player is cleared again after exec().
    sounds.setPlayer(platform.soundPlayer.get());
    // The models loader keeps a reference to the service object. Moving the unique_ptr into
    // AppState later transfers ownership but leaves the object where it is, so that reference
    // stays valid.
    auto transcription = std::make_unique<TranscriptionService>(
        std::move(platform.microphonePermission), platform.recorderFactory);
    TranscriptionModelLoader models(*transcription);
    ShortcutSettings shortcut(preferences, GlobalHotkeyManager::shared());
    // In a Wayland session the desktop hands over the shortcut through a route: its
    // shortcut portal, the keyboard devices where the user allowed them, or its own key
    // bindings running `pallex --press`. Elsewhere Pallex watches the X11 keyboard.
    std::unique_ptr<HotkeyControl> hotkey;
    // Non-owning pointers into objects that hotkey owns. Outside a Wayland session they stay null,
    // which selects the fallback branches further down.
    RouteHotkeyControl *routeHotkey = nullptr;
    CommandShortcutRoute *commandRoute = nullptr;
    if (WaylandSession::isWaylandSession()) {
        // Routes are pushed in a fixed order: portal, then keyboard devices, then the command
        // route. Either of the first two is skipped when its factory returns null, but the command
        // route is always present.
        std::vector<std::unique_ptr<ShortcutRoute>> routes;
        if (auto portal = ShortcutRoutes::portal()) {
            routes.push_back(std::move(portal));
        }
        if (auto devices = ShortcutRoutes::keyboardDeviceTap(preferences)) {
            routes.push_back(std::make_unique<KeyboardDeviceShortcutRoute>(std::move(devices)));
        }
        auto commands = std::make_unique<CommandShortcutRoute>();
        commandRoute = commands.get();
        routes.push_back(std::move(commands));
        auto control = std::make_unique<RouteHotkeyControl>(std::move(routes), shortcut, preferences);
        routeHotkey = control.get();
        hotkey = std::move(control);
    } else {
        // Outside Wayland there is a single global hotkey, fed by the platform's event tap.
        hotkey = std::make_unique<GlobalHotkeyControl>(
            GlobalHotkeyManager::shared(), *platform.eventTap, shortcut);
    }
    AppState appState(AppState::Services { preferences, *platform.audioDevices, *platform.pasteboard,
                          *platform.keystrokes, *platform.workspace, sounds, vocabulary, shortcut, *hotkey },
        std::move(transcription));
    // The route control uses this callback to ask whether a dictation is running; one that is
    // still starting counts as running too.
    if (routeHotkey)
        routeHotkey->setDictationState(
            [&appState] { return appState.isRecording() || appState.isStartingRecording(); });
    if (commandRoute) {
        // With commandRoute as the context object, the connection is dropped when the route is
        // destroyed. Each command a second process sends is mapped to the matching route call.
        QObject::connect(
            &instance, &SingleInstance::commandReceived, commandRoute, [commandRoute](auto command) {
                switch (command) {
                case SingleInstance::Command::press:
                    commandRoute->press();
                    break;
                case SingleInstance::Command::release:
                    commandRoute->release();
                    break;
                case SingleInstance::Command::toggle:
                    commandRoute->toggle();
                    break;
                }
            });
    } else {
        // Without a command route, received commands are only logged.
        QObject::connect(&instance, &SingleInstance::commandReceived, [] {
            Log::system("[Pallex] A shortcut command arrived; this session's shortcut is watched on the "
                        "keyboard, the command is ignored");
        });
    }
    // The update feed URL is read from the preferences under the Updater's key.
    Updater updater(QStringLiteral(PALLEX_VERSION), QUrl(preferences.string(Updater::feedUrlKey, {})));

    // Every reference in Services must outlive the delegate. Each one here is either shared or
    // declared earlier in this function, so it is destroyed after the delegate.
    AppDelegate delegate(AppDelegate::Services { preferences, appState, models, sounds, vocabulary,
        *platform.workspace, *hotkey, *platform.tray, updater, *platform.compositor, *platform.pointerGrab });
    // A second start (handed over through SingleInstance) shows the popover, and aboutToQuit stops
    // the shortcut before exec() returns.
    QObject::connect(&instance, &SingleInstance::reopenRequested, &delegate, &AppDelegate::handleReopen);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
    // The launch sequence runs before the event loop starts, so the first-launch popover and the
    // model load are queued onto it.
    delegate.applicationDidFinishLaunching();
    const int status = app.exec();
    // Clears the player before platform, its owner, is destroyed at the end of this scope.
    sounds.setPlayer(nullptr); // the player goes with the platform; the service stays
    return status;
}

} // namespace pallex
