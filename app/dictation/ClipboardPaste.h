// SPDX-License-Identifier: MIT
#pragma once

#include "app/dictation/PasteboardSnapshot.h"
#include "app/support/Task.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <optional>

namespace pallex {

class KeystrokePoster;
class Pasteboard;
struct PasteChord;
class PreferenceStore;
class Workspace;

// The clipboard restore scheduled after a paste and not run yet.
struct PendingClipboardRestore {
    PasteboardSnapshot snapshot;
    std::int64_t expectedChangeCount = 0; // the pasteboard's change count just after the paste
    QPointer<QTimer> workItem; // runs the restore; stopped to cancel it
};

// Puts a transcript into the focused window: through the clipboard and the window's
// paste keys, bringing the earlier clipboard back afterwards; or typed key by key where
// the insertion method for the window says so (InsertionMethod). Main thread only.
class ClipboardPaste : public QObject {
    Q_OBJECT
public:
    // What the paste works with. The references must outlive it.
    struct Services {
        PreferenceStore &preferences;
        Pasteboard &pasteboard; // the general pasteboard
        KeystrokePoster &keystrokes;
        Workspace &workspace;
    };

    explicit ClipboardPaste(const Services &services, QObject *parent = nullptr);
    ~ClipboardPaste() override;

    // Pastes the text and schedules the restore of the earlier clipboard 0.55 s later;
    // or types it, leaving the pasteboard alone. Returns right after the keystroke.
    Task<void> paste(QString text);
    // Cancels and forgets the scheduled restore, if any.
    void cancelPendingRestore();
    // The popover's copy: a copy made while a restore is pending survives it.
    void copy(const QString &text);
    // Replaces the pasteboard's contents with the text; returns the change count after.
    static std::int64_t writeString(const QString &text, Pasteboard &pasteboard);

    bool hasPendingRestore() const { return pendingRestore_.has_value(); }
    const std::optional<PendingClipboardRestore> &pendingRestore() const { return pendingRestore_; }

private:
    PasteboardSnapshot snapshotForPaste();
    void postPasteKeystroke(const PasteChord &chord);
    void scheduleRestore(PasteboardSnapshot snapshot, std::int64_t expectedChangeCount);
    void runRestore(QTimer *workItem);

    Services services_;
    std::optional<PendingClipboardRestore> pendingRestore_;
};

} // namespace pallex
