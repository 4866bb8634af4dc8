// SPDX-License-Identifier: MIT
#include "app/platform/linux/WaylandKeystrokePoster.h"

#include "app/platform/KeyChord.h"
#include "app/platform/linux/WaylandConnection.h"
#include "app/platform/linux/X11KeyTable.h"
#include "app/support/Log.h"

#include "fake-input-client-protocol.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <string>
#include <thread>

namespace pallex {

namespace {

// A new keyboard is announced to the clients, which then ask for its keymap: keys sent
// before they have it are lost.
constexpr std::chrono::milliseconds deviceSettleTime { 200 };
// At most this many keys in one keymap (X clients through XWayland see keycodes up to
// 255; ours start at 9).
constexpr std::size_t maxKeysPerKeymap = 200;
// Typing pauses briefly after this many characters, so that the target window reads
// its events before the compositor's buffer for it fills.
constexpr int charactersPerBurst = 32;

// The real modifiers of every keymap that includes the "complete" types.
constexpr std::uint32_t shiftMask = 1u << 0;
// The real modifiers as bits of a modifiers request's depressed mask: Shift is bit 0, Control bit
// 2 and Alt bit 3; bit 1 is never set by this file.
constexpr std::uint32_t controlMask = 1u << 2;
constexpr std::uint32_t altMask = 1u << 3;

// Key states as both protocols' key requests take them.
constexpr std::uint32_t keyReleased = 0;
constexpr std::uint32_t keyPressed = 1;

// evdev codes of the left modifier keys (linux/input-event-codes.h).
constexpr std::uint32_t evdevLeftControl = 29;
// Only the left-hand modifier keys are pressed for fake input; these are evdev codes, so the
// compositor reads them through the user's layout.
constexpr std::uint32_t evdevLeftShift = 42;
constexpr std::uint32_t evdevLeftAlt = 56;

// Super and Control both become Control, so Super+V and Control+V post the same keys. For example,
// Super with Shift gives 0b101 = 5, and no flags give 0.
std::uint32_t modifierMask(std::uint64_t flags)
{
    std::uint32_t mask = 0;
    if (flags & (KeyChord::superBit | KeyChord::controlBit))
        mask |= controlMask;
    if (flags & KeyChord::shiftBit)
        mask |= shiftMask;
    if (flags & KeyChord::altBit)
        mask |= altMask;
    return mask;
}

// Timestamp for the virtual keyboard's key requests: steady-clock milliseconds truncated to 32
// bits, so the value wraps about every 49.7 days.
std::uint32_t milliseconds()
{
    using namespace std::chrono;
    return static_cast<std::uint32_t>(
        duration_cast<std::chrono::milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// A keymap text whose key i (evdev code i + 1) types keysyms[i]; a letter has its
// capital on the second level, as on a real keyboard, so Shift chords see it.
std::string keymapText(const std::vector<std::uint32_t> &keysyms)
{
    // A keysym libxkbcommon cannot name becomes NoSymbol, so that key types nothing and the keymap
    // text stays valid.
    auto name = [](std::uint32_t keysym) {
        char buffer[64];
        if (xkb_keysym_get_name(keysym, buffer, sizeof buffer) <= 0)
            return std::string("NoSymbol");
        return std::string(buffer);
    };
    std::string codes, symbols;
    for (std::size_t i = 0; i < keysyms.size(); ++i) {
        // xkb keycodes are evdev codes plus 8, so index i is keycode i + 9. For {v, Insert}: <K1>
        // = 9 types v, and V on the second level; <K2> = 10 types Insert.
        const std::string key = "<K" + std::to_string(i + 1) + ">";
        codes += "    " + key + " = " + std::to_string(i + 9) + ";\n";
        const std::uint32_t keysym = keysyms[i];
        std::string levels = name(keysym);
        // Only a to z get a capital level; any other keysym, XKB_KEY_A included, has a single
        // level.
        if (keysym >= XKB_KEY_a && keysym <= XKB_KEY_z)
            levels += ", " + name(keysym - XKB_KEY_a + XKB_KEY_A);
        symbols += "    key " + key + " { [ " + levels + " ] };\n";
    }
    // The maximum keycode is the key count plus 8, but at least 9, so an empty list still gives a
    // valid range. For example, 2 keysyms give 10 and 200 give 208.
    return "xkb_keymap {\n"
           "  xkb_keycodes \"pallex\" {\n    minimum = 8;\n    maximum = "
        + std::to_string(std::max<std::size_t>(keysyms.size() + 8, 9)) + ";\n" + codes
        + "  };\n"
          "  xkb_types \"pallex\" { include \"complete\" };\n"
          "  xkb_compatibility \"pallex\" { include \"complete\" };\n"
          "  xkb_symbols \"pallex\" {\n"
        + symbols + "  };\n};\n";
}

// The evdev code of the key that types the keysym on a US keyboard; 0 for none.
std::uint32_t usEvdevCodeFor(std::uint32_t keysym)
{
    // Both statics are built once, on the first call, and kept for the process; if the US keymap
    // cannot be compiled, every lookup returns 0.
    static xkb_context *context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    static xkb_keymap *keymap = [] {
        const xkb_rule_names names { "evdev", "pc105", "us", "", "" };
        return context ? xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
    }();
    if (!keymap)
        return 0;
    // Keycodes are scanned from the lowest, and the first whose first level in layout 0 is the
    // keysym wins; minus 8 gives its evdev code, e.g. xkb 55 for v gives evdev 47. A keysym that
    // only Shift reaches, such as XKB_KEY_V, gives 0.
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap);
         ++code) {
        const xkb_keysym_t *syms = nullptr;
        const int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms);
        if (count > 0 && syms[0] == keysym && code > 8)
            return code - 8;
    }
    return 0;
}

} // namespace

const char *WaylandKeystrokePoster::backendName(Backend backend)
{
    switch (backend) {
    case Backend::virtualKeyboard:
        return "zwp_virtual_keyboard_v1";
    case Backend::fakeInput:
        return "org_kde_kwin_fake_input";
    case Backend::none:
        break;
    }
    return "none";
}

// The virtual keyboard is tried first, then fake input. backend_ is set only after a roundtrip
// succeeds, and it stays none when neither protocol gets that far.
WaylandKeystrokePoster::WaylandKeystrokePoster(std::shared_ptr<WaylandConnection> connection)
    : connection_(std::move(connection))
{
    if (!connection_)
        return;
    // A virtual keyboard belongs to a seat, so without one the manager is not bound at all.
    if (connection_->seat())
        keyboardManager_ = static_cast<zwp_virtual_keyboard_manager_v1 *>(
            connection_->bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
    // The first keymap holds v and Insert, the keys of Ctrl+V and Shift+Insert. The roundtrip
    // makes the compositor process the keyboard and its keymap before the backend is chosen; on
    // failure the refusal is logged and fake input is tried.
    if (keyboardManager_) {
        keyboard_
            = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboardManager_, connection_->seat());
        // A keyboard needs a keymap before its first key; this one holds the paste keys.
        if (uploadKeymap({ XKB_KEY_v, XKB_KEY_Insert }) && connection_->roundtrip()) {
            backend_ = Backend::virtualKeyboard;
            readyAt_ = std::chrono::steady_clock::now() + deviceSettleTime;
            return;
        }
        Log::system("[Pallex] The compositor refused Pallex's virtual keyboard (zwp_virtual_keyboard_v1)");
    }
    fakeInput_
        = static_cast<org_kde_kwin_fake_input *>(connection_->bind(&org_kde_kwin_fake_input_interface, 4));
    // The bind can give a lower version than asked; below 4 the object cannot post keys, so it is
    // destroyed and fake input stays unused.
    if (fakeInput_ && wl_proxy_get_version(reinterpret_cast<wl_proxy *>(fakeInput_)) < 4) {
        org_kde_kwin_fake_input_destroy(fakeInput_); // keys came in version 4
        fakeInput_ = nullptr;
    }
    if (fakeInput_) {
        // Sends the application name and a reason that the compositor can show. The backend is
        // chosen only if the roundtrip afterwards succeeds.
        org_kde_kwin_fake_input_authenticate(
            fakeInput_, "Pallex", "Paste dictated text into the focused window");
        if (connection_->roundtrip()) {
            backend_ = Backend::fakeInput;
            readyAt_ = std::chrono::steady_clock::now() + deviceSettleTime;
        }
    }
}

WaylandKeystrokePoster::~WaylandKeystrokePoster()
{
    // The flush at the end sends the queued destroy requests right away.
    if (keyboard_)
        zwp_virtual_keyboard_v1_destroy(keyboard_);
    if (keyboardManager_)
        wl_proxy_destroy(reinterpret_cast<wl_proxy *>(keyboardManager_));
    if (fakeInput_)
        org_kde_kwin_fake_input_destroy(fakeInput_);
    if (connection_)
        connection_->flush();
}

// The upload is skipped when the list equals the current keymap, unless it is forced. On any
// failure keymap_ keeps its old list, so evdev codes derived from it still match the compositor's
// keymap.
bool WaylandKeystrokePoster::uploadKeymap(const std::vector<std::uint32_t> &keysyms, bool isForced)
{
    if (keysyms == keymap_ && !isForced)
        return true;
    const std::string text = keymapText(keysyms);
    const int fd = memfd_create("pallex-keymap", MFD_CLOEXEC);
    if (fd < 0)
        return false;
    // The size counts the terminating NUL, which c_str() supplies.
    const auto size = text.size() + 1; // the compositor reads a terminated string
    const bool written = ::write(fd, text.c_str(), size) == static_cast<ssize_t>(size);
    if (written)
        zwp_virtual_keyboard_v1_keymap(
            keyboard_, XKB_KEYMAP_FORMAT_TEXT_V1, fd, static_cast<std::uint32_t>(size));
    ::close(fd);
    if (!written)
        return false;
    keymap_ = keysyms;
    return true;
}

// Sleeps out what remains of the settle time after the device was created; only keys within 200 ms
// of construction wait.
void WaylandKeystrokePoster::waitUntilReady()
{
    const auto now = std::chrono::steady_clock::now();
    if (now < readyAt_)
        std::this_thread::sleep_for(readyAt_ - now);
}

void WaylandKeystrokePoster::sendKey(std::uint32_t evdevCode, bool pressed)
{
    if (backend_ == Backend::virtualKeyboard)
        zwp_virtual_keyboard_v1_key(keyboard_, milliseconds(), evdevCode, pressed ? keyPressed : keyReleased);
    else if (backend_ == Backend::fakeInput)
        org_kde_kwin_fake_input_keyboard_key(fakeInput_, evdevCode, pressed ? keyPressed : keyReleased);
}

// Only the depressed modifiers are set; latched, locked and group are always 0, so the device's
// modifier state is exactly the chord's.
void WaylandKeystrokePoster::sendModifiers(std::uint32_t mask)
{
    zwp_virtual_keyboard_v1_modifiers(keyboard_, mask, 0, 0, 0);
}

bool WaylandKeystrokePoster::postKeyEvent(std::uint16_t keyCode, bool keyDown, std::uint64_t flags)
{
    // The handler runs only on key-down, so a chord's press and release give one notification, not
    // two.
    if (backend_ == Backend::none || connection_->isLost()) {
        if (keyDown && onUnreachable_)
            onUnreachable_();
        return false;
    }
    // An unknown key code returns false before anything is sent.
    const auto keysym = static_cast<std::uint32_t>(X11KeyTable::keysymForKeyCode(keyCode));
    if (!keysym)
        return false;
    waitUntilReady();

    if (backend_ == Backend::virtualKeyboard) {
        // The keysym is added to the current keymap if missing. For example, {v, Insert} plus c
        // becomes {v, Insert, c}, and c gets evdev code 3. A full keymap of 200 keys restarts with
        // just the new keysym, which gets code 1.
        std::vector<std::uint32_t> keysyms = keymap_;
        if (std::find(keysyms.begin(), keysyms.end(), keysym) == keysyms.end()) {
            if (keysyms.size() == maxKeysPerKeymap)
                keysyms.clear();
            keysyms.push_back(keysym);
        }
        // Again at every chord: a compositor may have given the device the user's layout
        // since (sway does when its keyboard settings change).
        if (!uploadKeymap(keysyms, keyDown))
            return false;
        // The keysym's position in the uploaded keymap_, plus 1, is its evdev code.
        const auto found = std::find(keymap_.begin(), keymap_.end(), keysym);
        const auto evdevCode = static_cast<std::uint32_t>(found - keymap_.begin()) + 1;
        // Modifiers are set before the press and cleared after the release, so the target sees the
        // key with the chord's modifiers and no others.
        if (keyDown) {
            sendModifiers(modifierMask(flags));
            sendKey(evdevCode, true);
        } else {
            sendKey(evdevCode, false);
            sendModifiers(0);
        }
    } else {
        // A keysym with no US first-level key returns false, and no key is sent.
        const std::uint32_t evdevCode = usEvdevCodeFor(keysym);
        if (!evdevCode)
            return false;
        if (keyDown) {
            // The modifiers pressed with the key-down are remembered, so the key-up releases those
            // even if its flags differ. They are released in reverse order: Ctrl+Shift+V presses
            // 29, 42, 47 and releases 47, 42, 29.
            pressedModifiers_.clear();
            const std::uint32_t mask = modifierMask(flags);
            if (mask & controlMask)
                pressedModifiers_.push_back(evdevLeftControl);
            if (mask & shiftMask)
                pressedModifiers_.push_back(evdevLeftShift);
            if (mask & altMask)
                pressedModifiers_.push_back(evdevLeftAlt);
            for (std::uint32_t modifier : pressedModifiers_)
                sendKey(modifier, true);
            sendKey(evdevCode, true);
        } else {
            sendKey(evdevCode, false);
            for (auto it = pressedModifiers_.rbegin(); it != pressedModifiers_.rend(); ++it)
                sendKey(*it, false);
            pressedModifiers_.clear();
        }
    }
    // Sends the batched requests; the result is false if the connection was lost meanwhile.
    connection_->flush();
    return !connection_->isLost();
}

bool WaylandKeystrokePoster::typeText(const QString &text)
{
    // Every character is mapped to a keysym before the first key, so one without a keysym returns
    // false with nothing typed.
    if (backend_ != Backend::virtualKeyboard || connection_->isLost())
        return false;
    std::vector<std::uint32_t> keysyms;
    for (const char32_t character : text.toUcs4()) {
        const std::uint32_t keysym = X11KeyTable::keysymForCharacter(character);
        if (!keysym)
            return false;
        keysyms.push_back(keysym);
    }
    waitUntilReady();

    // next is the first character not yet typed; burst counts the characters since the last pause,
    // across chunks.
    std::size_t next = 0;
    int burst = 0;
    while (next < keysyms.size()) {
        // The keymap for as many of the next characters as it can hold.
        std::vector<std::uint32_t> keymap;
        // A chunk runs from next for as long as its distinct keysyms fit in 200 keys; repeated
        // characters take no new key. For example, 250 distinct characters give a chunk of 200,
        // then one of 50.
        std::size_t end = next;
        for (; end < keysyms.size(); ++end) {
            if (std::find(keymap.begin(), keymap.end(), keysyms[end]) != keymap.end())
                continue;
            if (keymap.size() == maxKeysPerKeymap)
                break;
            keymap.push_back(keysyms[end]);
        }
        // Forced, so each chunk's keymap replaces whatever layout the device has at that point.
        if (!uploadKeymap(keymap, true))
            return false;
        // Cleared modifiers make each key type its first level: a types a, and a capital A has a
        // key of its own.
        sendModifiers(0);
        for (; next < end; ++next) {
            const auto evdevCode
                = static_cast<std::uint32_t>(
                      std::find(keymap_.begin(), keymap_.end(), keysyms[next]) - keymap_.begin())
                + 1;
            sendKey(evdevCode, true);
            sendKey(evdevCode, false);
            // Every 32 characters the roundtrip waits for the compositor, then a 5 ms pause
            // follows. If the roundtrip fails, typing stops with false, and the characters already
            // sent remain typed.
            if (++burst == charactersPerBurst) {
                burst = 0;
                if (!connection_->roundtrip())
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    // Sends the requests of the last burst.
    connection_->flush();
    return !connection_->isLost();
}

} // namespace pallex
