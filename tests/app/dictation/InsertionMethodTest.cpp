// SPDX-License-Identifier: MIT
#include "app/dictation/InsertionMethod.h"
#include "app/support/PreferenceKeys.h"
#include "fakes/AppStateHarness.h"
#include "fakes/LogCapture.h"

#include <gtest/gtest.h>

using namespace pallex;
using namespace pallex::test;

TEST(InsertionMethodTest, FollowsTheStoredTableTheTerminalClassesAndThePreference)
{
    // The keys are stored in mixed case and the kitty value is "TYPE " with a trailing space; the
    // cases below expect both "gedit" and "kitty" to resolve to typing anyway.
    const QByteArray table = R"({"Gedit": "type", "UXTerm": "ctrl+shift+v", "kitty": "TYPE "})";
    // Each expected method is built once here, so every case compares by value against the same
    // three outcomes.
    const auto paste = InsertionMethod::paste(PasteChord::standard());
    const auto terminalPaste = InsertionMethod::paste(PasteChord::terminal());
    const auto typing = InsertionMethod::typing();
    struct Case {
        std::optional<QString> windowClass;
        QByteArray overrides;
        QString preferred;
        InsertionMethod method;
    };
    // Without a window class the preference alone decides. An unknown preference such as
    // "nonsense" gives paste. A stored table entry wins over the preference: UXTerm with
    // preference "type" still gets the terminal paste. A table that is not JSON counts as empty,
    // so URxvt falls back to the built-in typing.
    const Case cases[] = {
        { std::nullopt, table, QStringLiteral("paste"), paste },
        { std::nullopt, {}, QStringLiteral("type"), typing },
        { QStringLiteral("firefox"), table, QStringLiteral("paste"), paste },
        { QStringLiteral("firefox"), table, QStringLiteral("type"), typing },
        { QStringLiteral("firefox"), table, QStringLiteral("nonsense"), paste },
        { QStringLiteral("gedit"), table, QStringLiteral("paste"), typing }, // stored, any case
        { QStringLiteral("kitty"), table, QStringLiteral("paste"), typing },
        { QStringLiteral("Alacritty"), table, QStringLiteral("paste"), terminalPaste },
        // Terminals without a paste key are typed into unless the table says otherwise.
        { QStringLiteral("XTerm"), {}, QStringLiteral("paste"), typing },
        { QStringLiteral("URxvt"), "not json", QStringLiteral("paste"), typing },
        { QStringLiteral("UXTerm"), table, QStringLiteral("type"), terminalPaste },
    };
    // The window class and the preference are streamed after a failed comparison, so the failing
    // row can be identified.
    for (const auto &c : cases)
        EXPECT_EQ(InsertionMethod::forWindowClass(c.windowClass, c.overrides, c.preferred), c.method)
            << c.windowClass.value_or(QStringLiteral("(none)")).toStdString() << " "
            << c.preferred.toStdString();
}

TEST(InsertionMethodTest, TypedTextLeavesTheClipboardAloneAndAFailureFallsBackToThePaste)
{
    LogCapture log;
    AppStateHarness h;
    h.create();
    // A fresh store starts at "paste", so the switch to "type" on the next line is what moves this
    // dictation onto typing.
    EXPECT_EQ(h.store->string(PreferenceKeys::insertionMethod), QStringLiteral("paste"));
    h.store->setString(PreferenceKeys::insertionMethod, QStringLiteral("type"));
    h.pasteboard.externalCopy(QStringLiteral("mine"));
    // The count is taken after the user's copy. An unchanged count after typing proves the
    // clipboard was never written.
    const auto changeCount = h.pasteboard.changeCount();

    ASSERT_TRUE(h.dictate(QStringLiteral("héllo wörld")));
    EXPECT_EQ(h.keystrokes.typed, std::vector<QString> { QStringLiteral("héllo wörld ") });
    EXPECT_TRUE(h.keystrokes.events.empty());
    EXPECT_EQ(h.pasteboard.changeCount(), changeCount);
    EXPECT_FALSE(h.app->hasPendingClipboardRestore());
    EXPECT_EQ(h.app->transcriptHistory().front().text, QStringLiteral("héllo wörld"));

    // With typing failing in an XTerm window, the fallback paste posts the same events as the
    // terminal chord in PasteChordTest, and like any paste it leaves a clipboard restore pending.
    h.keystrokes.failTyping = true;
    h.workspace.windowClass = QStringLiteral("XTerm");
    ASSERT_TRUE(h.dictate(QStringLiteral("ls")));
    EXPECT_TRUE(log.logged("[Pallex] The transcript could not be typed, pasting it instead"));
    EXPECT_EQ(h.keystrokes.events,
        (std::vector<FakeKeystrokePoster::Event> { { 9, true, 0x120000 }, { 9, false, 0x120000 } }));
    EXPECT_TRUE(h.app->hasPendingClipboardRestore());
}
