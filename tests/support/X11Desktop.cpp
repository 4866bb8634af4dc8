// SPDX-License-Identifier: MIT
#include "support/X11Desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace pallex::test {

namespace {

// Returns 0 so an X error, such as a window gone between two requests, does not end the process as
// Xlib's default handler would.
int ignoreErrors(Display *, XErrorEvent *)
{
    return 0;
}

Display *dpy(void *display)
{
    return static_cast<Display *>(display);
}

} // namespace

X11Desktop::X11Desktop()
{
    // The handler is process-wide and applies to every X connection of the test, not only this
    // one.
    XSetErrorHandler(ignoreErrors);
    display_ = XOpenDisplay(nullptr);
}

X11Desktop::~X11Desktop()
{
    if (display_)
        XCloseDisplay(dpy(display_));
}

bool X11Desktop::pressKey(unsigned long keysym)
{
    // Key code 0 means there is no display or the key symbol is absent from the current keymap;
    // then nothing is sent.
    const KeyCode code = display_ ? XKeysymToKeycode(dpy(display_), keysym) : 0;
    if (code == 0)
        return false;
    XTestFakeKeyEvent(dpy(display_), code, True, CurrentTime);
    // XSync returns only after the server has handled the fake event.
    XSync(dpy(display_), False);
    return true;
}

bool X11Desktop::releaseKey(unsigned long keysym)
{
    const KeyCode code = display_ ? XKeysymToKeycode(dpy(display_), keysym) : 0;
    if (code == 0)
        return false;
    XTestFakeKeyEvent(dpy(display_), code, False, CurrentTime);
    XSync(dpy(display_), False);
    return true;
}

std::string X11Desktop::textProperty(unsigned long window, const char *name)
{
    Display *d = dpy(display_);
    const Atom property = XInternAtom(d, name, False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char *data = nullptr;
    std::string out;
    // Reads up to 4096 32-bit units and keeps only 8-bit data, so text properties come back as raw
    // bytes and other formats give an empty string.
    if (XGetWindowProperty(
            d, window, property, 0, 4096, False, AnyPropertyType, &type, &format, &count, &remaining, &data)
            == Success
        && data && format == 8)
        out.assign(reinterpret_cast<const char *>(data), count);
    if (data)
        XFree(data);
    return out;
}

std::vector<X11Desktop::Window> X11Desktop::windows()
{
    std::vector<Window> out;
    if (!display_)
        return out;
    Display *d = dpy(display_);
    const ::Window root = DefaultRootWindow(d);
    const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);

    // An explicit stack of (window, parent) pairs walks the tree without recursion.
    std::vector<std::pair<::Window, ::Window>> pending = { { root, 0 } };
    while (!pending.empty()) {
        const auto [window, parent] = pending.back();
        pending.pop_back();
        ::Window rootReturn = 0, parentReturn = 0, *children = nullptr;
        unsigned int childCount = 0;
        // A window destroyed since it was listed fails here and is skipped along with its subtree.
        if (!XQueryTree(d, window, &rootReturn, &parentReturn, &children, &childCount))
            continue;
        // Children are pushed last-first so they are popped in the order XQueryTree lists them,
        // and each window is listed before its descendants.
        for (unsigned int i = childCount; i > 0; --i)
            pending.emplace_back(children[i - 1], window);
        if (children)
            XFree(children);
        // The root itself is walked but not reported.
        if (window == root)
            continue;

        XWindowAttributes attributes;
        if (!XGetWindowAttributes(d, window, &attributes))
            continue;
        Window info;
        info.id = window;
        info.parent = parent;
        // Only direct children of the root count as top-level, so a window placed inside a frame
        // does not.
        info.isTopLevel = parent == root;
        info.isViewable = attributes.map_state == IsViewable;
        info.isOverrideRedirect = attributes.override_redirect;
        info.width = attributes.width;
        info.height = attributes.height;
        ::Window child = 0;
        // Converts the window's origin to root coordinates; the attributes' own x and y are
        // relative to the parent.
        XTranslateCoordinates(d, window, root, 0, 0, &info.x, &info.y, &child);
        info.title = textProperty(window, "_NET_WM_NAME");
        if (info.title.empty())
            info.title = textProperty(window, "WM_NAME");
        XClassHint hint { nullptr, nullptr };
        if (XGetClassHint(d, window, &hint)) {
            info.instanceName = hint.res_name ? hint.res_name : "";
            info.className = hint.res_class ? hint.res_class : "";
            if (hint.res_name)
                XFree(hint.res_name);
            if (hint.res_class)
                XFree(hint.res_class);
        }
        Atom type = None;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char *data = nullptr;
        // Xlib hands back 32-bit property items as longs, hence the unsigned long read; without a
        // valid _NET_WM_PID, pid stays empty.
        if (XGetWindowProperty(
                d, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &remaining, &data)
                == Success
            && data && count == 1 && format == 32)
            info.pid = static_cast<pid_t>(*reinterpret_cast<unsigned long *>(data));
        if (data)
            XFree(data);
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<X11Desktop::Window> X11Desktop::windowsOf(pid_t pid)
{
    std::vector<Window> out;
    // Walks the whole tree on each call and keeps only windows whose _NET_WM_PID matches; windows
    // without one never match.
    for (auto &window : windows())
        if (window.pid == pid)
            out.push_back(std::move(window));
    return out;
}

std::optional<std::uint64_t> X11Desktop::pixelDigest(unsigned long window)
{
    if (!display_)
        return std::nullopt;
    Display *d = dpy(display_);
    XWindowAttributes attributes;
    // Only a viewable window is read, since XGetImage fails on unmapped ones.
    if (!XGetWindowAttributes(d, window, &attributes) || attributes.map_state != IsViewable)
        return std::nullopt;
    XImage *image = XGetImage(d, window, 0, 0, static_cast<unsigned>(attributes.width),
        static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!image)
        return std::nullopt;
    // FNV-1a over the pixel values.
    std::uint64_t hash = 1469598103934665603ull;
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x) {
            // Each pixel value is folded in whole, in the visual's own format, so digests are
            // comparable only between images of the same pixel format.
            hash ^= XGetPixel(image, x, y);
            hash *= 1099511628211ull;
        }
    XDestroyImage(image);
    return hash;
}

unsigned long X11Desktop::inputFocus()
{
    if (!display_)
        return 0;
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy(display_), &focus, &revert);
    // None is 0 in X, so no focus and PointerRoot both come out as 0.
    return focus == PointerRoot ? 0 : focus;
}

} // namespace pallex::test
