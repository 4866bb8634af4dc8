// SPDX-License-Identifier: MIT
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <string>
#include <vector>

namespace pallex::test {

// A small X client of its own: one focused window that notes every key event it
// receives as "+Alt_R" / "-Alt_R". It stands for the application that has the focus.
class X11TestWindow {
public:
    explicit X11TestWindow(const char *className = "Keylog", const char *instanceName = "keylog")
    {
        display_ = XOpenDisplay(nullptr);
        if (!display_)
            return;
        window_ = XCreateSimpleWindow(
            display_, DefaultRootWindow(display_), 10, 10, 200, 100, 0, 0, WhitePixel(display_, 0));
        XClassHint hint { const_cast<char *>(instanceName), const_cast<char *>(className) };
        XSetClassHint(display_, window_, &hint);
        XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapRaised(display_, window_);
        for (XEvent e;;) {
            XNextEvent(display_, &e);
            if (e.type == MapNotify)
                break;
        }
        focus();
    }
    ~X11TestWindow()
    {
        if (display_)
            XCloseDisplay(display_);
    }
    bool isOpen() const { return display_ != nullptr; }
    unsigned long window() const { return window_; }

    void focus()
    {
        XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
        XSync(display_, False);
    }

    // The key events received so far; clears them.
    std::vector<std::string> takeKeys()
    {
        XSync(display_, False);
        while (XPending(display_)) {
            XEvent e;
            XNextEvent(display_, &e);
            if (e.type != KeyPress && e.type != KeyRelease)
                continue;
            const KeySym sym = XkbKeycodeToKeysym(display_, e.xkey.keycode, 0, 0);
            const char *name = XKeysymToString(sym);
            keys_.push_back((e.type == KeyPress ? "+" : "-") + std::string(name ? name : "?"));
        }
        return std::exchange(keys_, {});
    }

private:
    Display *display_ = nullptr;
    Window window_ = 0;
    std::vector<std::string> keys_;
};

// Presses and releases keys through XTest, on a connection of its own, as a keyboard
// would.
class X11KeyInjector {
public:
    X11KeyInjector() { display_ = XOpenDisplay(nullptr); }
    ~X11KeyInjector()
    {
        if (display_)
            XCloseDisplay(display_);
    }
    Display *display() const { return display_; }
    bool key(KeySym sym, bool down)
    {
        const KeyCode code = XKeysymToKeycode(display_, sym);
        if (!code)
            return false;
        XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
        XSync(display_, False);
        return true;
    }

private:
    Display *display_ = nullptr;
};

} // namespace pallex::test
