// SPDX-License-Identifier: MIT
#pragma once

#include "engine/runtime/Model.h"
#include "engine/runtime/ModelWeights.h"
#include "engine/runtime/OutputArrayPool.h"

#include <memory>
#include <vector>

struct kiss_fftr_state;

namespace korvane {

// The mel front end (NeMo FilterbankFeatures at inference, NeMo 2.5 and later):
// 16 kHz samples -> normalised log-mel features.
//   1. pre-emphasis y[0] = x[0], y[n] = x[n] - preemph * x[n-1] over the valid
//      samples; samples at and past audio_length count as 0 (no dither)
//   2. frame t covers samples [hop * t - n_fft / 2, hop * t + n_fft / 2) (zero padded),
//      weighted by the stored window placed at (n_fft - win_length) / 2
//   3. power spectrum |FFT|^mag_power of n_fft / 2 + 1 bins, times the stored mel
//      filterbank, then ln(mel + guard) ("add") or ln(max(mel, guard)) ("clamp")
//   4. per mel bin, over the valid frames Tf = audio_length / hop only: subtract the
//      mean, divide by (unbiased standard deviation + 1e-5); frames >= Tf = pad_value
//
// Model file ("Preprocessor.mlmodelc/coremldata.bin"):
//   metadata "kind" = "preprocessor"; "config" = the JSON form of model_config.yaml's
//   `preprocessor` section; keys read (default when absent):
//     "sample_rate"             int (16000)
//     "n_window_size" or "window_size" (seconds * sample_rate): win_length (400)
//     "n_window_stride" or "window_stride" (seconds * sample_rate): hop (160)
//     "n_fft"                   int (next power of two >= win_length; 512)
//     "features"                int, M mel bins (128), required
//     "preemph"                 number or null (0.97; null: none)
//     "log"                     must be true (true)
//     "log_zero_guard_type"     "add" or "clamp" ("add")
//     "log_zero_guard_value"    number, "tiny" or "eps" (2^-24)
//     "mag_power"               number > 0 (2.0)
//     "normalize"               "per_feature", or "none"/"" for none ("per_feature")
//     "pad_value"               number (0)
//     "frame_splicing"          must be 1 (1);  "exact_pad" must be false (false)
//   tensors (float32, float16 or bfloat16; NeMo checkpoint buffers):
//     "preprocessor.featurizer.window"  [win_length]
//     "preprocessor.featurizer.fb"      [1, M, n_fft / 2 + 1]
//
// Features:
//   in  "audio_signal" float32 [1, N] (any stride), "audio_length" int32 [1]
//       (0 <= audio_length <= N, at least 2 * hop samples)
//   out "mel" float32 [1, M, 1 + N / hop], "mel_length" int32 [1] = audio_length / hop
class Preprocessor final : public Model {
public:
    struct Config {
        int sampleRate = 16000;
        int windowLength = 400; // samples
        int hopLength = 160; // samples
        int fftSize = 512;
        int melBins = 128;
        float preemphasis = 0.97f; // 0: none
        bool guardIsAdd = true;
        float guardValue = 5.960464477539063e-08f;
        float magnitudePower = 2.0f;
        bool normalizePerFeature = true;
        float padValue = 0.0f;
    };

    static Result<std::shared_ptr<Preprocessor>> load(std::shared_ptr<const ModelFile> file);
    // The front end a "config" describes, when this runtime can run it; otherwise a
    // ModelError invalidConfiguration whose description is the bare problem. load()
    // reads its config with it, and the importer checks a checkpoint's config with it.
    static Result<Config> configFrom(const nlohmann::json &config);
    ~Preprocessor() override;

    const ModelDescription &description() const override { return description_; }
    Result<FeatureProvider> predict(
        const FeatureProvider &inputs, const PredictionOptions &options = {}) override;

    const Config &config() const { return config_; }

private:
    Preprocessor() = default;
    Result<FeatureProvider> compute(const FeatureProvider &inputs, const PredictionOptions &options);

    Config config_;
    ModelDescription description_;
    std::vector<float> window_; // [n_fft], the stored window centred in zeros
    std::vector<float> filterbank_; // [M, n_fft / 2 + 1]
    kiss_fftr_state *fft_ = nullptr;

    // Scratch, grown to the longest input seen.
    std::vector<float> emphasised_; // [audio_length]
    std::vector<float> frame_; // [n_fft]
    std::vector<float> spectrum_; // [n_fft / 2 + 1] complex, interleaved
    std::vector<float> power_; // [Tf, n_fft / 2 + 1]
    std::vector<float> mel_; // [M, Tf]
    OutputArrayPool pool_;
};

} // namespace korvane
