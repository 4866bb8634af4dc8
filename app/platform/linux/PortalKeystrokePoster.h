// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/KeystrokePoster.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace pallex {

class Pasteboard;
class PortalRemoteDesktop;

// Keys for the focused window through the desktop portal's remote desktop (GNOME). They
// go out by keysym: the desktop finds each one a key in the user's layout, adding Shift
// where the layout needs it, and drops a character its layout has no key for without
// saying so. Modifier keys the user holds stay held.
//
// The first key waits until the portal's session is started: on the first run that is
// the desktop asking the user.
//
// Where the clipboard Pallex writes does not reach other windows (GNOME offers no
// data-control protocol), a paste types instead: given that pasteboard, every chord
// asked for is taken as the paste of its text, which is typed at the key-down.
class PortalKeystrokePoster : public KeystrokePoster {
public:
    // Called when a key was asked for and did not go out (the desktop refused the
    // session, or the text could not be typed).
    using UnreachableHandler = std::function<void()>;

    // How long the first key waits for the desktop's consent.
    static constexpr std::chrono::seconds consentLimit { 60 };

    PortalKeystrokePoster(
        std::shared_ptr<PortalRemoteDesktop> remoteDesktop, const Pasteboard *typesPastesFrom);

    void setUnreachableHandler(UnreachableHandler handler) { onUnreachable_ = std::move(handler); }

    bool postKeyEvent(std::uint16_t keyCode, bool keyDown, std::uint64_t flags) override;
    // False after a key that did not go out, until the next one does.
    bool canReachFocusedWindow() override { return !lastFailed_; }
    // Types the text by keysyms; false when the session is refused or a character has no
    // keysym (nothing was typed then).
    bool typeText(const QString &text) override;

private:
    bool postChord(std::uint16_t keyCode, bool keyDown, std::uint64_t flags);
    void reportFailure();

    std::shared_ptr<PortalRemoteDesktop> remoteDesktop_;
    const Pasteboard *typesPastesFrom_;
    std::vector<unsigned> pressedModifiers_; // keysyms pressed with the last key-down
    bool lastFailed_ = false;
    UnreachableHandler onUnreachable_;
};

} // namespace pallex
