// SPDX-License-Identifier: MIT
#pragma once

#include "app/dictation/ClipboardPaste.h"
#include "app/dictation/InputDeviceSelection.h"
#include "app/history/TranscriptHistoryStore.h"
#include "app/shortcut/ShortcutSettings.h"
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
class HotkeyControl;
class KeystrokePoster;
class Pasteboard;
class PreferenceStore;
class SoundEffectsService;
class Transcriber;
class VocabularyService;
class Workspace;

// The application's observable state and the controller of a dictation: shortcut down
// starts the recorder; shortcut up stops it, and the transcript runs through the
// phrase replacements into the history and is pasted into the focused application,
// whose clipboard comes back afterwards.
//
// The dictation sequence is here; its parts are types of their own, which the state
// owns and shows to the views: the paste and clipboard restore (ClipboardPaste), the
// stored history (TranscriptHistoryStore) and the microphone (InputDeviceSelection). The
// stored shortcut and its capture (ShortcutSettings) belong to the shell, which shares
// them with the hotkey control.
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
    static constexpr std::string_view historyKey = TranscriptHistoryStore::historyKey;
    static constexpr int maxHistoryItems = TranscriptHistoryStore::maxHistoryItems;

    // What the state works with. The references must outlive the AppState.
    struct Services {
        PreferenceStore &preferences;
        AudioDevices &audioDevices;
        Pasteboard &pasteboard; // the general pasteboard
        KeystrokePoster &keystrokes;
        Workspace &workspace;
        SoundEffectsService &sounds;
        VocabularyService &vocabulary;
        ShortcutSettings &shortcut; // the stored shortcut and its capture
        HotkeyControl &hotkey; // the shortcut's watch: its held state
    };

    // Builds the state in this order: initial values and the owned transcription
    // service; removal of obsolete preference keys; the stored history, with the word
    // count raised to its total; the input devices and their listener.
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
    bool isCapturingHotkey() const { return services_.shortcut.isCapturing(); }
    void setCapturingHotkey(bool capturing) { services_.shortcut.setCapturing(capturing); }
    const QString &captureMessage() const { return services_.shortcut.captureMessage(); }
    // The shortcut release came while a start was under way.
    bool stopRequestedWhileStarting() const { return stopRequestedWhileStarting_; }
    Transcriber &transcriptionService() { return *transcriptionService_; }

    // --- stored preferences, shown to the views (ShortcutSettings, InputDeviceSelection,
    // TranscriptHistoryStore); each shortcut setter posts "hotkeyChanged" after the write ---
    qint64 hotkeyCode() const { return services_.shortcut.hotkeyCode(); }
    void setHotkeyCode(qint64 code) { services_.shortcut.setHotkeyCode(code); }
    qint64 hotkeyModifierRaw() const { return services_.shortcut.hotkeyModifierRaw(); }
    void setHotkeyModifierRaw(qint64 modifiers) { services_.shortcut.setHotkeyModifierRaw(modifiers); }
    qint64 hotkeyDeviceFlags() const { return services_.shortcut.hotkeyDeviceFlags(); }
    void setHotkeyDeviceFlags(qint64 flags) { services_.shortcut.setHotkeyDeviceFlags(flags); }
    bool isModifierOnlyHotkey() const { return services_.shortcut.isModifierOnlyHotkey(); }
    void setModifierOnlyHotkey(bool modifierOnly) { services_.shortcut.setModifierOnlyHotkey(modifierOnly); }
    Shortcut effectiveHotkey() const { return services_.shortcut.effectiveHotkey(); }
    QString hotkeyDisplayString() const { return services_.shortcut.displayString(); }
    qint64 totalWordsTranscribed() const { return history_->totalWordsTranscribed(); }
    QString selectedMicUID() const { return inputDevices_->selectedMicUID(); }
    void setSelectedMicUID(const QString &uid) { inputDevices_->setSelectedMicUID(uid); }
    QString insertionMethod() const;
    // "paste" or "type"; any other value is ignored.
    void setInsertionMethod(const QString &method);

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

    // --- paste and clipboard restore (ClipboardPaste) ---
    // Puts processedTranscript into the focused application; returns right after the
    // keystroke.
    Task<void> pasteTranscript() { return paste_->paste(processedTranscript_); }
    void cancelPendingClipboardRestore() { paste_->cancelPendingRestore(); }
    static std::int64_t writeStringToPasteboard(const QString &text, Pasteboard &pasteboard)
    {
        return ClipboardPaste::writeString(text, pasteboard);
    }
    Q_INVOKABLE void copyToPasteboard(const QString &text) { paste_->copy(text); }
    bool hasPendingClipboardRestore() const { return paste_->hasPendingRestore(); }
    const std::optional<PendingClipboardRestore> &pendingClipboardRestore() const
    {
        return paste_->pendingRestore();
    }

    // --- history (TranscriptHistoryStore) ---
    const QList<TranscriptHistoryItem> &transcriptHistory() const { return history_->items(); }
    TranscriptHistoryModel *historyModel() const { return history_->model(); }
    void addToHistory(const QString &text, const QString &appName) { history_->add(text, appName); }
    Q_INVOKABLE void deleteHistoryItem(const QString &id) { history_->remove(id); }
    void deleteHistoryItem(const TranscriptHistoryItem &item) { history_->remove(item); }
    Q_INVOKABLE void clearHistory() { history_->clear(); }
    QString formattedWordCount() const { return history_->formattedWordCount(); }
    static QString formattedWordCount(qint64 words)
    {
        return TranscriptHistoryStore::formattedWordCount(words);
    }

    // --- input devices (InputDeviceSelection) ---
    const std::vector<AudioInputDevice> &availableInputDevices() const
    {
        return inputDevices_->availableInputDevices();
    }
    Q_INVOKABLE void refreshAudioDevices() { inputDevices_->refreshAudioDevices(); }
    void applySelectedInputDevice() { inputDevices_->applySelectedInputDevice(); }
    QString selectedMicDisplayName() const { return inputDevices_->selectedMicDisplayName(); }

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
    QVariant errorValue() const;
    QVariantList availableInputDeviceList() const { return inputDevices_->availableInputDeviceList(); }
    QString frontmostApplicationName() const;
    static void logDictationTiming(std::chrono::nanoseconds releaseToPaste, std::chrono::nanoseconds engine);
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
    TranscriptHistoryStore *history_ = nullptr; // children of the state
    InputDeviceSelection *inputDevices_ = nullptr;
    ClipboardPaste *paste_ = nullptr;
    bool stopRequestedWhileStarting_ = false;
    // When the stop that startRecording still has to run was requested.
    std::optional<std::chrono::steady_clock::time_point> stopRequestedAt_;
    // Dictations being processed, and the end of the newest: the next one waits for it,
    // so that texts reach the history and the focused window in the order spoken.
    int processingCount_ = 0;
    std::optional<OneShot<bool>> lastDictationDone_;
    bool hasFailedRecording_ = false;
    bool isRetryingRecording_ = false;
    std::unique_ptr<Transcriber> transcriptionService_;
};

} // namespace pallex
