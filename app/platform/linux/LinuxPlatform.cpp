// SPDX-License-Identifier: MIT
#include "app/platform/linux/LinuxPlatform.h"

#include "app/platform/linux/StandInServices.h"
#include "app/platform/linux/SystemTrayItem.h"

namespace pallex {

LinuxPlatform::LinuxPlatform()
    : pasteboard(std::make_unique<StandInPasteboard>())
    , keystrokes(std::make_unique<StandInKeystrokePoster>())
    , workspace(std::make_unique<StandInWorkspace>())
    , audioDevices(std::make_unique<StandInAudioDevices>())
    , soundPlayer(std::make_unique<StandInSoundPlayer>())
    , tray(std::make_unique<SystemTrayItem>())
    , transcriber(std::make_unique<StandInTranscriber>())
    , models(std::make_unique<StandInModelLoader>())
{
}

LinuxPlatform::~LinuxPlatform() = default;

void LinuxPlatform::connect(AppState &appState)
{
    hotkey = std::make_unique<StandInHotkeyControl>(appState);
}

} // namespace pallex
