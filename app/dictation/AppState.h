// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/AudioInputDevice.h"
#include "app/dictation/PasteboardSnapshot.h"
#include "app/shortcut/Shortcut.h"
#include "app/history/TranscriptHistoryItem.h"
#include "app/history/TranscriptHistoryModel.h"
#include "app/support/Task.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace pallex {

class AudioDevices;
class KeystrokePoster;
class Pasteboard;
struct PasteChord;
class PreferenceStore;
class SoundEffectsService;
class Transcriber;
class VocabularyService;
class Workspace;

// The clipboard restore scheduled after a paste and not run yet.
struct PendingClipboardRestore {
    PasteboardSnapshot snapshot;
    std::int64_t expectedChangeCount = 0; // the pasteboard's change count just after the paste
    QPointer<QTimer> workItem; // runs the restore; stopped to cancel it
};

// The application's observable state and the controller of a dictation: shortcut down
// starts the recorder; shortcut up stops it, and the transcript runs through the
// phrase replacements into the history and is pasted into the focused application,
// whose clipboard comes back afterwards.
//
// Main thread only. The operations are coroutines that interleave only where they
// await, so a release of the shortcut can arrive while a start is still under way.
class AppState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("AppState is created once by the application")
    Q_PROPERTY(
        bool isPopoverVisible READ isPopoverVisible WRITE setPopoverVisible NOTIFY isPopoverVisibleChanged)
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(bool isStartingRecording READ isStartingRecording NOTIFY isStartingRecordingChanged)
    Q_PROPERTY(bool isProcessing READ isProcessing NOTIFY isProcessingChanged)
    Q_PROPERTY(QString currentTranscript READ currentTranscript NOTIFY currentTranscriptChanged)
    Q_PROPERTY(QString processedTranscript READ processedTranscript NOTIFY processedTranscriptChanged)
    // The message of the last failed start or stop; null when there is none.
    Q_PROPERTY(QVariant error READ errorValue NOTIFY errorChanged)
    Q_PROPERTY(bool isModelLoaded READ isModelLoaded WRITE setModelLoaded NOTIFY isModelLoadedChanged)
    Q_PROPERTY(TranscriptHistoryModel *transcriptHistory READ historyModel CONSTANT)
    Q_PROPERTY(qint64 hotkeyCode READ hotkeyCode WRITE setHotkeyCode NOTIFY hotkeyCodeChanged)
    Q_PROPERTY(qint64 hotkeyModifierRaw READ hotkeyModifierRaw WRITE setHotkeyModifierRaw NOTIFY
            hotkeyModifierRawChanged)
    Q_PROPERTY(qint64 hotkeyDeviceFlags READ hotkeyDeviceFlags WRITE setHotkeyDeviceFlags NOTIFY
            hotkeyDeviceFlagsChanged)
    Q_PROPERTY(bool isCapturingHotkey READ isCapturingHotkey WRITE setCapturingHotkey NOTIFY
            isCapturingHotkeyChanged)
    Q_PROPERTY(qint64 totalWordsTranscribed READ totalWordsTranscribed NOTIFY totalWordsTranscribedChanged)
    Q_PROPERTY(QString formattedWordCount READ formattedWordCount NOTIFY totalWordsTranscribedChanged)
    Q_PROPERTY(
        QString selectedMicUID READ selectedMicUID WRITE setSelectedMicUID NOTIFY selectedMicUIDChanged)
    Q_PROPERTY(
        QString selectedMicDisplayName READ selectedMicDisplayName NOTIFY selectedMicDisplayNameChanged)
    // Maps with "id", "uid", "name" and "isBuiltIn".
    Q_PROPERTY(
        QVariantList availableInputDevices READ availableInputDeviceList NOTIFY availableInputDevicesChanged)
    Q_PROPERTY(bool isModifierOnlyHotkey READ isModifierOnlyHotkey WRITE setModifierOnlyHotkey NOTIFY
            isModifierOnlyHotkeyChanged)
    // Why the last key of the running capture was refused; empty when none was.
    Q_PROPERTY(QString captureMessage READ captureMessage NOTIFY captureMessageChanged)
    // How dictated text reaches windows that have no method of their own: "paste" or
    // "type" (InsertionMethod).
    Q_PROPERTY(
        QString insertionMethod READ insertionMethod WRITE setInsertionMethod NOTIFY insertionMethodChanged)
    // The shortcut in force as the views show it ("Right Alt", "Ctrl+Alt+K").
    Q_PROPERTY(QString hotkeyDisplayString READ hotkeyDisplayString NOTIFY hotkeyDisplayStringChanged)
    // A recording whose transcription failed is kept, and can be transcribed again.
    Q_PROPERTY(bool hasFailedRecording READ hasFailedRecording NOTIFY failedRecordingChanged)
    Q_PROPERTY(bool isRetryingRecording READ isRetryingRecording NOTIFY failedRecordingChanged)

public:
    static constexpr std::string_view historyKey = "transcriptHistory";
    static constexpr int maxHistoryItems = 100;

    // What the state works with. The references must outlive the AppState.
    struct Services {
        PreferenceStore &preferences;
        AudioDevices &audioDevices;
        Pasteboard &pasteboard; // the general pasteboard
        KeystrokePoster &keystrokes;
        Workspace &workspace;
        SoundEffectsService &sounds;
        VocabularyService &vocabulary;
    };

    // Builds the state in this order: initial values and the owned transcription
    // service; removal of obsolete preference keys; the stored history, with the word
    // count raised to its total; the input devices; the device-list listener.
    AppState(const Services &services, std::unique_ptr<Transcriber> transcriptionService,
        QObject *parent = nullptr);
    ~AppState() override;

    // --- state ---
    bool isPopoverVisible() const { return isPopoverVisible_; }
    void setPopoverVisible(bool visible);
    bool isRecording() const { return isRecording_; }
    bool isStartingRecording() const { return isStartingRecording_; }
    bool isProcessing() const { return isProcessing_; }
    const QString &currentTranscript() const { return currentTranscript_; }
    const QString &processedTranscript() const { return processedTranscript_; }
    const std::optional<QString> &error() const { return error_; }
    bool isModelLoaded() const { return isModelLoaded_; }
    // Written by whoever loads the models, from the transcription service's flag.
    void setModelLoaded(bool loaded);
    bool isCapturingHotkey() const { return isCapturingHotkey_; }
    void setCapturingHotkey(bool capturing);
    const QString &captureMessage() const { return captureMessage_; }
    // The shortcut release came while a start was under way.
    bool stopRequestedWhileStarting() const { return stopRequestedWhileStarting_; }
    Transcriber &transcriptionService() { return *transcriptionService_; }

    // --- stored preferences; each shortcut setter posts "hotkeyChanged" after the write ---
    qint64 hotkeyCode() const;
    void setHotkeyCode(qint64 code);
    qint64 hotkeyModifierRaw() const;
    void setHotkeyModifierRaw(qint64 modifiers);
    qint64 hotkeyDeviceFlags() const;
    void setHotkeyDeviceFlags(qint64 flags);
    bool isModifierOnlyHotkey() const;
    void setModifierOnlyHotkey(bool modifierOnly);
    qint64 totalWordsTranscribed() const;
    QString selectedMicUID() const;
    void setSelectedMicUID(const QString &uid);
    QString insertionMethod() const;
    // "paste" or "type"; any other value is ignored.
    void setInsertionMethod(const QString &method);

    // --- shortcut ---
    // The shortcut to configure the hotkey manager with: the stored one, except that a
    // shortcut never chosen by the user becomes right Control alone where right Alt is
    // the AltGr key (so typing "@" or "€" never starts a dictation).
    Shortcut effectiveHotkey() const;
    QString hotkeyDisplayString() const { return effectiveHotkey().displayText(); }
    // Whether the keyboard layout makes right Alt the AltGr key (from the event tap).
    void setRightAltAltGr(bool isAltGr);
    // Capture of a new shortcut through the shared hotkey manager: the next key (with
    // its modifiers), or the modifiers held and released alone, become the stored
    // shortcut. Escape cancels, and so does the capture timeout without a key;
    // isCapturingHotkey falls back to false either way. A key that types a character
    // without Ctrl, Alt or Super is refused, and captureMessage says so.
    Q_INVOKABLE void startCapture();
    Q_INVOKABLE void stopCapture();
    // Stores a captured shortcut. A key result has device flags 0 (on the A key its key
    // code is 0 too); a modifier-only result always has the device bit of a key. Posts
    // "hotkeyChanged" once, after all four values are stored.
    void handleCapturedHotkey(std::uint64_t modifiers, std::uint64_t deviceFlags, std::uint16_t keyCode);

    // --- dictation ---
    // Begins a recording: needs the model; applies the selected input, plays the start
    // cue, waits 50 ms and starts the recorder. A stop requested meanwhile runs as soon
    // as the recorder has started, and this returns after it.
    Task<void> startRecording();
    // Ends the recording and carries the dictation through transcription, replacements,
    // history and paste; returns after the paste. While starting it only notes the
    // request.
    Task<void> stopRecording();
    // Clears the shortcut's held state, stops, and announces that recording ended
    // (unless a newer recording runs by then).
    Task<void> forceStopRecording();
    // Transcribes the newest kept failed recording again; its text goes into the
    // history (not pasted: where it was meant to go is not known any more).
    Task<void> retryFailedRecording();
    Q_INVOKABLE void retryFailedRecordingLater() { (void)retryFailedRecording(); }
    bool hasFailedRecording() const { return hasFailedRecording_; }
    bool isRetryingRecording() const { return isRetryingRecording_; }

    // --- paste and clipboard restore ---
    // Pastes processedTranscript into the focused application through the pasteboard
    // and schedules the restore of the earlier clipboard 0.55 s later; or types it, where
    // the insertion method for the focused window is typing (InsertionMethod), and
    // leaves the pasteboard alone.
    Task<void> pasteTranscript();
    // Cancels and forgets the scheduled restore, if any.
    void cancelPendingClipboardRestore();
    // Replaces the pasteboard's contents with the text; returns the change count after.
    static std::int64_t writeStringToPasteboard(const QString &text, Pasteboard &pasteboard);
    // The popover's copy: a copy made while a restore is pending survives it.
    Q_INVOKABLE void copyToPasteboard(const QString &text);
    bool hasPendingClipboardRestore() const { return pendingClipboardRestore_.has_value(); }
    const std::optional<PendingClipboardRestore> &pendingClipboardRestore() const
    {
        return pendingClipboardRestore_;
    }

    // --- history ---
    const QList<TranscriptHistoryItem> &transcriptHistory() const;
    TranscriptHistoryModel *historyModel() const { return history_; }
    // Adds the trimmed text in front (blank text is ignored) and counts its words.
    void addToHistory(const QString &text, const QString &appName);
    void saveHistory();
    Q_INVOKABLE void deleteHistoryItem(const QString &id);
    void deleteHistoryItem(const TranscriptHistoryItem &item);
    Q_INVOKABLE void clearHistory();
    QString formattedWordCount() const;
    static QString formattedWordCount(qint64 words);

    // --- input devices ---
    const std::vector<AudioInputDevice> &availableInputDevices() const { return availableInputDevices_; }
    Q_INVOKABLE void refreshAudioDevices();
    void applySelectedInputDevice();
    QString selectedMicDisplayName() const;

signals:
    void isPopoverVisibleChanged();
    void isRecordingChanged();
    void isStartingRecordingChanged();
    void isProcessingChanged();
    void currentTranscriptChanged();
    void processedTranscriptChanged();
    void errorChanged();
    void isModelLoadedChanged();
    void transcriptHistoryChanged();
    void hotkeyCodeChanged();
    void hotkeyModifierRawChanged();
    void hotkeyDeviceFlagsChanged();
    void isCapturingHotkeyChanged();
    void captureMessageChanged();
    void totalWordsTranscribedChanged();
    void selectedMicUIDChanged();
    void selectedMicDisplayNameChanged();
    void availableInputDevicesChanged();
    void isModifierOnlyHotkeyChanged();
    void hotkeyDisplayStringChanged();
    void insertionMethodChanged();
    void failedRecordingChanged();
    // A press was not recorded because the speech model failed to load; the reason is
    // short enough for the overlay.
    void recordingRefused(const QString &reason);

private:
    void setRecording(bool value);
    void setStartingRecording(bool value);
    void setProcessing(bool value);
    void setCurrentTranscript(const QString &text);
    void setProcessedTranscript(const QString &text);
    void setError(std::optional<QString> message);
    void setCaptureMessage(const QString &message);
    QVariant errorValue() const;
    QVariantList availableInputDeviceList() const;
    void setTotalWordsTranscribed(qint64 words);
    void loadHistory();
    QString frontmostApplicationName() const;
    static void logDictationTiming(std::chrono::nanoseconds releaseToPaste, std::chrono::nanoseconds engine);
    PasteboardSnapshot snapshotForPaste();
    void postPasteKeystroke(const PasteChord &chord);
    void scheduleClipboardRestore(PasteboardSnapshot snapshot, std::int64_t expectedChangeCount);
    void runClipboardRestore(QTimer *workItem);
    void onPreferenceChanged(const QString &key);
    void refreshFailedRecording();

    Services services_;

    bool isPopoverVisible_ = false;
    bool isRecording_ = false;
    bool isStartingRecording_ = false;
    bool isProcessing_ = false;
    QString currentTranscript_;
    QString processedTranscript_;
    std::optional<QString> error_;
    bool isModelLoaded_ = false;
    TranscriptHistoryModel *history_;
    bool isCapturingHotkey_ = false;
    QString captureMessage_;
    bool isRightAltAltGr_ = false;
    std::vector<AudioInputDevice> availableInputDevices_;
    bool stopRequestedWhileStarting_ = false;
    // When the stop that startRecording still has to run was requested.
    std::optional<std::chrono::steady_clock::time_point> stopRequestedAt_;
    std::optional<PendingClipboardRestore> pendingClipboardRestore_;
    // Dictations being processed, and the end of the newest: the next one waits for it,
    // so that texts reach the history and the focused window in the order spoken.
    int processingCount_ = 0;
    std::optional<OneShot<bool>> lastDictationDone_;
    bool hasFailedRecording_ = false;
    bool isRetryingRecording_ = false;
    std::unique_ptr<Transcriber> transcriptionService_;
};

} // namespace pallex
