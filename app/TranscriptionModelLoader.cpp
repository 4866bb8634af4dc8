// SPDX-License-Identifier: MIT
#include "app/TranscriptionModelLoader.h"

#include "app/TranscriptionService.h"

namespace pallex {

TranscriptionModelLoader::TranscriptionModelLoader(TranscriptionService &service, QObject *parent)
    : ModelLoader(parent)
    , service_(&service)
{
    // All three of the service's state changes are forwarded as the loader's single stateChanged;
    // listeners then read the getters below for the new values.
    for (auto signal : { &TranscriptionService::isModelLoadedChanged,
             &TranscriptionService::isDownloadingChanged, &TranscriptionService::initializationErrorChanged })
        connect(&service, signal, this, &ModelLoader::stateChanged);
}

Task<void> TranscriptionModelLoader::initialize(bool forceRedownload)
{
    // The weak pointer is copied into a local before awaiting. If the service is already gone, the
    // task ends at once with no error.
    if (QPointer<TranscriptionService> service = service_)
        co_await service->initialize(forceRedownload);
}

bool TranscriptionModelLoader::isModelLoaded() const
{
    return service_ && service_->isModelLoaded();
}

QString TranscriptionModelLoader::initializationError() const
{
    // An empty string means no error, both when the service is gone and when it reports none.
    return service_ ? service_->initializationError().value_or(QString()) : QString();
}

bool TranscriptionModelLoader::isDownloading() const
{
    return service_ && service_->isDownloading();
}

} // namespace pallex
