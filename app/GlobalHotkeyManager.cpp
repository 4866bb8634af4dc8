// SPDX-License-Identifier: MIT
#include "app/GlobalHotkeyManager.h"

#include "app/support/Log.h"

namespace pallex {

GlobalHotkeyManager &GlobalHotkeyManager::shared()
{
    // A function-local static: it is built on the first call to shared(), built once even if
    // threads race, and destroyed at program exit.
    static GlobalHotkeyManager instance;
    return instance;
}

GlobalHotkeyManager::GlobalHotkeyManager()
{
    Log::print("[Pallex] GlobalHotkeyManager initialized");
}

} // namespace pallex
