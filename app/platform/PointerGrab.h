// SPDX-License-Identifier: MIT
#pragma once

class QWindow;

namespace pallex {

// Holds the pointer for one of our windows, as a menu does: every press, also one on
// another application's window, goes to that window until the grab is released or
// the window leaves the screen.
class PointerGrab {
public:
    virtual ~PointerGrab() = default;

    // False when the display refused: the window is not on screen yet, or another
    // client holds the pointer.
    virtual bool grab(QWindow &window) = 0;
    virtual void release() = 0;
};

} // namespace pallex
