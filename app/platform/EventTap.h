// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/KeyChord.h"

#include <cstdint>
#include <functional>

namespace pallex {

// One keyboard event of the session, in the application's terms.
struct TapEvent {
    static constexpr std::uint32_t keyDown = 10;
    static constexpr std::uint32_t keyUp = 11;
    static constexpr std::uint32_t flagsChanged = 12;

    std::uint32_t type = keyDown;
    std::uint16_t keyCode = 0; // the application's key code; a modifier's own code for flagsChanged
    std::uint64_t flags = 0; // modifier bits and left/right device bits of the keys now down
    bool isAutorepeat = false; // a key-down repeated by a held key
    // The key types a character without a modifier: a letter, digit, punctuation mark,
    // space or Enter (not Tab, Backspace, Escape, function or media keys).
    bool typesCharacter = false;
};

// What the tap's handler says of an event: let it reach the focused application, or
// swallow it.
enum class TapAnswer { pass, consume };

// Observes every key of the desktop session and swallows the ones of the shortcut.
//
// Events reach the handler on the main thread, in order. A backend may swallow ahead
// of the handler's answer (an X server swallows through grabs of the shortcut's keys,
// set up when the tap starts): the handler's "consume" answers are then the keys of
// the shortcut given to start(), or everything while the capture mode is on.
class EventTap {
public:
    using Handler = std::function<TapAnswer(const TapEvent &)>;

    virtual ~EventTap() = default;

    // Whether the session lets this tap observe and swallow keys.
    virtual bool isTrusted() = 0;
    // Whether the session has a setup in which the user can give the tap the access it
    // lacks (a desktop's shortcut portal, say). False where there is nothing to grant:
    // on X11 the tap either runs or cannot run at all.
    virtual bool hasAccessSetup() = 0;
    // Opens that setup; isTrusted() turns true once the user went through it.
    virtual void openAccessSetup() = 0;
    // Starts delivering events to the handler, swallowing the shortcut. False when the
    // tap cannot run (the reason was logged); the tap is then stopped.
    virtual bool start(const KeyChord &shortcut, Handler handler) = 0;
    // Stops delivering events and swallows nothing any more.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    // While on, every key is swallowed (a new shortcut is being recorded). Turning it
    // off takes effect once no key is down any more, so that the releases of the
    // recorded keys are swallowed too.
    virtual void setCaptureMode(bool capturing) = 0;
    // Whether the right Alt key types a third level (AltGr) in the current layout.
    virtual bool isRightAltAltGr() = 0;

    // Called on the main thread when the tap stopped by itself (its display went away).
    std::function<void()> onStoppedUnexpectedly;
};

} // namespace pallex
