// SPDX-License-Identifier: MIT
#include "app/platform/linux/XTestKeystrokePoster.h"

#include "app/Shortcut.h"
#include "app/platform/linux/X11Connection.h"
#include "app/platform/linux/X11KeyTable.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>

namespace pallex {

XTestKeystrokePoster::XTestKeystrokePoster() = default;
XTestKeystrokePoster::~XTestKeystrokePoster() = default;

bool XTestKeystrokePoster::connect()
{
    if (connection_ && !connection_->isLost())
        return true;
    connection_ = X11Connection::open();
    int event, error, major, minor;
    if (connection_ && !XTestQueryExtension(connection_->display(), &event, &error, &major, &minor))
        connection_.reset();
    return connection_ != nullptr;
}

// The key whose first level types the keysym in the active group; any key that has it
// otherwise.
unsigned XTestKeystrokePoster::keycodeFor(std::uint16_t keyCode) const
{
    Display *display = connection_->display();
    const unsigned long keysym = X11KeyTable::keysymForKeyCode(keyCode);
    if (!keysym)
        return 0;
    XkbStateRec state {};
    XkbGetState(display, XkbUseCoreKbd, &state);
    int minKeycode = 8, maxKeycode = 255;
    XDisplayKeycodes(display, &minKeycode, &maxKeycode);
    for (int keycode = minKeycode; keycode <= maxKeycode; ++keycode)
        if (XkbKeycodeToKeysym(display, keycode, state.group, 0) == keysym)
            return keycode;
    return XKeysymToKeycode(display, keysym);
}

bool XTestKeystrokePoster::postKeyEvent(std::uint16_t keyCode, bool keyDown, std::uint64_t flags)
{
    if (!connect())
        return false;
    Display *display = connection_->display();
    const unsigned keycode = keycodeFor(keyCode);
    if (!keycode)
        return false;

    if (keyDown) {
        std::vector<unsigned> wanted;
        auto want = [&](unsigned long keysym) {
            if (const KeyCode code = XKeysymToKeycode(display, keysym))
                if (std::find(wanted.begin(), wanted.end(), code) == wanted.end())
                    wanted.push_back(code);
        };
        if (flags & (Shortcut::commandBit | Shortcut::controlBit))
            want(XK_Control_L);
        if (flags & Shortcut::shiftBit)
            want(XK_Shift_L);
        if (flags & Shortcut::optionBit)
            want(XK_Alt_L);

        char keys[32];
        XQueryKeymap(display, keys);
        auto isDown = [&](unsigned code) { return (keys[code / 8] & (1 << (code % 8))) != 0; };
        for (unsigned code = 8; code < 256; ++code) {
            if (!isDown(code) || std::find(wanted.begin(), wanted.end(), code) != wanted.end())
                continue;
            const auto modifier = X11KeyTable::modifierForKeysym(XkbKeycodeToKeysym(display, code, 0, 0));
            if (modifier && modifier->modifierBit != Shortcut::alphaShiftBit)
                XTestFakeKeyEvent(display, code, False, CurrentTime);
        }
        pressedModifiers_.clear();
        for (unsigned code : wanted) {
            if (isDown(code))
                continue;
            XTestFakeKeyEvent(display, code, True, CurrentTime);
            pressedModifiers_.push_back(code);
        }
        XTestFakeKeyEvent(display, keycode, True, CurrentTime);
    } else {
        XTestFakeKeyEvent(display, keycode, False, CurrentTime);
        for (auto it = pressedModifiers_.rbegin(); it != pressedModifiers_.rend(); ++it)
            XTestFakeKeyEvent(display, *it, False, CurrentTime);
        pressedModifiers_.clear();
    }
    XFlush(display);
    return !connection_->isLost();
}

} // namespace pallex
