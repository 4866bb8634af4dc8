// SPDX-License-Identifier: MIT
#include "app/shortcut/Shortcut.h"

#include <gtest/gtest.h>

using namespace pallex;

TEST(ShortcutTest, DisplayTextAndKeyNames)
{
    // Each Case pairs one shortcut, filled in by position inside the braces, with the exact text
    // displayText must return for it.
    struct Case {
        Shortcut shortcut;
        const char *text;
    };
    const Case cases[] = {
        { Shortcut::storedDefault(), "Right Alt" },
        { { 0, Shortcut::superBit | Shortcut::shiftBit, true, 0x10 }, "Shift" },
        { { 0, Shortcut::controlBit, true, 0x1 }, "Left Ctrl" },
        { { 0, 0x10000, true, 0 }, "None" },
        { { 114, Shortcut::controlBit, false, 0 }, "Ctrl+Key114" },
        { { 49, Shortcut::altBit, false, 0 }, "Alt+Space" },
        { { 40, 0x1E0000, false, 0 }, "Ctrl+Alt+Shift+Super+K" },
        { { 43, 0, false, 0 }, "," },
        { { 105, 0, false, 0 }, "F13" },
        { { 53, 0, false, 0 }, "Esc" },
        { { 126, 0, false, 0 }, "↑" },
        { { 0, 0, false, 0 }, "A" },
    };
    // EXPECT_EQ records a mismatch and carries on, so every case is checked and reported even
    // after one fails; converting to std::string lets gtest print both texts on failure.
    for (const auto &c : cases)
        EXPECT_EQ(c.shortcut.displayText().toStdString(), c.text);
}
