// SPDX-License-Identifier: MIT
#pragma once

#include "app/transcription/ModelLoader.h"

namespace pallex {

// A forward declaration is enough, because this header holds only a reference; the source file
// includes the full service.
class TranscriptionService;

// The transcription service's model loading, as the shell and the popover see it.
class TranscriptionModelLoader : public ModelLoader {
    Q_OBJECT
public:
    explicit TranscriptionModelLoader(TranscriptionService &service, QObject *parent = nullptr);

    Task<void> initialize(bool forceRedownload) override;
    Task<void> importCheckpoint(std::filesystem::path checkpoint) override;
    bool isModelLoaded() const override;
    QString initializationError() const override;
    QString initializationErrorDetail() const override;
    bool isDownloading() const override;
    double downloadFraction() const override;
    bool isPreparing() const override;
    void setReleaseModelAfter(std::chrono::milliseconds idle) override;
    bool isReloadingModel() const override;

private:
    // Not owned: the service must outlive the loader, and the loader stays bound to the one
    // service it was built with.
    TranscriptionService &service_;
};

} // namespace pallex
