// SPDX-License-Identifier: MIT
#include "app/transcription/TranscriptionModelLoader.h"

#include "app/transcription/TranscriptionService.h"

namespace pallex {

TranscriptionModelLoader::TranscriptionModelLoader(TranscriptionService &service, QObject *parent)
    : ModelLoader(parent)
    , service_(service)
{
    // Every one of these five service signals is funnelled into the single stateChanged, so a
    // listener re-reads all the getters after any change; passing this as the context ends the
    // connections when the loader is destroyed.
    for (auto signal : { &TranscriptionService::isModelLoadedChanged,
             &TranscriptionService::isDownloadingChanged, &TranscriptionService::initializationErrorChanged,
             &TranscriptionService::downloadProgressChanged, &TranscriptionService::isReloadingModelChanged })
        connect(&service, signal, this, &ModelLoader::stateChanged);
}

Task<void> TranscriptionModelLoader::initialize(bool forceRedownload)
{
    // Awaited rather than returned, so this task completes only once the service's load has
    // finished.
    co_await service_.initialize(forceRedownload);
}

Task<void> TranscriptionModelLoader::importCheckpoint(std::filesystem::path checkpoint)
{
    // The path was taken by value, so it is moved on instead of copied.
    co_await service_.importCheckpoint(std::move(checkpoint));
}

bool TranscriptionModelLoader::isModelLoaded() const
{
    return service_.isModelLoaded();
}

QString TranscriptionModelLoader::initializationError() const
{
    // The service reports no error as an empty optional; it becomes an empty string here, which
    // ModelLoader callers read as nothing having failed.
    return service_.initializationError().value_or(QString());
}

QString TranscriptionModelLoader::initializationErrorDetail() const
{
    return service_.initializationErrorDetail();
}

bool TranscriptionModelLoader::isDownloading() const
{
    return service_.isDownloading();
}

double TranscriptionModelLoader::downloadFraction() const
{
    return service_.downloadFraction();
}

bool TranscriptionModelLoader::isPreparing() const
{
    return service_.isPreparing();
}

void TranscriptionModelLoader::setReleaseModelAfter(std::chrono::milliseconds idle)
{
    // Passed through unchanged; the service decides when the model is released.
    service_.setReleaseModelAfter(idle);
}

bool TranscriptionModelLoader::isReloadingModel() const
{
    return service_.isReloadingModel();
}

} // namespace pallex
