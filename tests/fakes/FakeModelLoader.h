// SPDX-License-Identifier: MIT
#pragma once

#include "app/transcription/ModelLoader.h"

#include <vector>

namespace pallex::test {

// A model load the test sets: initialize() counts its calls and applies `nextLoad`.
class FakeModelLoader : public ModelLoader {
public:
    // Counts the call, records the flag and applies the scripted result through set(), which emits
    // stateChanged before the task finishes.
    Task<void> initialize(bool forceRedownload) override
    {
        ++initializeCalls;
        lastForceRedownload = forceRedownload;
        set(nextLoadSucceeds, nextLoadSucceeds ? QString() : nextError);
        co_return;
    }
    // Records the path and applies the same scripted result, but does not touch initializeCalls or
    // lastForceRedownload.
    Task<void> importCheckpoint(std::filesystem::path checkpoint) override
    {
        imported.push_back(checkpoint);
        set(nextLoadSucceeds, nextLoadSucceeds ? QString() : nextError);
        co_return;
    }
    bool isModelLoaded() const override { return loaded; }
    QString initializationError() const override { return error; }
    // The detail shows only while there is an error, so a successful load hides it without
    // clearing the field.
    QString initializationErrorDetail() const override { return error.isEmpty() ? QString() : detail; }
    bool isDownloading() const override { return downloading; }
    double downloadFraction() const override { return fraction; }
    bool isPreparing() const override { return preparing; }
    void setReleaseModelAfter(std::chrono::milliseconds idle) override { releaseAfter = idle; }
    bool isReloadingModel() const override { return reloading; }

    // Replaces all four fields together, so a call with only isLoaded resets downloading to false
    // and the fraction to -1, and it emits stateChanged even when nothing changed.
    void set(
        bool isLoaded, const QString &message = {}, bool isDownloading = false, double downloadFraction = -1)
    {
        loaded = isLoaded;
        error = message;
        downloading = isDownloading;
        fraction = downloadFraction;
        emit stateChanged();
    }

    bool loaded = false;
    QString error;
    bool downloading = false;
    double fraction = -1;
    // Neither this nor reloading is changed by set(); only the test sets them.
    bool preparing = false;
    bool reloading = false;
    // Stays at -1 ms until setReleaseModelAfter() is called, so a test can tell whether it was.
    std::chrono::milliseconds releaseAfter { -1 };
    bool nextLoadSucceeds = true;
    QString nextError = QStringLiteral("The model files are damaged.");
    QString detail = QStringLiteral("Could not read Encoder.mlmodelc/coremldata.bin");
    int initializeCalls = 0;
    std::vector<std::filesystem::path> imported;
    bool lastForceRedownload = false;
};

} // namespace pallex::test
