// SPDX-License-Identifier: MIT
#pragma once

#include <mutex>

namespace pallex {

// Recognises the global shortcut. One shared instance, created on first use.
//
// So far it holds only the held state of the shortcut and the lock that guards it;
// the event tap, the matching and the reports come next.
class GlobalHotkeyManager {
public:
    // The single instance; creating it prints "[Pallex] GlobalHotkeyManager initialized".
    static GlobalHotkeyManager &shared();

    GlobalHotkeyManager(const GlobalHotkeyManager &) = delete;
    GlobalHotkeyManager &operator=(const GlobalHotkeyManager &) = delete;

    // Guards every field of the manager except its callbacks.
    std::mutex &lock() { return lock_; }

    // The shortcut is held: a press was reported and its release not yet. Read and
    // write it only while holding lock().
    bool isHotkeyHeld() const { return isHotkeyHeld_; }
    void setHotkeyHeld(bool held) { isHotkeyHeld_ = held; }

private:
    GlobalHotkeyManager();

    std::mutex lock_;
    bool isHotkeyHeld_ = false;
};

} // namespace pallex
