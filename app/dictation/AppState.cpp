// SPDX-License-Identifier: MIT
#include "app/dictation/AppState.h"

#include "app/dictation/SoundEffectsService.h"
#include "app/platform/Workspace.h"
#include "app/shortcut/HotkeyControl.h"
#include "app/support/Log.h"
#include "app/support/NotificationCenter.h"
#include "app/support/PreferenceStore.h"
#include "app/transcription/Transcriber.h"
#include "app/transcription/TranscriptionError.h"
#include "app/vocabulary/VocabularyService.h"

#include <QTextBoundaryFinder>

#include <utility>

namespace pallex {

using namespace std::chrono_literals;

namespace {

// The properties a stored value shows in: whoever writes the value, their observers
// hear of it. A key may have more than one.
struct PreferenceSignal {
    std::string_view key;
    void (AppState::*signal)();
};
// onPreferenceChanged scans the whole table, so a key listed twice emits all of its signals. For
// example, selectedMicUID emits both selectedMicUIDChanged and selectedMicDisplayNameChanged.
constexpr PreferenceSignal preferenceSignals[] = {
    { PreferenceKeys::hotkeyCode, &AppState::hotkeyDisplayStringChanged },
    { PreferenceKeys::hotkeyModifierRaw, &AppState::hotkeyDisplayStringChanged },
    { PreferenceKeys::hotkeyDeviceFlags, &AppState::hotkeyDisplayStringChanged },
    { PreferenceKeys::isModifierOnlyHotkey, &AppState::hotkeyDisplayStringChanged },
    { PreferenceKeys::hotkeyCode, &AppState::hotkeyCodeChanged },
    { PreferenceKeys::hotkeyModifierRaw, &AppState::hotkeyModifierRawChanged },
    { PreferenceKeys::hotkeyDeviceFlags, &AppState::hotkeyDeviceFlagsChanged },
    { PreferenceKeys::isModifierOnlyHotkey, &AppState::isModifierOnlyHotkeyChanged },
    { PreferenceKeys::totalWordsTranscribed, &AppState::totalWordsTranscribedChanged },
    { PreferenceKeys::insertionMethod, &AppState::insertionMethodChanged },
    { PreferenceKeys::selectedMicUID, &AppState::selectedMicUIDChanged },
    { PreferenceKeys::selectedMicUID, &AppState::selectedMicDisplayNameChanged },
};

// The text without spaces and tabs at either end (line breaks stay).
QString trimmedSpacesAndTabs(const QString &text)
{
    // Separator_Space covers the Unicode space characters, the no-break space among them. A tab is
    // in another category, so it is tested apart; line breaks match neither test.
    auto isBlank = [](QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; };
    qsizetype begin = 0, end = text.size();
    while (begin < end && isBlank(text.at(begin)))
        ++begin;
    // The condition end > begin keeps the two scans from crossing, so a text that is all blanks
    // gives an empty result.
    while (end > begin && isBlank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

// The first `count` characters as the user sees them (grapheme clusters).
QString firstCharacters(const QString &text, int count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int i = 0; i < count; ++i) {
        // Each call moves forward one grapheme and returns -1 at the end of the text, so a text
        // shorter than count comes back whole. Example: an e followed by a combining acute accent,
        // then "x", with count 1, gives end 2, the two code units of the accented e.
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            break;
        end = next;
    }
    return text.left(end);
}

// The error's developer text and its user-facing message.
std::pair<QString, QString> describe(const std::exception_ptr &failure)
{
    try {
        // Rethrowing is how the stored exception is inspected; the first handler that matches
        // chooses the two texts. Callers pass only a pointer that is set.
        std::rethrow_exception(failure);
    } catch (const TranscriptionError &error) {
        return { error.debugDescription(), error.localizedDescription() };
    } catch (const std::exception &error) {
        // A standard exception has no separate text for the user, so what() serves as both texts.
        const QString text = QString::fromUtf8(error.what());
        return { text, text };
    } catch (...) {
        return { QStringLiteral("unknown error"), QStringLiteral("unknown error") };
    }
}

} // namespace

AppState::AppState(
    const Services &services, std::unique_ptr<Transcriber> transcriptionService, QObject *parent)
    : QObject(parent)
    , services_(services)
    , transcriptionService_(std::move(transcriptionService))
{
    // Connected before the steps below, so any valueChanged that they cause is already forwarded
    // to the views.
    connect(&services_.preferences, &PreferenceStore::valueChanged, this, &AppState::onPreferenceChanged);
    services_.preferences.removeObsoleteKeys();
    // Read once here; after that, onPreferenceChanged keeps the logging switch in step with the
    // stored value.
    Log::setShowsTranscripts(services_.preferences.boolean(PreferenceKeys::logTranscripts));
    // Sets hasFailedRecording_ from the service before any view reads it.
    refreshFailedRecording();
    // The history store, the device selection and the paste helper are children of this object, so
    // they are deleted with it.
    history_ = new TranscriptHistoryStore(services_.preferences, this);
    connect(history_, &TranscriptHistoryStore::historyChanged, this, &AppState::transcriptHistoryChanged);
    inputDevices_ = new InputDeviceSelection(services_.preferences, services_.audioDevices, this);
    connect(inputDevices_, &InputDeviceSelection::availableInputDevicesChanged, this,
        &AppState::availableInputDevicesChanged);
    connect(inputDevices_, &InputDeviceSelection::selectedMicDisplayNameChanged, this,
        &AppState::selectedMicDisplayNameChanged);
    paste_ = new ClipboardPaste(ClipboardPaste::Services { services_.preferences, services_.pasteboard,
                                    services_.keystrokes, services_.workspace },
        this);
    ShortcutSettings &shortcut = services_.shortcut;
    connect(&shortcut, &ShortcutSettings::isCapturingChanged, this, &AppState::isCapturingHotkeyChanged);
    connect(&shortcut, &ShortcutSettings::captureMessageChanged, this, &AppState::captureMessageChanged);
    // The shortcut's signals are emitted again under the state's own names, so views need to bind
    // only to AppState.
    connect(
        &shortcut, &ShortcutSettings::effectiveHotkeyChanged, this, &AppState::hotkeyDisplayStringChanged);
}

AppState::~AppState()
{
    // Runs while paste_ still exists: Qt deletes child objects after this body has run.
    cancelPendingClipboardRestore();
}

// --- state ---------------------------------------------------------------------------

void AppState::setPopoverVisible(bool visible)
{
    // std::exchange stores the new value and returns the old one, so the signal fires only on a
    // real change. The other setters below follow the same pattern.
    if (std::exchange(isPopoverVisible_, visible) != visible)
        emit isPopoverVisibleChanged();
}

void AppState::setRecording(bool value)
{
    if (std::exchange(isRecording_, value) != value)
        emit isRecordingChanged();
}

void AppState::setStartingRecording(bool value)
{
    if (std::exchange(isStartingRecording_, value) != value)
        emit isStartingRecordingChanged();
}

void AppState::setProcessing(bool value)
{
    if (std::exchange(isProcessing_, value) != value)
        emit isProcessingChanged();
}

void AppState::setCurrentTranscript(const QString &text)
{
    if (std::exchange(currentTranscript_, text) != text)
        emit currentTranscriptChanged();
}

void AppState::setProcessedTranscript(const QString &text)
{
    if (std::exchange(processedTranscript_, text) != text)
        emit processedTranscriptChanged();
}

void AppState::setError(std::optional<QString> message)
{
    // Comparing the optionals means that going from no error to no error, or from a message to the
    // same message, emits nothing.
    if (std::exchange(error_, message) != message)
        emit errorChanged();
}

QVariant AppState::errorValue() const
{
    return error_ ? QVariant(*error_) : QVariant();
}

void AppState::setModelLoaded(bool loaded)
{
    if (std::exchange(isModelLoaded_, loaded) != loaded)
        emit isModelLoadedChanged();
}

// --- stored preferences ----------------------------------------------------------------

QString AppState::insertionMethod() const
{
    return services_.preferences.string(PreferenceKeys::insertionMethod);
}

void AppState::setInsertionMethod(const QString &method)
{
    // Any other string, an empty one included, leaves the stored value as it was and emits
    // nothing.
    if (method == QLatin1String("paste") || method == QLatin1String("type"))
        services_.preferences.setString(PreferenceKeys::insertionMethod, method);
}

void AppState::onPreferenceChanged(const QString &key)
{
    // The table's keys are string_views, so each is wrapped with its explicit length instead of
    // relying on a terminating zero.
    for (const auto &[name, signal] : preferenceSignals)
        if (key == QLatin1String(name.data(), static_cast<qsizetype>(name.size())))
            emit(this->*signal)();
    // logTranscripts has no signal of its own; when it changes, only the logging switch is
    // updated.
    if (key
        == QLatin1String(PreferenceKeys::logTranscripts.data(),
            static_cast<qsizetype>(PreferenceKeys::logTranscripts.size())))
        Log::setShowsTranscripts(services_.preferences.boolean(PreferenceKeys::logTranscripts));
}

// --- dictation -------------------------------------------------------------------------

Task<void> AppState::startRecording()
{
    // A model on its way does not stop a recording: its text follows once it is loaded.
    if (!isModelLoaded_) {
        // The start is refused only when the service gives a reason. Without one, the recording
        // goes ahead while the model is still loading.
        if (const auto reason = transcriptionService_->modelUnavailableReason()) {
            // The recording flags are untouched: the refusal only sets the error and passes the
            // service's reason to the overlay.
            setError(QStringLiteral("Model not loaded yet"));
            emit recordingRefused(*reason);
            co_return;
        }
    }
    // Both flags are checked, because a second press during the 50 ms wait or the recorder start
    // would otherwise start a second recording.
    if (isRecording_ || isStartingRecording_) {
        Log::debugPrint("[Pallex] Already recording, ignoring start request");
        co_return;
    }
    setError(std::nullopt);
    setStartingRecording(true);
    // Reset before the first await, so that only a stop which arrives during this start counts.
    stopRequestedWhileStarting_ = false;
    setCurrentTranscript(QString());
    setProcessedTranscript(QString());

    applySelectedInputDevice();
    services_.sounds.playStartCue();

    // The state may be destroyed while this coroutine is suspended, so each resume checks self
    // before touching any member.
    const QPointer<AppState> self(this);
    co_await delay(50ms);
    if (!self)
        co_return;

    std::exception_ptr failure;
    try {
        co_await transcriptionService_->startRecording();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        // On a failure, both flags are cleared and any pending stop is dropped, so a later release
        // finds nothing running and is ignored.
        const auto [debugText, message] = describe(failure);
        Log::print("[Pallex] Failed to start recording: " + debugText);
        setError(message);
        setStartingRecording(false);
        setRecording(false);
        stopRequestedWhileStarting_ = false;
        co_return;
    }

    // Starting is cleared before recording is set, so a stopRecording that runs from here on sees
    // a running recorder instead of noting the request again.
    setStartingRecording(false);
    setRecording(true);
    if (stopRequestedWhileStarting_) {
        Log::debug("[Pallex] Stop was requested while recorder was starting - stopping immediately");
        stopRequestedWhileStarting_ = false;
        // Awaited here, so this startRecording finishes only after the whole dictation, paste
        // included.
        co_await stopRecording();
    }
}

Task<void> AppState::stopRecording()
{
    // Taken on entry; it is the release time unless an earlier request was recorded during the
    // start.
    const auto requestedAt = std::chrono::steady_clock::now();
    if (isStartingRecording_) {
        // startRecording performs the stop once the recorder runs.
        Log::debug("[Pallex] Recording stop requested before recorder finished starting");
        stopRequestedWhileStarting_ = true;
        // The release time is kept so that the timing log measures from the real release, not from
        // the delayed stop.
        stopRequestedAt_ = requestedAt;
        co_return;
    }
    if (!isRecording_) {
        Log::debugPrint("[Pallex] Not recording, ignoring stop request");
        co_return;
    }
    // The shortcut's release, also when it came while the recorder was starting.
    const auto releasedAt = std::exchange(stopRequestedAt_, std::nullopt).value_or(requestedAt);
    setRecording(false);
    // This is a counter, not a flag. Example: two quick dictations raise it to 2. The first one to
    // finish drops it to 1 and processing stays true; the second drops it to 0 and clears
    // processing.
    ++processingCount_;
    setProcessing(true);
    services_.sounds.playStopCue();

    const QPointer<AppState> self(this);
    // Ends this dictation on every way out: the next one may go on, and processing ends
    // with the last one.
    const std::optional<OneShot<bool>> previous = lastDictationDone_;
    const OneShot<bool> done;
    // Chains the dictations together: this one waits on the previous one's OneShot and publishes
    // its own for the next. Example: if A, B and C stop in a row, B waits for A and C waits for B.
    lastDictationDone_ = done;
    struct Finish {
        // Held weakly: if the state is gone, done still resumes, but the count is left alone.
        QPointer<AppState> state;
        OneShot<bool> done;
        ~Finish()
        {
            done.resume(true);
            if (state && --state->processingCount_ == 0)
                state->setProcessing(false);
        }
    } finish { self, done };

    QString text;
    std::exception_ptr failure;
    try {
        // A new recording can start while this transcription is pending, since the recording flag
        // is already false.
        text = co_await transcriptionService_->stopRecording();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // Read before any further await, so that a later dictation's transcription cannot replace the
    // value first.
    const auto engineDuration = transcriptionService_->lastEngineDuration();
    // A failed transcription may keep its recording; the flag is refreshed before the error path,
    // so the offer to retry shows up.
    refreshFailedRecording();
    if (previous) {
        // Waits until the previous dictation has pasted or failed, so the texts reach the window
        // in the order they were spoken, even when this transcription finished first.
        co_await *previous;
        if (!self)
            co_return;
    }
    // Errors are also reported only after the wait, so they appear in the order of the dictations.
    if (failure) {
        const auto [debugText, message] = describe(failure);
        Log::print("[Pallex] Error stopping recording: " + debugText);
        setError(message);
        co_return;
    }

    setCurrentTranscript(text);
    if (Log::showsTranscripts())
        Log::print("[Pallex] Transcription complete: " + firstCharacters(text, 50) + QStringLiteral("..."));
    else
        Log::print(QStringLiteral("[Pallex] Transcription complete (length=%1)").arg(text.size()));
    setProcessedTranscript(text);
    // Replacements run only on a text that is not empty, and only when some replacements are
    // compiled.
    if (!processedTranscript_.isEmpty() && !services_.vocabulary.compiledReplacements().empty())
        setProcessedTranscript(services_.vocabulary.apply(processedTranscript_));
    // Two dictations in a row end up separated by a space.
    if (!processedTranscript_.isEmpty() && !processedTranscript_.endsWith(QLatin1Char(' ')))
        setProcessedTranscript(processedTranscript_ + QLatin1Char(' '));

    // Read after the transcription: the text goes where the focus is now.
    const QString appName = frontmostApplicationName();
    // The history entry and the word count change at once but reach the file in one
    // write after the paste keystroke, so the text never waits for the disk.
    PreferenceStore::WriteBatch historyWrite(services_.preferences);
    // The history gets the text without the added space, or any other spaces and tabs at its ends.
    // An empty transcript is still handed to addToHistory.
    addToHistory(trimmedSpacesAndTabs(processedTranscript_), appName);

    // An empty transcript is not pasted and logs no timing.
    if (!processedTranscript_.isEmpty()) {
        Log::debugPrint("[Pallex] Auto-pasting transcript...");
        // The write batch stays open across this await, so the history write happens only after
        // the keystroke.
        co_await pasteTranscript();
        if (!self)
            co_return;
        // pasteTranscript returns right after the keystroke.
        logDictationTiming(std::chrono::steady_clock::now() - releasedAt, engineDuration);
    }
    historyWrite.commit();
}

Task<void> AppState::forceStopRecording()
{
    Log::system("[Pallex] Force stop recording triggered");
    // The held state is cleared before stopping, so the hotkey control no longer treats the
    // shortcut as down.
    services_.hotkey.releaseHeld();
    const QPointer<AppState> self(this);
    co_await stopRecording();
    // A recording started meanwhile keeps its overlay.
    if (self && isRecording_)
        co_return;
    // Also posted when nothing was recording, since stopRecording then returns quietly.
    NotificationCenter::defaultCenter().post(
        Notifications::recordingStateChanged, { { Notifications::isRecordingKey, false } });
}

Task<void> AppState::retryFailedRecording()
{
    // Returns at once while a retry is already running or when the service keeps no failed
    // recording.
    if (isRetryingRecording_ || !transcriptionService_->newestFailedRecording())
        co_return;
    isRetryingRecording_ = true;
    emit failedRecordingChanged();
    const QPointer<AppState> self(this);
    QString text;
    try {
        text = co_await transcriptionService_->retryFailedRecording();
    } catch (...) {
        // A failed retry counts as empty text; no error is shown.
        text.clear();
    }
    if (!self)
        co_return;
    isRetryingRecording_ = false;
    if (!text.isEmpty() && !services_.vocabulary.compiledReplacements().empty())
        text = services_.vocabulary.apply(text);
    // For a retry, the target application is no longer known.
    addToHistory(trimmedSpacesAndTabs(text), QStringLiteral("Unknown"));
    refreshFailedRecording();
    // Emitted in any case, because isRetryingRecording has gone back to false.
    emit failedRecordingChanged();
}

void AppState::refreshFailedRecording()
{
    const bool has = transcriptionService_->newestFailedRecording().has_value();
    if (std::exchange(hasFailedRecording_, has) != has)
        emit failedRecordingChanged();
}

void AppState::logDictationTiming(std::chrono::nanoseconds releaseToPaste, std::chrono::nanoseconds engine)
{
    using Milliseconds = std::chrono::duration<double, std::milli>;
    const double total = Milliseconds(releaseToPaste).count();
    const double engineMs = Milliseconds(engine).count();
    // Example: 1200 ms from release to paste with an engine time of 900 ms logs 1200, 900 and 75%.
    // A total of zero logs 0% instead of dividing by zero.
    Log::print(QString::asprintf(
        "[Pallex] Dictation timing: key release to paste keystroke %.0f ms, engine %.0f ms (%.0f%%)", total,
        engineMs, total > 0 ? 100.0 * engineMs / total : 0.0));
}

QString AppState::frontmostApplicationName() const
{
    const auto name = services_.workspace.frontmostApplicationName();
    // A missing name and an empty name both become "Unknown", the same label that retries use.
    return name && !name->isEmpty() ? *name : QStringLiteral("Unknown");
}

} // namespace pallex
