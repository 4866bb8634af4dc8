// SPDX-License-Identifier: MIT
#include "app/shell/PallexApp.h"

#include "app/dictation/AppState.h"
#include "app/dictation/SoundEffectsService.h"
#include "app/platform/linux/LinuxPlatform.h"
#include "app/platform/linux/TerminationSignals.h"
#include "app/platform/linux/WaylandSession.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/SingleInstance.h"
#include "app/shell/Updater.h"
#include "app/support/Log.h"
#include "app/support/PreferenceStore.h"
#include "app/vocabulary/VocabularyService.h"

#include <QApplication>
#include <cstdio>
#include <cstring>

namespace pallex {

namespace {

constexpr const char *usage
    = "Usage: pallex [--help] [--version] [--verbose]\n"
      "\n"
      "Push-to-talk dictation: hold the shortcut, speak, release, and the text is\n"
      "pasted into the focused application. Pallex lives in the system tray; starting\n"
      "it again while it runs opens its popover.\n"
      "\n"
      "  --verbose   also log each step, for a bug report (as PALLEX_DEBUG=1 does)\n";

} // namespace

int PallexApp::main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(usage, stdout);
            return 0;
        }
        if (!std::strcmp(argv[i], "--version")) {
            std::printf("pallex %s\n", PALLEX_VERSION);
            return 0;
        }
        if (!std::strcmp(argv[i], "--verbose")) {
            Log::setDebugEnabled(true);
            continue;
        }
        std::fprintf(stderr, "pallex: unknown argument '%s'\n\n%s", argv[i], usage);
        return 2;
    }

    WaylandSession::chooseWindowPlatform();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pallex"));
    QApplication::setApplicationVersion(QStringLiteral(PALLEX_VERSION));
    QApplication::setOrganizationDomain(QStringLiteral("com.northquill.pallex"));
    QApplication::setDesktopFileName(QStringLiteral("com.northquill.pallex"));
    QApplication::setQuitOnLastWindowClosed(false);

    SingleInstance instance;
    switch (instance.claim()) {
    case SingleInstance::Claim::claimed:
        break;
    case SingleInstance::Claim::handedOver:
        return 0;
    case SingleInstance::Claim::failed:
        Log::system("[Pallex] Cannot start: %@", instance.errorString());
        return 1;
    }
    // Before the services: it goes after them, so a second signal still ends a slow
    // shutdown at once.
    TerminationSignals terminationSignals;

    auto &preferences = PreferenceStore::standard();
    auto &sounds = SoundEffectsService::shared();
    auto &vocabulary = VocabularyService::shared();
    LinuxPlatform platform;
    sounds.setPlayer(platform.soundPlayer.get());
    AppState appState(AppState::Services { preferences, *platform.audioDevices, *platform.pasteboard,
                          *platform.keystrokes, *platform.workspace, sounds, vocabulary },
        std::move(platform.transcriber));
    platform.connect(appState);
    Updater updater(QStringLiteral(PALLEX_VERSION), QUrl(preferences.string(Updater::feedUrlKey, {})));

    AppDelegate delegate(AppDelegate::Services { preferences, appState, *platform.models, sounds, vocabulary,
        *platform.workspace, *platform.hotkey, *platform.tray, updater, *platform.compositor,
        *platform.pointerGrab });
    QObject::connect(&instance, &SingleInstance::reopenRequested, &delegate, &AppDelegate::handleReopen);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
    delegate.applicationDidFinishLaunching();
    const int status = app.exec();
    sounds.setPlayer(nullptr); // the player goes with the platform; the service stays
    return status;
}

} // namespace pallex
