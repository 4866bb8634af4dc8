// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/KeystrokePoster.h"

#include <functional>
#include <vector>

namespace pallex::test {

// Records the key events it is asked to post and the texts it is asked to type.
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

    bool typeText(const QString &text) override
    {
        if (failTyping)
            return false;
        typed.push_back(text);
        if (onPost)
            onPost();
        return true;
    }

    std::vector<Event> events;
    std::vector<QString> typed;
    // Texts cannot be typed.
    bool failTyping = false;
    // Key-down events cannot be created.
    bool failKeyDown = false;
    // No key reaches the focused window (a session without a way to post keys).
    bool reachesFocusedWindow = true;
    std::function<void()> onPost;
};

} // namespace pallex::test
