// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

struct _XDisplay;

namespace pallex {

// A connection of our own to the X server named by $DISPLAY. Unlike a default Xlib
// connection, losing the server does not end the process: the connection only becomes
// lost, and every user checks isLost() after talking to the server.
class X11Connection {
public:
    // Null when there is no X11 display.
    static std::unique_ptr<X11Connection> open();
    ~X11Connection();

    X11Connection(const X11Connection &) = delete;
    X11Connection &operator=(const X11Connection &) = delete;

    _XDisplay *display() const { return display_; }
    bool isLost() const { return isLost_; }

    // Reports protocol errors of the requests made while it lives (instead of Xlib's
    // default handler, which ends the process); one trap at a time, main thread only.
    class ErrorTrap {
    public:
        explicit ErrorTrap(X11Connection &connection);
        ~ErrorTrap();
        // Waits for the server's answers and returns the first error code, 0 for none.
        int sync();

    private:
        X11Connection &connection_;
        int (*previous_)(_XDisplay *, void *) = nullptr;
    };

private:
    explicit X11Connection(_XDisplay *display);
    static void onIoError(_XDisplay *display, void *self);

    _XDisplay *display_;
    bool isLost_ = false;
};

} // namespace pallex
