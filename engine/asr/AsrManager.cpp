// SPDX-License-Identifier: MIT
#include "engine/asr/AsrManager.h"

#include "engine/asr/ASRConstants.h"
#include "engine/asr/ASRError.h"
#include "engine/asr/ChunkProcessor.h"
#include "engine/asr/TdtDecoderV3.h"
#include "engine/audio/AudioFile.h"
#include "engine/audio/AudioSampleSource.h"
#include "engine/audio/AudioSourceFactory.h"
#include "engine/audio/SampleChecks.h"
#include "engine/runtime/MultiArrayCache.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvane {

namespace {

constexpr int windowSamples = ASRConstants::maxModelSamples; // 240000 samples = 15 s
constexpr int frameSamples = ASRConstants::samplesPerEncoderFrame; // 1280 samples = 80 ms
constexpr double chunkOverlapSeconds = 2.0; // 25 frames
constexpr int melContextSamples = ASRConstants::samplesPerEncoderFrame; // one frame before each later chunk

// Joins the names with ", " between them, so {"a", "b"} gives "a, b" and an empty list gives an
// empty string; encoderInput builds its error text with it.
std::string joinNames(const std::vector<std::string> &names)
{
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i)
        out += (i ? ", " : "") + names[i];
    return out;
}

} // namespace

AsrManager::AsrManager(ASRConfig config)
    : config_(std::move(config))
{
    // No bundle is loaded yet, so decoderLayers falls back to the v3 count and decoderHiddenSize
    // to ASRConstants::decoderHiddenSize.
    rebuildDecoderStates();
    // The shapes every window uses: its audio, its length, a two-layer state.
    MultiArrayCache::shared().prewarm({ { { 1, windowSamples }, ElementType::float32 },
        { { 1 }, ElementType::int32 }, { { 2, 1, ASRConstants::decoderHiddenSize }, ElementType::float32 } });
    // Opens the emitter's progress stream at construction; transcriptionProgressStream makes the
    // same call.
    progressEmitter_.startProgress();
}

void AsrManager::loadModels(AsrModels models)
{
    logger_.info("Initializing AsrManager with provided models");
    // The model pointers are copied out of the bundle before it is moved into asrModels_ below, so
    // these reads never see a moved-from object.
    preprocessorModel_ = models.preprocessor;
    encoderModel_ = models.encoder;
    decoderModel_ = models.decoder;
    jointModel_ = models.joint;
    vocabulary_ = models.vocabulary;
    asrModels_ = std::move(models);
    // Runs after asrModels_ and decoderModel_ are set, so the new states take the bundle's layer
    // count and the width the new decoder declares for "h_in".
    rebuildDecoderStates();
    logger_.info("AsrManager initialized successfully with provided models");
}

bool AsrManager::isAvailable() const
{
    // Every version needs the decoder and the joint; without them nothing is available, whatever
    // the front end.
    if (!decoderModel_ || !jointModel_)
        return false;
    // With no bundle recorded, or with a version whose encoder is fused into the preprocessor, the
    // preprocessor alone is the front end; executeWindowInference then reads "encoder" straight
    // from its output.
    if (!asrModels_ || asrModels_->version.hasFusedEncoder())
        return preprocessorModel_ != nullptr;
    return preprocessorModel_ && encoderModel_;
}

int AsrManager::decoderLayers() const
{
    return asrModels_ ? asrModels_->version.decoderLayers()
                      : AsrModelVersion(AsrModelVersion::v3).decoderLayers();
}

int AsrManager::decoderHiddenSize() const
{
    // Takes the third dimension of a three-dimensional "h_in" input: a declared shape {2, 1, 640}
    // gives 640. A non-positive dimension, another rank or a missing input falls back to the
    // constant.
    if (decoderModel_)
        for (const auto &input : decoderModel_->description().inputs)
            if (input.name == "h_in" && input.shape.size() == 3 && input.shape[2] > 0)
                return static_cast<int>(input.shape[2]);
    return ASRConstants::decoderHiddenSize;
}

void AsrManager::rebuildDecoderStates()
{
    // Cleared first, so a rebuild that succeeds lifts an earlier allocation failure.
    decoderStateError_.reset();
    for (TdtDecoderState *slot : { &microphoneDecoderState_, &systemDecoderState_ }) {
        auto state = TdtDecoderState::make(decoderLayers(), decoderHiddenSize());
        // The loop stops at the first failure: a slot filled earlier in this call keeps its new
        // state and the other keeps its old one. The recorded error makes checkDecoderStates fail
        // every later transcription until a rebuild succeeds.
        if (!state) {
            // Nothing can be decoded without a state; every transcription reports this.
            const std::string message = "Failed to allocate decoder state: " + state.error().description;
            logger_.fault(message);
            decoderStateError_ = ASRError::processingFailed(message);
            return;
        }
        *slot = std::move(*state);
    }
}

Result<void> AsrManager::checkDecoderStates() const
{
    if (decoderStateError_)
        return *decoderStateError_;
    return {};
}

TdtDecoderState &AsrManager::stateFor(AudioSource source)
{
    return source == AudioSource::microphone ? microphoneDecoderState_ : systemDecoderState_;
}

const TdtDecoderState &AsrManager::decoderState(AudioSource source) const
{
    return source == AudioSource::microphone ? microphoneDecoderState_ : systemDecoderState_;
}

// --- Transcription --------------------------------------------------------------------

Result<ASRResult> AsrManager::transcribe(
    const std::filesystem::path &file, AudioSource source, std::stop_token stop)
{
    if (config_.streamingEnabled) {
        auto audio = AudioFile::open(file);
        if (!audio)
            return audio.error();
        // Estimated length after conversion: ceil(config_.sampleRate / fileRate × frames). For
        // example, 100 s at 44100 Hz is 4410000 frames, which gives 1600000 samples at 16000. Only
        // a file above config_.streamingThreshold takes the disk-backed path.
        const double estimate = std::ceil(static_cast<double>(config_.sampleRate)
            / audio->processingFormat().sampleRate * static_cast<double>(audio->length()));
        if (estimate > config_.streamingThreshold)
            return transcribeDiskBacked(file, source, stop);
    }
    // Without streaming, or for a shorter file, the whole file is resampled into memory and goes
    // through the sample overload.
    auto samples = audioConverter_.resampleAudioFile(file);
    if (!samples)
        return samples.error();
    return transcribe(std::span<const float>(*samples), source, stop);
}

Result<ASRResult> AsrManager::transcribe(
    const AudioPcmBuffer &buffer, AudioSource source, std::stop_token stop)
{
    auto samples = audioConverter_.resampleBuffer(buffer);
    if (!samples)
        return samples.error();
    return transcribe(std::span<const float>(*samples), source, stop);
}

Result<ASRResult> AsrManager::transcribe(
    std::span<const float> samples, AudioSource source, std::stop_token stop)
{
    // Progress is reported only when the audio needs more than one window, from 240001 samples up;
    // a single window opens no stream.
    const bool reportsProgress = samples.size() > static_cast<std::size_t>(windowSamples);
    if (reportsProgress)
        progressEmitter_.startProgress();
    auto result = transcribeSamples(samples, source, stop);
    return completeTranscription(std::move(result), source, reportsProgress);
}

Result<ASRResult> AsrManager::completeTranscription(
    Result<ASRResult> result, AudioSource source, bool reportsProgress)
{
    Result<void> prepared;
    // The source's decoder state is re-prepared only after a successful transcription; a failed
    // one leaves the state as decoding left it.
    if (result)
        prepared = prepareDecoderState(source);
    if (!result || !prepared) {
        // The transcription's own error comes first; a failure to re-prepare the state turns an
        // otherwise good result into that error.
        const Error error = result ? prepared.error() : result.error();
        if (reportsProgress)
            progressEmitter_.failProgress(error);
        return error;
    }
    if (reportsProgress)
        progressEmitter_.finishProgress();
    return result;
}

Result<ASRResult> AsrManager::transcribeSamples(
    std::span<const float> samples, AudioSource source, std::stop_token stop)
{
    if (!isAvailable())
        return ASRError::notInitialized();
    const auto n = static_cast<int64_t>(samples.size());
    // At least one second of audio (config_.sampleRate samples) is required; shorter input is
    // rejected as invalid.
    if (n < config_.sampleRate)
        return ASRError::invalidAudioData();
    // Non-finite samples are rejected before any model sees them.
    if (!allFinite(samples))
        return ASRError::nonFiniteAudioData();
    if (auto r = checkDecoderStates(); !r)
        return r.error();
    const auto start = std::chrono::steady_clock::now();
    // Only the one-window path decodes with the source's own state; the chunk path below allocates
    // a separate state inside ChunkProcessor.
    TdtDecoderState &state = stateFor(source);

    // Audio longer than one window is read in place through a view and cut into overlapping
    // windows; progress goes to the stream opened by transcribe.
    if (n > windowSamples) {
        const auto memory = ArrayAudioSampleSource::view(samples);
        const ChunkProcessor chunks(memory, n, chunkOverlapSeconds, melContextSamples);
        return chunks.process(
            *this, start, [this](double value) { progressEmitter_.report(value); }, stop);
    }

    // One window: the audio rounded up to whole encoder frames (the preprocessor is told
    // that length), then zeros up to the model's fixed 240000 samples.
    int64_t audioLength = (n + frameSamples - 1) / frameSamples * frameSamples;
    // Rounding up can pass the window size. 240000 samples round to 188 frames, which is 240640
    // samples, so the unrounded count is used instead. 16000 samples round to 13 frames, which is
    // 16640.
    if (audioLength > windowSamples)
        audioLength = n;
    std::vector<float> window(windowSamples, 0.0f);
    // n is at most windowSamples here, so the copy always fits and the rest of the window stays
    // zero.
    std::copy(samples.begin(), samples.end(), window.begin());

    // With no actualAudioFrames, the decoder gets ceil(audioLength / 1280) frames with audio.
    // There is no context frame, the window is first and last at once, and frames count from zero.
    auto output = executeWindowInference(
        window, static_cast<int>(audioLength), std::nullopt, state, 0, true, 0, stop);
    if (!output)
        return output.error();
    // The duration comes from n, the sample count before rounding and padding.
    return assembleResult(output->hypothesis, static_cast<int>(n), start);
}

Result<ASRResult> AsrManager::transcribeDiskBacked(
    const std::filesystem::path &file, AudioSource source, std::stop_token stop)
{
    if (!isAvailable())
        return ASRError::notInitialized();
    if (auto r = checkDecoderStates(); !r)
        return r.error();
    // Converts the file to config_.sampleRate samples held in a temporary file.
    auto made = AudioSourceFactory().makeDiskBackedSource(file, config_.sampleRate);
    if (!made)
        return made.error();
    // The source removes its temporary file when it goes out of scope, whichever way
    // this function returns; cleanup() below only does it sooner.
    DiskBackedAudioSampleSource &disk = made->source;
    const int64_t count = disk.sampleCount();
    // The same one-second minimum as the in-memory path.
    if (count < config_.sampleRate) {
        disk.cleanup();
        return ASRError::invalidAudioData();
    }
    const bool reportsProgress = count > windowSamples;
    if (reportsProgress)
        progressEmitter_.startProgress();

    const auto start = std::chrono::steady_clock::now();
    // Every length goes through ChunkProcessor here, even one that would fit in a single model
    // window.
    const ChunkProcessor chunks(disk, count, chunkOverlapSeconds, melContextSamples);
    auto result = chunks.process(
        *this, start, [this](double value) { progressEmitter_.report(value); }, stop);
    // Runs whether process succeeded or failed, since nothing returns between the processing and
    // this call.
    disk.cleanup();
    // The source's state is re-prepared even though the chunks decoded with their own state.
    return completeTranscription(std::move(result), source, reportsProgress);
}

// --- Stages ---------------------------------------------------------------------------

Result<AsrManager::WindowOutput> AsrManager::executeWindowInference(std::span<const float> samples,
    std::optional<int> trueLength, std::optional<int> actualAudioFrames, TdtDecoderState &state,
    int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset, std::stop_token stop)
{
    const auto n = static_cast<int64_t>(samples.size());
    // Taken from the shared cache, so each path out of this function gives it back; audioLength
    // below is allocated afresh instead.
    MultiArray audioSignal = MultiArrayCache::shared().take({ 1, n }, ElementType::float32); // [1, N]
    MultiArray audioLength = MultiArray::allocate({ 1 }, ElementType::int32, true); // [1]
    if (audioSignal.empty() || audioLength.empty())
        return ASRError::processingFailed("Cannot allocate the window's input arrays");
    std::memcpy(audioSignal.data(), samples.data(), samples.size() * sizeof(float));
    // The preprocessor's audio_length: the true length when one is given, else every sample of the
    // window.
    audioLength.data<int32_t>()[0] = trueLength.value_or(static_cast<int>(n));

    // Checked only after allocation, so the cached array is returned before failing.
    if (!preprocessorModel_) {
        MultiArrayCache::shared().giveBack(audioSignal);
        return ASRError::notInitialized();
    }
    // Cancellation is checked here, before the preprocessor, and again before the encoder.
    if (stop.stop_requested()) {
        MultiArrayCache::shared().giveBack(audioSignal);
        return CancellationError::make();
    }
    const FeatureProvider preprocessorInput { { "audio_signal", audioSignal },
        { "audio_length", audioLength } };
    auto preprocessed = preprocessorModel_->predict(preprocessorInput, predictionOptions_);
    // Given back as soon as the preprocessor has run, before its result is checked.
    MultiArrayCache::shared().giveBack(audioSignal);
    if (!preprocessed)
        return preprocessed.error();

    FeatureProvider encoded;
    if (encoderModel_) {
        auto input = encoderInput(*preprocessed, preprocessorInput);
        if (!input)
            return input.error();
        if (stop.stop_requested())
            return CancellationError::make();
        auto output = encoderModel_->predict(*input, predictionOptions_);
        if (!output)
            return output.error();
        encoded = std::move(*output);
    } else {
        encoded = std::move(*preprocessed); // the preprocessor holds the encoder
    }
    const MultiArray *encoderOutput = encoded.find("encoder"); // [1, H, T] or [1, T, H]
    if (!encoderOutput)
        return ASRError::processingFailed("Invalid encoder output");
    const MultiArray *encoderLength = encoded.find("encoder_length");
    if (!encoderLength || encoderLength->count() < 1)
        return ASRError::processingFailed("Invalid encoder output length");
    // The encoder's valid frame count, read from the first element of encoder_length.
    const int frames = static_cast<int>(encoderLength->get(0));

    const int64_t audioSamples = trueLength.value_or(static_cast<int>(n));
    // For a one-window call with trueLength 16640 this gives 13 frames; chunk windows pass their
    // own count.
    const int framesWithAudio
        = actualAudioFrames.value_or(static_cast<int>((audioSamples + frameSamples - 1) / frameSamples));

    const AsrModelVersion version = asrModels_ ? asrModels_->version : AsrModelVersion(AsrModelVersion::v3);
    // CTC-only versions are refused only after the preprocessor and encoder have already run.
    if (version == AsrModelVersion::ctcZhCn)
        return ASRError::processingFailed(
            "CTC-only model .ctcZhCn does not support TDT decoding. Use CtcZhCnManager instead.");
    if (version == AsrModelVersion::ctcJa)
        return ASRError::processingFailed(
            "CTC-only model .ctcJa does not support TDT decoding. Use CtcJaManager instead.");
    // A fresh decoder object is made for each window, with a copy of the manager's config.
    TdtDecoderV3 decoder;
    decoder.config = config_;
    // Only v2 overrides the blank id, using the one its version reports.
    if (version == AsrModelVersion::v2)
        decoder.config.tdtConfig.blankId = version.blankId();
    auto hypothesis = decoder.decode(*encoderOutput, frames, framesWithAudio, *decoderModel_, *jointModel_,
        state, contextFrameAdjustment, isLastChunk, globalFrameOffset, stop);
    if (!hypothesis)
        return hypothesis.error();
    // encoderLength lets ChunkProcessor skip the tokens of windows whose encoder produced no
    // frames.
    return WindowOutput { std::move(*hypothesis), frames };
}

Result<FeatureProvider> AsrManager::encoderInput(
    const FeatureProvider &preprocessorOutput, const FeatureProvider &preprocessorInput) const
{
    const std::vector<std::string> names = encoderModel_->inputNames();
    // When the preprocessor output already has every input the encoder names, it is passed on
    // whole.
    if (std::all_of(names.begin(), names.end(),
            [&](const std::string &name) { return preprocessorOutput.has(name); }))
        return preprocessorOutput;
    FeatureProvider input;
    for (const std::string &name : names) {
        // Otherwise each input is taken from the preprocessor's output first, then from the
        // preprocessor's own inputs such as audio_length. A name found in neither fails with both
        // name lists.
        if (const MultiArray *feature = preprocessorOutput.find(name))
            input.set(name, *feature);
        else if (const MultiArray *fallback = preprocessorInput.find(name))
            input.set(name, *fallback);
        else
            return ASRError::processingFailed("Missing required encoder input: " + name
                + ". Available inputs: " + joinNames(preprocessorOutput.names())
                + ", fallback inputs: " + joinNames(preprocessorInput.names()));
    }
    return input;
}

ASRResult AsrManager::assembleResult(
    const TdtHypothesis &hypothesis, int sampleCount, std::chrono::steady_clock::time_point start) const
{
    // Forwards the hypothesis lists, together with the manager's vocabulary and sample rate, to
    // ResultAssembly::assemble.
    return ResultAssembly::assemble(hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences,
        hypothesis.tokenDurations, vocabulary_, sampleCount, config_.sampleRate, start);
}

// --- Decoder states -------------------------------------------------------------------

Result<void> AsrManager::prepareDecoderState(AudioSource source)
{
    if (!decoderModel_)
        return ASRError::notInitialized();
    if (auto r = checkDecoderStates(); !r)
        return r;
    TdtDecoderState &state = stateFor(source);
    state.clear();
    // One decoder run on token 0 writes a valid state and warms the model up; without a
    // last token the next decode still zeroes the state and primes with the blank.
    MultiArray targets = MultiArray::allocate({ 1, 1 }, ElementType::int32, true);
    MultiArray targetLength = MultiArray::allocate({ 1 }, ElementType::int32, true);
    if (targets.empty() || targetLength.empty())
        return ASRError::processingFailed("Cannot allocate decoder inputs");
    // A single target of length one; the allocated targets array supplies token 0.
    targetLength.data<int32_t>()[0] = 1;
    const FeatureProvider input { { "targets", targets }, { "target_length", targetLength },
        { "h_in", state.hiddenState }, { "c_in", state.cellState } };
    PredictionOptions options = predictionOptions_;
    // The decoder's hidden and cell outputs are written into the state's own arrays rather than
    // into fresh ones.
    options.outputBackings["h_out"] = state.hiddenState;
    options.outputBackings["c_out"] = state.cellState;
    auto output = decoderModel_->predict(input, options);
    if (!output)
        return output.error();
    // Reached only when the run succeeded; a failed run returns with the state already cleared.
    state.update(*output);
    return {};
}

Result<void> AsrManager::resetDecoderState()
{
    // The microphone state is reset first; when that fails, the system state is left untouched.
    if (auto r = resetDecoderState(AudioSource::microphone); !r)
        return r;
    return resetDecoderState(AudioSource::system);
}

Result<void> AsrManager::resetDecoderState(AudioSource source)
{
    return prepareDecoderState(source);
}

void AsrManager::reset()
{
    // Fresh decoder states for the current bundle and an emptied shared array cache; the models
    // stay loaded.
    rebuildDecoderStates();
    MultiArrayCache::shared().clear();
}

void AsrManager::cleanup()
{
    rebuildDecoderStates(); // with the layer count of the bundle being dropped
    asrModels_.reset();
    preprocessorModel_.reset();
    encoderModel_.reset();
    decoderModel_.reset();
    jointModel_.reset();
    // Empties the shared array cache, including the shapes the constructor prewarmed.
    MultiArrayCache::shared().clear();
    logger_.info("AsrManager resources cleaned up");
}

std::shared_ptr<ProgressStream> AsrManager::transcriptionProgressStream()
{
    return progressEmitter_.startProgress();
}

} // namespace korvane
