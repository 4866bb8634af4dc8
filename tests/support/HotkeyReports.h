// SPDX-License-Identifier: MIT
#pragma once

#include "app/shortcut/GlobalHotkeyManager.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pallex::test {

// What a GlobalHotkeyManager reported, in order: "down", "up" and "cancelled" for the
// shortcut's press, its release and a cancelled capture, and each captured shortcut.
struct HotkeyReports {
    struct Captured {
        std::uint64_t modifiers, deviceFlags;
        std::uint16_t keyCode;
        friend bool operator==(const Captured &, const Captured &) = default;
    };
    std::vector<std::string> reports;
    std::vector<Captured> captured;

    void listenTo(GlobalHotkeyManager &manager)
    {
        manager.onHotkeyDown = [this] { reports.push_back("down"); };
        manager.onHotkeyUp = [this] { reports.push_back("up"); };
        manager.onCaptureCancelled = [this] { reports.push_back("cancelled"); };
        manager.onHotkeyCaptured
            = [this](std::uint64_t modifiers, std::uint64_t deviceFlags, std::uint16_t keyCode) {
                  captured.push_back({ modifiers, deviceFlags, keyCode });
              };
    }
};

} // namespace pallex::test
