// SPDX-License-Identifier: MIT
#include "app/platform/linux/LinuxPlatform.h"

#include "app/platform/linux/PulseAudioDevices.h"
#include "app/platform/linux/PulseAudioRecorder.h"
#include "app/platform/linux/PulseMicrophonePermission.h"
#include "app/platform/linux/PulseSoundPlayer.h"
#include "app/platform/linux/QtClipboardPasteboard.h"
#include "app/platform/linux/SystemTrayItem.h"
#include "app/platform/linux/WaylandSession.h"
#include "app/platform/linux/X11Compositor.h"
#include "app/platform/linux/X11EventTap.h"
#include "app/platform/linux/X11PointerGrab.h"
#include "app/platform/linux/X11Workspace.h"
#include "app/platform/linux/XTestKeystrokePoster.h"

namespace pallex {

// Every service is first built on X11 and PulseAudio. In a Wayland session, the pasteboard, the
// keystroke poster and the workspace are then replaced by those WaylandSession::open() yields. The
// X11 objects they replace are destroyed by the move-assignments. Audio, sound, the tray, the
// compositor, the pointer grab and the event tap stay as built.
LinuxPlatform::LinuxPlatform()
    : pasteboard(std::make_unique<QtClipboardPasteboard>())
    , keystrokes(std::make_unique<XTestKeystrokePoster>())
    , workspace(std::make_unique<X11Workspace>())
    , audioDevices(std::make_unique<PulseAudioDevices>())
    , microphonePermission(std::make_unique<PulseMicrophonePermission>())
    , recorderFactory(PulseAudioRecorder::factory())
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
}

// The destructor is defined here, where the includes above make each member's type complete, so
// the unique_ptr members can delete them.
LinuxPlatform::~LinuxPlatform() = default;

} // namespace pallex
