// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/EventTap.h"

#include <optional>
#include <vector>

namespace pallex::test {

// An event tap driven by the test: send() hands an event to the handler and returns its
// answer; the fake records what it was asked to swallow.
class FakeEventTap : public EventTap {
public:
    bool isTrusted() override { return trusted; }
    bool hasAccessSetup() override { return accessSetup; }
    void openAccessSetup() override { ++accessSetupOpened; }
    bool start(const KeyChord &s, Handler h) override
    {
        ++startCount;
        if (failStart)
            return false;
        shortcut = s;
        handler = std::move(h);
        return true;
    }
    void stop() override
    {
        ++stopCount;
        handler = nullptr;
    }
    bool isRunning() const override { return static_cast<bool>(handler); }
    void setCaptureMode(bool capturing) override { captureModes.push_back(capturing); }
    bool isRightAltAltGr() override { return rightAltIsAltGr; }

    // The handler's answer; absent when the tap is not running.
    std::optional<TapAnswer> send(
        std::uint32_t type, std::uint16_t keyCode, std::uint64_t flags, bool isAutorepeat = false)
    {
        if (!handler)
            return std::nullopt;
        return handler({ type, keyCode, flags, isAutorepeat });
    }
    std::optional<TapAnswer> send(const TapEvent &event)
    {
        if (!handler)
            return std::nullopt;
        return handler(event);
    }
    // The display went away.
    void loseDisplay()
    {
        handler = nullptr;
        if (onStoppedUnexpectedly)
            onStoppedUnexpectedly();
    }

    bool trusted = true;
    bool accessSetup = false;
    int accessSetupOpened = 0;
    bool failStart = false;
    bool rightAltIsAltGr = false;
    int startCount = 0;
    int stopCount = 0;
    KeyChord shortcut;
    Handler handler;
    std::vector<bool> captureModes;
};

} // namespace pallex::test
