// SPDX-License-Identifier: MIT
#include "app/platform/DesktopKeyNames.h"

#include "app/platform/linux/X11KeyTable.h"

#include <xkbcommon/xkbcommon.h>

namespace pallex {

// Looks the key code up in X11KeyTable and asks xkbcommon for that keysym's name; yields an empty
// string when the table gives keysym 0 or xkbcommon finds no name.
QString DesktopKeyNames::keysymName(std::uint16_t keyCode)
{
    const auto keysym = static_cast<xkb_keysym_t>(X11KeyTable::keysymForKeyCode(keyCode));
    char name[64];
    if (keysym == 0 || xkb_keysym_get_name(keysym, name, sizeof name) <= 0) {
        return {};
    }
    return QString::fromLatin1(name);
}

} // namespace pallex
