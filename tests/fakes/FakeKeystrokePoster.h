// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/KeystrokePoster.h"

#include <functional>
#include <vector>

namespace pallex::test {

// Records the key events it is asked to post.
class FakeKeystrokePoster : public KeystrokePoster {
public:
    struct Event {
        std::uint16_t keyCode;
        bool keyDown;
        std::uint64_t flags;
        friend bool operator==(const Event &, const Event &) = default;
    };

    bool postKeyEvent(std::uint16_t keyCode, bool keyDown, std::uint64_t flags) override
    {
        if (keyDown && failKeyDown)
            return false;
        events.push_back({ keyCode, keyDown, flags });
        if (onPost)
            onPost();
        return true;
    }
    bool canReachFocusedWindow() override { return reachesFocusedWindow; }

    std::vector<Event> events;
    // Key-down events cannot be created.
    bool failKeyDown = false;
    // No key reaches the focused window (a session without a way to post keys).
    bool reachesFocusedWindow = true;
    std::function<void()> onPost;
};

} // namespace pallex::test
