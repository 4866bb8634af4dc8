// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/ShortcutRoute.h"
#include "app/shortcut/HotkeyControl.h"
#include "app/shortcut/Shortcut.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <memory>
#include <set>
#include <vector>

namespace pallex {

class PreferenceStore;
class ShortcutSettings;

// The shortcut where the application cannot watch the keyboard (a Wayland session): the
// press and the release come from a ShortcutRoute, the first of the candidates that
// starts in this session (the route the user set up, when there is one, is tried first).
//
// Hold to talk where the route reports releases: a press starts the dictation, the
// release ends it; repeated presses while it runs are one press. Toggle where it does
// not (or for `pallex --toggle`): one press starts the dictation, the next ends it. A
// dictation whose release never came (a compositor drops the release when another key
// goes down during the hold) ends by itself after the longest recording the
// preferences allow, and its text is pasted as after a release.
//
// The route counts as set up once the first event came through it; until then the
// shortcut offers its setup (the key binding lines in the settings window).
class RouteHotkeyControl : public QObject, public HotkeyControl {
    Q_OBJECT
public:
    // The routes in the order they are tried; at least one.
    RouteHotkeyControl(std::vector<std::unique_ptr<ShortcutRoute>> routes, ShortcutSettings &shortcut,
        PreferenceStore &preferences, QObject *parent = nullptr);
    ~RouteHotkeyControl() override;

    // The route of this name, when a candidate has it, is tried first at the next start.
    void setPreferredRoute(const QString &name);
    // Whether a dictation runs (recording or starting): a toggle starts or ends one by it.
    void setDictationState(std::function<bool()> isDictating) { isDictating_ = std::move(isDictating); }
    const std::vector<std::unique_ptr<ShortcutRoute>> &routes() const { return routes_; }
    // The route in use; null while stopped or when none could start.
    ShortcutRoute *activeRoute() const { return active_; }

    bool isTrusted() const override { return !routes_.empty(); }
    bool hasAccessSetup() const override { return !routes_.empty() && !isRouteConfirmed_; }
    void openAccessSetup() override;
    void configure(std::uint16_t keyCode, std::uint64_t modifiers, bool isModifierOnly,
        std::uint64_t deviceFlags) override;
    void start(std::function<void()> onDown, std::function<void()> onUp) override;
    void stop() override;
    bool isRunning() const override;
    // A dictation ended by other means (the popover's Stop): the next press starts afresh.
    void releaseHeld() override;
    void startCapture() override;
    void stopCapture() override;
    // The shortcut and the route that carries it: "Right Alt via desktop key binding".
    QString displayString() const override;
    QString routeName() const override;
    bool isDictationToggled() const override { return isToggled_; }
    std::chrono::seconds recordingLimit() const override;
    KeyBindings keyBindings() const override;

    // Events as a route reports them (public for the tests).
    void routePressed();
    void routeReleased();
    // A press of a route without releases, or `pallex --toggle`.
    void routeToggled();

    // The recording-length guard is armed (a press was reported and no release yet).
    bool isGuardArmed() const { return guard_.isActive(); }

signals:
    // The first event came through the route: the setup is done.
    void routeConfirmed();

private:
    bool isDictating() const;
    void displayChanged();
    void confirmRoute();
    // The commands' route runs beside whichever route is in use.
    void startCommands();
    void reportDown(bool toggled);
    void reportUp();
    void guardExpired();

    std::vector<std::unique_ptr<ShortcutRoute>> routes_;
    QPointer<ShortcutSettings> settings_;
    std::function<bool()> isDictating_;
    PreferenceStore &preferences_;
    Shortcut shortcut_;
    QString preferredRoute_;
    ShortcutRoute *active_ = nullptr;
    // Routes that stopped by themselves; skipped until the shortcut changes.
    std::set<ShortcutRoute *> stoppedRoutes_;
    bool isStartWanted_ = false;
    bool isHeld_ = false; // a press was reported, its release not yet
    bool isToggled_ = false; // the dictation runs until the next press
    bool isRouteConfirmed_ = false;
    QTimer guard_;
    std::function<void()> onDown_;
    std::function<void()> onUp_;
};

} // namespace pallex
