// SPDX-License-Identifier: MIT
#include "app/shortcut/CommandShortcutRoute.h"

#include "app/support/Log.h"

namespace pallex {

// The chord goes unused: the desktop's own binding chooses the keys, so starting only lets
// press(), release() and toggle() through.
bool CommandShortcutRoute::start(const KeyChord &)
{
    isRunning_ = true;
    return true;
}

void CommandShortcutRoute::press()
{
    Log::debug("[Pallex] Key binding: press");
    // Each command is logged even while stopped, then dropped.
    if (isRunning_)
        emit pressed();
}

void CommandShortcutRoute::release()
{
    Log::debug("[Pallex] Key binding: release");
    if (isRunning_)
        emit released();
}

void CommandShortcutRoute::toggle()
{
    Log::debug("[Pallex] Key binding: toggle");
    if (isRunning_)
        emit toggled();
}

} // namespace pallex
