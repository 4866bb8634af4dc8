// SPDX-License-Identifier: MIT
#include "engine/runtime/Preprocessor.h"

#include "NetworkFixtures.h"
#include "engine/runtime/ModelError.h"
#include "support/AllocationCounter.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

using namespace korvane;
using korvane::test::NetworkFixture;
using pallex::test::TempDir;

namespace {

// A miniature front end: window 6 in an FFT of 8 (offset 1), hop 4, 2 mel bins.
constexpr int kWindow = 6, kHop = 4, kFft = 8, kMels = 2, kBins = kFft / 2 + 1;

// Builds the model fixture: the configuration the loader reads, plus the window and filterbank
// tensors. The tensors are shifted to stay positive; the reference below reads the same tensors
// back.
NetworkFixture frontEnd()
{
    NetworkFixture f("preprocessor");
    f.config = { { "sample_rate", 16000 }, { "n_window_size", kWindow }, { "n_window_stride", kHop },
        { "n_fft", kFft }, { "features", kMels }, { "preemph", 0.97 }, { "log", true },
        { "log_zero_guard_type", "add" }, { "log_zero_guard_value", 5.960464477539063e-08 },
        { "normalize", "per_feature" }, { "dither", 1e-5 }, { "pad_to", 0 }, { "window", "hann" } };
    // The window holds only kWindow = 6 weights; the model must place them inside an FFT of 8
    // points.
    auto &window = f.random("preprocessor.featurizer.window", { kWindow });
    for (auto &w : window)
        w = 0.5f + w; // positive weights
    // The filterbank is stored as [1, kMels, kBins], with kBins = 8 / 2 + 1 = 5 one-sided bins.
    auto &fb = f.random("preprocessor.featurizer.fb", { 1, kMels, kBins });
    for (auto &v : fb)
        v = 0.5f + v;
    return f;
}

// The front end written out plainly in double precision: pre-emphasis, centred
// zero-padded frames, window at (n_fft - window) / 2, DFT power, filterbank, log with
// the guard, per-feature normalisation with the unbiased deviation.
std::vector<std::vector<double>> reference(
    const NetworkFixture &f, const std::vector<float> &audio, int length)
{
    // The reference reads the fixture's own random tensors, so both sides use identical weights.
    const auto &window = f.tensors.at("preprocessor.featurizer.window").values;
    const auto &fb = f.tensors.at("preprocessor.featurizer.fb").values;
    std::vector<double> y(length);
    // Pre-emphasis runs over the first length samples only; the first sample passes through
    // unchanged.
    for (int i = 0; i < length; ++i)
        y[i] = i == 0 ? audio[0] : audio[i] - 0.97 * audio[i - 1];
    // Only whole hops inside the valid length count: 30 / 4 gives 7 frames.
    const int frames = length / kHop;
    std::vector<std::vector<double>> feat(kMels, std::vector<double>(frames));
    for (int t = 0; t < frames; ++t) {
        std::vector<double> padded(kFft, 0.0);
        for (int k = 0; k < kWindow; ++k) {
            // The frame for t starts kFft / 2 samples before t * kHop, so it is centred on that
            // sample, and the window sits (kFft - kWindow) / 2 = 1 into it. For t = 0 and k = 0, s
            // = 0 - 4 + 1 + 0 = -3, which reads as zero. Samples at or past length also read as
            // zero, so the padding never enters the reference.
            const int s = t * kHop - kFft / 2 + (kFft - kWindow) / 2 + k;
            padded[(kFft - kWindow) / 2 + k] = (s >= 0 && s < length ? y[s] : 0.0) * window[k];
        }
        // The power of each bin is recomputed for every mel row. With 8 points this costs nothing
        // and keeps the loop plain.
        for (int m = 0; m < kMels; ++m) {
            double energy = 0;
            for (int b = 0; b < kBins; ++b) {
                std::complex<double> sum = 0;
                for (int n = 0; n < kFft; ++n)
                    sum += padded[n] * std::polar(1.0, -2 * M_PI * b * n / kFft);
                // The filterbank index m * kBins + b walks the [1, kMels, kBins] layout row by
                // row.
                energy += fb[m * kBins + b] * std::norm(sum);
            }
            // The guard is added before the log, so a frame of silence gives a finite value
            // instead of minus infinity.
            feat[m][t] = std::log(energy + 5.960464477539063e-08);
        }
    }
    for (auto &row : feat) {
        double mean = 0, var = 0;
        // Divides each term by frames, so the mean needs no separate division afterwards.
        for (double v : row)
            mean += v / frames;
        // The unbiased variance divides by frames - 1. A single frame would divide by zero, which
        // is why the model refuses lengths that give fewer than 2 frames.
        for (double v : row)
            var += (v - mean) * (v - mean) / (frames - 1);
        // The 1e-5 is added to the deviation, not to the variance.
        for (double &v : row)
            v = (v - mean) / (std::sqrt(var) + 1e-5);
    }
    return feat;
}

// Packs a signal and its valid length, an int32 array of shape [1], under the input names the
// model reads.
FeatureProvider audioInputs(const MultiArray &signal, int length)
{
    auto len = MultiArray::allocate({ 1 }, ElementType::int32);
    len.data<int32_t>()[0] = length;
    return FeatureProvider { { "audio_signal", signal }, { "audio_length", len } };
}

} // namespace

TEST(Preprocessor, MatchesThePlainFrontEndAndIgnoresThePadding)
{
    TempDir dir;
    auto fixture = frontEnd();
    ASSERT_TRUE(fixture.write(dir / "Preprocessor.mlmodelc").ok());
    auto loaded = Model::load(dir / "Preprocessor.mlmodelc");
    ASSERT_TRUE(loaded.ok()) << loaded.error().description;
    auto model = *loaded;

    // The signal holds 40 samples but only 30 are valid. The assertions below require 11 output
    // frames, of which mel_length = 30 / 4 = 7 are valid.
    constexpr int N = 40, length = 30; // 7 valid frames of 11
    // Samples past length are set to 100, so any leak of padding into the valid frames or the
    // normalisation statistics would show.
    std::vector<float> audio(N);
    for (int i = 0; i < N; ++i)
        audio[i] = i < length ? std::sin(0.7f * i) * (1.0f + 0.1f * i) : 100.0f; // padding is garbage
    const auto expected = reference(fixture, audio, length);

    // Contiguous, and every other element of a buffer of twice the size.
    std::vector<float> interleaved(2 * N, -50.0f);
    for (int i = 0; i < N; ++i)
        interleaved[2 * i] = audio[i];
    const MultiArray signals[] = {
        MultiArray::view(audio.data(), { 1, N }, ElementType::float32),
        MultiArray::view(interleaved.data(), { 1, N }, ElementType::float32, { 2 * N, 2 }),
    };
    // Both layouts of the same samples must give the same features.
    for (const auto &signal : signals) {
        auto out = model->predict(audioInputs(signal, length));
        ASSERT_TRUE(out.ok()) << out.error().description;
        const MultiArray &mel = *out->find("mel");
        ASSERT_EQ(mel.shape(), (std::vector<int64_t> { 1, kMels, 11 }));
        EXPECT_EQ(out->find("mel_length")->get(0), 7);
        // Frames past mel_length must come out as zeros, not as features computed from the
        // padding.
        for (int m = 0; m < kMels; ++m)
            for (int t = 0; t < 11; ++t)
                EXPECT_NEAR(mel.get(m * 11 + t), t < 7 ? expected[m][t] : 0.0, 1e-4) << m << "," << t;
    }
}

TEST(Preprocessor, RefusesLengthsItCannotNormalise)
{
    TempDir dir;
    auto fixture = frontEnd();
    ASSERT_TRUE(fixture.write(dir / "P").ok());
    auto model = *Model::load(dir / "P");
    std::vector<float> audio(40, 0.1f);
    auto signal = MultiArray::view(audio.data(), { 1, 40 }, ElementType::float32);
    // Covers a length past the signal, a negative length, and 7 samples, which give 7 / 4 = 1
    // frame, too few for the unbiased deviation.
    for (auto [length, problem] : { std::pair { 41, "\"audio_length\" is 41 for a signal of 40 samples" },
             std::pair { -1, "\"audio_length\" is -1" },
             std::pair { 7, "gives 1 feature frames; at least 2 are needed" } }) {
        auto out = model->predict(audioInputs(signal, length));
        ASSERT_FALSE(out.ok()) << length;
        EXPECT_TRUE(out.error().is(ModelError::domain, ModelError::invalidInput));
        EXPECT_NE(out.error().description.find(problem), std::string::npos) << out.error().description;
    }
    // Exactly two frames are enough.
    auto out = model->predict(audioInputs(signal, 8));
    ASSERT_TRUE(out.ok());
    EXPECT_FALSE(std::isnan(out->find("mel")->get(0)));
}

TEST(Preprocessor, ValidatesItsConfiguration)
{
    TempDir dir;
    struct Case {
        const char *key;
        nlohmann::json value;
        const char *problem;
    };
    // Each case changes one key. An n_fft of 4 is smaller than the window of 6. With 3 features
    // the filterbank fixture still has 2 rows. An n_fft of 65536 gives 16000 / 4 = 4000 frames a
    // second of 32769 bins, which is 131076000 values.
    const Case cases[] = {
        { "n_fft", 4, "\"n_fft\" is 4, expected an even size of at least 6" },
        { "log_zero_guard_type", "max", "\"log_zero_guard_type\" is \"max\"" },
        { "normalize", "all_features", "only \"per_feature\"" },
        { "features", 3, "preprocessor.featurizer.fb" }, // the filterbank no longer fits
        // 4000 frames a second of 32 769 bins each: gigabytes for a window of speech
        { "n_fft", 65536, "131076000 spectrum values per second of audio; at most 1048576" },
    };
    for (const auto &c : cases) {
        // A fresh fixture for every case keeps all other keys valid, so only the one change can
        // cause the refusal.
        auto fixture = frontEnd();
        fixture.config[c.key] = c.value;
        ASSERT_TRUE(fixture.write(dir / c.key).ok());
        auto loaded = Model::load(dir / c.key);
        ASSERT_FALSE(loaded.ok()) << c.key;
        EXPECT_NE(loaded.error().description.find(c.problem), std::string::npos)
            << loaded.error().description;
    }
}

// Memory running out inside a prediction is an error of the prediction, not an
// exception through the caller.
TEST(Preprocessor, ReportsMemoryRunningOutAsAnError)
{
    // 48000 samples at 16000 Hz are 3 seconds of audio.
    TempDir dir;
    ASSERT_TRUE(frontEnd().write(dir / "P").ok());
    auto model = *Model::load(dir / "P");
    std::vector<float> audio(48000, 0.1f);
    auto signal = MultiArray::view(audio.data(), { 1, 48000 }, ElementType::float32);
    const FeatureProvider inputs = audioInputs(signal, 48000);
    {
        // The limit holds only inside this block, so the failing prediction runs under it and the
        // next one does not.
        pallex::test::AllocationLimit limit(64 * 1024); // the scratch needs 192 KB and more
        auto out = model->predict(inputs);
        ASSERT_FALSE(out.ok());
        EXPECT_TRUE(out.error().is(ModelError::domain, ModelError::allocationFailed))
            << out.error().description;
        EXPECT_NE(out.error().description.find("Preprocessor"), std::string::npos) << out.error().description;
    }
    // The same model predicts again after the failure, so a failed allocation must leave it
    // usable.
    EXPECT_TRUE(model->predict(inputs).ok());
}
