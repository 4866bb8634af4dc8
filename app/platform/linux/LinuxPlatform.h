// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/AudioDevices.h"
#include "app/platform/AudioRecorder.h"
#include "app/platform/Compositor.h"
#include "app/platform/EventTap.h"
#include "app/platform/KeystrokePoster.h"
#include "app/platform/MicrophonePermission.h"
#include "app/platform/Pasteboard.h"
#include "app/platform/PointerGrab.h"
#include "app/platform/SoundPlayer.h"
#include "app/platform/TrayItem.h"
#include "app/platform/Workspace.h"

#include <memory>

namespace pallex {

// The desktop services of a Linux (X11 or Wayland, PulseAudio or PipeWire) session,
// built once at start. The shell wires them to the application's services.
struct LinuxPlatform {
    LinuxPlatform();
    ~LinuxPlatform();

    std::unique_ptr<Pasteboard> pasteboard;
    std::unique_ptr<KeystrokePoster> keystrokes;
    std::unique_ptr<Workspace> workspace;
    std::unique_ptr<AudioDevices> audioDevices;
    // For the transcription service, which takes the permission over.
    std::unique_ptr<MicrophonePermission> microphonePermission;
    AudioRecorderFactory recorderFactory;
    std::unique_ptr<SoundPlayer> soundPlayer;
    std::unique_ptr<TrayItem> tray;
    std::unique_ptr<Compositor> compositor;
    std::unique_ptr<PointerGrab> pointerGrab;
    std::unique_ptr<EventTap> eventTap;
};

} // namespace pallex
