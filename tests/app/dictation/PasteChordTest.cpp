// SPDX-License-Identifier: MIT
#include "app/dictation/PasteChord.h"
#include "fakes/AppStateHarness.h"
#include "fakes/MainLoopWait.h"

#include <gtest/gtest.h>

using namespace pallex;
using namespace pallex::test;

TEST(PasteChordTest, FollowsTheWindowClassAndTheStoredTable)
{
    // Case by case: the lowercase "xterm" matches the stored "XTerm" and gets the standard chord.
    // "Shift+Insert" selects shiftInsert. The unreadable "nonsense" for kitty leaves kitty on its
    // built-in terminal chord.
    const QByteArray table = R"({"XTerm": "ctrl+v", "Emacs": "Shift+Insert", "kitty": "nonsense"})";
    struct Case {
        std::optional<QString> windowClass;
        QByteArray overrides;
        PasteChord chord;
    };
    // Terminals are recognised by several class forms, including a reverse-domain class and a bare
    // Wayland app id. Broken JSON behaves like no table, so URxvt still gets the terminal chord.
    const Case cases[] = {
        { std::nullopt, table, PasteChord::standard() },
        { QStringLiteral("firefox"), {}, PasteChord::standard() },
        { QStringLiteral("Gnome-terminal"), {}, PasteChord::terminal() },
        { QStringLiteral("org.wezfurlong.wezterm"), {}, PasteChord::terminal() },
        { QStringLiteral("foot"), {}, PasteChord::terminal() }, // a Wayland app id
        { QStringLiteral("URxvt"), "not json", PasteChord::terminal() },
        { QStringLiteral("xterm"), table, PasteChord::standard() }, // stored, any case
        { QStringLiteral("Emacs"), table, PasteChord::shiftInsert() },
        { QStringLiteral("kitty"), table, PasteChord::terminal() }, // unknown name: built-in choice
    };
    for (const auto &c : cases)
        EXPECT_EQ(PasteChord::forWindowClass(c.windowClass, c.overrides), c.chord)
            << c.windowClass.value_or(QStringLiteral("(none)")).toStdString();
}

TEST(PasteChordTest, APasteIntoATerminalPostsControlShiftV)
{
    AppStateHarness h;
    h.create();
    h.workspace.windowClass = QStringLiteral("Alacritty");
    ASSERT_TRUE(h.dictate(QStringLiteral("ls -l")));
    // These are the same two events that the typing fallback into XTerm posts, so terminals share
    // one chord.
    EXPECT_EQ(h.keystrokes.events,
        (std::vector<FakeKeystrokePoster::Event> { { 9, true, 0x120000 }, { 9, false, 0x120000 } }));
}
