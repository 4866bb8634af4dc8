// SPDX-License-Identifier: MIT
#include "app/dictation/ClipboardPaste.h"

#include "app/dictation/InsertionMethod.h"
#include "app/dictation/PasteChord.h"
#include "app/platform/KeystrokePoster.h"
#include "app/platform/Pasteboard.h"
#include "app/platform/Workspace.h"
#include "app/support/Log.h"
#include "app/support/PreferenceStore.h"

#include <utility>

namespace pallex {

using namespace std::chrono_literals;

namespace {

// How long the pasted text stays on the clipboard before the earlier contents return.
constexpr auto clipboardRestoreDelay = 550ms;

} // namespace

ClipboardPaste::ClipboardPaste(const Services &services, QObject *parent)
    : QObject(parent)
    , services_(services)
{
}

ClipboardPaste::~ClipboardPaste()
{
    cancelPendingRestore();
}

Task<void> ClipboardPaste::paste(QString text)
{
    if (text.isEmpty())
        co_return;
    const auto windowClass = services_.workspace.focusedWindowClass();
    const QByteArray overrides
        = services_.preferences.data(PreferenceKeys::pasteChordByWindowClass).value_or(QByteArray());
    const InsertionMethod method = InsertionMethod::forWindowClass(
        windowClass, overrides, services_.preferences.string(PreferenceKeys::insertionMethod));
    PasteChord chord = method.chord;
    if (method.kind == InsertionMethod::Kind::type) {
        // Typed text leaves the clipboard alone.
        if (services_.keystrokes.typeText(text)) {
            Log::system("[Pallex] Transcript typed into the focused window");
            co_return;
        }
        Log::system("[Pallex] The transcript could not be typed, pasting it instead");
        chord = PasteChord::forWindowClass(windowClass, overrides);
    }

    Pasteboard &pasteboard = services_.pasteboard;
    PasteboardSnapshot snapshot = snapshotForPaste();
    std::int64_t changeCount = writeString(text, pasteboard);

    const QPointer<ClipboardPaste> self(this);
    co_await delay(40ms);
    if (!self)
        co_return;
    const auto written = pasteboard.string(Pasteboard::plainTextType);
    if (!written || *written != text) {
        Log::system("[Pallex] Pasteboard contents were stale after first write, retrying before paste");
        changeCount = writeString(text, pasteboard);
        co_await delay(20ms);
        if (!self)
            co_return;
    }
    postPasteKeystroke(chord);
    if (!services_.keystrokes.canReachFocusedWindow()) {
        // Nothing pasted it: the user pastes it by hand, so it must not be taken away.
        Log::system(
            "[Pallex] The paste keystroke cannot reach the focused window; the transcript stays on the "
            "clipboard");
        co_return;
    }
    scheduleRestore(std::move(snapshot), changeCount);
}

// When the previous paste's restore has not run yet and the pasteboard still holds that
// paste's text, the contents worth saving are the ones that restore would bring back.
PasteboardSnapshot ClipboardPaste::snapshotForPaste()
{
    Pasteboard &pasteboard = services_.pasteboard;
    if (pendingRestore_) {
        PendingClipboardRestore pending = std::move(*pendingRestore_);
        pendingRestore_.reset();
        if (pending.workItem) {
            pending.workItem->stop();
            pending.workItem->deleteLater();
        }
        if (pasteboard.changeCount() == pending.expectedChangeCount)
            return std::move(pending.snapshot);
    }
    return PasteboardSnapshot::take(pasteboard);
}

std::int64_t ClipboardPaste::writeString(const QString &text, Pasteboard &pasteboard)
{
    pasteboard.clearContents();
    if (!pasteboard.writeString(text))
        pasteboard.setString(text, Pasteboard::plainTextType);
    return pasteboard.changeCount();
}

void ClipboardPaste::postPasteKeystroke(const PasteChord &chord)
{
    // An event that cannot be created is skipped; the other one is still posted.
    services_.keystrokes.postKeyEvent(chord.keyCode, true, chord.flags);
    services_.keystrokes.postKeyEvent(chord.keyCode, false, chord.flags);
}

void ClipboardPaste::scheduleRestore(PasteboardSnapshot snapshot, std::int64_t expectedChangeCount)
{
    cancelPendingRestore();
    auto *workItem = new QTimer(this); // goes away with this object
    workItem->setSingleShot(true);
    connect(workItem, &QTimer::timeout, this, [this, workItem] { runRestore(workItem); });
    pendingRestore_ = PendingClipboardRestore { std::move(snapshot), expectedChangeCount, workItem };
    workItem->start(clipboardRestoreDelay);
}

void ClipboardPaste::runRestore(QTimer *workItem)
{
    workItem->deleteLater();
    if (!pendingRestore_ || pendingRestore_->workItem != workItem)
        return;
    PendingClipboardRestore pending = std::move(*pendingRestore_);
    pendingRestore_.reset();
    // Someone wrote to the clipboard since the paste: their contents stay.
    if (services_.pasteboard.changeCount() == pending.expectedChangeCount) {
        pending.snapshot.restore(services_.pasteboard);
        Log::debug("[Pallex] Clipboard restored after auto-paste");
    } else {
        Log::debug("[Pallex] Clipboard changed after auto-paste, skipping restore");
    }
}

void ClipboardPaste::cancelPendingRestore()
{
    if (!pendingRestore_)
        return;
    if (QTimer *workItem = pendingRestore_->workItem) {
        workItem->stop();
        workItem->deleteLater();
    }
    pendingRestore_.reset();
}

void ClipboardPaste::copy(const QString &text)
{
    if (text.isEmpty())
        return;
    cancelPendingRestore();
    writeString(text, services_.pasteboard);
}

} // namespace pallex
