// SPDX-License-Identifier: MIT
#include "app/shortcut/GlobalHotkeyManager.h"

#include "app/support/Log.h"

namespace pallex {

GlobalHotkeyManager &GlobalHotkeyManager::shared()
{
    static GlobalHotkeyManager *instance = new GlobalHotkeyManager; // lives as long as the process
    return *instance;
}

GlobalHotkeyManager::GlobalHotkeyManager(QObject *parent)
    : QObject(parent)
{
    // Single-shot: it fires once, and handleCapture() restarts it on each key or modifier change,
    // so the timeout counts from the last activity.
    captureTimer_.setSingleShot(true);
    captureTimer_.setInterval(defaultCaptureTimeout);
    connect(&captureTimer_, &QTimer::timeout, this, &GlobalHotkeyManager::captureTimedOut);
    Log::debugPrint("[Pallex] GlobalHotkeyManager initialized");
}

GlobalHotkeyManager::~GlobalHotkeyManager()
{
    setEventTap(nullptr);
}

void GlobalHotkeyManager::setEventTap(EventTap *tap)
{
    std::lock_guard guard(lock_);
    if (eventTap_) {
        if (isTapRunning_)
            eventTap_->stop();
        // The old tap's callback is cleared so a late stop report from it cannot mark the new tap
        // as stopped.
        eventTap_->onStoppedUnexpectedly = nullptr;
    }
    eventTap_ = tap;
    isTapRunning_ = false;
    isStartWanted_ = false;
    isHotkeyHeld_ = false;
    if (tap)
        tap->onStoppedUnexpectedly = [this] { tapStoppedUnexpectedly(); };
}

Shortcut GlobalHotkeyManager::shortcut() const
{
    // Reads the fields without locking; start() calls it under lock_.
    return { hotkeyCode_, hotkeyModifiers_, isModifierOnlyHotkey_, deviceFlags_ };
}

bool GlobalHotkeyManager::isRunning() const
{
    // lock_ is not mutable, so the const method casts it to lock.
    std::lock_guard guard(const_cast<std::mutex &>(lock_));
    return isTapRunning_;
}

void GlobalHotkeyManager::configure(
    std::uint16_t keyCode, std::uint64_t modifiers, bool isModifierOnly, std::uint64_t deviceFlags)
{
    bool restart = false;
    {
        std::lock_guard guard(lock_);
        hotkeyCode_ = keyCode;
        // Bits outside the masks are dropped, so the stored shortcut and the handlers compare only
        // modifier and device bits.
        hotkeyModifiers_ = modifiers & Shortcut::modifierMask;
        isModifierOnlyHotkey_ = isModifierOnly;
        deviceFlags_ = deviceFlags & Shortcut::deviceMask;
        // isStartWanted_ counts too, so a tap that failed to start with the previous shortcut gets
        // another try with the new one.
        restart = isTapRunning_ || isStartWanted_;
    }
    if (isModifierOnly)
        Log::debug("[Pallex] Hotkey configured: MODIFIER-ONLY, modifiers=%llu, deviceFlags=0x%llX",
            static_cast<unsigned long long>(modifiers), static_cast<unsigned long long>(deviceFlags));
    else
        Log::debug("[Pallex] Hotkey configured: keyCode=%u, modifiers=%llu", static_cast<unsigned>(keyCode),
            static_cast<unsigned long long>(modifiers));
    if (restart) {
        // stop() clears isStartWanted_ and start() sets it again only when trusted, so a session
        // without permission stays stopped after this.
        stop();
        start();
    }
}

void GlobalHotkeyManager::start()
{
    EventTap *tap = nullptr;
    {
        std::lock_guard guard(lock_);
        tap = eventTap_;
    }
    // A missing tap is treated as an untrusted one, and isStartWanted_ is not set, so configure()
    // will not try again.
    const bool trusted = tap && tap->isTrusted();
    Log::debug("[Pallex] GlobalHotkeyManager.start() - event tap trusted: %s", trusted);
    if (!trusted) {
        Log::system("[Pallex] Cannot start GlobalHotkeyManager - keyboard access of the display required");
        return;
    }
    Shortcut wanted;
    {
        std::lock_guard guard(lock_);
        isStartWanted_ = true;
        if (isTapRunning_) {
            Log::debugPrint("[Pallex] GlobalHotkeyManager already running");
            return;
        }
        wanted = shortcut();
    }
    // lock_ is released for the tap's start; the handler takes it itself on every event. On
    // failure isStartWanted_ stays set, so the next configure() retries.
    if (!tap->start(wanted, [this](const TapEvent &event) { return handleEvent(event); })) {
        Log::print("[Pallex] Failed to create event tap");
        Log::print("[Pallex] Make sure no other application holds the shortcut's keys and the X11 display is "
                   "reachable");
        return;
    }
    bool capturing = false;
    {
        std::lock_guard guard(lock_);
        isTapRunning_ = true;
        // A capture begun while the tap was stopped is passed on now that it runs.
        capturing = isCaptureMode_;
    }
    if (capturing)
        tap->setCaptureMode(true);
    Log::debug(wanted.isModifierOnly
            ? "[Pallex] GlobalHotkeyManager STARTED - listening for modifier-only hotkey globally"
            : "[Pallex] GlobalHotkeyManager STARTED - listening for hotkey globally");
}

void GlobalHotkeyManager::stop()
{
    EventTap *tap = nullptr;
    {
        std::lock_guard guard(lock_);
        // Only a tap that was running is stopped, and outside the lock.
        if (std::exchange(isTapRunning_, false))
            tap = eventTap_;
        isStartWanted_ = false;
        isHotkeyHeld_ = false;
    }
    if (tap)
        tap->stop();
    Log::debugPrint("[Pallex] GlobalHotkeyManager stopped");
}

// Leaves isStartWanted_ set, so the next configure() restarts the tap.
void GlobalHotkeyManager::tapStoppedUnexpectedly()
{
    std::lock_guard guard(lock_);
    isTapRunning_ = false;
    isHotkeyHeld_ = false;
}

void GlobalHotkeyManager::beginCaptureMode()
{
    EventTap *tap = nullptr;
    {
        std::lock_guard guard(lock_);
        isCaptureMode_ = true;
        // Clearing the pending modifiers keeps an earlier capture's partial chord out of this one.
        pendingCaptureModifiers_ = 0;
        pendingCaptureDeviceFlags_ = 0;
        // A stopped tap is not told; start() applies the capture mode when it runs.
        if (isTapRunning_)
            tap = eventTap_;
    }
    if (tap)
        tap->setCaptureMode(true);
    captureTimer_.start();
    Log::debug("[Pallex] GlobalHotkeyManager: capture mode STARTED");
}

void GlobalHotkeyManager::captureTimedOut()
{
    {
        std::lock_guard guard(lock_);
        // The timeout may still arrive after the capture ended another way; then it is ignored.
        if (!isCaptureMode_)
            return;
    }
    finishCapture();
    // With the default 15000 ms interval the message says 15 s; the interval is still readable
    // after finishCapture() stopped the timer.
    Log::system("[Pallex] Capture cancelled: no key within %lld s",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::seconds>(captureTimer_.intervalAsDuration()).count()));
    if (onCaptureCancelled)
        onCaptureCancelled();
}

void GlobalHotkeyManager::endCaptureMode()
{
    finishCapture();
    Log::debug("[Pallex] GlobalHotkeyManager: capture mode STOPPED");
}

// Leaves the capture mode; the tap keeps swallowing until the keys are up.
void GlobalHotkeyManager::finishCapture()
{
    // Every way out of a capture ends here: the timeout, Escape, a result, or endCaptureMode().
    captureTimer_.stop();
    EventTap *tap = nullptr;
    {
        std::lock_guard guard(lock_);
        isCaptureMode_ = false;
        pendingCaptureModifiers_ = 0;
        pendingCaptureDeviceFlags_ = 0;
        if (isTapRunning_)
            tap = eventTap_;
    }
    if (tap)
        tap->setCaptureMode(false);
}

void GlobalHotkeyManager::report(std::function<void()> GlobalHotkeyManager::*callback)
{
    // Queued to this object: a manager destroyed in the meantime drops the report.
    QMetaObject::invokeMethod(
        this,
        [this, callback] {
            // The member is read when the queued call runs, so the callback in place at that time
            // is the one called, and an empty one is skipped.
            if (auto &f = this->*callback)
                f();
        },
        Qt::QueuedConnection);
}

void GlobalHotkeyManager::reportCaptured(
    std::uint64_t modifiers, std::uint64_t deviceFlags, std::uint16_t keyCode)
{
    // Same queued delivery as report(); the values are captured by copy.
    QMetaObject::invokeMethod(
        this,
        [this, modifiers, deviceFlags, keyCode] {
            if (onHotkeyCaptured)
                onHotkeyCaptured(modifiers, deviceFlags, keyCode);
        },
        Qt::QueuedConnection);
}

TapAnswer GlobalHotkeyManager::handleEvent(const TapEvent &event)
{
    bool capturing, modifierOnly, held;
    std::uint16_t keyCode;
    std::uint64_t modifiers, deviceFlags;
    {
        // One snapshot of the state under the lock; the decision below runs without it and retakes
        // it only to change the held flag.
        std::lock_guard guard(lock_);
        capturing = isCaptureMode_;
        keyCode = hotkeyCode_;
        modifiers = hotkeyModifiers_;
        modifierOnly = isModifierOnlyHotkey_;
        held = isHotkeyHeld_;
        deviceFlags = deviceFlags_;
    }
    if (capturing)
        return handleCapture(event);
    if (modifierOnly) {
        // A modifier-only shortcut ignores key events and passes them through.
        if (event.type != TapEvent::flagsChanged)
            return TapAnswer::pass;
        return handleModifierOnly(event, modifiers, deviceFlags, held);
    }
    return handleKey(event, keyCode, modifiers, held);
}

TapAnswer GlobalHotkeyManager::handleModifierOnly(
    const TapEvent &event, std::uint64_t modifiers, std::uint64_t deviceFlags, bool held)
{
    const std::uint64_t flags = event.flags;
    const std::uint64_t active = modifiers & flags & Shortcut::modifierMask;
    // With deviceFlags 0 any of the shortcut's modifiers in the event's flags counts as a press.
    // With deviceFlags set, the event must also carry one of those device bits, so the same
    // modifier with only unlisted device bits is treated as up.
    const bool pressed
        = deviceFlags == 0 ? active != 0 : active != 0 && (flags & Shortcut::deviceMask & deviceFlags) != 0;
    // Only changes of state are reported and consumed; further flag changes while held, or while
    // up, pass through.
    if (pressed && !held) {
        {
            std::lock_guard guard(lock_);
            isHotkeyHeld_ = true;
        }
        Log::debug(
            "[Pallex] *** MODIFIER HOTKEY DOWN *** (flags: 0x%llX, deviceFlags: 0x%llX, target: 0x%llX)",
            static_cast<unsigned long long>(flags),
            static_cast<unsigned long long>(flags & Shortcut::deviceMask),
            static_cast<unsigned long long>(deviceFlags));
        report(&GlobalHotkeyManager::onHotkeyDown);
        return TapAnswer::consume;
    }
    if (!pressed && held) {
        {
            std::lock_guard guard(lock_);
            isHotkeyHeld_ = false;
        }
        Log::debug(
            "[Pallex] *** MODIFIER HOTKEY UP *** (flags: %llu)", static_cast<unsigned long long>(flags));
        report(&GlobalHotkeyManager::onHotkeyUp);
        return TapAnswer::consume;
    }
    return TapAnswer::pass;
}

TapAnswer GlobalHotkeyManager::handleKey(
    const TapEvent &event, std::uint16_t keyCode, std::uint64_t modifiers, bool held)
{
    // A key up is consumed only for the held shortcut's key; if its down was passed on, the up
    // passes too.
    if (event.type == TapEvent::keyUp) {
        if (event.keyCode != keyCode || !held)
            return TapAnswer::pass;
        {
            std::lock_guard guard(lock_);
            isHotkeyHeld_ = false;
        }
        Log::debug("[Pallex] *** HOTKEY UP ***");
        report(&GlobalHotkeyManager::onHotkeyUp);
        return TapAnswer::consume;
    }
    if (event.type != TapEvent::keyDown || event.keyCode != keyCode)
        return TapAnswer::pass;
    // Modifiers must match exactly: with the default Alt+Space, Ctrl+Alt+Space carries an extra
    // bit and passes. A shortcut with modifiers 0 matches the key with any modifiers.
    if (modifiers != 0 && (event.flags & Shortcut::modifierMask) != modifiers)
        return TapAnswer::pass;
    // Repeats and a second down while held are swallowed without a report, so a press is reported
    // once.
    if (event.isAutorepeat || held)
        return TapAnswer::consume;
    {
        std::lock_guard guard(lock_);
        isHotkeyHeld_ = true;
    }
    Log::debug("[Pallex] *** HOTKEY DOWN ***");
    report(&GlobalHotkeyManager::onHotkeyDown);
    return TapAnswer::consume;
}

TapAnswer GlobalHotkeyManager::handleCapture(const TapEvent &event)
{
    const std::uint64_t flags = event.flags;
    // Key ups do not restart the timer.
    if (event.type == TapEvent::flagsChanged || event.type == TapEvent::keyDown)
        captureTimer_.start();
    if (event.type == TapEvent::flagsChanged) {
        std::uint64_t pendingModifiers, pendingDeviceFlags;
        {
            std::lock_guard guard(lock_);
            pendingModifiers = pendingCaptureModifiers_;
            pendingDeviceFlags = pendingCaptureDeviceFlags_;
        }
        // The pending set is replaced by each nonzero chord, so the last chord held before all
        // modifiers go up is the result: press Ctrl, press Alt, release Alt, release Ctrl gives
        // Ctrl alone.
        const std::uint64_t down = flags & Shortcut::modifierMask;
        if (down != 0) {
            {
                std::lock_guard guard(lock_);
                pendingCaptureModifiers_ = down;
                pendingCaptureDeviceFlags_ = flags & Shortcut::deviceMask;
            }
            Log::debug("[Pallex] Capture pending modifier: flags=0x%llX, deviceFlags=0x%llX",
                static_cast<unsigned long long>(down),
                static_cast<unsigned long long>(flags & Shortcut::deviceMask));
        } else if (pendingModifiers != 0) {
            // A release with nothing pending, such as after a refused key, captures nothing.
            finishCapture();
            Log::debug("[Pallex] Captured MODIFIER-ONLY hotkey: modifiers=0x%lX, deviceFlags=0x%llX",
                static_cast<unsigned long>(pendingModifiers),
                static_cast<unsigned long long>(pendingDeviceFlags));
            reportCaptured(pendingModifiers, pendingDeviceFlags, 0);
        }
        // Every modifier change is swallowed during a capture.
        return TapAnswer::consume;
    }
    if (event.type != TapEvent::keyDown)
        return TapAnswer::pass;
    const std::uint16_t keyCode = event.keyCode;
    // Shift still types a character; Ctrl, Alt or Super do not.
    if (event.typesCharacter && (flags & Shortcut::modifierMask & ~Shortcut::shiftBit) == 0) {
        {
            // Releasing a Shift held with it must not capture Shift alone.
            std::lock_guard guard(lock_);
            pendingCaptureModifiers_ = 0;
            pendingCaptureDeviceFlags_ = 0;
        }
        Log::system("[Pallex] Capture refused keyCode=%d: it types a character and needs Ctrl, Alt or Super",
            static_cast<int>(keyCode));
        // The refusal is queued like the reports, and the capture goes on.
        QMetaObject::invokeMethod(
            this,
            [this, keyCode] {
                if (onCaptureRefused)
                    onCaptureRefused(keyCode);
            },
            Qt::QueuedConnection);
        return TapAnswer::consume;
    }
    // The capture ends before the result is reported, so later events reach the shortcut handlers
    // again.
    finishCapture();
    // Escape cancels whatever modifiers are held with it.
    if (keyCode == Shortcut::escapeKeyCode) {
        Log::debug("[Pallex] Capture cancelled via Escape");
        report(&GlobalHotkeyManager::onCaptureCancelled);
        return TapAnswer::consume;
    }
    const std::uint64_t modifiers = flags & Shortcut::modifierMask;
    Log::debug("[Pallex] Captured KEY hotkey: keyCode=%d, modifiers=0x%lX", static_cast<int>(keyCode),
        static_cast<unsigned long>(modifiers));
    // A key result has device flags 0; handleKey() does not look at device flags.
    reportCaptured(modifiers, 0, keyCode);
    return TapAnswer::consume;
}

} // namespace pallex
