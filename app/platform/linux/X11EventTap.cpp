// SPDX-License-Identifier: MIT
#include "app/platform/linux/X11EventTap.h"

#include "app/platform/linux/X11Connection.h"
#include "app/platform/linux/X11KeyTable.h"
#include "app/platform/linux/X11PostedKeys.h"
#include "app/support/Log.h"

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XKBstr.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstring>

namespace pallex {

namespace {

// This is checked before any X connection is tried, because $DISPLAY may still name an Xwayland
// server in such a session.
bool isWaylandSession()
{
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// Group 0, level 0 is the unshifted keysym of the first layout, so a key maps to one keysym
// whatever Shift or the active group is; for example, the A key gives XK_a.
unsigned long keysymOf(Display *display, unsigned keycode)
{
    return XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 0);
}

// The X modifier masks that Alt, Super and Num Lock are on in the current mapping.
struct ModifierMasks {
    unsigned alt = 0;
    unsigned super = 0;
    unsigned numLock = 0;
};

// Scans Mod1 to Mod5 of the modifier mapping, where each modifier has max_keypermod keycode slots
// at index mod * max_keypermod + i. For example, Alt_L in the Mod1 row (index 3) sets alt to 1 <<
// 3, which is Mod1Mask. Different keys in one row can set more than one mask.
ModifierMasks modifierMasks(Display *display)
{
    ModifierMasks masks;
    XModifierKeymap *map = XGetModifierMapping(display);
    if (map) {
        for (int mod = Mod1MapIndex; mod <= Mod5MapIndex; ++mod) {
            for (int i = 0; i < map->max_keypermod; ++i) {
                const KeyCode keycode = map->modifiermap[mod * map->max_keypermod + i];
                if (!keycode)
                    continue;
                const unsigned long sym = keysymOf(display, keycode);
                if (sym == XK_Alt_L || sym == XK_Alt_R)
                    masks.alt |= 1u << mod;
                else if (sym == XK_Super_L || sym == XK_Super_R)
                    masks.super |= 1u << mod;
                else if (sym == XK_Num_Lock)
                    masks.numLock |= 1u << mod;
            }
        }
        XFreeModifiermap(map);
    }
    // When no key carries Alt or Super, the conventional Mod1 and Mod4 are used so a grab still
    // has a mask. Num Lock has no such fallback, and its zero mask only produces duplicate lock
    // variants, which are then dropped.
    if (!masks.alt)
        masks.alt = Mod1Mask;
    if (!masks.super)
        masks.super = Mod4Mask;
    return masks;
}

// Function, cursor, modifier and vendor keys type nothing; everything else does (Latin-1,
// the other legacy character sets, Unicode keysyms, dead keys, the keypad's digits).
bool typesCharacter(unsigned long sym)
{
    // Return and the keypad's Enter and Space lie in the 0xff00 block, so they must be accepted
    // before the range test below rejects that block.
    if (sym == XK_Return || sym == XK_KP_Enter || sym == XK_KP_Space)
        return true;
    // This range runs from the keypad operators through the decimal key to the digits.
    if (sym >= XK_KP_Multiply && sym <= XK_KP_9)
        return true;
    if (sym == 0 || (sym >= 0xff00 && sym <= 0xffff) || (sym >= 0xfd00 && sym <= 0xfdff))
        return false;
    if (sym >= 0xfe00 && sym <= 0xfeff) // dead keys compose characters; the rest are ISO controls
        return sym >= XK_dead_grave && sym <= 0xfe9f;
    // Unicode keysyms are 0x01000000 plus the code point, so this bound admits U+0000 to U+10FFFF;
    // for example, 0x010020AC is U+20AC.
    if (sym >= 0x01000000)
        return sym <= 0x0110ffff;
    // Anything below 0x10000 that is outside the blocks handled above belongs to the legacy
    // character sets.
    return sym < 0x10000;
}

} // namespace

X11EventTap::X11EventTap(QObject *parent)
    : QObject(parent)
{
}

X11EventTap::~X11EventTap()
{
    // Stopping releases every grab and closes the connection before the object goes away.
    stop();
}

// A running tap counts as trusted. Otherwise a throwaway connection checks for XInput2 and XTest
// and is closed on return, so checking never starts anything.
bool X11EventTap::isTrusted()
{
    if (isWaylandSession()) {
        // std::exchange makes the log line appear once per tap object, however often this is
        // polled.
        if (!std::exchange(hasLoggedNoDisplay_, true))
            Log::system("[Pallex] Wayland session: the global shortcut needs a Wayland backend, which this "
                        "version does not have yet; the shortcut stays off");
        return false;
    }
    if (connection_ && !connection_->isLost())
        return true;
    auto connection = X11Connection::open();
    if (!connection) {
        if (!std::exchange(hasLoggedNoDisplay_, true))
            Log::system("[Pallex] No X11 display: the global shortcut stays off");
        return false;
    }
    // The XTest query overwrites event, error, major and minor, but the && order means XInput2 has
    // already been checked by then, and only the result of each call counts.
    int opcode, event, error, major = 2, minor = 0;
    Display *display = connection->display();
    return XQueryExtension(display, "XInputExtension", &opcode, &event, &error)
        && XIQueryVersion(display, &major, &minor) == Success
        && XTestQueryExtension(display, &event, &error, &major, &minor);
}

bool X11EventTap::start(const KeyChord &shortcut, Handler handler)
{
    // Any earlier session is torn down first, so start also works as a restart. Every failure path
    // below resets connection_, which keeps isRunning false.
    stop();
    connection_ = X11Connection::open();
    if (!connection_) {
        Log::system("[Pallex] No X11 display: the global shortcut stays off");
        return false;
    }
    Display *display = connection_->display();
    int event, error, major = 2, minor = 2;
    if (!XQueryExtension(display, "XInputExtension", &xiOpcode_, &event, &error)
        || XIQueryVersion(display, &major, &minor) != Success) {
        Log::system("[Pallex] The X11 display has no XInput2 extension");
        connection_.reset();
        return false;
    }
    // With detectable autorepeat, a held key repeats its presses without synthetic releases, so a
    // held shortcut key does not appear to go up and down.
    XkbSetDetectableAutoRepeat(display, True, nullptr);

    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask { XIAllMasterDevices, sizeof bits, bits };
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);

    // Grabs already made for some keycodes disappear when the connection is reset, because closing
    // it releases them.
    if (!grabShortcut(shortcut)) {
        connection_.reset();
        grabbedKeycodes_.clear();
        return false;
    }

    // Posted keys recorded before this start would otherwise be matched against the user's first
    // keys.
    X11PostedKeys::shared().clear();
    // Keys already down when the tap starts count for the flags of the next events.
    char keys[32];
    XQueryKeymap(display, keys);
    // XQueryKeymap fills 32 bytes with one bit per keycode; for example, keycode 38 is bit 6 of
    // byte 4. Keycodes below 8 are never used by X.
    for (unsigned keycode = 8; keycode < 256; ++keycode)
        if (keys[keycode / 8] & (1 << (keycode % 8)))
            pressed_.insert(keycode);

    handler_ = std::move(handler);
    notifier_ = new QSocketNotifier(ConnectionNumber(display), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &X11EventTap::readEvents);
    // Xlib reads events into its own queue while waiting for replies; those never wake
    // the socket notifier.
    if (auto *dispatcher = QAbstractEventDispatcher::instance())
        aboutToBlock_ = connect(
            dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &X11EventTap::readQueuedEvents);
    // The flush sends the event selection and the grabs before control returns to the event loop.
    XFlush(display);
    return true;
}

// Every keycode whose unshifted keysym matches is grabbed, so a shortcut works from either of two
// keys with the same symbol, such as both Ctrl keys.
bool X11EventTap::grabShortcut(const KeyChord &shortcut)
{
    Display *display = connection_->display();
    int minKeycode = 8, maxKeycode = 255;
    XDisplayKeycodes(display, &minKeycode, &maxKeycode);

    std::set<unsigned> keycodes;
    for (int keycode = minKeycode; keycode <= maxKeycode; ++keycode) {
        const unsigned long sym = keysymOf(display, keycode);
        // A modifier key matches when its modifier bit is in the chord and, if deviceFlags is set,
        // its side bit is too; this is how a shortcut can be limited to right Alt only.
        if (shortcut.isModifierOnly) {
            const auto modifier = X11KeyTable::modifierForKeysym(sym);
            if (modifier && (modifier->modifierBit & shortcut.modifiers)
                && (shortcut.deviceFlags == 0 || (modifier->deviceBit & shortcut.deviceFlags)))
                keycodes.insert(keycode);
        } else {
            const auto code = X11KeyTable::keyCodeForKeysym(sym);
            // Keysyms with no table entry get unnamedKeyBase + keycode, the same code handleKey
            // reports, so a shortcut recorded from such a key grabs that same key.
            const std::uint16_t own = code ? *code : X11KeyTable::unnamedKeyBase + keycode;
            if (own == shortcut.keyCode)
                keycodes.insert(keycode);
        }
    }
    if (keycodes.empty()) {
        Log::system("[Pallex] No key of this keyboard gives the shortcut %s", shortcut.displayText());
        return false;
    }

    std::vector<unsigned> modifierSets;
    if (shortcut.isModifierOnly || shortcut.modifiers == 0) {
        // AnyModifier grabs the key whatever is held, which is needed when the chord names no
        // fixed modifier set.
        modifierSets.push_back(AnyModifier);
    } else {
        const ModifierMasks masks = modifierMasks(display);
        unsigned base = 0;
        if (shortcut.modifiers & KeyChord::shiftBit)
            base |= ShiftMask;
        if (shortcut.modifiers & KeyChord::controlBit)
            base |= ControlMask;
        if (shortcut.modifiers & KeyChord::altBit)
            base |= masks.alt;
        if (shortcut.modifiers & KeyChord::superBit)
            base |= masks.super;
        // Caps Lock and Num Lock must not let the key through.
        for (unsigned locks : { 0u, unsigned(LockMask), masks.numLock, LockMask | masks.numLock })
            if (std::find(modifierSets.begin(), modifierSets.end(), base | locks) == modifierSets.end())
                modifierSets.push_back(base | locks);
    }

    // The trap syncs after each keycode, so a conflict such as BadAccess from another client's
    // existing grab is attributed to that key.
    X11Connection::ErrorTrap trap(*connection_);
    const Window root = DefaultRootWindow(display);
    for (unsigned keycode : keycodes) {
        // GrabModeSync for the keyboard freezes it when the grab activates, so handleGrabbedKey
        // decides for each event whether to replay it.
        for (unsigned modifiers : modifierSets)
            XGrabKey(display, keycode, modifiers, root, False, GrabModeAsync, GrabModeSync);
        if (const int error = trap.sync()) {
            const char *name = XKeysymToString(keysymOf(display, keycode));
            Log::system(
                "[Pallex] Shortcut %s conflicts with another application, which already grabs its key "
                "%s (X error %d)",
                shortcut.displayText(), name ? name : "?", error);
            // Grabs made for earlier keycodes remain until start resets the connection.
            return false;
        }
    }
    grabbedKeycodes_ = std::move(keycodes);
    return true;
}

void X11EventTap::stop()
{
    // The notifier is deleted later because stop can run inside its own activated signal, through
    // the handler.
    if (notifier_) {
        notifier_->setEnabled(false);
        notifier_->deleteLater();
        notifier_ = nullptr;
    }
    disconnect(aboutToBlock_);
    handler_ = nullptr;
    pressed_.clear();
    recentKeys_ = {};
    grabbedKeycodes_.clear();
    isCaptureGrabbed_ = false;
    isCaptureWanted_ = false;
    connection_.reset(); // closing the connection releases every grab
}

bool X11EventTap::isRunning() const
{
    return connection_ && !connection_->isLost();
}

void X11EventTap::setCaptureMode(bool capturing)
{
    // The wish is kept even when the tap is not running. A failed grab leaves isCaptureGrabbed_
    // false, so the shortcut's own grabs keep working.
    isCaptureWanted_ = capturing;
    if (!isRunning())
        return;
    Display *display = connection_->display();
    if (capturing && !isCaptureGrabbed_) {
        const int result = XGrabKeyboard(
            display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (result == GrabSuccess)
            isCaptureGrabbed_ = true;
        else
            Log::system("[Pallex] Could not grab the keyboard for the shortcut capture (status %d); keys may "
                        "reach the focused window",
                result);
        XFlush(display);
    }
    // Turning capture off releases the grab only once every key is up, so the release of a key
    // pressed during capture does not reach the focused window. handleKey tries again after each
    // event.
    releaseCaptureGrabWhenIdle();
}

void X11EventTap::releaseCaptureGrabWhenIdle()
{
    if (!isCaptureGrabbed_ || isCaptureWanted_ || !pressed_.empty() || !isRunning())
        return;
    XUngrabKeyboard(connection_->display(), CurrentTime);
    XFlush(connection_->display());
    isCaptureGrabbed_ = false;
}

// Uses the tap's connection when it is running, otherwise a temporary one that closes on return.
// It looks for the key named RALT and checks its level-one keysym; a layout that maps it to Alt_R,
// or a keyboard with no RALT, gives false.
bool X11EventTap::isRightAltAltGr()
{
    std::unique_ptr<X11Connection> own;
    X11Connection *connection = connection_.get();
    if (!isRunning()) {
        own = X11Connection::open();
        connection = own.get();
    }
    if (!connection)
        return false;
    Display *display = connection->display();
    bool isAltGr = false;
    XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd);
    if (keyboard && XkbGetNames(display, XkbKeyNamesMask, keyboard) == Success && keyboard->names) {
        for (int keycode = keyboard->min_key_code; keycode <= keyboard->max_key_code; ++keycode) {
            if (std::strncmp(keyboard->names->keys[keycode].name, "RALT", XkbKeyNameLength) == 0) {
                const unsigned long sym = keysymOf(display, keycode);
                isAltGr = sym == XK_ISO_Level3_Shift || sym == XK_Mode_switch;
                break;
            }
        }
    }
    // XkbFreeKeyboard with freeAll True also frees the names fetched into the same description.
    if (keyboard)
        XkbFreeKeyboard(keyboard, 0, True);
    return isAltGr;
}

// This runs just before the event loop sleeps. QueuedAlready only looks at Xlib's local queue
// without reading the socket, so the check costs no round trip.
void X11EventTap::readQueuedEvents()
{
    if (isRunning() && XEventsQueued(connection_->display(), QueuedAlready) > 0)
        readEvents();
}

void X11EventTap::readEvents()
{
    // The handler may stop the tap, which resets connection_ and ends the loop. That is why the
    // loss check after it tests connection_ before using it.
    while (isRunning() && XPending(connection_->display()) > 0) {
        XEvent event;
        XNextEvent(connection_->display(), &event);
        dispatch(event);
    }
    if (connection_ && connection_->isLost())
        displayLost();
}

void X11EventTap::dispatch(XEvent &event)
{
    Display *display = connection_->display();

    if (event.type == GenericEvent && event.xcookie.extension == xiOpcode_
        && (event.xcookie.evtype == XI_RawKeyPress || event.xcookie.evtype == XI_RawKeyRelease)) {
        // The cookie's data must be fetched before use and freed afterwards. The fields are copied
        // out first, so handleKey, which may stop the tap and close the display, never touches
        // freed data.
        if (!XGetEventData(display, &event.xcookie))
            return;
        const auto *raw = static_cast<XIRawEvent *>(event.xcookie.data);
        const unsigned keycode = raw->detail;
        const bool isPress = event.xcookie.evtype == XI_RawKeyPress;
        const bool isRepeat = (raw->flags & XIKeyRepeat) != 0;
        const unsigned long time = raw->time;
        XFreeEventData(display, &event.xcookie);
        handleKey(keycode, isPress, time, isRepeat);
    } else if (event.type == KeyPress || event.type == KeyRelease) {
        // While one of our grabs is active the server sends us core events instead of
        // raw ones (the event that starts a grab comes as both).
        const bool isOwn = handleKey(event.xkey.keycode, event.type == KeyPress, event.xkey.time, false);
        // handleKey may have stopped the tap through the handler.
        if (isRunning())
            handleGrabbedKey(event, isOwn);
    }
}

// Duplicates are caught with a ring of the last eight events, keyed on keycode, direction and
// server time. Each new event overwrites slot nextRecentKey_ % 8, so the ninth event replaces slot
// 0.
bool X11EventTap::handleKey(unsigned keycode, bool isPress, unsigned long time, bool isRepeat)
{
    // The same key event seen both as raw and as core event counts once.
    const auto seen = std::find_if(recentKeys_.begin(), recentKeys_.end(), [&](const RecentKey &key) {
        return key.keycode == keycode && key.isPress == isPress && key.time == time;
    });
    if (seen != recentKeys_.end())
        return seen->isOwn;
    // take consumes the matching posted key, so it is asked once per event; the ring keeps its
    // answer for the duplicate copy.
    const bool isOwn = X11PostedKeys::shared().take(keycode, isPress);
    recentKeys_[nextRecentKey_++ % recentKeys_.size()] = { keycode, isPress, time, isOwn };
    if (isOwn)
        return true;

    const unsigned long sym = keysymOf(connection_->display(), keycode);
    const auto modifier = X11KeyTable::modifierForKeysym(sym);
    const bool wasDown = pressed_.count(keycode) > 0;
    if (isPress)
        pressed_.insert(keycode);
    else
        pressed_.erase(keycode);

    TapEvent event;
    if (modifier) {
        if (isPress == wasDown) // modifiers do not repeat; a release of a key never seen down says nothing
            return false;
        event.type = TapEvent::flagsChanged;
        event.keyCode = modifier->keyCode;
    } else {
        const auto code = X11KeyTable::keyCodeForKeysym(sym);
        event.type = isPress ? TapEvent::keyDown : TapEvent::keyUp;
        event.keyCode = code ? *code : static_cast<std::uint16_t>(X11KeyTable::unnamedKeyBase + keycode);
        // A press of a key that is already down counts as a repeat even without XIKeyRepeat, which
        // covers core events from a grab, since those are passed in with isRepeat false.
        event.isAutorepeat = isPress && (wasDown || isRepeat);
        event.typesCharacter = typesCharacter(sym);
    }
    // The flags are computed after pressed_ is updated, so a modifier press includes its own bit
    // and its release no longer does.
    event.flags = currentFlags();
    // The handler may stop or restart the tap.
    if (Handler handler = handler_)
        handler(event);
    // This lets a capture that ended while keys were held drop its grab once the last key is up.
    releaseCaptureGrabWhenIdle();
    return false;
}

// The flags are rebuilt from the keys currently down; for example, Left Shift and Right Ctrl held
// together give both modifier bits and both device bits.
std::uint64_t X11EventTap::currentFlags() const
{
    std::uint64_t flags = 0;
    for (unsigned keycode : pressed_)
        if (const auto modifier = X11KeyTable::modifierForKeysym(keysymOf(connection_->display(), keycode)))
            flags |= modifier->modifierBit | modifier->deviceBit;
    return flags;
}

// A core key event reaches this connection only through one of its grabs.
void X11EventTap::handleGrabbedKey(const XEvent &event, bool isOwn)
{
    if (isCaptureGrabbed_ || !isRunning())
        return; // the capture's grab is asynchronous and swallows everything
    Display *display = connection_->display();
    const unsigned keycode = event.xkey.keycode;
    if (isOwn && event.type == KeyPress)
        // A key of our own that activated the shortcut's grab goes on to the focused window.
        XAllowEvents(display, ReplayKeyboard, CurrentTime);
    else if (grabbedKeycodes_.count(keycode))
        // Keep the keyboard frozen after the next event, so that it can still be replayed.
        XAllowEvents(display, event.type == KeyPress ? SyncKeyboard : AsyncKeyboard, CurrentTime);
    else
        // Not the shortcut: the grab ends and the key goes to the focused window.
        XAllowEvents(display, ReplayKeyboard, CurrentTime);
    // Without the flush, the XAllowEvents request could wait in Xlib's buffer and leave the
    // keyboard frozen.
    XFlush(display);
}

void X11EventTap::displayLost()
{
    Log::system("[Pallex] X11 display connection lost: global shortcut stopped");
    // Stopping first lets the callback start a new tap on a fresh connection.
    stop();
    if (onStoppedUnexpectedly)
        onStoppedUnexpectedly();
}

} // namespace pallex
