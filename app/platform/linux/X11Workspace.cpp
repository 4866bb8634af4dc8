// SPDX-License-Identifier: MIT
#include "app/platform/linux/X11Workspace.h"

#include "app/platform/linux/X11Connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace pallex {

namespace {

// One property of a window as bytes; empty when absent.
QByteArray property(Display *display, Window window, Atom name, Atom type)
{
    // Asks for at most 4096 32-bit units from offset 0, without deleting the property and filtered
    // by `type`. A failed request or a null buffer leaves the result empty. The byte count is the
    // item count times the format's bytes per item, so 3 items of format 8 give 3 bytes.
    Atom actualType;
    int format;
    unsigned long count, remaining;
    unsigned char *data = nullptr;
    QByteArray result;
    if (XGetWindowProperty(
            display, window, name, 0, 4096, False, type, &actualType, &format, &count, &remaining, &data)
            == Success
        && data) {
        // An actual type of None means the window has no such property, so the result stays empty.
        if (actualType != None)
            result = QByteArray(reinterpret_cast<const char *>(data), int(count * (format / 8)));
        // Xlib allocated the buffer, so it is freed whenever one came back, even when no bytes
        // were taken from it.
        XFree(data);
    }
    return result;
}

Window activeWindow(Display *display)
{
    // Passing True only looks the atom up and does not create it. None means no client has
    // interned the name, and the input focus is used instead.
    const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
    if (active != None) {
        const QByteArray bytes = property(display, DefaultRootWindow(display), active, XA_WINDOW);
        if (bytes.size() >= int(sizeof(long))) {
            const Window window = *reinterpret_cast<const long *>(bytes.constData());
            if (window != None)
                return window;
        }
    }
    // A focus of PointerRoot names no window and becomes None. A focus of None passes through
    // unchanged.
    Window focus = None;
    int revert;
    XGetInputFocus(display, &focus, &revert);
    return focus == PointerRoot ? None : focus;
}

} // namespace

X11Workspace::X11Workspace() = default;
X11Workspace::~X11Workspace() = default;

std::optional<X11Workspace::Names> X11Workspace::focusedNames() const
{
    // The connection is opened on first use and opened again after it is lost. It is mutable, so
    // this const method may replace it.
    if (!connection_ || connection_->isLost())
        connection_ = X11Connection::open();
    if (!connection_)
        return std::nullopt;
    Display *display = connection_->display();
    X11Connection::ErrorTrap trap(*connection_); // the window may go away while we ask
    const Window root = DefaultRootWindow(display);
    // The focus may sit on a child of the application's top-level window.
    for (Window window = activeWindow(display); window != None && window != root;) {
        Names names;
        XClassHint hint {};
        // XGetClassHint returns zero on failure. Only the class is kept, but both strings it
        // allocated are freed.
        if (XGetClassHint(display, window, &hint)) {
            names.windowClass = QString::fromLocal8Bit(hint.res_class ? hint.res_class : "");
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
        // These atoms are interned with False, so they are created when missing and the property
        // request can always name them.
        const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
        const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
        names.title = QString::fromUtf8(property(display, window, netName, utf8));
        // Falls back to WM_NAME as STRING, decoded in the local 8-bit encoding.
        if (names.title.isEmpty())
            names.title = QString::fromLocal8Bit(property(display, window, XA_WM_NAME, XA_STRING));
        // The first window that has either a class or a title wins, so a returned Names never has
        // both empty.
        if (!names.windowClass.isEmpty() || !names.title.isEmpty())
            return names;
        Window parent = None, rootReturn;
        Window *children = nullptr;
        unsigned count = 0;
        // A failed query ends the search with no names.
        if (!XQueryTree(display, window, &rootReturn, &parent, &children, &count))
            break;
        if (children)
            XFree(children);
        // The parent of a top-level window is the root, which ends the loop.
        window = parent;
    }
    return std::nullopt;
}

std::optional<QString> X11Workspace::frontmostApplicationName() const
{
    const auto names = focusedNames();
    if (!names)
        return std::nullopt;
    // Prefers the class and falls back to the title. focusedNames never returns both empty, so the
    // result is never an empty string.
    return names->windowClass.isEmpty() ? names->title : names->windowClass;
}

std::optional<QString> X11Workspace::focusedWindowClass() const
{
    const auto names = focusedNames();
    // A window that has only a title gives no class here.
    if (!names || names->windowClass.isEmpty())
        return std::nullopt;
    return names->windowClass;
}

} // namespace pallex
