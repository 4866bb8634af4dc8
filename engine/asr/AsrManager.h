// SPDX-License-Identifier: MIT
#pragma once

#include "engine/asr/ASRConfig.h"
#include "engine/asr/ASRResult.h"
#include "engine/asr/AudioSource.h"
#include "engine/asr/ProgressEmitter.h"
#include "engine/asr/TdtDecoderState.h"
#include "engine/asr/TdtHypothesis.h"
#include "engine/audio/AudioConverter.h"
#include "engine/audio/AudioPcmBuffer.h"
#include "engine/models/AsrModels.h"
#include "engine/runtime/Model.h"
#include "engine/runtime/PredictionOptions.h"
#include "engine/support/AppLogger.h"
#include "engine/support/Error.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace korvane {

// The engine's front door for recognition. Construct it, hand it a loaded model bundle,
// then transcribe:
//
//   samples (16 kHz mono float; files and buffers are converted first)
//     → one 240000-sample window, or overlapping windows through ChunkProcessor
//     → preprocessor → encoder → TdtDecoderV3 → tokens → ASRResult
//
// Every stage is also callable on its own (executeWindowInference, assembleResult).
// Not thread-safe: one caller at a time (the application's engine host serialises its
// calls). Long work checks `stop` at every decoding step and every window.
//
// Errors: ASRError values; AudioConverterError, AudioFileError and AudioSourceError from
// the audio input; model errors pass through; CancellationError when stopped.
class AsrManager {
public:
    explicit AsrManager(ASRConfig config = ASRConfig::defaultConfig());

    // Adopts a loaded bundle; the decoder states are rebuilt for its layer count.
    void loadModels(AsrModels models);
    // True when the decoder, the joint and the front end the version needs are present.
    bool isAvailable() const;

    // Transcribes 16 kHz mono float samples (at least 16000). Afterwards the source's
    // decoder state is re-initialised, so consecutive recordings are independent.
    Result<ASRResult> transcribe(
        std::span<const float> samples, AudioSource source = AudioSource::system, std::stop_token stop = {});
    // Transcribes an audio file: files estimated longer than config.streamingThreshold
    // samples go through a temporary file (transcribeDiskBacked), others are converted in
    // memory.
    Result<ASRResult> transcribe(const std::filesystem::path &file, AudioSource source = AudioSource::system,
        std::stop_token stop = {});
    // Converts the buffer to 16 kHz mono, then transcribes it.
    Result<ASRResult> transcribe(
        const AudioPcmBuffer &buffer, AudioSource source = AudioSource::system, std::stop_token stop = {});
    // Transcribes a file window by window from a temporary file of converted samples,
    // which is removed on every way out.
    Result<ASRResult> transcribeDiskBacked(const std::filesystem::path &file,
        AudioSource source = AudioSource::system, std::stop_token stop = {});

    // Re-initialises the microphone state, then the system state.
    Result<void> resetDecoderState();
    Result<void> resetDecoderState(AudioSource source);
    // New decoder states; empties the shared array cache.
    void reset();
    // Drops the models and the states; the manager is as constructed.
    void cleanup();

    // The progress (0 to 1) of the current or next transcription of more than one
    // window; opens a stream when none is open.
    std::shared_ptr<ProgressStream> transcriptionProgressStream();

    // --- Stages -------------------------------------------------------------------------

    struct WindowOutput {
        TdtHypothesis hypothesis;
        int encoderLength = 0;
    };
    // One model window: `samples` (N of them, 240000 on every pipeline path) through the
    // preprocessor, the encoder and the decoder. `trueLength` is the audio_length given to
    // the preprocessor (N when absent); `actualAudioFrames` defaults to ceil(trueLength /
    // 1280).
    Result<WindowOutput> executeWindowInference(std::span<const float> samples, std::optional<int> trueLength,
        std::optional<int> actualAudioFrames, TdtDecoderState &state, int contextFrameAdjustment,
        bool isLastChunk, int globalFrameOffset, std::stop_token stop = {});
    // The result of one window's hypothesis for `sampleCount` samples of audio.
    ASRResult assembleResult(
        const TdtHypothesis &hypothesis, int sampleCount, std::chrono::steady_clock::time_point start) const;

    const ASRConfig &config() const { return config_; }
    const TokenVocabulary &vocabulary() const { return vocabulary_; }
    // Recurrent layers of the prediction network: 1 for tdtCtc110m, else 2.
    int decoderLayers() const;
    // Width of the prediction network: what the loaded decoder declares for "h_in"
    // (640 for the released models), else 640.
    int decoderHiddenSize() const;
    const TdtDecoderState &decoderState(AudioSource source) const;

private:
    Result<ASRResult> transcribeSamples(
        std::span<const float> samples, AudioSource source, std::stop_token stop);
    Result<FeatureProvider> encoderInput(
        const FeatureProvider &preprocessorOutput, const FeatureProvider &preprocessorInput) const;
    Result<void> prepareDecoderState(AudioSource source);
    // After a transcription: re-initialise the source's decoder state on success, then
    // finish (or fail) the progress stream when it was opened.
    Result<ASRResult> completeTranscription(
        Result<ASRResult> result, AudioSource source, bool reportsProgress);
    TdtDecoderState &stateFor(AudioSource source);
    void rebuildDecoderStates();
    Result<void> checkDecoderStates() const;

    AppLogger logger_ { "ASR" };
    ASRConfig config_;
    AudioConverter audioConverter_;
    std::shared_ptr<Model> preprocessorModel_;
    std::shared_ptr<Model> encoderModel_;
    std::shared_ptr<Model> decoderModel_;
    std::shared_ptr<Model> jointModel_;
    std::optional<AsrModels> asrModels_;
    ProgressEmitter progressEmitter_;
    TokenVocabulary vocabulary_;
    TdtDecoderState microphoneDecoderState_;
    TdtDecoderState systemDecoderState_;
    std::optional<Error> decoderStateError_; // set when the states could not be allocated
    PredictionOptions predictionOptions_;
};

} // namespace korvane
