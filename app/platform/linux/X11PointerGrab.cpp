// SPDX-License-Identifier: MIT
#include "app/platform/linux/X11PointerGrab.h"

#include <QGuiApplication>
#include <QWindow>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace pallex {

namespace {
Display *qtDisplay()
{
    // Returns null when there is no application, or when Qt is not running on the X11 platform.
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}
} // namespace

X11PointerGrab::~X11PointerGrab()
{
    release();
}

bool X11PointerGrab::grab(QWindow &window)
{
    // Releasing first means grabbed_ only ever lists the devices of the latest grab.
    release();
    Display *display = qtDisplay();
    // Without a platform window there is nothing to grab on, so the call fails rather than
    // creating one through winId().
    if (!display || !window.handle())
        return false;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    for (int type : { XI_ButtonPress, XI_ButtonRelease, XI_Motion, XI_Enter, XI_Leave })
        XISetMask(bits, type);
    XIEventMask mask { XIAllMasterDevices, int(sizeof(bits)), bits };
    int count = 0;
    // Master keyboards are listed too but are skipped. Each successful pointer grab is recorded so
    // that release() can undo exactly those grabs.
    XIDeviceInfo *devices = XIQueryDevice(display, XIAllMasterDevices, &count);
    for (int i = 0; i < count; ++i) {
        if (devices[i].use != XIMasterPointer)
            continue;
        mask.deviceid = devices[i].deviceid;
        if (XIGrabDevice(display, devices[i].deviceid, Window(window.winId()), CurrentTime, None,
                GrabModeAsync, GrabModeAsync, False, &mask)
            == GrabSuccess)
            grabbed_.push_back(devices[i].deviceid);
    }
    if (devices)
        XIFreeDeviceInfo(devices);
    // The result is true when at least one master pointer was grabbed.
    return !grabbed_.empty();
}

void X11PointerGrab::release()
{
    if (grabbed_.empty())
        return;
    if (Display *display = qtDisplay()) {
        for (int device : grabbed_)
            XIUngrabDevice(display, device, CurrentTime);
        // If the display is gone, nothing is ungrabbed, but the list is still cleared.
        XFlush(display);
    }
    grabbed_.clear();
}

} // namespace pallex
