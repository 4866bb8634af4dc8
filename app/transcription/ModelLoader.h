// SPDX-License-Identifier: MIT
#pragma once

#include "app/support/Task.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <filesystem>

namespace pallex {

// The model-loading side of the transcription service, as the shell and the popover
// see it: load (downloading first when needed), and the state of that load.
class ModelLoader : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Downloads the models if they are missing (always, with forceRedownload), loads
    // them and repairs a damaged cache once. Never throws: a failure is reported
    // through initializationError().
    virtual Task<void> initialize(bool forceRedownload) = 0;
    // Imports a checkpoint file the user chose and loads it. Never throws: a failure is
    // reported through initializationError().
    virtual Task<void> importCheckpoint(std::filesystem::path checkpoint) = 0;
    virtual bool isModelLoaded() const = 0;
    // What failed in the last load, in a few words; empty when nothing failed.
    virtual QString initializationError() const = 0;
    // The cause of that failure in the engine's words; may be empty.
    virtual QString initializationErrorDetail() const { return {}; }
    virtual bool isDownloading() const = 0;
    // The share of the download done, 0...1; negative while unknown.
    virtual double downloadFraction() const { return -1.0; }
    // The download is done and the models are being compiled or loaded.
    virtual bool isPreparing() const { return false; }
    // Releases the model after this long without a dictation; zero keeps it loaded.
    virtual void setReleaseModelAfter(std::chrono::milliseconds idle) { (void)idle; }
    // A model released while idle is being loaded again for a dictation.
    virtual bool isReloadingModel() const { return false; }

signals:
    // Any of the values above changed.
    void stateChanged();
};

} // namespace pallex
