// SPDX-License-Identifier: MIT
#include "app/platform/linux/PortalKeystrokePoster.h"

#include "app/platform/KeyChord.h"
#include "app/platform/Pasteboard.h"
#include "app/platform/linux/PortalRemoteDesktop.h"
#include "app/platform/linux/X11KeyTable.h"
#include "app/support/Log.h"

#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>

namespace pallex {

// In paste-typing mode every chord counts as the paste of the pasteboard's text, whatever keyCode
// and flags say; otherwise the chord is posted as keys. lastFailed_ is set only at a key-down and
// read by canReachFocusedWindow(). reportFailure() runs at most once per failed key-down.
PortalKeystrokePoster::PortalKeystrokePoster(
    std::shared_ptr<PortalRemoteDesktop> remoteDesktop, const Pasteboard *typesPastesFrom)
    : remoteDesktop_(std::move(remoteDesktop))
    , typesPastesFrom_(typesPastesFrom)
{
}

bool PortalKeystrokePoster::postKeyEvent(std::uint16_t keyCode, bool keyDown, std::uint64_t flags)
{
    // With a pasteboard the key code and flags are ignored: the text is typed once, at the
    // key-down.
    if (typesPastesFrom_ != nullptr) {
        // The key-up of a paste that was typed at its key-down has nothing left to do.
        if (!keyDown) {
            // The key-up repeats its key-down's outcome, so a failed paste reports false for both
            // halves of the pair.
            return !lastFailed_;
        }
        // Read before the wait: the user may copy something while the desktop asks.
        const QString text = typesPastesFrom_->string(Pasteboard::plainTextType).value_or(QString());
        // An empty or non-text pasteboard fails at once, without waiting on the portal; typeText()
        // is not called then.
        lastFailed_ = text.isEmpty() || !typeText(text);
        if (lastFailed_) {
            reportFailure();
        }
        return !lastFailed_;
    }
    const bool posted = postChord(keyCode, keyDown, flags);
    // A key-up that fails still returns false, but only a key-down changes lastFailed_ and
    // reports.
    if (keyDown) {
        lastFailed_ = !posted;
        if (lastFailed_) {
            reportFailure();
        }
    }
    return posted;
}

bool PortalKeystrokePoster::postChord(std::uint16_t keyCode, bool keyDown, std::uint64_t flags)
{
    // A keysym of 0 means the key code has no entry in the table; then nothing goes out, not even
    // the modifiers.
    const auto keysym = static_cast<unsigned>(X11KeyTable::keysymForKeyCode(keyCode));
    if (keysym == 0 || !remoteDesktop_->waitUntilStarted(consentLimit)) {
        return false;
    }
    if (keyDown) {
        pressedModifiers_.clear();
        // Super and Control both press Control_L, and only once. For example, flags with super and
        // shift press Control_L, Shift_L, then the key.
        if ((flags & (KeyChord::superBit | KeyChord::controlBit)) != 0) {
            pressedModifiers_.push_back(XKB_KEY_Control_L);
        }
        if ((flags & KeyChord::shiftBit) != 0) {
            pressedModifiers_.push_back(XKB_KEY_Shift_L);
        }
        if ((flags & KeyChord::altBit) != 0) {
            pressedModifiers_.push_back(XKB_KEY_Alt_L);
        }
        bool sent = true;
        for (const unsigned modifier : pressedModifiers_) {
            // The call comes before `&& sent`, so every modifier is still pressed after an earlier
            // one failed.
            sent = remoteDesktop_->notifyKeysym(modifier, true) && sent;
        }
        return remoteDesktop_->notifyKeysym(keysym, true) && sent;
    }
    // The key is released first, then the modifiers in reverse order of pressing. The list is
    // cleared afterwards, so a second key-up releases only the key.
    bool sent = remoteDesktop_->notifyKeysym(keysym, false);
    for (std::size_t i = pressedModifiers_.size(); i > 0; --i) {
        sent = remoteDesktop_->notifyKeysym(pressedModifiers_[i - 1], false) && sent;
    }
    pressedModifiers_.clear();
    return sent;
}

bool PortalKeystrokePoster::typeText(const QString &text)
{
    std::vector<unsigned> keysyms;
    // Every character is mapped before anything is sent. A text with a single unmapped character
    // types nothing.
    for (const char32_t character : text.toUcs4()) {
        const std::uint32_t keysym = X11KeyTable::keysymForCharacter(character);
        if (keysym == 0) {
            Log::system("[Pallex] Remote desktop portal: the text holds a character no key types (U+%s)",
                QString::number(static_cast<uint>(character), 16).toUpper());
            return false;
        }
        keysyms.push_back(keysym);
    }
    if (!remoteDesktop_->waitUntilStarted(consentLimit)) {
        return false;
    }
    // Each character is pressed and released before the next. all_of stops at the first event the
    // bus would not take, so the rest of the text is not typed.
    return std::all_of(keysyms.begin(), keysyms.end(), [this](unsigned keysym) {
        return remoteDesktop_->notifyKeysym(keysym, true) && remoteDesktop_->notifyKeysym(keysym, false);
    });
}

void PortalKeystrokePoster::reportFailure()
{
    // The handler is optional; an unset one makes a failure silent apart from the return value.
    if (onUnreachable_) {
        onUnreachable_();
    }
}

} // namespace pallex
