// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pallex::test {

// The test's own connection to the X display ($DISPLAY): synthetic keys through XTest
// (by key code, so a right-hand modifier stays right-hand) and a look at the windows.
// X errors about windows that vanished meanwhile are ignored.
class X11Desktop {
public:
    struct Window {
        unsigned long id = 0;
        unsigned long parent = 0;
        bool isTopLevel = false; // a child of the root window
        bool isViewable = false;
        bool isOverrideRedirect = false;
        int x = 0, y = 0, width = 0, height = 0; // position on the root window
        std::string title; // _NET_WM_NAME or WM_NAME
        std::string instanceName, className; // WM_CLASS
        std::optional<pid_t> pid; // _NET_WM_PID
    };

    X11Desktop();
    ~X11Desktop();
    X11Desktop(const X11Desktop &) = delete;
    X11Desktop &operator=(const X11Desktop &) = delete;

    bool isOpen() const { return display_ != nullptr; }

    // Presses or releases the key of the key symbol (e.g. XK_Alt_R) and flushes.
    bool pressKey(unsigned long keysym);
    bool releaseKey(unsigned long keysym);

    // Every window of the display, depth first from the root.
    std::vector<Window> windows();
    // The windows whose _NET_WM_PID is the process.
    std::vector<Window> windowsOf(pid_t pid);
    // A digest of the window's pixels; absent when the window cannot be read.
    std::optional<std::uint64_t> pixelDigest(unsigned long window);
    // The window that has the keyboard focus (0 for none or PointerRoot).
    unsigned long inputFocus();

private:
    std::string textProperty(unsigned long window, const char *name);
    void *display_ = nullptr;
};

} // namespace pallex::test
