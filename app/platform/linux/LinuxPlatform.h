// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/AudioDevices.h"
#include "app/platform/Compositor.h"
#include "app/platform/EventTap.h"
#include "app/platform/KeystrokePoster.h"
#include "app/platform/Pasteboard.h"
#include "app/platform/PointerGrab.h"
#include "app/platform/SoundPlayer.h"
#include "app/platform/TrayItem.h"
#include "app/platform/Workspace.h"
#include "app/shortcut/HotkeyControl.h"
#include "app/transcription/ModelLoader.h"
#include "app/transcription/Transcriber.h"

#include <memory>

namespace pallex {

class AppState;
class CommandShortcutRoute;
class PreferenceStore;

// The desktop services of a Linux (X11, PulseAudio or PipeWire) session, built once at
// start. `transcriber` is handed to the AppState; call connect() once it exists.
struct LinuxPlatform {
    LinuxPlatform();
    ~LinuxPlatform();

    // Builds what needs the application state: the shortcut. In a Wayland session the
    // shortcut comes through a route of the desktop (its key bindings running
    // `pallex --press`), elsewhere from the X11 keyboard.
    void connect(AppState &appState, PreferenceStore &preferences);

    std::unique_ptr<Pasteboard> pasteboard;
    std::unique_ptr<KeystrokePoster> keystrokes;
    std::unique_ptr<Workspace> workspace;
    std::unique_ptr<AudioDevices> audioDevices;
    std::unique_ptr<SoundPlayer> soundPlayer;
    std::unique_ptr<TrayItem> tray;
    std::unique_ptr<Compositor> compositor;
    std::unique_ptr<PointerGrab> pointerGrab;
    std::unique_ptr<EventTap> eventTap;
    std::unique_ptr<Transcriber> transcriber;
    std::unique_ptr<ModelLoader> models;
    std::unique_ptr<HotkeyControl> hotkey;
    // The route of the `pallex --press` commands, owned by `hotkey`; null outside a
    // Wayland session.
    CommandShortcutRoute *commandRoute = nullptr;
};

} // namespace pallex
