// SPDX-License-Identifier: MIT
#include "app/platform/linux/X11EventTap.h"
#include "fakes/LogCapture.h"

#include <gtest/gtest.h>

using namespace pallex;
using namespace pallex::test;

namespace {

// Sets an environment variable for the length of a scope.
struct ScopedEnv {
    // Only the pointer is kept, so the name must outlive the scope; the string literals passed
    // here do.
    const char *name;
    QByteArray previous;
    // qgetenv gives an empty array both for an unset variable and for one set to empty, so the
    // destructor relies on this flag to choose between restoring and unsetting.
    bool wasSet;
    ScopedEnv(const char *n, const QByteArray &value)
        : name(n)
        , previous(qgetenv(n))
        , wasSet(qEnvironmentVariableIsSet(n))
    {
        // A null QByteArray unsets the variable, while an empty non-null one would set it to
        // empty; the cases pass QByteArray() to mean unset.
        value.isNull() ? qunsetenv(n) : qputenv(n, value);
    }
    ~ScopedEnv() { wasSet ? qputenv(name, previous) : qunsetenv(name); }
};

} // namespace

TEST(X11EventTapTest, WithoutAnX11DisplayTheShortcutStaysOffWithOneLine)
{
    struct Case {
        QByteArray waylandDisplay;
        const char *line;
    };
    const Case cases[] = {
        { QByteArray(), "[Pallex] No X11 display: the global shortcut stays off" },
        { "wayland-0",
            "[Pallex] Wayland session: the global shortcut needs a Wayland backend, which this version does "
            "not "
            "have yet; the shortcut stays off" },
    };
    for (const auto &c : cases) {
        LogCapture log;
        // DISPLAY is unset in every case, so only WAYLAND_DISPLAY decides which line is logged.
        ScopedEnv display("DISPLAY", QByteArray());
        ScopedEnv wayland("WAYLAND_DISPLAY", c.waylandDisplay);
        X11EventTap tap;
        // Asked twice while the log must hold one line: a repeated query adds nothing to it.
        EXPECT_FALSE(tap.isTrusted());
        EXPECT_FALSE(tap.isTrusted());
        EXPECT_FALSE(tap.isRightAltAltGr());
        EXPECT_EQ(log.count(Log::Channel::systemLog, c.line), 1);
        EXPECT_EQ(log.lines.size(), 1u);
    }
}
