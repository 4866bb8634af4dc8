// SPDX-License-Identifier: MIT
#include "app/platform/linux/X11Compositor.h"

#include "app/platform/linux/X11Connection.h"

#include <X11/Xlib.h>

#include <string>

namespace pallex {

X11Compositor::X11Compositor() = default;
X11Compositor::~X11Compositor() = default;

bool X11Compositor::isCompositing() const
{
    // A missing or lost connection is reopened here, so each call can find an X server again after
    // the previous one went away; connection_ is mutable to allow this inside a const method.
    if (!connection_ || connection_->isLost())
        connection_ = X11Connection::open();
    if (!connection_)
        return false;
    Display *display = connection_->display();
    const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    const Atom atom = XInternAtom(display, selection.c_str(), False);
    const bool owned = XGetSelectionOwner(display, atom) != None;
    // A loss during these requests makes the selection answer meaningless, so that case counts as
    // not compositing.
    return owned && !connection_->isLost();
}

} // namespace pallex
