// SPDX-License-Identifier: MIT
// The shell with the shortcut of a Wayland session (the desktop's key binding running
// `pallex --press`): the setup it offers until the first event, the binding lines in the
// settings window, and the recording bar of a dictation that runs until the next press.
#include "app/shortcut/CommandShortcutRoute.h"
#include "app/shortcut/RouteHotkeyControl.h"
#include "app/support/PreferenceKeys.h"
#include "app/views/FloatingOverlayController.h"
#include "app/views/PopoverViewModel.h"
#include "app/views/SettingsViewModel.h"
#include "fakes/MainLoopWait.h"
#include "fakes/ShellHarness.h"

#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickView>

#include <gtest/gtest.h>

namespace pallex::test {
namespace {

// Sets an environment variable for the test's length.
struct ScopedVariable {
    ScopedVariable(const char *name, const QByteArray &value)
        : name_(name)
        , old_(qgetenv(name))
        , had_(qEnvironmentVariableIsSet(name))
    {
        qputenv(name, value);
    }
    ~ScopedVariable()
    {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }
    const char *name_;
    QByteArray old_;
    bool had_;
};

TEST(RouteShortcutGuiTest, TheSetupShowsTheSwayLinesUntilTheFirstCommandAndATogglesBarSaysUntilNextPress)
{
    ScopedVariable desktop("XDG_CURRENT_DESKTOP", "sway");
    ShellHarness shell;
    shell.state.store->setBool(PreferenceKeys::hasLaunchedBefore, true);
    shell.state.store->setInteger(PreferenceKeys::maxRecordingSeconds, 40);
    CommandShortcutRoute *route = nullptr;
    RouteHotkeyControl *control = nullptr;
    shell.makeHotkey = [&](AppState &app) {
        std::vector<std::unique_ptr<ShortcutRoute>> routes;
        auto commands = std::make_unique<CommandShortcutRoute>();
        route = commands.get();
        routes.push_back(std::move(commands));
        auto made = std::make_unique<RouteHotkeyControl>(
            std::move(routes), *shell.state.shortcut, *shell.state.store);
        made->setDictationState([&app] { return app.isRecording() || app.isStartingRecording(); });
        control = made.get();
        return made;
    };
    auto &delegate = shell.create();
    ASSERT_TRUE(control->isRunning());
    EXPECT_TRUE(shell.fakeTray.needsAttention);
    EXPECT_EQ(shell.fakeTray.description,
        QStringLiteral("Needs attention: the shortcut needs a key binding of your desktop"));

    // The popover offers the setup, which is the settings window with the lines.
    delegate.showPopover();
    auto *button = delegate.popoverWindow()->rootObject()->findChild<QQuickItem *>(
        QStringLiteral("grantShortcutAccessButton"));
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isVisible());
    delegate.popoverModel()->openShortcutAccessSetup();
    ASSERT_NE(delegate.settingsWindow(), nullptr);
    EXPECT_TRUE(delegate.settingsWindow()->isVisible());
    QQuickItem *settings = delegate.settingsWindow()->rootObject();
    auto *card = settings->findChild<QQuickItem *>(QStringLiteral("keyBindingCard"));
    auto *lines = settings->findChild<QQuickItem *>(QStringLiteral("keyBindingLines"));
    ASSERT_NE(card, nullptr);
    ASSERT_NE(lines, nullptr);
    EXPECT_TRUE(card->isVisible());
    const QString program = QCoreApplication::applicationFilePath();
    EXPECT_EQ(lines->property("text").toString(),
        QStringLiteral("bindsym --no-repeat Alt_R exec %1 --press\nbindsym --release Alt_R exec %1 --release")
            .arg(program));
    EXPECT_EQ(
        delegate.settingsModel()->hotkeyDisplayString(), QStringLiteral("Right Alt via desktop key binding"));

    // The first command: the setup is done, and a toggle's recording runs until the next press.
    shell.state.transcriber->texts.push_back(QStringLiteral("toggled"));
    route->toggle();
    ASSERT_TRUE(waitUntil([&] { return shell.state.app->isRecording(); }));
    EXPECT_FALSE(shell.fakeTray.needsAttention);
    EXPECT_FALSE(control->hasAccessSetup());
    FloatingOverlayModel *overlay = delegate.overlayController()->model();
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(overlay->limitText(), QStringLiteral("until next press"));
    auto *limit = delegate.overlayController()->window()->rootObject()->findChild<QQuickItem *>(
        QStringLiteral("limit"));
    ASSERT_NE(limit, nullptr);
    EXPECT_EQ(limit->property("text").toString(), QStringLiteral("until next press"));
    route->toggle();
    ASSERT_TRUE(waitUntil([&] {
        return !shell.state.app->transcriptHistory().isEmpty()
            && shell.state.app->transcriptHistory().first().text == QStringLiteral("toggled");
    }));

    delegate.popoverDidClose();
    delegate.showPopover();
    EXPECT_FALSE(button->isVisible());
}

} // namespace
} // namespace pallex::test
