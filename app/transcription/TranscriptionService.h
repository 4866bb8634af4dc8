// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/AudioRecorder.h"
#include "app/transcription/Transcriber.h"
#include "engine/models/DownloadProgress.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace pallex {

class MicrophonePermission;
class SpeechEngineHost;

// Records the default audio input into a WAV file while the shortcut is held and turns
// the file into text with the speech engine; loads the engine's models and publishes
// their state for the views.
//
// Main thread only. The engine host runs on its own thread; the service awaits it.
class TranscriptionService : public QObject, public Transcriber, public AudioRecorderDelegate {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("TranscriptionService is created by the application")
    Q_PROPERTY(QString currentTranscript READ currentTranscript NOTIFY currentTranscriptChanged)
    Q_PROPERTY(bool isModelLoaded READ isModelLoaded NOTIFY isModelLoadedChanged)
    Q_PROPERTY(bool isDownloading READ isDownloading NOTIFY isDownloadingChanged)
    Q_PROPERTY(double downloadFraction READ downloadFraction NOTIFY downloadProgressChanged)
    Q_PROPERTY(bool isPreparing READ isPreparing NOTIFY downloadProgressChanged)
    // What failed in the last model load, in a few words; null while loading and after
    // success. initializationErrorDetail: its cause in the engine's words.
    Q_PROPERTY(QVariant initializationError READ initializationErrorValue NOTIFY initializationErrorChanged)
    Q_PROPERTY(
        QString initializationErrorDetail READ initializationErrorDetail NOTIFY initializationErrorChanged)
public:
    static constexpr double minimumCaptureDuration = 0.35; // seconds
    static constexpr double recorderFlushTimeout = 0.35; // seconds
    // The messages of a failed load, by what failed.
    static inline const QString initializationErrorText = QStringLiteral("Couldn’t load speech model");
    static inline const QString noConnectionText = QStringLiteral("No connection to the model service");
    static inline const QString serviceRefusedText = QStringLiteral("The model service refused the request");
    static inline const QString insufficientSpaceText = QStringLiteral("Not enough disk space for the model");
    static inline const QString damagedDownloadText = QStringLiteral("The downloaded model is damaged");
    static inline const QString importFailedText = QStringLiteral("Couldn’t import the checkpoint");

    // The real service: the speech engine's host (ParakeetActor), with the platform's
    // microphone permission and recorders.
    TranscriptionService(std::unique_ptr<MicrophonePermission> permission,
        AudioRecorderFactory recorderFactory, QObject *parent = nullptr);
    TranscriptionService(std::unique_ptr<SpeechEngineHost> host,
        std::unique_ptr<MicrophonePermission> permission, AudioRecorderFactory recorderFactory,
        QObject *parent = nullptr);
    ~TranscriptionService() override;

    // --- Transcriber
    Task<void> startRecording() override;
    Task<QString> stopRecording() override;
    bool isModelLoaded() const override { return isModelLoaded_; }
    std::optional<QString> modelUnavailableReason() const override;
    std::chrono::nanoseconds lastEngineDuration() const override { return lastEngineDuration_; }
    std::optional<std::filesystem::path> newestFailedRecording() const override;
    Task<QString> retryFailedRecording() override;

    // Loads the models (downloading them when missing, or always when forced). Never
    // throws: a failure sets initializationError.
    Task<void> initialize(bool forceRedownload);
    // Retry after a failed load: the normal start, which loads what is there and
    // downloads only what is missing.
    Q_INVOKABLE void retry();
    // Imports a checkpoint file the user has (".nemo") and loads it, reporting like a
    // download's import. Never throws: a failure sets initializationError.
    Task<void> importCheckpoint(std::filesystem::path checkpoint);
    // Opens and closes a throw-away recording so the first real one starts quickly.
    Task<void> prewarmAudioSystem();
    Q_INVOKABLE void prewarm();

    const QString &currentTranscript() const { return currentTranscript_; }
    bool isDownloading() const { return isDownloading_; }
    // While downloading: the share of the model's bytes received, 0...1, or negative
    // before the first report.
    double downloadFraction() const { return downloadFraction_; }
    // While downloading: the transfer is done and the model is imported or loaded.
    bool isPreparing() const { return isPreparing_; }
    const std::optional<QString> &initializationError() const { return initializationError_; }
    QVariant initializationErrorValue() const;
    const QString &initializationErrorDetail() const { return initializationErrorDetail_; }
    // The location of the last started recording, until its transcription has ended.
    const std::optional<std::filesystem::path> &recordingURL() const { return recordingURL_; }
    // Whether a model load is under way.
    bool isLoadingModel() const { return isLoadingModel_; }

    // Releases the model after this long without a dictation (no recording, no
    // transcription, no load); zero (the default) keeps it loaded. A released model
    // still counts as loaded: the next press records at once and loads it again, and the
    // recording is transcribed once it is back.
    void setReleaseModelAfter(std::chrono::milliseconds idle);
    std::chrono::milliseconds releaseModelAfter() const { return releaseModelAfter_; }
    // The model was released while idle and has not been loaded again yet.
    bool isModelReleased() const { return isModelReleased_; }
    // A released model is being loaded again for a dictation.
    bool isReloadingModel() const { return isReloadingModel_; }

    // A text that, trimmed, is empty or only one to three dots.
    static bool isUseless(const QString &text);

    // --- AudioRecorderDelegate (main thread)
    void audioRecorderDidFinishRecording(AudioRecorder *recorder, bool successfully) override;
    void audioRecorderEncodeErrorDidOccur(AudioRecorder *recorder, std::optional<QString> error) override;

signals:
    void currentTranscriptChanged();
    void isModelLoadedChanged();
    void isDownloadingChanged();
    void downloadProgressChanged();
    void initializationErrorChanged();
    void isReloadingModelChanged();

private:
    // One recording: its file, its recorder and when it was verified running. A stop
    // takes the running recording over, so a press that comes while an earlier
    // recording is still stopping or being transcribed gets its own.
    struct Recording {
        std::filesystem::path url;
        std::unique_ptr<AudioRecorder> recorder;
        std::chrono::steady_clock::time_point startedAt;
    };
    // A stop waiting for its recorder's finish.
    struct PendingStop {
        std::uint64_t id;
        AudioRecorder *recorder;
        OneShot<bool> continuation;
    };

    Task<bool> stopRecorderAndWaitForFlush(AudioRecorder &recorder);
    void finishRecorderStop(std::uint64_t stopId, bool finalized);
    std::optional<std::uint64_t> pendingStopOf(AudioRecorder *recorder) const;
    Task<QString> transcribeRecording(std::filesystem::path url);

    void setCurrentTranscript(const QString &text);
    void setModelLoaded(bool loaded);
    void setDownloading(bool downloading);
    void setInitializationError(std::optional<QString> error, const QString &detail = {});
    // Records a failed load or import: the log line, the message and its cause.
    void failInitialization(const std::exception &error, bool isImport);
    void applyDownloadProgress(const korvane::DownloadProgress &report);
    void setDownloadProgress(double fraction, bool preparing);
    // Arms the idle release when it is on and the model is loaded; stops it otherwise.
    void restartIdleRelease();
    void releaseIdleModel();
    Task<void> reloadReleasedModel();
    void setReloadingModel(bool reloading);

    QString currentTranscript_;
    bool isModelLoaded_ = false;
    bool isDownloading_ = false;
    double downloadFraction_ = -1.0;
    bool isPreparing_ = false;
    std::optional<QString> initializationError_;
    QString initializationErrorDetail_;
    std::unique_ptr<SpeechEngineHost> parakeetActor_;
    std::unique_ptr<MicrophonePermission> permission_;
    AudioRecorderFactory recorderFactory_;
    bool isLoadingModel_ = false;
    std::unique_ptr<Recording> currentRecording_;
    std::optional<std::filesystem::path> recordingURL_;
    std::chrono::nanoseconds lastEngineDuration_ {};
    std::vector<PendingStop> recorderStopContinuations_;
    std::uint64_t nextStopId_ = 1;
    std::chrono::milliseconds releaseModelAfter_ { 0 };
    QTimer idleRelease_;
    int transcriptionsUnderWay_ = 0;
    bool isModelReleased_ = false;
    bool isReloadingModel_ = false;
};

} // namespace pallex
