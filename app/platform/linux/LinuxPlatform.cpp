// SPDX-License-Identifier: MIT
#include "app/platform/linux/LinuxPlatform.h"

#include "app/TranscriptionModelLoader.h"
#include "app/TranscriptionService.h"
#include "app/platform/linux/PulseAudioDevices.h"
#include "app/platform/linux/PulseSoundPlayer.h"
#include "app/platform/linux/QtClipboardPasteboard.h"
#include "app/platform/linux/SystemTrayItem.h"
#include "app/platform/linux/X11HotkeyControl.h"
#include "app/platform/linux/X11Workspace.h"
#include "app/platform/linux/XTestKeystrokePoster.h"

namespace pallex {

LinuxPlatform::LinuxPlatform()
    : pasteboard(std::make_unique<QtClipboardPasteboard>())
    , keystrokes(std::make_unique<XTestKeystrokePoster>())
    , workspace(std::make_unique<X11Workspace>())
    , audioDevices(std::make_unique<PulseAudioDevices>())
    , soundPlayer(std::make_unique<PulseSoundPlayer>())
    , tray(std::make_unique<SystemTrayItem>())
{
    // The service goes to the AppState; the loader only watches it.
    auto service = std::make_unique<TranscriptionService>();
    models = std::make_unique<TranscriptionModelLoader>(*service);
    transcriber = std::move(service);
}

LinuxPlatform::~LinuxPlatform() = default;

void LinuxPlatform::connect(AppState &appState)
{
    hotkey = std::make_unique<X11HotkeyControl>(appState);
}

} // namespace pallex
