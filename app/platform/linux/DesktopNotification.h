// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

namespace pallex {

// A message in the desktop's notification area (org.freedesktop.Notifications on the
// session bus). Sent without waiting; a desktop without a notification server shows
// nothing, so callers log what they tell.
class DesktopNotification {
public:
    static void show(const QString &summary, const QString &body);
};

} // namespace pallex
