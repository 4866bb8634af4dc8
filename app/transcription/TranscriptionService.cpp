// SPDX-License-Identifier: MIT
#include "app/transcription/TranscriptionService.h"

#include "app/platform/MicrophonePermission.h"
#include "app/support/Log.h"
#include "app/support/TemporaryDirectory.h"
#include "app/transcription/FailedRecordings.h"
#include "app/transcription/ParakeetActor.h"
#include "app/transcription/TranscriptionError.h"
#include "engine/models/ModelFailure.h"

#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <system_error>

namespace pallex {

namespace {

using namespace std::chrono_literals;

// Builds a unique WAV path in the user's temporary directory from the prefix, an upper-case UUID
// without braces and ".wav". Whatever userTemporaryDirectory throws reaches the caller, and
// startRecording turns it into transcriptionFailed.
std::filesystem::path temporaryFile(const char *prefix)
{
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    return userTemporaryDirectory() / (prefix + uuid.toStdString() + ".wav");
}

// Uses the localized text of a TranscriptionError and what() for any other exception, so log lines
// and published errors read the same for both kinds.
QString describe(const std::exception &error)
{
    if (auto *transcriptionError = dynamic_cast<const TranscriptionError *>(&error))
        return transcriptionError->localizedDescription();
    return QString::fromStdString(error.what());
}

// The error_code overload reports a missing or undeletable file through the ignored code instead
// of throwing, so cleanup paths never fail here.
void removeFile(const std::filesystem::path &file)
{
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

// Cuts by Unicode code points rather than UTF-16 units, so a surrogate pair is never split. A text
// shorter than count comes back whole because of the min.
QString firstCharacters(const QString &text, qsizetype count)
{
    const auto codePoints = text.toUcs4();
    return QString::fromUcs4(
        reinterpret_cast<const char32_t *>(codePoints.constData()), std::min(codePoints.size(), count));
}

} // namespace

// Delegates to the other constructor, with a newly made ParakeetActor as the speech engine host.
TranscriptionService::TranscriptionService(
    std::unique_ptr<MicrophonePermission> permission, AudioRecorderFactory recorderFactory, QObject *parent)
    : TranscriptionService(
        std::make_unique<ParakeetActor>(), std::move(permission), std::move(recorderFactory), parent)
{
}

TranscriptionService::TranscriptionService(std::unique_ptr<SpeechEngineHost> host,
    std::unique_ptr<MicrophonePermission> permission, AudioRecorderFactory recorderFactory, QObject *parent)
    : QObject(parent)
    , parakeetActor_(std::move(host))
    , permission_(std::move(permission))
    , recorderFactory_(std::move(recorderFactory))
{
    // Every progress report goes to applyDownloadProgress, which ignores it unless a download is
    // being shown.
    parakeetActor_->setDownloadProgressHandler(
        [this](const korvane::DownloadProgress &report) { applyDownloadProgress(report); });
    // Single-shot: each restartIdleRelease arms one full countdown, and a timeout fires
    // releaseIdleModel once.
    idleRelease_.setSingleShot(true);
    connect(&idleRelease_, &QTimer::timeout, this, &TranscriptionService::releaseIdleModel);
}

TranscriptionService::~TranscriptionService() = default;

// Gives QML a string while an error is set and an invalid (null) QVariant otherwise.
QVariant TranscriptionService::initializationErrorValue() const
{
    return initializationError_ ? QVariant(*initializationError_) : QVariant();
}

std::optional<QString> TranscriptionService::modelUnavailableReason() const
{
    // A reason is given only when no model is loaded, none is loading and the last load failed.
    // During a reload after an idle release this returns nullopt.
    if (isModelLoaded_ || isLoadingModel_ || !initializationError_)
        return std::nullopt;
    // The model card's title: what failed, in a few words.
    return initializationError_;
}

bool TranscriptionService::isUseless(const QString &text)
{
    const QString trimmed = text.trimmed();
    // Examples: " .. " trims to ".." and is useless, while "...." (four dots) and "a." are not.
    return trimmed.isEmpty() || trimmed == u"." || trimmed == u".." || trimmed == u"...";
}

// --- recording -------------------------------------------------------------------------------

Task<void> TranscriptionService::startRecording()
{
    Log::debug("[Pallex] ========== startRecording called ==========");
    const int status = permission_->authorizationStatus();
    Log::debug("[Pallex] Microphone permission status: %d", status);
    // Restricted and denied throw at once. Not-determined asks and throws on refusal. An unknown
    // status is only logged, and recording goes ahead.
    switch (status) {
    case MicrophonePermission::restricted:
    case MicrophonePermission::denied:
        Log::system("[Pallex] ✗ Microphone permission DENIED - recording will be silent!");
        throw TranscriptionError::microphonePermissionDenied();
    case MicrophonePermission::notDetermined: {
        Log::system("[Pallex] Microphone permission not determined, requesting...");
        const bool granted = co_await permission_->requestAccess();
        if (!granted) {
            Log::system("[Pallex] ✗ Microphone permission denied by user");
            throw TranscriptionError::microphonePermissionDenied();
        }
        break;
    }
    case MicrophonePermission::authorized:
        Log::debug("[Pallex] ✓ Microphone permission granted");
        break;
    default:
        Log::system("[Pallex] ⚠️ Unknown microphone permission status");
        break;
    }

    // A model released while idle loads again now, on the engine's executor, ahead of
    // this recording's transcription; the recording does not wait for it.
    idleRelease_.stop();
    if (isModelReleased_ && !isLoadingModel_)
        (void)reloadReleasedModel();
    // The engine answers at once, also while it transcribes an earlier recording.
    const bool ready = co_await parakeetActor_->isInitialized();
    Log::debug("[Pallex] Model loaded check: %s", ready);
    // Not ready and not loading means nothing will bring the model, so recording is refused. Not
    // ready but loading (a first load, or the reload just started above) records now.
    if (!ready && !isLoadingModel_) {
        Log::system("[Pallex] ERROR: Models not loaded!");
        throw TranscriptionError::modelsNotLoaded();
    }
    if (!ready)
        Log::system("[Pallex] Models still loading: recording now, transcribing once they are loaded");

    // Clears the previous transcript so views show nothing stale while this recording runs.
    setCurrentTranscript(QString());
    std::filesystem::path url;
    try {
        url = temporaryFile("pallex_recording_");
    } catch (const std::exception &error) {
        // No private folder to record into: nothing would be safe to write.
        throw TranscriptionError::transcriptionFailed(QString::fromStdString(error.what()));
    }
    // Published before any recorder runs. transcribeRecording resets it only when its own file is
    // this one, so an older transcription never clears a newer recording's path.
    recordingURL_ = url;
    Log::debug("[Pallex] Recording to: %s", url.string());
    const AudioRecorder::Settings settings;
    Log::debug("[Pallex] Setting up AVAudioRecorder...");

    // Becomes null if the service is destroyed during any co_await below. Each await is followed
    // by a check and a silent co_return.
    const QPointer<TranscriptionService> self(this);
    std::optional<QString> lastError;
    // Up to three attempts on the same url. A failed creation (throw or null), a failed prepare, a
    // failed record, or a recorder not running 50 ms later each wait 100 ms and go round again.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        std::unique_ptr<AudioRecorder> recorder;
        std::optional<QString> creationError;
        try {
            recorder = recorderFactory_(url, settings);
        } catch (const std::exception &error) {
            creationError = QString::fromStdString(error.what());
        }
        if (creationError || !recorder) {
            lastError = creationError.value_or(QStringLiteral("The recorder could not be created"));
            Log::system("[Pallex] AVAudioRecorder error on attempt %d: %s", attempt, *lastError);
            co_await delay(100ms);
            if (!self)
                co_return;
            continue;
        }
        // Routes the finish and encode-error callbacks here; stopRecorderAndWaitForFlush waits on
        // them.
        recorder->setDelegate(this);
        Log::debug("[Pallex] Preparing to record (attempt %d)...", attempt);
        const bool prepared = recorder->prepareToRecord();
        Log::debug("[Pallex] prepareToRecord returned: %s", prepared);
        if (!prepared) {
            Log::system("[Pallex] prepareToRecord failed, retrying...");
            co_await delay(100ms);
            if (!self)
                co_return;
            continue;
        }
        Log::debug("[Pallex] Starting record...");
        const bool started = recorder->record();
        Log::debug("[Pallex] record() returned: %s", started);
        if (!started) {
            Log::system("[Pallex] record() returned false, retrying...");
            co_await delay(100ms);
            if (!self)
                co_return;
            continue;
        }
        // Gives the recorder 50 ms to really start before isRecording is trusted.
        co_await delay(50ms);
        if (!self)
            co_return;
        if (recorder->isRecording()) {
            Log::debug("[Pallex] ✓ Recording started successfully!");
            if (currentRecording_) {
                // Started again without a stop: the earlier recording has nobody to
                // transcribe it.
                currentRecording_->recorder.reset();
                removeFile(currentRecording_->url);
            }
            // startedAt is taken after the 50 ms check, so stopRecording's minimum duration counts
            // from capture that was seen running.
            currentRecording_ = std::make_unique<Recording>(
                Recording { url, std::move(recorder), std::chrono::steady_clock::now() });
            co_return;
        }
        Log::system("[Pallex] Recording stopped unexpectedly, retrying...");
        // Stops the half-started recorder before the retry; it is destroyed when this loop pass
        // ends.
        recorder->stop();
        co_await delay(100ms);
        if (!self)
            co_return;
    }
    Log::system("[Pallex] ✗ Failed to start recording after 3 attempts");
    // The idle countdown stopped at the start of this method is armed again, because no recording
    // came of it.
    restartIdleRelease();
    // What a failed attempt wrote is of no use to anyone.
    removeFile(url);
    // lastError is set only by a failed creation, so if any attempt's creation failed its last
    // message is thrown. Attempts that failed only in prepare, record or the running check give
    // audioSetupFailed.
    if (lastError)
        throw TranscriptionError::transcriptionFailed(*lastError);
    throw TranscriptionError::audioSetupFailed();
}

Task<QString> TranscriptionService::stopRecording()
{
    Log::debug("[Pallex] ========== stopRecording called ==========");
    // From here on the recording is this stop's own: a new start makes a new one.
    std::unique_ptr<Recording> recording = std::move(currentRecording_);
    const QPointer<TranscriptionService> self(this);
    if (recording) {
        // Example: a release 0.1 s after the start holds for ceil(0.25 × 1000) = 250 ms more, so
        // the file covers at least minimumCaptureDuration (0.35 s).
        const double elapsed
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - recording->startedAt).count();
        if (elapsed < minimumCaptureDuration) {
            const double remaining = minimumCaptureDuration - elapsed;
            Log::debug("[Pallex] Recording was short (%.0fms), holding for %.0fms to capture enough audio",
                elapsed * 1000.0, remaining * 1000.0);
            co_await delay(std::chrono::milliseconds(static_cast<long long>(std::ceil(remaining * 1000.0))));
            if (!self)
                co_return QString();
        }
    }
    // The recorder is still owned by `recording` while the stop is awaited, so the pointer kept in
    // the pending stop stays valid until the wait ends.
    if (recording && recording->recorder) {
        const bool finalized = co_await stopRecorderAndWaitForFlush(*recording->recorder);
        if (!self)
            co_return QString();
        Log::debug("[Pallex] Recording stopped (finalized=%s)", finalized);
    } else {
        Log::system("[Pallex] No active AVAudioRecorder when stop was requested");
    }

    if (!recording) {
        // Zeroed so callers never read the engine time of an earlier dictation for a stop that
        // transcribed nothing.
        lastEngineDuration_ = {};
        Log::system("[Pallex] No recording to transcribe");
        co_return QString();
    }
    // The recorder is destroyed once its stop has finished or timed out, before the file is sized
    // and transcribed.
    recording->recorder.reset();
    std::error_code error;
    // The size is only logged, and only when file_size succeeds. The file goes to transcription
    // either way.
    const auto size = std::filesystem::file_size(recording->url, error);
    if (!error)
        Log::debug("[Pallex] Recording file size: %lld bytes", static_cast<long long>(size));
    Log::debug("[Pallex] Transcribing recorded audio...");
    co_return co_await transcribeRecording(recording->url);
}

Task<bool> TranscriptionService::stopRecorderAndWaitForFlush(AudioRecorder &recorder)
{
    // The stop is registered under a fresh id before stop() is called, so a finish callback that
    // comes during stop() already finds it through pendingStopOf.
    OneShot<bool> finished;
    const std::uint64_t id = nextStopId_++;
    recorderStopContinuations_.push_back({ id, &recorder, finished });
    recorder.stop();
    // After recorderFlushTimeout (0.35 s → 350 ms) the stop resumes as not finalized. Whichever of
    // the callback and the timer comes first removes the entry; the later one finds nothing. With
    // `this` as context, Qt drops the timer call if the service is destroyed.
    QTimer::singleShot(std::chrono::milliseconds(static_cast<int>(recorderFlushTimeout * 1000)), this,
        [this, id] { finishRecorderStop(id, false); });
    co_return co_await finished;
}

void TranscriptionService::finishRecorderStop(std::uint64_t stopId, bool finalized)
{
    const auto pending = std::find_if(recorderStopContinuations_.begin(), recorderStopContinuations_.end(),
        [stopId](const PendingStop &stop) { return stop.id == stopId; });
    // An unknown id means the callback or the timeout already finished this stop.
    if (pending == recorderStopContinuations_.end())
        return;
    // The OneShot is copied before erase invalidates the iterator. The entry is gone before the
    // resume, so the resumed code never sees its own stop as pending.
    const OneShot<bool> continuation = pending->continuation;
    recorderStopContinuations_.erase(pending);
    continuation.resume(finalized);
}

std::optional<std::uint64_t> TranscriptionService::pendingStopOf(AudioRecorder *recorder) const
{
    // Linear search that returns the first pending stop waiting on this recorder.
    for (const auto &stop : recorderStopContinuations_)
        if (stop.recorder == recorder)
            return stop.id;
    return std::nullopt;
}

// The recorder calls on the main thread while it exists, so the stop it finishes is
// known here; the resumption itself is a later main-loop task.
void TranscriptionService::audioRecorderDidFinishRecording(AudioRecorder *recorder, bool successfully)
{
    Log::debug("[Pallex] AVAudioRecorder finished, success: %s", successfully);
    // The stop id is looked up now, while the recorder pointer is valid. The posted task needs
    // only the id, so a recorder freed before it runs does no harm.
    postToMainThread([self = QPointer(this), stopId = pendingStopOf(recorder), successfully] {
        if (self && stopId)
            self->finishRecorderStop(*stopId, successfully);
    });
}

void TranscriptionService::audioRecorderEncodeErrorDidOccur(
    AudioRecorder *recorder, std::optional<QString> error)
{
    Log::system("[Pallex] AVAudioRecorder encode error: %s", error.value_or(QStringLiteral("unknown")));
    // An encode error ends the waiting stop as not finalized, just as the timeout would.
    postToMainThread([self = QPointer(this), stopId = pendingStopOf(recorder)] {
        if (self && stopId)
            self->finishRecorderStop(*stopId, false);
    });
}

Task<void> TranscriptionService::prewarmAudioSystem()
{
    const int status = permission_->authorizationStatus();
    // Only an already authorized microphone is used. The pre-warm never asks for permission.
    if (status != MicrophonePermission::authorized) {
        Log::system("[Pallex] Skipping audio pre-warm - mic permission not yet granted (status: %d)", status);
        co_return;
    }
    Log::debug("[Pallex] Pre-warming audio system...");
    std::unique_ptr<AudioRecorder> recorder;
    std::filesystem::path url;
    try {
        url = temporaryFile("pallex_prewarm_");
        recorder = recorderFactory_(url, AudioRecorder::Settings {});
    } catch (const std::exception &error) {
        // Every failure is logged and swallowed: the pre-warm never throws.
        Log::system("[Pallex] Audio pre-warm failed (non-fatal): %s", error.what());
        co_return;
    }
    if (!recorder) {
        Log::system("[Pallex] Audio pre-warm failed (non-fatal): %s", "no recorder");
        co_return;
    }
    (void)recorder->prepareToRecord();
    if (recorder->record()) {
        // After this delay only locals are used, so no self check is needed.
        co_await delay(100ms);
        recorder->stop();
    }
    recorder.reset();
    std::error_code ignored;
    // The throw-away file is deleted whether or not anything was written.
    std::filesystem::remove(url, ignored);
    Log::debug("[Pallex] Audio system pre-warmed successfully");
}

// The returned task is discarded without being awaited.
void TranscriptionService::prewarm()
{
    (void)prewarmAudioSystem();
}

// --- transcription ---------------------------------------------------------------------------

Task<QString> TranscriptionService::transcribeRecording(std::filesystem::path url)
{
    const QPointer<TranscriptionService> self(this);
    QString result;
    std::chrono::nanoseconds engineDuration {};
    // Counting this transcription keeps releaseIdleModel from releasing the model under it.
    ++transcriptionsUnderWay_;
    // Up to three engine calls. A thrown error and a useless text both lead to a retry after 100
    // ms.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        std::optional<QString> text;
        QString errorText;
        const auto engineStart = std::chrono::steady_clock::now();
        try {
            text = co_await parakeetActor_->transcribe(url);
        } catch (const std::exception &error) {
            errorText = describe(error);
        }
        if (!self)
            co_return QString();
        // Only engine time is summed across attempts, not the 100 ms pauses. Example: attempts of
        // 400 ms and 300 ms give 700 ms.
        engineDuration += std::chrono::steady_clock::now() - engineStart;
        if (text && !isUseless(*text)) {
            // Length in code points, the same unit firstCharacters uses for its 200-character cut.
            const int length = static_cast<int>(text->toUcs4().size());
            // The text itself is logged only when Log::showsTranscripts allows it; otherwise only
            // its length.
            if (Log::showsTranscripts())
                Log::system("[Pallex] Transcription succeeded on attempt %d (length=%d): '%s'", attempt,
                    length, firstCharacters(*text, 200));
            else
                Log::system("[Pallex] Transcription succeeded on attempt %d (length=%d)", attempt, length);
            result = *text;
            break;
        }
        if (text)
            Log::system(
                "[Pallex] Transcription attempt %d returned empty/useless ('%s')", attempt, text->trimmed());
        else
            Log::system("[Pallex] Transcription error on attempt %d: %s", attempt, errorText);
        if (attempt < 3) {
            Log::system("[Pallex] Retrying transcription...");
            co_await delay(100ms);
            if (!self)
                co_return QString();
        }
    }
    // On success the audio is deleted. After three failures FailedRecordings keeps it, and
    // retryFailedRecording later takes the newest kept file from there.
    if (!isUseless(result)) {
        removeFile(url);
    } else {
        const auto kept = FailedRecordings::keep(url);
        Log::system("[Pallex] ⚠️ WARNING: Transcription failed after 3 attempts! Audio file kept at: %s",
            kept.string());
    }
    if (recordingURL_ == url)
        recordingURL_.reset();
    --transcriptionsUnderWay_;
    // Counts idle time from the end of the last transcription.
    restartIdleRelease();
    // result stays empty unless an attempt succeeded, so a failure publishes and returns an empty
    // transcript.
    lastEngineDuration_ = engineDuration;
    setCurrentTranscript(result);
    Log::debug("[Pallex] Transcription complete");
    co_return result;
}

std::optional<std::filesystem::path> TranscriptionService::newestFailedRecording() const
{
    return FailedRecordings::newest();
}

Task<QString> TranscriptionService::retryFailedRecording()
{
    // With nothing kept, it returns an empty text without calling the engine.
    const auto file = FailedRecordings::newest();
    if (!file) {
        Log::system("[Pallex] No failed recording to retry");
        co_return QString();
    }
    Log::system("[Pallex] Retrying the transcription of %s", file->filename().string());
    const QString text = co_await transcribeRecording(*file);
    co_return text;
}

// --- models ----------------------------------------------------------------------------------

Task<void> TranscriptionService::initialize(bool forceRedownload)
{
    Log::debug("[Pallex] Initializing transcription service...");
    // Set first, so a press during the load records instead of failing with modelsNotLoaded.
    // Clearing the error lets views show loading.
    isLoadingModel_ = true;
    setInitializationError(std::nullopt);
    bool present = false;
    std::optional<QString> failure;
    try {
        present = co_await parakeetActor_->modelsExist();
    } catch (const std::exception &) {
        // A failed check counts as absent. It only decides whether the download display is shown.
        present = false;
    }
    // A forced redownload always shows the download display.
    if (!forceRedownload && present) {
        Log::debug("[Pallex] Models cached, loading from disk");
    } else {
        Log::system("[Pallex] Models not cached, will download");
        setDownloading(true);
    }
    try {
        co_await parakeetActor_->initialize(forceRedownload);
    } catch (const std::exception &error) {
        failure = describe(error);
        failInitialization(error, false);
    }
    // On failure, failInitialization has already published the message. Loading, downloading and
    // loaded are all reset, and no pre-warm runs.
    if (failure) {
        Log::system("[Pallex] Failed to initialize: %s", *failure);
        isLoadingModel_ = false;
        setDownloading(false);
        setModelLoaded(false);
        co_return;
    }
    setDownloading(false);
    // Asks the engine whether the model is usable, rather than assuming it after a successful
    // initialize.
    const bool loaded = co_await parakeetActor_->isInitialized();
    isLoadingModel_ = false;
    setModelLoaded(loaded);
    // A completed load ends any idle-release state and starts a fresh countdown.
    isModelReleased_ = false;
    restartIdleRelease();
    Log::debug("[Pallex] Models loaded successfully! isModelLoaded=%s", isModelLoaded_);
    // Not awaited: the load is over, and a press during the pre-warm records at once
    // (the audio server serves both).
    (void)prewarmAudioSystem();
}

void TranscriptionService::retry()
{
    (void)initialize(false);
}

Task<void> TranscriptionService::importCheckpoint(std::filesystem::path checkpoint)
{
    Log::system("[Pallex] Importing checkpoint: %s", checkpoint.string());
    setInitializationError(std::nullopt);
    // The display of a download's last step: the model is being prepared.
    setDownloading(true);
    // Must follow setDownloading(true), which resets the fraction to -1.
    setDownloadProgress(1.0, true);
    bool failed = false;
    try {
        co_await parakeetActor_->importCheckpoint(checkpoint);
    } catch (const std::exception &error) {
        failed = true;
        failInitialization(error, true);
    }
    setDownloading(false);
    bool loaded = false;
    try {
        // Queried even after a failed import, so isModelLoaded follows the engine's state rather
        // than the import's outcome.
        loaded = co_await parakeetActor_->isInitialized();
    } catch (const std::exception &) {
        loaded = false;
    }
    setModelLoaded(loaded);
    if (failed)
        co_return;
    Log::system("[Pallex] Models loaded successfully! isModelLoaded=%s", isModelLoaded_);
    co_await prewarmAudioSystem();
}

// --- releasing the model while idle ------------------------------------------------------

void TranscriptionService::setReleaseModelAfter(std::chrono::milliseconds idle)
{
    // A negative length is clamped to zero, which turns the release off. The restart applies the
    // new length at once.
    releaseModelAfter_ = std::max(idle, std::chrono::milliseconds(0));
    restartIdleRelease();
}

void TranscriptionService::restartIdleRelease()
{
    // Example: with five minutes set and a model loaded and not released, each call starts a full
    // five-minute countdown. A zero length, no model or a released model stops the timer.
    if (releaseModelAfter_.count() > 0 && isModelLoaded_ && !isModelReleased_)
        idleRelease_.start(releaseModelAfter_);
    else
        idleRelease_.stop();
}

void TranscriptionService::releaseIdleModel()
{
    // Not while anything uses the model or is about to; try again after another wait.
    if (currentRecording_ || transcriptionsUnderWay_ > 0 || isLoadingModel_
        || !recorderStopContinuations_.empty()) {
        restartIdleRelease();
        return;
    }
    if (!isModelLoaded_ || isModelReleased_)
        return;
    // From here on a press loads the model again; the engine's executor runs that load
    // after the release, and the transcription after the load.
    isModelReleased_ = true;
    Log::system("[Pallex] Releasing the speech model after %d s without dictation",
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(releaseModelAfter_).count()));
    (void)[](QPointer<TranscriptionService> self, SpeechEngineHost & host)->Task<void>
    {
        try {
            co_await host.releaseModels();
        } catch (const std::exception &error) {
            Log::system("[Pallex] Releasing the speech model failed: %s", error.what());
            if (self)
                self->isModelReleased_ = false; // still loaded
        }
    }
    (QPointer(this), *parakeetActor_);
}

Task<void> TranscriptionService::reloadReleasedModel()
{
    const QPointer<TranscriptionService> self(this);
    // Set so startRecording records instead of failing, and so releaseIdleModel waits.
    isLoadingModel_ = true;
    setReloadingModel(true);
    Log::system("[Pallex] Loading the released speech model again");
    std::optional<QString> failure;
    try {
        co_await parakeetActor_->initialize(false);
    } catch (const std::exception &error) {
        // failInitialization touches members, so it runs only while the service still exists.
        if (!self)
            co_return;
        failure = describe(error);
        failInitialization(error, false);
    }
    if (!self)
        co_return;
    isLoadingModel_ = false;
    // Failed, the model is not loaded, as after a failed start (a retry loads it).
    isModelReleased_ = false;
    if (failure)
        setModelLoaded(false);
    else
        Log::system("[Pallex] Speech model loaded again");
    setReloadingModel(false);
    restartIdleRelease();
}

void TranscriptionService::setReloadingModel(bool reloading)
{
    // Emits only on a real change; the other setters below do the same.
    if (isReloadingModel_ == reloading)
        return;
    isReloadingModel_ = reloading;
    emit isReloadingModelChanged();
}

void TranscriptionService::failInitialization(const std::exception &error, bool isImport)
{
    Log::system("[Pallex] Failed to initialize: %s", describe(error));
    // The fallback message depends on the kind of operation. An EngineError replaces it by its
    // failure kind, and its detail by the failure's own detail.
    QString message = isImport ? importFailedText : initializationErrorText;
    QString detail = describe(error);
    if (auto *engineError = dynamic_cast<const EngineError *>(&error)) {
        using Kind = korvane::ModelFailure::Kind;
        const auto failure = korvane::ModelFailure::of(engineError->error());
        detail = QString::fromStdString(failure.detail);
        switch (failure.kind) {
        case Kind::noConnection:
            message = noConnectionText;
            break;
        case Kind::serviceRefused:
            message = serviceRefusedText;
            break;
        case Kind::insufficientSpace:
            message = insufficientSpaceText;
            break;
        case Kind::damagedDownload:
            // On an import a damaged file keeps importFailedText. Example: an import that runs out
            // of space still shows insufficientSpaceText.
            if (!isImport)
                message = damagedDownloadText;
            break;
        case Kind::other:
            break;
        }
    }
    setInitializationError(message, detail);
}

// --- published properties --------------------------------------------------------------------

void TranscriptionService::setCurrentTranscript(const QString &text)
{
    if (currentTranscript_ == text)
        return;
    currentTranscript_ = text;
    emit currentTranscriptChanged();
}

void TranscriptionService::setModelLoaded(bool loaded)
{
    if (isModelLoaded_ == loaded)
        return;
    isModelLoaded_ = loaded;
    emit isModelLoadedChanged();
}

void TranscriptionService::setDownloading(bool downloading)
{
    if (isDownloading_ == downloading)
        return;
    // Every start and end of a download resets the progress to "no report yet" (-1, not
    // preparing). Callers that want a value set it afterwards.
    setDownloadProgress(-1.0, false);
    isDownloading_ = downloading;
    emit isDownloadingChanged();
}

void TranscriptionService::applyDownloadProgress(const korvane::DownloadProgress &report)
{
    // A load from the cache reports its compiling too; only a download shows progress.
    if (!isDownloading_)
        return;
    using Kind = korvane::DownloadPhase::Kind;
    // Listing reports change nothing on screen.
    switch (report.phase.kind) {
    case Kind::listing:
        break;
    case Kind::downloading:
        // Files found in place report "downloading" with nothing to count.
        if (report.phase.bytesTotal > 0 || report.phase.totalFiles > 0)
            setDownloadProgress(std::clamp(report.phase.fraction(), 0.0, 1.0), false);
        break;
    case Kind::importing:
    case Kind::compiling:
        // Importing and compiling both show a full bar marked as preparing.
        setDownloadProgress(1.0, true); // every byte is there
        break;
    }
}

void TranscriptionService::setDownloadProgress(double fraction, bool preparing)
{
    // Fraction and preparing share one signal, which is emitted only when either one changes.
    if (downloadFraction_ == fraction && isPreparing_ == preparing)
        return;
    downloadFraction_ = fraction;
    isPreparing_ = preparing;
    emit downloadProgressChanged();
}

void TranscriptionService::setInitializationError(std::optional<QString> error, const QString &detail)
{
    // The message and the detail are compared together; the detail defaults to empty.
    if (initializationError_ == error && initializationErrorDetail_ == detail)
        return;
    initializationError_ = std::move(error);
    initializationErrorDetail_ = detail;
    emit initializationErrorChanged();
}

} // namespace pallex
