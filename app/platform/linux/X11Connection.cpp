// SPDX-License-Identifier: MIT
#include "app/platform/linux/X11Connection.h"

#include <X11/Xlib.h>

#include <set>

namespace pallex {

namespace {
int trappedError = 0;

// Our connections; main thread only.
std::set<Display *> &ownDisplays()
{
    static std::set<Display *> displays;
    return displays;
}

XIOErrorHandler previousIoErrorHandler = nullptr;

// Xlib's default handler ends the process. For our connections it only notes the loss
// (returning lets the connection's exit handler run, which marks it lost); other
// connections keep whatever handler they had.
int handleIoError(Display *display)
{
    if (ownDisplays().count(display))
        return 0;
    return previousIoErrorHandler ? previousIoErrorHandler(display) : 0;
}

int trapError(Display *, XErrorEvent *event)
{
    if (trappedError == 0)
        trappedError = event->error_code;
    return 0;
}
} // namespace

std::unique_ptr<X11Connection> X11Connection::open()
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return nullptr;
    return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::X11Connection(_XDisplay *display)
    : display_(display)
{
    static const bool isHandlerInstalled = [] {
        previousIoErrorHandler = XSetIOErrorHandler(handleIoError);
        return true;
    }();
    (void)isHandlerInstalled;
    ownDisplays().insert(display_);
    XSetIOErrorExitHandler(display_, &X11Connection::onIoError, this);
}

X11Connection::~X11Connection()
{
    // Closing a lost connection would talk to the server again; its memory is left.
    if (!isLost_) {
        ownDisplays().erase(display_);
        XCloseDisplay(display_);
    }
}

void X11Connection::onIoError(_XDisplay *, void *self)
{
    // Returning (instead of Xlib's exit) marks the display dead; later calls on it fail
    // quietly.
    static_cast<X11Connection *>(self)->isLost_ = true;
}

X11Connection::ErrorTrap::ErrorTrap(X11Connection &connection)
    : connection_(connection)
{
    XSync(connection_.display(), False);
    trappedError = 0;
    previous_ = reinterpret_cast<int (*)(_XDisplay *, void *)>(XSetErrorHandler(trapError));
}

X11Connection::ErrorTrap::~ErrorTrap()
{
    sync();
    XSetErrorHandler(reinterpret_cast<XErrorHandler>(previous_));
}

int X11Connection::ErrorTrap::sync()
{
    if (!connection_.isLost())
        XSync(connection_.display(), False);
    return trappedError;
}

} // namespace pallex
