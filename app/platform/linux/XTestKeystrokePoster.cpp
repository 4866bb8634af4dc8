// SPDX-License-Identifier: MIT
#include "app/platform/linux/XTestKeystrokePoster.h"

#include "app/platform/KeyChord.h"
#include "app/platform/linux/X11Connection.h"
#include "app/platform/linux/X11KeyTable.h"
#include "app/platform/linux/X11PostedKeys.h"
#include "app/support/Log.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace pallex {

namespace {

using namespace std::chrono_literals;

// How long the spare keycodes keep their keysyms after the last typed key.
constexpr auto restoreDelay = 3s;
// Before a spare keycode gets another keysym within one text: time for the receiving
// window to read the key events typed with the previous one.
constexpr auto remapPause = 300ms;

// A key event of our own, noted so that the event tap leaves it out.
void postKey(Display *display, unsigned keycode, bool isPress)
{
    X11PostedKeys::shared().note(keycode, isPress);
    XTestFakeKeyEvent(display, keycode, isPress ? True : False, CurrentTime);
}

} // namespace

XTestKeystrokePoster::XTestKeystrokePoster()
{
    restoreTimer_.setSingleShot(true);
    restoreTimer_.setInterval(restoreDelay);
    QObject::connect(&restoreTimer_, &QTimer::timeout, [this] { restoreKeyboardMap(); });
}

XTestKeystrokePoster::~XTestKeystrokePoster()
{
    restoreKeyboardMap();
}

bool XTestKeystrokePoster::connect()
{
    if (connection_ && !connection_->isLost())
        return true;
    remapped_.clear(); // a new server, or the old one restarted: nothing of ours is mapped
    connection_ = X11Connection::open();
    int event, error, major, minor;
    if (connection_ && !XTestQueryExtension(connection_->display(), &event, &error, &major, &minor))
        connection_.reset();
    return connection_ != nullptr;
}

// The key whose first level types the keysym in the active group; any key that has it
// otherwise.
unsigned XTestKeystrokePoster::keycodeFor(std::uint16_t keyCode) const
{
    Display *display = connection_->display();
    const unsigned long keysym = X11KeyTable::keysymForKeyCode(keyCode);
    if (!keysym)
        return 0;
    XkbStateRec state {};
    XkbGetState(display, XkbUseCoreKbd, &state);
    int minKeycode = 8, maxKeycode = 255;
    XDisplayKeycodes(display, &minKeycode, &maxKeycode);
    for (int keycode = minKeycode; keycode <= maxKeycode; ++keycode)
        if (XkbKeycodeToKeysym(display, keycode, state.group, 0) == keysym)
            return keycode;
    return XKeysymToKeycode(display, keysym);
}

void XTestKeystrokePoster::releaseHeldModifiers(const std::vector<unsigned> &keep)
{
    Display *display = connection_->display();
    char keys[32];
    XQueryKeymap(display, keys);
    for (unsigned code = 8; code < 256; ++code) {
        const bool isDown = (keys[code / 8] & (1 << (code % 8))) != 0;
        if (!isDown || std::find(keep.begin(), keep.end(), code) != keep.end())
            continue;
        const auto modifier = X11KeyTable::modifierForKeysym(XkbKeycodeToKeysym(display, code, 0, 0));
        // Not noted as our own: a key held on the physical keyboard is not released by
        // XTEST, and the user's own release must still reach the event tap.
        if (modifier && modifier->modifierBit != KeyChord::capsLockBit)
            XTestFakeKeyEvent(display, code, False, CurrentTime);
    }
}

bool XTestKeystrokePoster::postKeyEvent(std::uint16_t keyCode, bool keyDown, std::uint64_t flags)
{
    if (!connect())
        return false;
    Display *display = connection_->display();
    const unsigned keycode = keycodeFor(keyCode);
    if (!keycode)
        return false;

    if (keyDown) {
        std::vector<unsigned> wanted;
        auto want = [&](unsigned long keysym) {
            if (const KeyCode code = XKeysymToKeycode(display, keysym))
                if (std::find(wanted.begin(), wanted.end(), code) == wanted.end())
                    wanted.push_back(code);
        };
        if (flags & (KeyChord::superBit | KeyChord::controlBit))
            want(XK_Control_L);
        if (flags & KeyChord::shiftBit)
            want(XK_Shift_L);
        if (flags & KeyChord::altBit)
            want(XK_Alt_L);

        char keys[32];
        XQueryKeymap(display, keys);
        auto isDown = [&](unsigned code) { return (keys[code / 8] & (1 << (code % 8))) != 0; };
        releaseHeldModifiers(wanted);
        pressedModifiers_.clear();
        for (unsigned code : wanted) {
            if (isDown(code))
                continue;
            postKey(display, code, true);
            pressedModifiers_.push_back(code);
        }
        postKey(display, keycode, true);
    } else {
        postKey(display, keycode, false);
        for (auto it = pressedModifiers_.rbegin(); it != pressedModifiers_.rend(); ++it)
            postKey(display, *it, false);
        pressedModifiers_.clear();
    }
    XFlush(display);
    return !connection_->isLost();
}

unsigned long XTestKeystrokePoster::keysymForCharacter(char32_t character)
{
    if (character == U'\n')
        return XK_Return;
    if (character == U'\t')
        return XK_Tab;
    if (character < 0x20 || (character >= 0x7f && character < 0xa0) || character > 0x10ffff)
        return 0;
    // Latin-1 keysyms are the characters themselves; every other one has a Unicode keysym.
    if (character < 0x100)
        return character;
    return 0x01000000 | character;
}

// Keycodes with no keysym on any level and no modifier, and the ones still holding a
// keysym of ours.
std::vector<unsigned> XTestKeystrokePoster::spareKeycodes()
{
    Display *display = connection_->display();
    int minKeycode = 8, maxKeycode = 255;
    XDisplayKeycodes(display, &minKeycode, &maxKeycode);
    int perKeycode = 0;
    KeySym *map = XGetKeyboardMapping(display, minKeycode, maxKeycode - minKeycode + 1, &perKeycode);
    if (!map)
        return {};
    std::vector<bool> isModifier(256, false);
    if (XModifierKeymap *modifiers = XGetModifierMapping(display)) {
        for (int i = 0; i < 8 * modifiers->max_keypermod; ++i)
            isModifier[modifiers->modifiermap[i]] = true;
        XFreeModifiermap(modifiers);
    }
    std::vector<unsigned> spare;
    std::vector<Remapped> stillOurs;
    for (int keycode = minKeycode; keycode <= maxKeycode; ++keycode) {
        const KeySym *syms = map + (keycode - minKeycode) * perKeycode;
        const auto ours = std::find_if(remapped_.begin(), remapped_.end(),
            [&](const Remapped &r) { return r.keycode == unsigned(keycode); });
        if (ours != remapped_.end() && syms[0] == ours->keysym) {
            stillOurs.push_back(*ours);
            spare.push_back(keycode);
            continue;
        }
        if (isModifier[keycode])
            continue;
        if (std::all_of(syms, syms + perKeycode, [](KeySym sym) { return sym == NoSymbol; }))
            spare.push_back(keycode);
    }
    XFree(map);
    // A layout switch rewrote the map: what it gave those keycodes stays.
    remapped_ = std::move(stillOurs);
    return spare;
}

void XTestKeystrokePoster::remap(unsigned keycode, unsigned long keysym)
{
    // The same keysym on both levels: a Shift the user holds changes nothing.
    KeySym syms[2] = { keysym, keysym };
    XChangeKeyboardMapping(connection_->display(), static_cast<int>(keycode), 2, syms, 1);
    const auto ours = std::find_if(
        remapped_.begin(), remapped_.end(), [&](const Remapped &r) { return r.keycode == keycode; });
    if (ours != remapped_.end())
        ours->keysym = keysym;
    else
        remapped_.push_back({ keycode, keysym });
}

bool XTestKeystrokePoster::typeText(const QString &text)
{
    if (!connect())
        return false;
    restoreTimer_.stop();
    Display *display = connection_->display();
    std::vector<unsigned long> keysyms;
    for (const char32_t character : text.toUcs4())
        if (const unsigned long keysym = keysymForCharacter(character))
            keysyms.push_back(keysym);
    if (keysyms.empty())
        return true;

    const std::vector<unsigned> spare = spareKeycodes();
    if (spare.empty()) {
        Log::system("[Pallex] The keyboard map has no free keycode to type with");
        if (!remapped_.empty())
            restoreTimer_.start();
        return false;
    }
    releaseHeldModifiers({});

    // A character on the first level of a key in the active group is typed with that
    // key (unless Caps Lock is on); the keymap stays as it is for most of a text.
    XkbStateRec state {};
    XkbGetState(display, XkbUseCoreKbd, &state);
    const bool isLocked = (state.locked_mods & LockMask) != 0;
    int minKeycode = 8, maxKeycode = 255;
    XDisplayKeycodes(display, &minKeycode, &maxKeycode);
    const auto layoutKey = [&](unsigned long keysym) -> unsigned {
        if (isLocked)
            return 0;
        for (int code = minKeycode; code <= maxKeycode; ++code)
            if (XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), state.group, 0) == keysym
                && !X11KeyTable::modifierForKeysym(keysym))
                return static_cast<unsigned>(code);
        return 0;
    };

    // Keycodes typed since the last pause; the ones an earlier text typed count too.
    std::vector<unsigned> usedSincePause;
    for (const Remapped &r : remapped_)
        usedSincePause.push_back(r.keycode);
    for (const unsigned long keysym : keysyms) {
        unsigned keycode = layoutKey(keysym);
        for (const Remapped &r : remapped_)
            if (!keycode && r.keysym == keysym)
                keycode = r.keycode;
        if (!keycode) {
            // A spare keycode not holding anything yet, else one not typed since the pause.
            auto isFree = [&](unsigned code) {
                return std::none_of(
                    remapped_.begin(), remapped_.end(), [&](const Remapped &r) { return r.keycode == code; });
            };
            auto isUnused = [&](unsigned code) {
                return std::find(usedSincePause.begin(), usedSincePause.end(), code) == usedSincePause.end();
            };
            auto it = std::find_if(spare.begin(), spare.end(), isFree);
            if (it == spare.end())
                it = std::find_if(spare.begin(), spare.end(), isUnused);
            if (it == spare.end()) {
                XSync(display, False);
                std::this_thread::sleep_for(remapPause);
                usedSincePause.clear();
                it = spare.begin();
            }
            keycode = *it;
            remap(keycode, keysym);
        }
        if (std::find(usedSincePause.begin(), usedSincePause.end(), keycode) == usedSincePause.end())
            usedSincePause.push_back(keycode);
        postKey(display, keycode, true);
        postKey(display, keycode, false);
    }
    XSync(display, False);
    restoreTimer_.start();
    return !connection_->isLost();
}

void XTestKeystrokePoster::restoreKeyboardMap()
{
    restoreTimer_.stop();
    if (remapped_.empty() || !connection_ || connection_->isLost())
        return;
    Display *display = connection_->display();
    for (const Remapped &r : remapped_) {
        KeySym empty = NoSymbol;
        // Only a keycode that still holds our keysym: a layout switch may have given it
        // one of its own meanwhile.
        if (XkbKeycodeToKeysym(display, static_cast<KeyCode>(r.keycode), 0, 0) == r.keysym)
            XChangeKeyboardMapping(display, static_cast<int>(r.keycode), 1, &empty, 1);
    }
    remapped_.clear();
    XSync(display, False);
}

} // namespace pallex
