// SPDX-License-Identifier: MIT
#pragma once

#include "app/ModelLoader.h"

#include <QPointer>

namespace pallex {

class TranscriptionService;

// The model loading of the transcription service, as the shell and the popover see it.
class TranscriptionModelLoader : public ModelLoader {
    Q_OBJECT
public:
    // The service must outlive the loader's use; it is held weakly.
    explicit TranscriptionModelLoader(TranscriptionService &service, QObject *parent = nullptr);

    Task<void> initialize(bool forceRedownload) override;
    bool isModelLoaded() const override;
    QString initializationError() const override;
    bool isDownloading() const override;

private:
    QPointer<TranscriptionService> service_;
};

} // namespace pallex
