// SPDX-License-Identifier: MIT
#include "app/transcription/ParakeetActor.h"

#include "app/support/Log.h"
#include "app/transcription/TranscriptionError.h"
#include "engine/asr/ASRConfig.h"
#include "engine/asr/ASRConstants.h"
#include "engine/audio/AudioConverter.h"
#include "engine/import/ModelImporter.h"
#include "engine/models/MLModelConfigurationUtils.h"
#include "engine/models/Repo.h"
#include "engine/runtime/QuantizedEncoderCache.h"

#include <QList>

#include <algorithm>
#include <cmath>

#include <sndfile.h>

#include <cstdlib>
#include <exception>
#include <type_traits>
#include <vector>

#include <malloc.h>

namespace pallex {

namespace {

template <class T> T valueOrThrow(korvane::Result<T> result)
{
    if (!result)
        throw EngineError(result.error());
    return std::move(result).value();
}

// The result of a job on the engine thread, or what it threw. Jobs never throw across
// the hop: the error is rethrown once the caller is back on the main loop, after the
// awaited expression has ended. (The hops are named variables: g++ 12 destroys a
// temporary awaiter with non-trivial members twice.)
template <class T> struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    T take()
    {
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
};
template <> struct Outcome<void> {
    std::exception_ptr error;
    void take()
    {
        if (error)
            std::rethrow_exception(error);
    }
};

template <class F> auto guarded(F job)
{
    using T = std::invoke_result_t<F>;
    return [job = std::move(job)]() mutable -> Outcome<T> {
        Outcome<T> outcome;
        try {
            if constexpr (std::is_void_v<T>)
                job();
            else
                outcome.value.emplace(job());
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    };
}

// The engine refuses less than a second of audio; a shorter recording (a quick "yes")
// is transcribed with silence after it up to that second.
korvane::Result<korvane::ASRResult> transcribeAtLeastMinimum(
    korvane::AsrManager &manager, const std::filesystem::path &file)
{
    const auto minimumSamples = static_cast<std::size_t>(korvane::ASRConfig::defaultConfig().sampleRate);
    SF_INFO info {};
    SNDFILE *sound = sf_open(file.c_str(), SFM_READ, &info);
    if (sound)
        sf_close(sound);
    const bool isShort = sound && info.samplerate > 0
        && static_cast<double>(info.frames) / info.samplerate * korvane::ASRConstants::sampleRate
            < static_cast<double>(minimumSamples) + korvane::ASRConstants::sampleRate / 10.0;
    if (!isShort)
        return manager.transcribe(file, korvane::AudioSource::system);
    auto samples = korvane::AudioConverter().resampleAudioFile(file);
    if (!samples)
        return samples.error();
    // A short press in which the microphone heard nothing has nothing to transcribe: a
    // model fed only padding may still guess a word.
    constexpr float silence = 1.0f / 32768.0f; // below one step of 16-bit audio
    if (std::all_of(
            samples->begin(), samples->end(), [](float sample) { return std::abs(sample) < silence; })) {
        Log::print(
            QStringLiteral("[Pallex] Short recording (%1 ms) holds only silence: nothing to transcribe")
                .arg(samples->size() * 1000 / korvane::ASRConstants::sampleRate));
        korvane::ASRResult nothing;
        nothing.duration = static_cast<double>(samples->size()) / korvane::ASRConstants::sampleRate;
        return nothing;
    }
    if (samples->size() < minimumSamples) {
        Log::print(QStringLiteral("[Pallex] Short recording (%1 ms): padded with silence to one second")
                       .arg(samples->size() * 1000 / korvane::ASRConstants::sampleRate));
        samples->resize(minimumSamples, 0.0f);
    }
    return manager.transcribe(std::span<const float>(*samples), korvane::AudioSource::system);
}

void removeIfPresent(const std::filesystem::path &folder)
{
    if (std::filesystem::exists(std::filesystem::symlink_status(folder)))
        std::filesystem::remove_all(folder); // throws filesystem_error
}

} // namespace

ParakeetActor::ParakeetActor()
    : executor_("pallex-engine")
{
}

ParakeetActor::~ParakeetActor()
{
    // The executor waits for the running job; a download or import under way ends at
    // its next check instead of running to its end.
    stop_.request_stop();
}

void ParakeetActor::setDownloadProgressHandler(DownloadProgressHandler handler)
{
    progressHandler_ = std::move(handler);
}

korvane::DownloadProgressHandler ParakeetActor::engineProgressHandler()
{
    return [this](const korvane::DownloadProgress &report) { forwardProgress(report); };
}

void ParakeetActor::forwardProgress(const korvane::DownloadProgress &report)
{
    {
        std::lock_guard lock(reportMutex_);
        const auto now = std::chrono::steady_clock::now();
        const bool samePhase = lastReportedKind_ == report.phase.kind;
        const bool finished
            = report.phase.bytesTotal > 0 && report.phase.bytesReceived >= report.phase.bytesTotal;
        if (samePhase && !finished && now - lastReportedAt_ < minimumReportInterval)
            return;
        lastReportedKind_ = report.phase.kind;
        lastReportedAt_ = now;
    }
    QMetaObject::invokeMethod(
        &mainThreadContext_,
        [this, report] {
            if (progressHandler_)
                progressHandler_(report);
        },
        Qt::QueuedConnection);
}

std::filesystem::path ParakeetActor::modelFolder()
{
    return korvane::MLModelConfigurationUtils::defaultModelsDirectory(korvane::Repo::parakeet);
}

std::optional<std::filesystem::path> ParakeetActor::runtimeCacheFolder()
{
    std::filesystem::path caches;
    if (const char *xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
        caches = xdg;
    else if (auto home = korvane::MLModelConfigurationUtils::homeDirectory())
        caches = *home / ".cache";
    else
        return std::nullopt;
    return caches / "com.northquill.pallex" / "Korvane";
}

void ParakeetActor::clearModelCaches()
{
    removeIfPresent(modelFolder());
    clearRuntimeCache();
}

void ParakeetActor::clearRuntimeCache()
{
    if (auto runtimeCache = runtimeCacheFolder())
        removeIfPresent(*runtimeCache);
}

Task<bool> ParakeetActor::modelsExist()
{
    auto hop = runOn(executor_,
        guarded([] { return korvane::AsrModels::modelsExist(modelFolder(), korvane::AsrModelVersion::v3); }));
    auto outcome = co_await hop;
    co_return outcome.take();
}

Task<void> ParakeetActor::initialize(bool forceRedownload)
{
    auto hop = runOn(executor_, guarded([this, forceRedownload] { initializeNow(forceRedownload); }));
    auto outcome = co_await hop;
    outcome.take();
}

Task<void> ParakeetActor::importCheckpoint(std::filesystem::path checkpoint)
{
    auto hop = runOn(executor_, guarded([this, checkpoint] { importNow(checkpoint); }));
    auto outcome = co_await hop;
    outcome.take();
}

Task<bool> ParakeetActor::isInitialized()
{
    co_return isInitialized_.load();
}

Task<QString> ParakeetActor::transcribe(std::filesystem::path file)
{
    auto hop = runOn(executor_, guarded([this, file] { return transcribeNow(file); }));
    auto outcome = co_await hop;
    co_return outcome.take();
}

Task<void> ParakeetActor::releaseModels()
{
    auto hop = runOn(executor_, guarded([this] {
        isInitialized_ = false;
        asrManager_.reset();
        asrModels_.reset();
        // The weights were allocated in large blocks; hand the pages back now.
        malloc_trim(0);
        Log::print(QStringLiteral("[Pallex] Speech model released"));
    }));
    auto outcome = co_await hop;
    outcome.take();
}

void ParakeetActor::initializeNow(bool forceRedownload)
{
    using korvane::AsrModels;
    using korvane::AsrModelVersion;
    Log::debugPrint("[Pallex] BEFORE ACTOR INITIALIZATION");
    // Set before a download, whose import writes the int8 encoder where the load reads it.
    korvane::QuantizedEncoderCache::setProcessFolder(runtimeCacheFolder());
    const auto folder = modelFolder();
    bool download = true;
    // A forced download replaces the model folder itself, and only once a fresh copy
    // has loaded: an imported model is not deleted for a download that may fail.
    if (forceRedownload)
        clearRuntimeCache();
    else
        download = !AsrModels::modelsExist(folder, AsrModelVersion::v3);
    if (download) {
        Log::print("[Pallex] Models not found, downloading v3...");
        valueOrThrow(AsrModels::download(
            std::nullopt, forceRedownload, AsrModelVersion::v3, engineProgressHandler(), stop_.get_token()));
    }
    try {
        loadNow();
    } catch (const std::exception &loadError) {
        if (forceRedownload || stop_.stop_requested())
            throw;
        Log::print(
            std::string("[Pallex] Model load failed, clearing cache and retrying: ") + loadError.what());
        clearRuntimeCache();
        valueOrThrow(AsrModels::download(
            std::nullopt, true, AsrModelVersion::v3, engineProgressHandler(), stop_.get_token()));
        loadNow();
    }
    isInitialized_ = true;
    Log::debugPrint("[Pallex] AFTER ACTOR INITIALIZATION");
}

void ParakeetActor::importNow(const std::filesystem::path &checkpoint)
{
    Log::print("[Pallex] Importing checkpoint: " + checkpoint.string());
    clearRuntimeCache();
    // The import writes the int8 encoder where the load reads it.
    korvane::QuantizedEncoderCache::setProcessFolder(runtimeCacheFolder());
    forwardProgress({ 0.45, korvane::DownloadPhase::importing() });
    // The same folder and precision as the import of a downloaded checkpoint.
    valueOrThrow(korvane::ModelImporter::importCheckpoint(
        checkpoint, modelFolder().parent_path(), korvane::ElementType::float32, stop_.get_token()));
    loadNow();
    isInitialized_ = true;
    Log::print("[Pallex] Checkpoint imported and loaded");
}

void ParakeetActor::loadNow()
{
    Log::debugPrint("[Pallex] Loading ASR models (v3)...");
    // No configuration: the engine's own, which runs the encoder in int8 (or bfloat16)
    // where the processor has the instructions for it, from the float32 folder the
    // first launch imports. The int8 form is kept in the runtime cache (written by the
    // import, or else by the first load) and read from there afterwards.
    korvane::QuantizedEncoderCache::setProcessFolder(runtimeCacheFolder());
    asrModels_ = valueOrThrow(korvane::AsrModels::loadFromCache(
        std::nullopt, korvane::AsrModelVersion::v3, engineProgressHandler(), stop_.get_token()));
    Log::debugPrint("[Pallex] Initializing AsrManager...");
    auto manager = std::make_unique<korvane::AsrManager>(korvane::ASRConfig::defaultConfig());
    manager->loadModels(*asrModels_);
    if (!manager->isAvailable())
        throw EngineError({ "AsrModelsError", 0, "The loaded models cannot transcribe" });
    // One silent second through the whole chain, so that the first dictation does not
    // pay for first-use allocations and page faults. Its text is not used.
    const std::vector<float> silence(16000, 0.0f);
    (void)manager->transcribe(std::span<const float>(silence), korvane::AudioSource::system);
    asrManager_ = std::move(manager);
    // The load's own buffers are freed by now; give their pages back rather than keep
    // them for the life of the process.
    malloc_trim(0);
}

QString ParakeetActor::transcribeNow(const std::filesystem::path &file)
{
    if (!asrManager_)
        throw TranscriptionError::modelsNotLoaded();
    Log::debugPrint(
        "[Pallex] Starting transcription of: " + QString::fromStdString(file.filename().string()));
    auto result = valueOrThrow(transcribeAtLeastMinimum(*asrManager_, file));
    const QString text = QString::fromStdString(result.text);
    const auto codePoints = text.toUcs4();
    if (Log::showsTranscripts()) {
        const QString head = QString::fromUcs4(reinterpret_cast<const char32_t *>(codePoints.constData()),
            std::min<qsizetype>(codePoints.size(), 50));
        Log::print("[Pallex] Transcription complete: " + head + "...");
    } else {
        Log::print(QStringLiteral("[Pallex] Transcription complete (length=%1)").arg(codePoints.size()));
    }
    return text;
}

} // namespace pallex
