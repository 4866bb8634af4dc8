// SPDX-License-Identifier: MIT
// Which Qt platform Pallex's own windows take, from the session's environment.
#include "app/platform/linux/WaylandSession.h"

#include <QHash>

#include <gtest/gtest.h>

using namespace pallex;

TEST(WaylandSessionTest, WindowsGoThroughXWaylandWhereItRunsUnlessTheUserChoseAPlatform)
{
    struct Case {
        const char *waylandDisplay, *display, *chosen;
        const char *platform;
    };
    const Case cases[] = {
        { "wayland-1", ":0", "", "xcb" }, // a Wayland session with XWayland
        { "wayland-1", "", "", "" }, // without XWayland: Qt's own choice (native Wayland)
        { "wayland-1", ":0", "wayland", "" }, // the user's choice stands
        { "", ":0", "", "" }, // an X11 session
        { "", "", "", "" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.waylandDisplay) + " / " + c.display + " / " + c.chosen);
        const QHash<QByteArray, QByteArray> environment { { "WAYLAND_DISPLAY", c.waylandDisplay },
            { "DISPLAY", c.display }, { "QT_QPA_PLATFORM", c.chosen } };
        EXPECT_EQ(WaylandSession::windowPlatform([&](const char *name) { return environment.value(name); }),
            QByteArray(c.platform));
    }
}
