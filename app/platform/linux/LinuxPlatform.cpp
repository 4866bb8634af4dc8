// SPDX-License-Identifier: MIT
#include "app/platform/linux/LinuxPlatform.h"

#include "app/platform/linux/PulseAudioDevices.h"
#include "app/platform/linux/PulseSoundPlayer.h"
#include "app/platform/linux/QtClipboardPasteboard.h"
#include "app/platform/linux/SystemTrayItem.h"
#include "app/platform/linux/WaylandSession.h"
#include "app/platform/linux/X11Compositor.h"
#include "app/platform/linux/X11EventTap.h"
#include "app/platform/linux/X11PointerGrab.h"
#include "app/platform/linux/X11Workspace.h"
#include "app/platform/linux/XTestKeystrokePoster.h"
#include "app/shortcut/CommandShortcutRoute.h"
#include "app/shortcut/GlobalHotkeyControl.h"
#include "app/shortcut/GlobalHotkeyManager.h"
#include "app/shortcut/RouteHotkeyControl.h"
#include "app/transcription/TranscriptionModelLoader.h"
#include "app/transcription/TranscriptionService.h"

namespace pallex {

LinuxPlatform::LinuxPlatform()
    : pasteboard(std::make_unique<QtClipboardPasteboard>())
    , keystrokes(std::make_unique<XTestKeystrokePoster>())
    , workspace(std::make_unique<X11Workspace>())
    , audioDevices(std::make_unique<PulseAudioDevices>())
    , soundPlayer(std::make_unique<PulseSoundPlayer>())
    , tray(std::make_unique<SystemTrayItem>())
    , compositor(std::make_unique<X11Compositor>())
    , pointerGrab(std::make_unique<X11PointerGrab>())
    , eventTap(std::make_unique<X11EventTap>())
{
    // A Wayland session's windows are reached through Wayland, never X11 behind their back.
    if (WaylandSession::isWaylandSession()) {
        WaylandSession session = WaylandSession::open();
        pasteboard = std::move(session.pasteboard);
        keystrokes = std::move(session.keystrokes);
        workspace = std::move(session.workspace);
    }
    auto service = std::make_unique<TranscriptionService>();
    models = std::make_unique<TranscriptionModelLoader>(*service);
    transcriber = std::move(service);
}

LinuxPlatform::~LinuxPlatform()
{
    // The shared manager outlives the tap it was given.
    GlobalHotkeyManager::shared().stop();
    GlobalHotkeyManager::shared().setEventTap(nullptr);
}

void LinuxPlatform::connect(AppState &appState, PreferenceStore &preferences)
{
    if (!WaylandSession::isWaylandSession()) {
        hotkey = std::make_unique<GlobalHotkeyControl>(GlobalHotkeyManager::shared(), *eventTap, appState);
        return;
    }
    // The routes in the order they are tried.
    std::vector<std::unique_ptr<ShortcutRoute>> routes;
    auto commands = std::make_unique<CommandShortcutRoute>();
    commandRoute = commands.get();
    routes.push_back(std::move(commands));
    hotkey = std::make_unique<RouteHotkeyControl>(std::move(routes), appState, preferences);
}

} // namespace pallex
