// SPDX-License-Identifier: MIT
#include "app/shortcut/RouteHotkeyControl.h"

#include "app/dictation/AppState.h"
#include "app/shortcut/CommandShortcutRoute.h"
#include "app/support/Log.h"
#include "app/support/PreferenceKeys.h"
#include "app/support/PreferenceStore.h"

#include <QCoreApplication>

#include <algorithm>

namespace pallex {

RouteHotkeyControl::RouteHotkeyControl(std::vector<std::unique_ptr<ShortcutRoute>> routes, AppState &appState,
    PreferenceStore &preferences, QObject *parent)
    : QObject(parent)
    , routes_(std::move(routes))
    , appState_(&appState)
    , preferences_(preferences)
    , shortcut_(appState.effectiveHotkey())
{
    guard_.setSingleShot(true);
    connect(&guard_, &QTimer::timeout, this, &RouteHotkeyControl::guardExpired);
    for (const auto &route : routes_) {
        ShortcutRoute *source = route.get();
        // Only the route in use is heard.
        connect(source, &ShortcutRoute::pressed, this, [this, source] {
            if (source == active_)
                routePressed();
        });
        connect(source, &ShortcutRoute::released, this, [this, source] {
            if (source == active_)
                routeReleased();
        });
        if (auto *commands = qobject_cast<CommandShortcutRoute *>(source))
            connect(commands, &CommandShortcutRoute::toggled, this, [this, source] {
                if (source == active_)
                    routeToggled();
            });
        connect(source, &ShortcutRoute::stoppedUnexpectedly, this, [this, source] {
            if (source != active_)
                return;
            Log::system("[Pallex] The shortcut route %@ stopped", source->name());
            active_ = nullptr;
            isHeld_ = false;
            guard_.stop();
            if (isStartWanted_)
                start(onDown_, onUp_); // the next candidate, if one works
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
    const Shortcut shortcut { keyCode, modifiers & Shortcut::modifierMask, isModifierOnly,
        deviceFlags & Shortcut::deviceMask };
    if (shortcut == shortcut_)
        return;
    shortcut_ = shortcut;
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
    if (active_ && active_->isRunning())
        return;
    std::vector<ShortcutRoute *> order;
    for (const auto &route : routes_)
        order.push_back(route.get());
    std::stable_partition(order.begin(), order.end(), [this](ShortcutRoute *route) {
        return !preferredRoute_.isEmpty() && route->name() == preferredRoute_;
    });
    for (ShortcutRoute *route : order) {
        if (route->isRunning())
            route->stop();
        if (route->start(shortcut_)) {
            active_ = route;
            Log::system("[Pallex] The shortcut comes through the %@ (%@)", route->name(),
                route->reportsRelease() ? QStringLiteral("hold to talk")
                                        : QStringLiteral("press to start and stop"));
            return;
        }
        Log::system("[Pallex] The shortcut cannot come through the %@ in this session", route->name());
    }
    Log::system("[Pallex] No way to receive the shortcut works in this session");
}

void RouteHotkeyControl::stop()
{
    isStartWanted_ = false;
    if (active_)
        active_->stop();
    active_ = nullptr;
    isHeld_ = false;
    isToggled_ = false;
    guard_.stop();
}

bool RouteHotkeyControl::isRunning() const
{
    return active_ && active_->isRunning();
}

void RouteHotkeyControl::startCapture()
{
    if (appState_)
        appState_->startCapture();
}

void RouteHotkeyControl::stopCapture()
{
    if (appState_)
        appState_->stopCapture();
}

QString RouteHotkeyControl::displayString() const
{
    QString trigger = active_ ? active_->assignedTrigger() : QString();
    if (trigger.isEmpty())
        trigger = appState_ ? appState_->hotkeyDisplayString() : shortcut_.displayText();
    const QString route = routeName();
    return route.isEmpty() ? trigger : QStringLiteral("%1 via %2").arg(trigger, route);
}

QString RouteHotkeyControl::routeName() const
{
    return active_ ? active_->name() : QString();
}

std::chrono::seconds RouteHotkeyControl::recordingLimit() const
{
    const std::int64_t seconds = preferences_.integer(PreferenceKeys::maxRecordingSeconds);
    return std::chrono::seconds(seconds > 0 ? seconds : PreferenceKeys::defaultMaxRecordingSeconds);
}

KeyBindings RouteHotkeyControl::keyBindings() const
{
    return KeyBindings::forDesktop(KeyBindings::detectDesktop(QProcessEnvironment::systemEnvironment()),
        QCoreApplication::applicationFilePath(), appState_ ? appState_->effectiveHotkey() : shortcut_);
}

bool RouteHotkeyControl::isDictating() const
{
    return appState_ && (appState_->isRecording() || appState_->isStartingRecording());
}

void RouteHotkeyControl::confirmRoute()
{
    if (std::exchange(isRouteConfirmed_, true))
        return;
    Log::system("[Pallex] The shortcut works: the first event came through the %@", routeName());
    emit routeConfirmed();
    if (onAccessChanged)
        onAccessChanged();
}

void RouteHotkeyControl::routePressed()
{
    confirmRoute();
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
    if (!isHeld_ || isToggled_)
        return;
    reportUp();
}

void RouteHotkeyControl::routeToggled()
{
    confirmRoute();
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
    guard_.start(recordingLimit());
    if (onDown_)
        onDown_();
}

void RouteHotkeyControl::reportUp()
{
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
    if (!isHeld_)
        return;
    Log::system("[Pallex] The dictation reached its longest length (%lld s) without a release; it ends",
        static_cast<long long>(recordingLimit().count()));
    reportUp();
}

} // namespace pallex
