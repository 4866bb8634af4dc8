// SPDX-License-Identifier: MIT
// The shortcut through a route of the desktop: hold to talk, toggle, the longest
// recording when the release never comes, the choice among the routes, and the lines
// for the desktop's key bindings.
#include "app/shortcut/RouteHotkeyControl.h"
#include "app/shortcut/CommandShortcutRoute.h"
#include "app/shortcut/KeyBindings.h"
#include "app/support/PreferenceKeys.h"
#include "fakes/AppStateHarness.h"
#include "fakes/LogCapture.h"
#include "fakes/MainLoopWait.h"

#include <gtest/gtest.h>

namespace pallex::test {
namespace {

using namespace std::chrono_literals;

// A route the test fires by hand.
class FakeRoute : public ShortcutRoute {
public:
    // reportsRelease decides whether the control treats the route as hold-to-talk or toggle. With
    // startsHere false, start() still counts the attempt but fails.
    FakeRoute(QString name, bool reportsRelease, bool startsHere = true)
        : name_(std::move(name))
        , reportsRelease_(reportsRelease)
        , startsHere_(startsHere)
    {
    }
    QString name() const override { return name_; }
    bool reportsRelease() const override { return reportsRelease_; }
    // Records every start attempt and the chord it was given. It reports running only when
    // startsHere_ allows it.
    bool start(const KeyChord &shortcut) override
    {
        ++starts;
        started = shortcut;
        running_ = startsHere_;
        return running_;
    }
    void stop() override { running_ = false; }
    bool isRunning() const override { return running_; }
    // Returns the public trigger field. Tests set it and then emit assignedTriggerChanged.
    QString assignedTrigger() const override { return trigger; }

    void press() { emit pressed(); }
    void release() { emit released(); }
    // Goes away for good.
    void vanish()
    {
        running_ = false;
        // Clearing startsHere_ makes every later start by the control fail as well.
        startsHere_ = false;
        emit stoppedUnexpectedly();
    }

    int starts = 0;
    KeyChord started;
    QString trigger;

private:
    QString name_;
    bool reportsRelease_;
    bool startsHere_;
    bool running_ = false;
};

struct RouteFixture : ::testing::Test {
    // Declared first, so it collects the log lines of everything built after it.
    LogCapture log;
    AppStateHarness harness;
    AppState *app = nullptr;
    std::unique_ptr<RouteHotkeyControl> control;
    int downs = 0;
    int ups = 0;

    // The harness builds the app state that every test drives.
    void SetUp() override { app = &harness.create(); }

    // A control on the routes, started, whose reports drive the dictation as the shell's do.
    template <typename... Routes> void startOn(std::unique_ptr<Routes>... routes)
    {
        std::vector<std::unique_ptr<ShortcutRoute>> list;
        (list.push_back(std::move(routes)), ...);
        // The control gets the routes, the harness's shortcut settings and the store. The store's
        // maxRecordingSeconds sets the recording limit, as the limit test shows.
        control = std::make_unique<RouteHotkeyControl>(std::move(list), *harness.shortcut, *harness.store);
        // The control asks this lambda whether a dictation is under way. Starting counts as under
        // way, so a press during start-up is not taken as a new dictation.
        control->setDictationState([this] { return app->isRecording() || app->isStartingRecording(); });
        // Down starts a recording and up stops one. Each call is counted so tests can check that
        // repeats and stray releases are dropped.
        control->start(
            [this] {
                ++downs;
                (void)app->startRecording();
            },
            [this] {
                ++ups;
                (void)app->stopRecording();
            });
    }
    bool recording()
    {
        // True once the app records, false if the wait times out.
        return waitUntil([&] { return app->isRecording(); });
    }
    bool pasted(const QString &text)
    {
        // Done only when recording and processing have both ended and the history's first entry
        // holds the expected text.
        return waitUntil([&] {
            return !app->isRecording() && !app->isProcessing() && !app->transcriptHistory().isEmpty()
                && app->transcriptHistory().first().text == text;
        });
    }
};

TEST_F(RouteFixture, HoldToTalkTakesRepeatedPressesAsOneAndEndsAtTheRelease)
{
    // Reports releases, so the control runs hold-to-talk.
    auto owned = std::make_unique<FakeRoute>(QStringLiteral("portal"), true);
    FakeRoute *route = owned.get();
    startOn(std::move(owned));
    // The fake transcriber returns the queued texts in turn.
    harness.transcriber->texts.push_back(QStringLiteral("held"));

    route->press();
    ASSERT_TRUE(recording());
    route->press(); // a desktop that repeats the press while the key is held
    route->press();
    // The extra presses during the running dictation reach no callback.
    EXPECT_EQ(downs, 1);
    // A route that reports releases never puts the control into toggle mode.
    EXPECT_FALSE(control->isDictationToggled());
    route->release();
    EXPECT_TRUE(pasted(QStringLiteral("held")));
    EXPECT_EQ(ups, 1);
    route->release(); // a stray release after the end
    EXPECT_EQ(ups, 1);
    // No guard is left armed after a hold ends.
    EXPECT_FALSE(control->isGuardArmed());
}

TEST_F(RouteFixture, WithoutReleasesEachPressTogglesTheDictation)
{
    // A route that reports no release, and the toggle command of the key-binding route.
    for (bool commands : { false, true }) {
        SCOPED_TRACE(commands ? "pallex --toggle" : "route without releases");
        // Counters are reset because the fixture's app and counters are shared by both iterations.
        downs = ups = 0;
        std::function<void()> press;
        if (commands) {
            // The command route's toggle() stands in for the desktop binding running the toggle
            // command.
            auto owned = std::make_unique<CommandShortcutRoute>();
            CommandShortcutRoute *route = owned.get();
            startOn(std::move(owned));
            press = [route] { route->toggle(); };
        } else {
            auto owned = std::make_unique<FakeRoute>(QStringLiteral("toggle"), false);
            FakeRoute *route = owned.get();
            startOn(std::move(owned));
            press = [route] { route->press(); };
        }
        // A distinct text per iteration, so pasted() cannot match the first iteration's result.
        const QString text = commands ? QStringLiteral("two") : QStringLiteral("one");
        harness.transcriber->texts.push_back(text);
        press();
        ASSERT_TRUE(recording());
        EXPECT_TRUE(control->isDictationToggled());
        // The guard is armed while a toggled dictation runs, and is disarmed again once it ends.
        EXPECT_TRUE(control->isGuardArmed());
        press();
        EXPECT_TRUE(pasted(text));
        EXPECT_EQ(downs, 1);
        EXPECT_EQ(ups, 1);
        EXPECT_FALSE(control->isDictationToggled());
        EXPECT_FALSE(control->isGuardArmed());
        // The next press starts the next dictation.
        harness.transcriber->texts.push_back(QStringLiteral("again"));
        press();
        ASSERT_TRUE(recording());
        press();
        EXPECT_TRUE(pasted(QStringLiteral("again")));
        // Destroys this control before the next iteration builds and starts another on the same
        // app.
        control.reset();
    }
}

TEST_F(RouteFixture, ATogglePressAfterTheDictationEndedElsewhereStartsANewOne)
{
    auto owned = std::make_unique<CommandShortcutRoute>();
    CommandShortcutRoute *route = owned.get();
    startOn(std::move(owned));
    harness.transcriber->texts.push_back(QStringLiteral("stopped in the popover"));
    route->toggle();
    ASSERT_TRUE(recording());
    auto stop = app->forceStopRecording(); // the popover's Stop
    // Waits for the forced stop to finish, so the dictation has ended outside the control.
    ASSERT_TRUE(waitUntil([&] { return stop.isDone(); }));

    // The control asks the dictation state instead of trusting its own toggle, so this press
    // starts a new dictation rather than stopping one: downs reaches 2.
    route->toggle();
    EXPECT_TRUE(recording());
    EXPECT_EQ(downs, 2);
}

TEST_F(RouteFixture, APressAndReleaseShorterThanTheStartStillDictate)
{
    auto owned = std::make_unique<CommandShortcutRoute>();
    CommandShortcutRoute *route = owned.get();
    startOn(std::move(owned));
    // The transcriber holds each start until completeStart(), so the release below lands while the
    // recording is still starting.
    harness.transcriber->holdStarts = true;
    harness.transcriber->texts.push_back(QStringLiteral("short"));

    route->press();
    ASSERT_TRUE(waitUntil([&] { return harness.transcriber->waitingStarts() == 1; }));
    route->release(); // before the recorder runs
    // The early release is kept as a stop request. It takes effect once the start completes.
    EXPECT_TRUE(app->stopRequestedWhileStarting());
    harness.transcriber->completeStart();
    EXPECT_TRUE(pasted(QStringLiteral("short")));
}

TEST_F(RouteFixture, ADictationWhoseReleaseNeverComesEndsAtTheLongestLengthAndIsPasted)
{
    // A 1 s limit, so the test does not wait long for the guard.
    harness.store->setInteger(PreferenceKeys::maxRecordingSeconds, 1);
    auto owned = std::make_unique<CommandShortcutRoute>();
    CommandShortcutRoute *route = owned.get();
    startOn(std::move(owned));
    // The limit is read from the store: 1 gives 1 s.
    EXPECT_EQ(control->recordingLimit(), 1s);
    harness.transcriber->texts.push_back(QStringLiteral("no release"));

    route->press();
    ASSERT_TRUE(recording());
    // At 500 ms the limit has not been reached, so the recording goes on.
    spinFor(500ms);
    EXPECT_TRUE(app->isRecording());
    EXPECT_TRUE(pasted(QStringLiteral("no release")));
    // The single up comes from the limit, since the route never released.
    EXPECT_EQ(ups, 1);
    EXPECT_TRUE(
        log.logged("[Pallex] The dictation reached its longest length (1 s) without a release; it ends"));
    route->release(); // the late release changes nothing
    EXPECT_EQ(ups, 1);

    // Without the preference: five minutes.
    harness.store->remove(PreferenceKeys::maxRecordingSeconds);
    // The limit is read again on each call, so removing the preference gives the 300 s default
    // straight away.
    EXPECT_EQ(control->recordingLimit(), 300s);
}

TEST_F(RouteFixture, TheFirstRouteThatStartsIsUsedAndTheOneTheUserSetUpWins)
{
    // The first route cannot start here. The list order means it is tried first and then passed
    // over.
    auto missing = std::make_unique<FakeRoute>(QStringLiteral("desktop shortcut portal"), true, false);
    auto devices = std::make_unique<FakeRoute>(QStringLiteral("keyboard devices"), true);
    auto commands = std::make_unique<CommandShortcutRoute>();
    FakeRoute *portal = missing.get();
    FakeRoute *reader = devices.get();
    CommandShortcutRoute *binding = commands.get();
    // Routes are tried in list order: the portal fails, the command route starts, and the keyboard
    // devices are never tried.
    startOn(std::move(missing), std::move(commands), std::move(devices));
    // What the views show follows the route in use and the trigger it was given.
    std::vector<QString> shown;
    // Records each display string as it changes. The first choice was made before this callback
    // was set, so it does not appear in the list.
    control->onDisplayChanged = [&] { shown.push_back(control->displayString()); };

    EXPECT_EQ(portal->starts, 1);
    EXPECT_EQ(control->activeRoute(), binding);
    EXPECT_EQ(reader->starts, 0);
    // The text is the shortcut's name followed by "via" and the name of the route in use.
    EXPECT_EQ(control->displayString(), QStringLiteral("Right Alt via desktop key binding"));
    EXPECT_TRUE(
        log.logged("[Pallex] The shortcut cannot come through the desktop shortcut portal in this session"));
    EXPECT_TRUE(log.logged("[Pallex] The shortcut comes through the desktop key binding (hold to talk)"));
    reader->press(); // a route not in use is not heard
    EXPECT_EQ(downs, 0);

    control->stop();
    // Set while stopped. The next start tries this route ahead of the list order.
    control->setPreferredRoute(QStringLiteral("keyboard devices"));
    control->start([this] { ++downs; }, [this] { ++ups; });
    EXPECT_EQ(control->activeRoute(), reader);
    // The chosen route receives the shortcut that is in force.
    EXPECT_EQ(reader->started, app->effectiveHotkey());
    reader->trigger = QStringLiteral("Ctrl+Alt+D");
    // A trigger change from the route in use makes the display show the trigger instead of the
    // shortcut's name.
    emit reader->assignedTriggerChanged();
    EXPECT_EQ(control->displayString(), QStringLiteral("Ctrl+Alt+D via keyboard devices"));
    emit portal->assignedTriggerChanged(); // a route not in use changes nothing shown

    // A route that goes away hands over to the next one that works.
    reader->vanish();
    EXPECT_EQ(control->activeRoute(), binding);
    // Three entries: the start on the keyboard devices, the trigger change, and the handover. The
    // portal's signal added nothing.
    EXPECT_EQ(shown,
        (std::vector<QString> { QStringLiteral("Right Alt via keyboard devices"),
            QStringLiteral("Ctrl+Alt+D via keyboard devices"),
            QStringLiteral("Right Alt via desktop key binding") }));
}

// A portal without global shortcuts starts, then stops by itself: it is not started again
// (it would start and stop forever), and the key binding's commands are heard meanwhile.
TEST_F(RouteFixture, ARouteThatStopsByItselfIsNotRetriedAndTheCommandsAreHeardBesideIt)
{
    auto unreliable = std::make_unique<FakeRoute>(QStringLiteral("desktop shortcut portal"), true);
    auto commands = std::make_unique<CommandShortcutRoute>();
    FakeRoute *portal = unreliable.get();
    CommandShortcutRoute *binding = commands.get();
    startOn(std::move(unreliable), std::move(commands));
    // The portal starts this time, so it is the route in use.
    EXPECT_EQ(control->activeRoute(), portal);

    binding->press(); // the user's own key binding, beside the portal
    // Unlike an unused FakeRoute, the command route is heard beside the active portal.
    EXPECT_TRUE(recording());
    binding->release();
    EXPECT_EQ(downs, 1);
    EXPECT_EQ(ups, 1);

    emit portal->stoppedUnexpectedly(); // no global shortcuts after all; it would start again
    EXPECT_EQ(control->activeRoute(), binding);
    // The portal's own stop does not lead to a new start; starts stays 1.
    EXPECT_EQ(portal->starts, 1);

    // A new shortcut tries every route again.
    control->configure(96, 0, false, 0);
    // Configuring a new shortcut resets that, and the portal is tried again.
    EXPECT_EQ(portal->starts, 2);
}

TEST_F(RouteFixture, TheSetupIsOfferedUntilTheFirstEventCameThrough)
{
    auto owned = std::make_unique<CommandShortcutRoute>();
    CommandShortcutRoute *route = owned.get();
    startOn(std::move(owned));
    int settingsShown = 0;
    int accessChanges = 0;
    control->showSettings = [&] { ++settingsShown; };
    control->onAccessChanged = [&] { ++accessChanges; };

    // With the command route, the shortcut counts as trusted and running even before any event has
    // come through.
    EXPECT_TRUE(control->isTrusted());
    EXPECT_TRUE(control->isRunning());
    EXPECT_TRUE(control->hasAccessSetup());
    // Opening the setup calls the showSettings callback.
    control->openAccessSetup();
    EXPECT_EQ(settingsShown, 1);

    route->toggle();
    // The first event through the route ends the setup offer, and onAccessChanged fires once.
    // Later events do not fire it again.
    EXPECT_FALSE(control->hasAccessSetup());
    EXPECT_EQ(accessChanges, 1);
    route->toggle();
    EXPECT_EQ(accessChanges, 1);
}

TEST(KeyBindingsTest, TheDesktopComesFromTheSessionsVariables)
{
    const struct {
        const char *variable;
        const char *value;
        KeyBindings::Desktop desktop;
    } cases[] = {
        { "XDG_CURRENT_DESKTOP", "sway", KeyBindings::Desktop::sway },
        { "SWAYSOCK", "/run/user/1000/sway-ipc.sock", KeyBindings::Desktop::sway },
        { "XDG_CURRENT_DESKTOP", "Hyprland", KeyBindings::Desktop::hyprland },
        { "HYPRLAND_INSTANCE_SIGNATURE", "abc", KeyBindings::Desktop::hyprland },
        { "XDG_CURRENT_DESKTOP", "ubuntu:GNOME", KeyBindings::Desktop::gnome },
        { "XDG_CURRENT_DESKTOP", "KDE", KeyBindings::Desktop::kde },
        { "XDG_CURRENT_DESKTOP", "river", KeyBindings::Desktop::other },
    };
    for (const auto &c : cases) {
        // A default QProcessEnvironment is empty, so each case sees only its one variable.
        // "ubuntu:GNOME" shows that a colon-separated list still matches.
        QProcessEnvironment environment;
        environment.insert(QString::fromLatin1(c.variable), QString::fromLatin1(c.value));
        EXPECT_EQ(KeyBindings::detectDesktop(environment), c.desktop) << c.variable << "=" << c.value;
    }
}

TEST(KeyBindingsTest, LinesPerDesktopRunTheQuotedProgram)
{
    // The space in the path forces quoting in every line below.
    const QString program = QStringLiteral("/opt/my apps/pallex");
    const Shortcut rightAlt = Shortcut::storedDefault();
    const Shortcut controlAltK { 40, Shortcut::controlBit | Shortcut::altBit, false, 0 };
    // Key 0, Super, modifier-only, with no side: Hyprland gets a press and release pair for each
    // of Super_L and Super_R.
    const Shortcut eitherSuper { 0, Shortcut::superBit, true, 0 };
    // Sway and Hyprland get press and release lines and report releases. GNOME gets only the
    // toggle command. Other desktops get all three commands; neither of those two reports
    // releases.
    const struct {
        KeyBindings::Desktop desktop;
        Shortcut shortcut;
        const char *lines;
        bool reportsRelease;
    } cases[] = {
        { KeyBindings::Desktop::sway, rightAlt,
            "bindsym --no-repeat Alt_R exec '/opt/my apps/pallex' --press\n"
            "bindsym --release Alt_R exec '/opt/my apps/pallex' --release",
            true },
        { KeyBindings::Desktop::sway, controlAltK,
            "bindsym --no-repeat Ctrl+Mod1+k exec '/opt/my apps/pallex' --press\n"
            "bindsym --release Ctrl+Mod1+k exec '/opt/my apps/pallex' --release",
            true },
        { KeyBindings::Desktop::hyprland, rightAlt,
            "bind = , Alt_R, exec, '/opt/my apps/pallex' --press\n"
            "bindr = ALT, Alt_R, exec, '/opt/my apps/pallex' --release",
            true },
        { KeyBindings::Desktop::hyprland, eitherSuper,
            "bind = , Super_L, exec, '/opt/my apps/pallex' --press\n"
            "bindr = SUPER, Super_L, exec, '/opt/my apps/pallex' --release\n"
            "bind = , Super_R, exec, '/opt/my apps/pallex' --press\n"
            "bindr = SUPER, Super_R, exec, '/opt/my apps/pallex' --release",
            true },
        { KeyBindings::Desktop::hyprland, controlAltK,
            "bind = CTRL ALT, k, exec, '/opt/my apps/pallex' --press\n"
            "bindr = CTRL ALT, k, exec, '/opt/my apps/pallex' --release",
            true },
        { KeyBindings::Desktop::gnome, rightAlt, "'/opt/my apps/pallex' --toggle", false },
        { KeyBindings::Desktop::other, rightAlt,
            "'/opt/my apps/pallex' --press\n'/opt/my apps/pallex' --release\n'/opt/my apps/pallex' --toggle",
            false },
    };
    for (const auto &c : cases) {
        const KeyBindings bindings = KeyBindings::forDesktop(c.desktop, program, c.shortcut);
        EXPECT_EQ(bindings.lines, QString::fromUtf8(c.lines)) << bindings.desktopName.toStdString();
        EXPECT_EQ(bindings.reportsRelease, c.reportsRelease) << bindings.desktopName.toStdString();
        // Every listed desktop comes with instructions to show next to the lines.
        EXPECT_FALSE(bindings.instructions.isEmpty());
    }
    // The none desktop yields empty bindings.
    EXPECT_TRUE(KeyBindings::forDesktop(KeyBindings::Desktop::none, program, rightAlt).isEmpty());
}

TEST(KeyBindingsTest, OnlyWordsThatNeedItAreQuoted)
{
    EXPECT_EQ(KeyBindings::shellQuoted(QStringLiteral("/usr/bin/pallex")), QStringLiteral("/usr/bin/pallex"));
    EXPECT_EQ(
        KeyBindings::shellQuoted(QStringLiteral("/home/a b/pallex")), QStringLiteral("'/home/a b/pallex'"));
    EXPECT_EQ(
        KeyBindings::shellQuoted(QStringLiteral("/opt/it's;$(rm)")), QStringLiteral("'/opt/it'\\''s;$(rm)'"));
    // An empty word still becomes '' so it stays one argument.
    EXPECT_EQ(KeyBindings::shellQuoted(QString()), QStringLiteral("''"));
}

} // namespace
} // namespace pallex::test
