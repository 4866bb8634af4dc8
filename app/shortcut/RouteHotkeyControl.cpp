// SPDX-License-Identifier: MIT
#include "app/shortcut/RouteHotkeyControl.h"

#include "app/shortcut/CommandShortcutRoute.h"
#include "app/shortcut/ShortcutSettings.h"
#include "app/support/Log.h"
#include "app/support/PreferenceKeys.h"
#include "app/support/PreferenceStore.h"

#include <QCoreApplication>

#include <algorithm>

namespace pallex {

// shortcut_ starts as the settings' effective hotkey. settings_ is held as a QPointer, so every
// later use checks that the settings still exist.
RouteHotkeyControl::RouteHotkeyControl(std::vector<std::unique_ptr<ShortcutRoute>> routes,
    ShortcutSettings &shortcut, PreferenceStore &preferences, QObject *parent)
    : QObject(parent)
    , routes_(std::move(routes))
    , settings_(&shortcut)
    , preferences_(preferences)
    , shortcut_(shortcut.effectiveHotkey())
{
    // The guard is armed by reportDown with recordingLimit() and stopped by reportUp, releaseHeld
    // and stop. Its timeout ends a dictation whose release never came.
    guard_.setSingleShot(true);
    connect(&guard_, &QTimer::timeout, this, &RouteHotkeyControl::guardExpired);
    for (const auto &route : routes_) {
        ShortcutRoute *source = route.get();
        // Only the route in use is heard, and the `pallex --press` commands, which the user
        // runs on purpose whatever else the desktop offers.
        const bool isCommands = qobject_cast<CommandShortcutRoute *>(source) != nullptr;
        // Presses and releases from any other route are dropped here.
        connect(source, &ShortcutRoute::pressed, this, [this, source, isCommands] {
            if (source == active_ || isCommands)
                routePressed();
        });
        connect(source, &ShortcutRoute::released, this, [this, source, isCommands] {
            if (source == active_ || isCommands)
                routeReleased();
        });
        if (auto *commands = qobject_cast<CommandShortcutRoute *>(source))
            connect(commands, &CommandShortcutRoute::toggled, this, [this] { routeToggled(); });
        // A trigger change is shown only when it comes from the route in use.
        connect(source, &ShortcutRoute::assignedTriggerChanged, this, [this, source] {
            if (source == active_)
                displayChanged();
        });
        connect(source, &ShortcutRoute::stoppedUnexpectedly, this, [this, source] {
            if (source != active_)
                return;
            Log::system("[Pallex] The shortcut route %s stopped", source->name());
            // Not tried again for this shortcut: a route that cannot work in this session
            // (a portal without global shortcuts) would otherwise start and stop forever.
            stoppedRoutes_.insert(source);
            active_ = nullptr;
            isHeld_ = false;
            guard_.stop();
            // start() skips stoppedRoutes_, so the route that stopped is passed over. After stop()
            // has cleared isStartWanted_, nothing is restarted.
            if (isStartWanted_)
                start(onDown_, onUp_); // the next candidate, if one works
            // start() calls displayChanged only when a route starts, so the display still has to
            // drop the lost route here.
            if (active_ == nullptr)
                displayChanged();
        });
    }
}

RouteHotkeyControl::~RouteHotkeyControl()
{
    for (const auto &route : routes_)
        if (route->isRunning())
            route->stop();
}

void RouteHotkeyControl::setPreferredRoute(const QString &name)
{
    preferredRoute_ = name;
}

void RouteHotkeyControl::openAccessSetup()
{
    // Every route here is set up in the desktop's own configuration, with the lines the
    // settings window shows.
    if (showSettings)
        showSettings();
}

void RouteHotkeyControl::configure(
    std::uint16_t keyCode, std::uint64_t modifiers, bool isModifierOnly, std::uint64_t deviceFlags)
{
    // Bits outside modifierMask and deviceMask are removed before the comparison, so they never
    // count as a change. A new shortcut clears stoppedRoutes_, which gives every route another
    // chance.
    const Shortcut shortcut { keyCode, modifiers & Shortcut::modifierMask, isModifierOnly,
        deviceFlags & Shortcut::deviceMask };
    if (shortcut == shortcut_)
        return;
    shortcut_ = shortcut;
    stoppedRoutes_.clear();
    // The route is restarted only while one is in use. When stopped, the new shortcut_ takes
    // effect at the next start().
    if (active_) {
        active_->stop();
        active_ = nullptr;
        isHeld_ = false;
        guard_.stop();
        start(onDown_, onUp_);
    }
}

void RouteHotkeyControl::start(std::function<void()> onDown, std::function<void()> onUp)
{
    onDown_ = std::move(onDown);
    onUp_ = std::move(onUp);
    isStartWanted_ = true;
    // The callbacks are replaced even when the active route keeps running.
    if (active_ && active_->isRunning())
        return;
    std::vector<ShortcutRoute *> order;
    for (const auto &route : routes_)
        order.push_back(route.get());
    // The preferred route moves to the front and the rest keep their order: [A, B, C] with
    // preferred "C" becomes [C, A, B]. An empty preference leaves the order as it is.
    std::stable_partition(order.begin(), order.end(), [this](ShortcutRoute *route) {
        return !preferredRoute_.isEmpty() && route->name() == preferredRoute_;
    });
    for (ShortcutRoute *route : order) {
        if (stoppedRoutes_.count(route) != 0)
            continue;
        // A route left running is stopped first, so it starts over with the current shortcut_.
        if (route->isRunning())
            route->stop();
        if (route->start(shortcut_)) {
            active_ = route;
            startCommands();
            Log::system("[Pallex] The shortcut comes through the %s (%s)", route->name(),
                route->reportsRelease() ? QStringLiteral("hold to talk")
                                        : QStringLiteral("press to start and stop"));
            displayChanged();
            return;
        }
        Log::system("[Pallex] The shortcut cannot come through the %s in this session", route->name());
    }
    // Every candidate failed or was skipped: active_ stays null and isStartWanted_ stays true.
    Log::system("[Pallex] No way to receive the shortcut works in this session");
}

void RouteHotkeyControl::startCommands()
{
    // The commands' routes start even when they are not the active route; the filter in the
    // constructor lets their events through.
    for (const auto &route : routes_)
        if (qobject_cast<CommandShortcutRoute *>(route.get()) && !route->isRunning())
            route->start(shortcut_);
}

void RouteHotkeyControl::stop()
{
    // Clearing this keeps a stoppedUnexpectedly handler from starting a route again.
    isStartWanted_ = false;
    for (const auto &route : routes_)
        if (route->isRunning())
            route->stop();
    active_ = nullptr;
    isHeld_ = false;
    isToggled_ = false;
    guard_.stop();
}

bool RouteHotkeyControl::isRunning() const
{
    return active_ && active_->isRunning();
}

// The guard is stopped too, so its timeout cannot call onUp_ for a dictation that has already
// ended.
void RouteHotkeyControl::releaseHeld()
{
    isHeld_ = false;
    isToggled_ = false;
    guard_.stop();
}

void RouteHotkeyControl::startCapture()
{
    if (settings_)
        settings_->startCapture();
}

void RouteHotkeyControl::stopCapture()
{
    if (settings_)
        settings_->stopCapture();
}

QString RouteHotkeyControl::displayString() const
{
    // A trigger the route reports wins over the settings' text. A result might be "Right Alt via
    // keyboard devices", or just the trigger when no route is active.
    QString trigger = active_ ? active_->assignedTrigger() : QString();
    if (trigger.isEmpty())
        trigger = settings_ ? settings_->displayString() : shortcut_.displayText();
    const QString route = routeName();
    return route.isEmpty() ? trigger : QStringLiteral("%1 via %2").arg(trigger, route);
}

QString RouteHotkeyControl::routeName() const
{
    return active_ ? active_->name() : QString();
}

std::chrono::seconds RouteHotkeyControl::recordingLimit() const
{
    // A stored value of zero or less gives the default limit.
    const std::int64_t seconds = preferences_.integer(PreferenceKeys::maxRecordingSeconds);
    return std::chrono::seconds(seconds > 0 ? seconds : PreferenceKeys::defaultMaxRecordingSeconds);
}

KeyBindings RouteHotkeyControl::keyBindings() const
{
    // The bindings use the settings' current hotkey while the settings exist, and shortcut_ after
    // that.
    return KeyBindings::forDesktop(KeyBindings::detectDesktop(QProcessEnvironment::systemEnvironment()),
        QCoreApplication::applicationFilePath(), settings_ ? settings_->effectiveHotkey() : shortcut_);
}

bool RouteHotkeyControl::isDictating() const
{
    // Without a dictation-state callback this is false: every toggle reports a press, and repeated
    // presses are never merged.
    return isDictating_ && isDictating_();
}

void RouteHotkeyControl::displayChanged()
{
    if (onDisplayChanged)
        onDisplayChanged();
}

void RouteHotkeyControl::confirmRoute()
{
    // Only the first event logs this and notifies. Once isRouteConfirmed_ is true,
    // hasAccessSetup() returns false.
    if (std::exchange(isRouteConfirmed_, true))
        return;
    Log::system("[Pallex] The shortcut works: the first event came through the %s", routeName());
    emit routeConfirmed();
    if (onAccessChanged)
        onAccessChanged();
}

void RouteHotkeyControl::routePressed()
{
    confirmRoute();
    // A route without releases turns each press into a toggle.
    if (active_ && !active_->reportsRelease()) {
        routeToggled();
        return;
    }
    // A desktop that repeats the press while the key is held: one press.
    if (isHeld_ && isDictating())
        return;
    reportDown(false);
}

void RouteHotkeyControl::routeReleased()
{
    confirmRoute();
    // A release with no hold is ignored, and so is one during a toggled dictation, which only the
    // next press ends.
    if (!isHeld_ || isToggled_)
        return;
    reportUp();
}

void RouteHotkeyControl::routeToggled()
{
    confirmRoute();
    // A running dictation ends on any toggle, however it was started.
    if (isDictating()) {
        Log::system("[Pallex] *** SHORTCUT PRESSED AGAIN *** the dictation ends");
        reportUp();
        return;
    }
    reportDown(true);
}

void RouteHotkeyControl::reportDown(bool toggled)
{
    Log::system(toggled ? "[Pallex] *** SHORTCUT PRESSED *** (recording until the next press)"
                        : "[Pallex] *** HOTKEY DOWN ***");
    isHeld_ = true;
    isToggled_ = toggled;
    // Each reported press restarts the guard with the current limit.
    guard_.start(recordingLimit());
    if (onDown_)
        onDown_();
}

void RouteHotkeyControl::reportUp()
{
    // A toggled dictation's end is logged by its caller (routeToggled or guardExpired), not here.
    if (!isToggled_)
        Log::system("[Pallex] *** HOTKEY UP ***");
    isHeld_ = false;
    isToggled_ = false;
    guard_.stop();
    if (onUp_)
        onUp_();
}

void RouteHotkeyControl::guardExpired()
{
    // A timeout after the hold has already ended does nothing.
    if (!isHeld_)
        return;
    Log::system("[Pallex] The dictation reached its longest length (%lld s) without a release; it ends",
        static_cast<long long>(recordingLimit().count()));
    reportUp();
}

} // namespace pallex
