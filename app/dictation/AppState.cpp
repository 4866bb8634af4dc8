// SPDX-License-Identifier: MIT
#include "app/dictation/AppState.h"

#include "app/shortcut/GlobalHotkeyManager.h"
#include "app/dictation/InsertionMethod.h"
#include "app/dictation/PasteChord.h"
#include "app/dictation/SoundEffectsService.h"
#include "app/transcription/TranscriptionError.h"
#include "app/vocabulary/VocabularyService.h"
#include "app/platform/AudioDevices.h"
#include "app/platform/KeystrokePoster.h"
#include "app/platform/Pasteboard.h"
#include "app/transcription/Transcriber.h"
#include "app/platform/Workspace.h"
#include "app/support/Log.h"
#include "app/support/NotificationCenter.h"
#include "app/support/PreferenceStore.h"

#include <QTextBoundaryFinder>
#include <QVariantMap>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace pallex {

using namespace std::chrono_literals;

namespace {

// How long the pasted text stays on the clipboard before the earlier contents return.
constexpr auto clipboardRestoreDelay = 550ms;

QString keyName(std::string_view key)
{
    return QString::fromLatin1(key.data(), static_cast<qsizetype>(key.size()));
}

// The text without spaces and tabs at either end (line breaks stay).
QString trimmedSpacesAndTabs(const QString &text)
{
    auto isBlank = [](QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; };
    qsizetype begin = 0, end = text.size();
    while (begin < end && isBlank(text.at(begin)))
        ++begin;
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
        std::rethrow_exception(failure);
    } catch (const TranscriptionError &error) {
        return { error.debugDescription(), error.localizedDescription() };
    } catch (const std::exception &error) {
        const QString text = QString::fromUtf8(error.what());
        return { text, text };
    } catch (...) {
        return { QStringLiteral("unknown error"), QStringLiteral("unknown error") };
    }
}

// Swift-like rendering of a list of names: ["Built-in", "USB \"Pro\""].
QString quotedList(const std::vector<AudioInputDevice> &devices)
{
    QStringList names;
    for (const auto &device : devices) {
        QString name = device.name;
        name.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
            .replace(QLatin1Char('"'), QStringLiteral("\\\""));
        names.append(QLatin1Char('"') + name + QLatin1Char('"'));
    }
    return QLatin1Char('[') + names.join(QStringLiteral(", ")) + QLatin1Char(']');
}

} // namespace

AppState::AppState(
    const Services &services, std::unique_ptr<Transcriber> transcriptionService, QObject *parent)
    : QObject(parent)
    , services_(services)
    , history_(new TranscriptHistoryModel(this))
    , transcriptionService_(std::move(transcriptionService))
{
    connect(&services_.preferences, &PreferenceStore::valueChanged, this, &AppState::onPreferenceChanged);
    services_.preferences.removeObsoleteKeys();
    Log::setShowsTranscripts(services_.preferences.boolean(PreferenceKeys::logTranscripts));
    refreshFailedRecording();
    loadHistory();
    refreshAudioDevices();
    connect(&services_.audioDevices, &AudioDevices::devicesChanged, this, [this] {
        Log::debug("[Pallex] Audio devices changed, refreshing and re-applying selected input");
        refreshAudioDevices();
        applySelectedInputDevice();
    });
}

AppState::~AppState()
{
    cancelPendingClipboardRestore();
}

// --- state ---------------------------------------------------------------------------

void AppState::setPopoverVisible(bool visible)
{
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

void AppState::setCapturingHotkey(bool capturing)
{
    if (std::exchange(isCapturingHotkey_, capturing) != capturing)
        emit isCapturingHotkeyChanged();
    setCaptureMessage(QString());
}

void AppState::setCaptureMessage(const QString &message)
{
    if (std::exchange(captureMessage_, message) != message)
        emit captureMessageChanged();
}

// --- stored preferences ----------------------------------------------------------------

qint64 AppState::hotkeyCode() const
{
    return services_.preferences.integer(PreferenceKeys::hotkeyCode);
}
qint64 AppState::hotkeyModifierRaw() const
{
    return services_.preferences.integer(PreferenceKeys::hotkeyModifierRaw);
}
qint64 AppState::hotkeyDeviceFlags() const
{
    return services_.preferences.integer(PreferenceKeys::hotkeyDeviceFlags);
}
bool AppState::isModifierOnlyHotkey() const
{
    return services_.preferences.boolean(PreferenceKeys::isModifierOnlyHotkey);
}
qint64 AppState::totalWordsTranscribed() const
{
    return services_.preferences.integer(PreferenceKeys::totalWordsTranscribed);
}
QString AppState::selectedMicUID() const
{
    return services_.preferences.string(PreferenceKeys::selectedMicUID);
}

// Each of the four shortcut values announces itself once stored, so the hotkey manager
// is reconfigured from whatever has been stored by then.
void AppState::setHotkeyCode(qint64 code)
{
    services_.preferences.setInteger(PreferenceKeys::hotkeyCode, code);
    NotificationCenter::defaultCenter().post(Notifications::hotkeyChanged);
}

void AppState::setHotkeyModifierRaw(qint64 modifiers)
{
    services_.preferences.setInteger(PreferenceKeys::hotkeyModifierRaw, modifiers);
    NotificationCenter::defaultCenter().post(Notifications::hotkeyChanged);
}

void AppState::setHotkeyDeviceFlags(qint64 flags)
{
    services_.preferences.setInteger(PreferenceKeys::hotkeyDeviceFlags, flags);
    NotificationCenter::defaultCenter().post(Notifications::hotkeyChanged);
}

void AppState::setModifierOnlyHotkey(bool modifierOnly)
{
    services_.preferences.setBool(PreferenceKeys::isModifierOnlyHotkey, modifierOnly);
    NotificationCenter::defaultCenter().post(Notifications::hotkeyChanged);
}

void AppState::setSelectedMicUID(const QString &uid)
{
    services_.preferences.setString(PreferenceKeys::selectedMicUID, uid);
}

QString AppState::insertionMethod() const
{
    return services_.preferences.string(PreferenceKeys::insertionMethod);
}

void AppState::setInsertionMethod(const QString &method)
{
    if (method == QLatin1String("paste") || method == QLatin1String("type"))
        services_.preferences.setString(PreferenceKeys::insertionMethod, method);
}

void AppState::setTotalWordsTranscribed(qint64 words)
{
    services_.preferences.setInteger(PreferenceKeys::totalWordsTranscribed, words);
}

// --- shortcut --------------------------------------------------------------------------

Shortcut AppState::effectiveHotkey() const
{
    const PreferenceStore &store = services_.preferences;
    const bool isChosen = store.contains(PreferenceKeys::hotkeyCode)
        || store.contains(PreferenceKeys::hotkeyModifierRaw)
        || store.contains(PreferenceKeys::hotkeyDeviceFlags)
        || store.contains(PreferenceKeys::isModifierOnlyHotkey);
    if (!isChosen && isRightAltAltGr_)
        return Shortcut::altGrDefault();
    return { static_cast<std::uint16_t>(hotkeyCode()), static_cast<std::uint64_t>(hotkeyModifierRaw()),
        isModifierOnlyHotkey(), static_cast<std::uint64_t>(hotkeyDeviceFlags()) };
}

void AppState::setRightAltAltGr(bool isAltGr)
{
    if (std::exchange(isRightAltAltGr_, isAltGr) == isAltGr)
        return;
    if (isAltGr && effectiveHotkey() == Shortcut::altGrDefault())
        Log::system(
            "[Pallex] Right Alt is AltGr in this keyboard layout: the default shortcut is Right Ctrl");
    emit hotkeyDisplayStringChanged();
}

void AppState::startCapture()
{
    setCapturingHotkey(true);
    GlobalHotkeyManager &manager = GlobalHotkeyManager::shared();
    const QPointer<AppState> self(this);
    manager.onHotkeyCaptured
        = [self](std::uint64_t modifiers, std::uint64_t deviceFlags, std::uint16_t keyCode) {
              if (self)
                  self->handleCapturedHotkey(modifiers, deviceFlags, keyCode);
          };
    // Escape or the timeout ends the capture inside the manager without a result.
    manager.onCaptureCancelled = [self] {
        if (self)
            self->setCapturingHotkey(false);
    };
    manager.onCaptureRefused = [self](std::uint16_t keyCode) {
        if (self && self->isCapturingHotkey_)
            self->setCaptureMessage(
                QStringLiteral("%1 types text: hold Ctrl, Alt or Super with it, or press another key")
                    .arg(Shortcut::keyName(keyCode).startsWith(QLatin1String("Key"))
                            ? QStringLiteral("That key")
                            : Shortcut::keyName(keyCode)));
    };
    manager.beginCaptureMode();
}

void AppState::stopCapture()
{
    GlobalHotkeyManager::shared().endCaptureMode();
    setCapturingHotkey(false);
}

void AppState::handleCapturedHotkey(std::uint64_t modifiers, std::uint64_t deviceFlags, std::uint16_t keyCode)
{
    const bool isKey = keyCode != 0 || deviceFlags == 0;
    {
        // The four values form one shortcut: stored together and announced once, so the
        // hotkey manager never runs on a mix of the old and the new one.
        PreferenceStore &store = services_.preferences;
        PreferenceStore::WriteBatch write(store);
        store.setInteger(PreferenceKeys::hotkeyModifierRaw, static_cast<qint64>(modifiers));
        store.setInteger(PreferenceKeys::hotkeyDeviceFlags, isKey ? 0 : static_cast<qint64>(deviceFlags));
        store.setInteger(PreferenceKeys::hotkeyCode, isKey ? keyCode : 0);
        store.setBool(PreferenceKeys::isModifierOnlyHotkey, !isKey);
        write.commit();
    }
    NotificationCenter::defaultCenter().post(Notifications::hotkeyChanged);
    if (isKey)
        Log::debug("[Pallex] AppState received key hotkey: keyCode=%d, modifiers=0x%lX",
            static_cast<int>(keyCode), static_cast<unsigned long>(modifiers));
    else
        Log::debug("[Pallex] AppState received modifier-only: modifiers=0x%lX, deviceFlags=0x%llX",
            static_cast<unsigned long>(modifiers), static_cast<unsigned long long>(deviceFlags));
    setCapturingHotkey(false);
}

// Observers hear of a stored value whoever wrote it.
void AppState::onPreferenceChanged(const QString &key)
{
    if (key == keyName(PreferenceKeys::hotkeyCode) || key == keyName(PreferenceKeys::hotkeyModifierRaw)
        || key == keyName(PreferenceKeys::hotkeyDeviceFlags)
        || key == keyName(PreferenceKeys::isModifierOnlyHotkey))
        emit hotkeyDisplayStringChanged();
    if (key == keyName(PreferenceKeys::hotkeyCode))
        emit hotkeyCodeChanged();
    else if (key == keyName(PreferenceKeys::hotkeyModifierRaw))
        emit hotkeyModifierRawChanged();
    else if (key == keyName(PreferenceKeys::hotkeyDeviceFlags))
        emit hotkeyDeviceFlagsChanged();
    else if (key == keyName(PreferenceKeys::isModifierOnlyHotkey))
        emit isModifierOnlyHotkeyChanged();
    else if (key == keyName(PreferenceKeys::totalWordsTranscribed))
        emit totalWordsTranscribedChanged();
    else if (key == keyName(PreferenceKeys::insertionMethod))
        emit insertionMethodChanged();
    else if (key == keyName(PreferenceKeys::selectedMicUID)) {
        emit selectedMicUIDChanged();
        emit selectedMicDisplayNameChanged();
    } else if (key == keyName(PreferenceKeys::logTranscripts))
        Log::setShowsTranscripts(services_.preferences.boolean(PreferenceKeys::logTranscripts));
}

// --- dictation -------------------------------------------------------------------------

Task<void> AppState::startRecording()
{
    // A model on its way does not stop a recording: its text follows once it is loaded.
    if (!isModelLoaded_) {
        if (const auto reason = transcriptionService_->modelUnavailableReason()) {
            setError(QStringLiteral("Model not loaded yet"));
            emit recordingRefused(*reason);
            co_return;
        }
    }
    if (isRecording_ || isStartingRecording_) {
        Log::debugPrint("[Pallex] Already recording, ignoring start request");
        co_return;
    }
    setError(std::nullopt);
    setStartingRecording(true);
    stopRequestedWhileStarting_ = false;
    setCurrentTranscript(QString());
    setProcessedTranscript(QString());

    applySelectedInputDevice();
    services_.sounds.playStartCue();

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
        const auto [debugText, message] = describe(failure);
        Log::print("[Pallex] Failed to start recording: " + debugText);
        setError(message);
        setStartingRecording(false);
        setRecording(false);
        stopRequestedWhileStarting_ = false;
        co_return;
    }

    setStartingRecording(false);
    setRecording(true);
    if (stopRequestedWhileStarting_) {
        Log::debug("[Pallex] Stop was requested while recorder was starting - stopping immediately");
        stopRequestedWhileStarting_ = false;
        co_await stopRecording();
    }
}

Task<void> AppState::stopRecording()
{
    const auto requestedAt = std::chrono::steady_clock::now();
    if (isStartingRecording_) {
        // startRecording performs the stop once the recorder runs.
        Log::debug("[Pallex] Recording stop requested before recorder finished starting");
        stopRequestedWhileStarting_ = true;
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
    ++processingCount_;
    setProcessing(true);
    services_.sounds.playStopCue();

    const QPointer<AppState> self(this);
    // Ends this dictation on every way out: the next one may go on, and processing ends
    // with the last one.
    const std::optional<OneShot<bool>> previous = lastDictationDone_;
    const OneShot<bool> done;
    lastDictationDone_ = done;
    struct Finish {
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
        text = co_await transcriptionService_->stopRecording();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    const auto engineDuration = transcriptionService_->lastEngineDuration();
    refreshFailedRecording();
    if (previous) {
        co_await *previous;
        if (!self)
            co_return;
    }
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
    addToHistory(trimmedSpacesAndTabs(processedTranscript_), appName);

    if (!processedTranscript_.isEmpty()) {
        Log::debugPrint("[Pallex] Auto-pasting transcript...");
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
    {
        GlobalHotkeyManager &manager = GlobalHotkeyManager::shared();
        std::lock_guard guard(manager.lock());
        manager.setHotkeyHeld(false);
    }
    Log::debug("[Pallex] GlobalHotkeyManager: held state reset");
    const QPointer<AppState> self(this);
    co_await stopRecording();
    // A recording started meanwhile keeps its overlay.
    if (self && isRecording_)
        co_return;
    NotificationCenter::defaultCenter().post(
        Notifications::recordingStateChanged, { { Notifications::isRecordingKey, false } });
}

Task<void> AppState::retryFailedRecording()
{
    if (isRetryingRecording_ || !transcriptionService_->newestFailedRecording())
        co_return;
    isRetryingRecording_ = true;
    emit failedRecordingChanged();
    const QPointer<AppState> self(this);
    QString text;
    try {
        text = co_await transcriptionService_->retryFailedRecording();
    } catch (...) {
        text.clear();
    }
    if (!self)
        co_return;
    isRetryingRecording_ = false;
    if (!text.isEmpty() && !services_.vocabulary.compiledReplacements().empty())
        text = services_.vocabulary.apply(text);
    addToHistory(trimmedSpacesAndTabs(text), QStringLiteral("Unknown"));
    refreshFailedRecording();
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
    Log::print(QString::asprintf(
        "[Pallex] Dictation timing: key release to paste keystroke %.0f ms, engine %.0f ms (%.0f%%)", total,
        engineMs, total > 0 ? 100.0 * engineMs / total : 0.0));
}

QString AppState::frontmostApplicationName() const
{
    const auto name = services_.workspace.frontmostApplicationName();
    return name && !name->isEmpty() ? *name : QStringLiteral("Unknown");
}

// --- paste and clipboard restore -------------------------------------------------------------

Task<void> AppState::pasteTranscript()
{
    const QString text = processedTranscript_;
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
    std::int64_t changeCount = writeStringToPasteboard(text, pasteboard);

    const QPointer<AppState> self(this);
    co_await delay(40ms);
    if (!self)
        co_return;
    const auto written = pasteboard.string(Pasteboard::plainTextType);
    if (!written || *written != text) {
        Log::system("[Pallex] Pasteboard contents were stale after first write, retrying before paste");
        changeCount = writeStringToPasteboard(text, pasteboard);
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
    scheduleClipboardRestore(std::move(snapshot), changeCount);
}

// When the previous paste's restore has not run yet and the pasteboard still holds that
// paste's text, the contents worth saving are the ones that restore would bring back.
PasteboardSnapshot AppState::snapshotForPaste()
{
    Pasteboard &pasteboard = services_.pasteboard;
    if (pendingClipboardRestore_) {
        PendingClipboardRestore pending = std::move(*pendingClipboardRestore_);
        pendingClipboardRestore_.reset();
        if (pending.workItem) {
            pending.workItem->stop();
            pending.workItem->deleteLater();
        }
        if (pasteboard.changeCount() == pending.expectedChangeCount)
            return std::move(pending.snapshot);
    }
    return PasteboardSnapshot::take(pasteboard);
}

std::int64_t AppState::writeStringToPasteboard(const QString &text, Pasteboard &pasteboard)
{
    pasteboard.clearContents();
    if (!pasteboard.writeString(text))
        pasteboard.setString(text, Pasteboard::plainTextType);
    return pasteboard.changeCount();
}

void AppState::postPasteKeystroke(const PasteChord &chord)
{
    // An event that cannot be created is skipped; the other one is still posted.
    services_.keystrokes.postKeyEvent(chord.keyCode, true, chord.flags);
    services_.keystrokes.postKeyEvent(chord.keyCode, false, chord.flags);
}

void AppState::scheduleClipboardRestore(PasteboardSnapshot snapshot, std::int64_t expectedChangeCount)
{
    cancelPendingClipboardRestore();
    auto *workItem = new QTimer(this); // goes away with this object
    workItem->setSingleShot(true);
    connect(workItem, &QTimer::timeout, this, [this, workItem] { runClipboardRestore(workItem); });
    pendingClipboardRestore_ = PendingClipboardRestore { std::move(snapshot), expectedChangeCount, workItem };
    workItem->start(clipboardRestoreDelay);
}

void AppState::runClipboardRestore(QTimer *workItem)
{
    workItem->deleteLater();
    if (!pendingClipboardRestore_ || pendingClipboardRestore_->workItem != workItem)
        return;
    PendingClipboardRestore pending = std::move(*pendingClipboardRestore_);
    pendingClipboardRestore_.reset();
    // Someone wrote to the clipboard since the paste: their contents stay.
    if (services_.pasteboard.changeCount() == pending.expectedChangeCount) {
        pending.snapshot.restore(services_.pasteboard);
        Log::debug("[Pallex] Clipboard restored after auto-paste");
    } else {
        Log::debug("[Pallex] Clipboard changed after auto-paste, skipping restore");
    }
}

void AppState::cancelPendingClipboardRestore()
{
    if (!pendingClipboardRestore_)
        return;
    if (QTimer *workItem = pendingClipboardRestore_->workItem) {
        workItem->stop();
        workItem->deleteLater();
    }
    pendingClipboardRestore_.reset();
}

void AppState::copyToPasteboard(const QString &text)
{
    if (text.isEmpty())
        return;
    cancelPendingClipboardRestore();
    writeStringToPasteboard(text, services_.pasteboard);
}

// --- history ---------------------------------------------------------------------------

const QList<TranscriptHistoryItem> &AppState::transcriptHistory() const
{
    return history_->items();
}

void AppState::loadHistory()
{
    const auto bytes = services_.preferences.data(historyKey);
    if (!bytes)
        return;
    // Unreadable data is left in the store; the next save replaces it.
    const auto items = TranscriptHistoryItem::decode(*bytes);
    if (!items)
        return;
    history_->setItems(*items);
    emit transcriptHistoryChanged();
    qint64 words = 0;
    for (const auto &item : *items)
        words += TranscriptHistoryItem::wordCount(item.text);
    if (totalWordsTranscribed() < words)
        setTotalWordsTranscribed(words);
}

void AppState::addToHistory(const QString &text, const QString &appName)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return;
    setTotalWordsTranscribed(totalWordsTranscribed() + TranscriptHistoryItem::wordCount(trimmed));
    history_->prepend(TranscriptHistoryItem::make(trimmed, appName));
    history_->truncate(maxHistoryItems);
    emit transcriptHistoryChanged();
    saveHistory();
}

void AppState::saveHistory()
{
    services_.preferences.setData(historyKey, TranscriptHistoryItem::encode(history_->items()));
}

void AppState::deleteHistoryItem(const TranscriptHistoryItem &item)
{
    history_->removeId(item.id);
    emit transcriptHistoryChanged();
    saveHistory();
}

void AppState::deleteHistoryItem(const QString &id)
{
    const QUuid uuid = QUuid::fromString(id);
    if (uuid.isNull())
        return;
    deleteHistoryItem(TranscriptHistoryItem { uuid, {}, 0.0, {} });
}

void AppState::clearHistory()
{
    history_->setItems({});
    emit transcriptHistoryChanged();
    saveHistory();
}

QString AppState::formattedWordCount() const
{
    return formattedWordCount(totalWordsTranscribed());
}

QString AppState::formattedWordCount(qint64 words)
{
    if (words < 1000)
        return QString::number(words);
    const double thousands = static_cast<double>(words) / 1000.0;
    char buffer[64];
    if (thousands >= 10.0) {
        std::snprintf(buffer, sizeof buffer, "%.0fK", thousands);
        return QString::fromLatin1(buffer);
    }
    std::snprintf(buffer, sizeof buffer, "%.1fK", thousands);
    return QString::fromLatin1(buffer).replace(QStringLiteral(".0K"), QStringLiteral("K"));
}

// --- input devices ---------------------------------------------------------------------------

void AppState::refreshAudioDevices()
{
    AudioDevices::Listing listing = services_.audioDevices.inputDevices();
    if (!listing.ok) {
        Log::system("[Pallex] Failed to get audio devices: %d", static_cast<int>(listing.status));
        return;
    }
    std::vector<AudioInputDevice> devices = std::move(listing.devices);
    // Built-in first, then by name in code-point order of the composed names.
    std::stable_sort(
        devices.begin(), devices.end(), [](const AudioInputDevice &a, const AudioInputDevice &b) {
            if (a.isBuiltIn != b.isBuiltIn)
                return a.isBuiltIn;
            return a.name.normalized(QString::NormalizationForm_C).toUcs4()
                < b.name.normalized(QString::NormalizationForm_C).toUcs4();
        });
    availableInputDevices_ = std::move(devices);
    emit availableInputDevicesChanged();
    emit selectedMicDisplayNameChanged();
    Log::system("[Pallex] Found %d input devices: %@", static_cast<int>(availableInputDevices_.size()),
        quotedList(availableInputDevices_));
}

void AppState::applySelectedInputDevice()
{
    const QString selection = selectedMicUID();
    if (selection == QLatin1String("system_default")) {
        Log::debug("[Pallex] Using system default input device");
        return;
    }
    const AudioInputDevice *chosen = nullptr;
    if (selection == QLatin1String("builtin_auto")) {
        for (const auto &device : availableInputDevices_) {
            if (device.isBuiltIn) {
                chosen = &device;
                break;
            }
        }
        if (!chosen) {
            Log::system("[Pallex] ⚠️ No built-in mic found, using system default");
            return;
        }
    } else {
        for (const auto &device : availableInputDevices_) {
            if (device.uid == selection) {
                chosen = &device;
                break;
            }
        }
        if (!chosen) {
            Log::system(
                "[Pallex] ⚠️ Selected device not found (UID: %@), using system default", selection);
            return;
        }
    }
    const std::uint32_t current = services_.audioDevices.defaultInputDevice().value_or(0);
    if (current == chosen->id) {
        Log::debug("[Pallex] Default input already correct (ID: %d), skipping", chosen->id);
        return;
    }
    if (const std::int32_t status = services_.audioDevices.setDefaultInputDevice(chosen->id); status != 0)
        Log::print("[Pallex] Failed to set default input device: " + std::to_string(status));
    Log::debug("[Pallex] ✓ Set input device (ID: %d)", chosen->id);
}

QString AppState::selectedMicDisplayName() const
{
    const QString selection = selectedMicUID();
    if (selection == QLatin1String("system_default"))
        return QStringLiteral("System Default");
    if (selection == QLatin1String("builtin_auto"))
        return QStringLiteral("Built-in Mic (Auto)");
    for (const auto &device : availableInputDevices_) {
        if (device.uid == selection)
            return device.name;
    }
    return QStringLiteral("Unknown");
}

QVariantList AppState::availableInputDeviceList() const
{
    QVariantList list;
    for (const auto &device : availableInputDevices_)
        list.append(QVariantMap { { QStringLiteral("id"), device.id }, { QStringLiteral("uid"), device.uid },
            { QStringLiteral("name"), device.name }, { QStringLiteral("isBuiltIn"), device.isBuiltIn } });
    return list;
}

} // namespace pallex
