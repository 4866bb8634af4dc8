// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/KeystrokePoster.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct org_kde_kwin_fake_input;
struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;

namespace pallex {

class WaylandConnection;

// Keys for the focused window of a Wayland session, on Pallex's own connection:
//  - zwp_virtual_keyboard_v1 (wlroots compositors): a keyboard of our own whose keymap
//    we write, so the chord and typed characters do not depend on the user's layout and
//    any Unicode character can be typed;
//  - org_kde_kwin_fake_input (KDE Plasma): evdev keys through the user's layout, so it
//    posts the chord but cannot type text.
// The flags are the chord's modifiers exactly, whatever the user holds: the virtual
// keyboard carries its own modifier state.
class WaylandKeystrokePoster : public KeystrokePoster {
public:
    enum class Backend { none, virtualKeyboard, fakeInput };

    // Called when a key was asked for and no backend can reach the focused window.
    using UnreachableHandler = std::function<void()>;

    explicit WaylandKeystrokePoster(std::shared_ptr<WaylandConnection> connection);
    ~WaylandKeystrokePoster() override;

    Backend backend() const { return backend_; }
    // The backend's protocol, as logged; "none" without one.
    static const char *backendName(Backend backend);
    void setUnreachableHandler(UnreachableHandler handler) { onUnreachable_ = std::move(handler); }

    bool postKeyEvent(std::uint16_t keyCode, bool keyDown, std::uint64_t flags) override;
    bool canReachFocusedWindow() override { return backend_ != Backend::none; }
    // Types the text as key events, any Unicode character, whatever the user's layout;
    // never touches the clipboard. False when it could not be typed (no virtual
    // keyboard, a character no key can carry); nothing was typed then.
    bool typeText(const QString &text) override;

private:
    bool uploadKeymap(const std::vector<std::uint32_t> &keysyms, bool isForced = false);
    void waitUntilReady();
    void sendKey(std::uint32_t evdevCode, bool pressed);
    void sendModifiers(std::uint32_t mask);

    std::shared_ptr<WaylandConnection> connection_;
    Backend backend_ = Backend::none;
    zwp_virtual_keyboard_manager_v1 *keyboardManager_ = nullptr;
    zwp_virtual_keyboard_v1 *keyboard_ = nullptr;
    org_kde_kwin_fake_input *fakeInput_ = nullptr;
    std::vector<std::uint32_t> keymap_; // keysym of evdev code i + 1
    std::chrono::steady_clock::time_point readyAt_;
    std::vector<std::uint32_t> pressedModifiers_; // fake input: pressed with the last key-down
    UnreachableHandler onUnreachable_;
};

} // namespace pallex
