// SPDX-License-Identifier: MIT
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <string>
#include <thread>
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

    // The key events received so far, once there are at least `count` of them or `limit`
    // has passed; clears them. Events another client sent may still be on their way when
    // it returns from sending them: the server handles each connection in its own turn.
    std::vector<std::string> takeKeys(std::size_t count, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (readKeys() < count && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return std::exchange(keys_, {});
    }

    // The key events received so far; clears them.
    std::vector<std::string> takeKeys()
    {
        readKeys();
        return std::exchange(keys_, {});
    }

private:
    // Notes the key events that have arrived; returns how many are noted.
    std::size_t readKeys()
    {
        XSync(display_, False);
        while (XPending(display_)) {
            XEvent e;
            XNextEvent(display_, &e);
            if (e.type != KeyPress && e.type != KeyRelease)
                continue;
            const KeySym sym = XkbKeycodeToKeysym(display_, e.xkey.keycode, 0, 0);
            const char *name = XKeysymToString(sym);
            std::string key = e.type == KeyPress ? "+" : "-";
            key += name ? name : "?";
            keys_.push_back(std::move(key));
        }
        return keys_.size();
    }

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
