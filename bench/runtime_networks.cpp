// SPDX-License-Identifier: MIT
// Per-call cost of the small networks at the full model's widths, random weights:
// the mel front end on a 15 s window, one prediction-network step, and one joint
// decision (as in a blank run: a new frame, the same decoder step, and as after an
// emission: the same frame, a new decoder step).
#include "engine/runtime/Model.h"
#include "engine/runtime/ModelFile.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>

#include <unistd.h>

using namespace korvane;

namespace {

// Widths the random tensors are shaped from: the embedding gets kVocab + 1 rows and the joint
// output kVocab + 1 + 5 columns, so changing kVocab changes both.
constexpr int kVocab = 8192, kPredHidden = 640, kLayers = 2, kJointHidden = 640, kModelWidth = 1024;
// A 512-point FFT gives 512 / 2 + 1 = 257 frequency bins, matching the n_fft of 512 in the
// preprocessor config below.
constexpr int kMels = 128, kBins = 257;
constexpr int64_t kWindowSamples = 240000; // 15 s at 16 kHz

std::filesystem::path benchFolder()
{
    // Created once per process as a function-local static and named after the process id, so two
    // bench processes never share files; each model kind gets a subfolder, and main removes the
    // whole folder at the end.
    static const std::filesystem::path folder = [] {
        auto dir = std::filesystem::temp_directory_path() / ("korvane-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        return dir;
    }();
    return folder;
}

// Uniform values in [-scale, scale); each call advances the caller's generator, so successive
// tensors differ.
std::vector<float> randomValues(std::size_t n, float scale, std::mt19937 &rng)
{
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (auto &x : v)
        x = dist(rng);
    return v;
}

// Writes a model file of the given kind, JSON config and random tensors, then loads it back;
// returns nullptr if either the write or the load fails.
std::shared_ptr<Model> makeModel(const std::string &kind, const nlohmann::json &config,
    const std::vector<std::pair<std::string, std::vector<int64_t>>> &tensors)
{
    // A fixed seed, so every run benchmarks the same weights.
    std::mt19937 rng(42);
    ModelFileWriter writer;
    writer.setMetadata("format", "korvane-model");
    writer.setMetadata("version", "1");
    writer.setMetadata("kind", kind);
    writer.setMetadata("config", config.dump());
    // Owns the values the writer receives only pointers to; it lives until the write, and moving
    // the inner vectors when keep grows keeps their buffers in place.
    std::vector<std::vector<float>> keep;
    for (const auto &[name, shape] : tensors) {
        std::size_t n = 1;
        for (auto d : shape)
            n *= static_cast<std::size_t>(d);
        // Tensors whose name contains "fb" (the filterbank) get a tenth of the spread: 0.01
        // instead of 0.1.
        keep.push_back(randomValues(n, name.find("fb") != std::string::npos ? 0.01f : 0.1f, rng));
        // The window is made non-negative and scaled up: |w| ≤ 0.1, so |w| × 10 lies in [0, 1].
        if (name.find("window") != std::string::npos)
            for (auto &w : keep.back())
                w = std::fabs(w) * 10;
        writer.addTensorReference(name, ElementType::float32, shape, keep.back().data());
    }
    const auto folder = benchFolder() / kind;
    std::filesystem::create_directories(folder);
    if (!writer.write(folder / "coremldata.bin")) {
        std::fprintf(stderr, "cannot write the %s bench model\n", kind.c_str());
        return nullptr;
    }
    auto loaded = Model::load(folder);
    return loaded.ok() ? *loaded : nullptr;
}

void BM_PreprocessorWindow(benchmark::State &state)
{
    // A 400-sample window is 25 ms at 16 kHz; the filterbank maps the 257 bins to 128 mels.
    auto model = makeModel("preprocessor", { { "features", kMels }, { "n_fft", 512 } },
        { { "preprocessor.featurizer.window", { 400 } },
            { "preprocessor.featurizer.fb", { 1, kMels, kBins } } });
    std::mt19937 rng(1);
    auto audio = MultiArray::allocate({ 1, kWindowSamples }, ElementType::float32);
    // Uniform noise in [-0.3, 0.3) over the full 15 s window, with audio_length set to all 240000
    // samples.
    auto samples = randomValues(kWindowSamples, 0.3f, rng);
    std::copy(samples.begin(), samples.end(), audio.data<float>());
    auto length = MultiArray::allocate({ 1 }, ElementType::int32);
    length.data<int32_t>()[0] = static_cast<int32_t>(kWindowSamples);
    const FeatureProvider inputs { { "audio_signal", audio }, { "audio_length", length } };
    // One predict call per iteration, reported in milliseconds; DoNotOptimize keeps the result
    // from being discarded.
    for (auto _ : state) {
        auto result = model->predict(inputs);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_PreprocessorWindow)->Unit(benchmark::kMillisecond);

void BM_DecoderStep(benchmark::State &state)
{
    std::vector<std::pair<std::string, std::vector<int64_t>>> tensors { { "decoder.prediction.embed.weight",
        { kVocab + 1, kPredHidden } } };
    for (int l = 0; l < kLayers; ++l) {
        const std::string p = "decoder.prediction.dec_rnn.lstm.", s = "_l" + std::to_string(l);
        // Each layer has input and hidden weights of 4 × 640 = 2560 rows, the usual stacked LSTM
        // gate layout.
        tensors.push_back({ p + "weight_ih" + s, { 4 * kPredHidden, kPredHidden } });
        tensors.push_back({ p + "weight_hh" + s, { 4 * kPredHidden, kPredHidden } });
        tensors.push_back({ p + "bias_ih" + s, { 4 * kPredHidden } });
        tensors.push_back({ p + "bias_hh" + s, { 4 * kPredHidden } });
    }
    auto model = makeModel("decoder",
        { { "vocab_size", kVocab },
            { "prednet", { { "pred_hidden", kPredHidden }, { "pred_rnn_layers", kLayers } } } },
        tensors);
    // The same h and c arrays are passed as h_in and c_in and as the backings of h_out and c_out,
    // so the state each step writes feeds the next step.
    auto h = MultiArray::allocate({ kLayers, 1, kPredHidden }, ElementType::float32);
    auto c = MultiArray::allocate({ kLayers, 1, kPredHidden }, ElementType::float32);
    auto targets = MultiArray::allocate({ 1, 1 }, ElementType::int32);
    PredictionOptions options;
    options.outputBackings = { { "h_out", h }, { "c_out", c } };
    const FeatureProvider inputs { { "targets", targets }, { "h_in", h }, { "c_in", c } };
    int token = 0;
    for (auto _ : state) {
        // Cycles the target through 0…8191, so successive steps read different embedding rows.
        targets.data<int32_t>()[0] = token++ % kVocab;
        auto result = model->predict(inputs, options);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_DecoderStep)->Unit(benchmark::kMicrosecond);

// range(0): 0 = new frame each call (blank run), 1 = new decoder step each call.
void BM_JointDecision(benchmark::State &state)
{
    // 8192 + 1 + 5 = 8198 outputs: the vocabulary, one extra class and the five durations 0–4
    // listed in the config.
    const int outputs = kVocab + 1 + 5;
    auto model = makeModel("joint",
        { { "num_classes", kVocab }, { "num_extra_outputs", 5 }, { "durations", { 0, 1, 2, 3, 4 } },
            { "jointnet",
                { { "joint_hidden", kJointHidden }, { "encoder_hidden", kModelWidth },
                    { "pred_hidden", kPredHidden } } } },
        { { "joint.enc.weight", { kJointHidden, kModelWidth } }, { "joint.enc.bias", { kJointHidden } },
            { "joint.pred.weight", { kJointHidden, kPredHidden } }, { "joint.pred.bias", { kJointHidden } },
            { "joint.joint_net.2.weight", { outputs, kJointHidden } },
            { "joint.joint_net.2.bias", { outputs } } });
    // 240000 samples / 1280 per encoder frame = 187.5, rounded up to 188 frames for a 15 s window.
    constexpr int kFrames = 188;
    std::mt19937 rng(3);
    // Laid out as [1, width, frames], so one frame is a column whose consecutive elements are
    // kFrames apart.
    auto encoder = MultiArray::allocate({ 1, kModelWidth, kFrames }, ElementType::float32);
    auto values = randomValues(static_cast<std::size_t>(kModelWidth) * kFrames, 1.0f, rng);
    std::copy(values.begin(), values.end(), encoder.data<float>());
    auto decoderStep = MultiArray::allocate({ 1, kPredHidden, 1 }, ElementType::float32);
    PredictionOptions options;
    // Preallocated 1×1×1 arrays for the token id, its probability and its duration.
    options.outputBackings = { { "token_id", MultiArray::allocate({ 1, 1, 1 }, ElementType::int32) },
        { "token_prob", MultiArray::allocate({ 1, 1, 1 }, ElementType::float32) },
        { "duration", MultiArray::allocate({ 1, 1, 1 }, ElementType::int32) } };
    const bool newDecoderStep = state.range(0) == 1;
    int step = 0;
    for (auto _ : state) {
        // Mode 0 walks frames 0…187 and wraps while the decoder step stays fixed; mode 1 stays on
        // frame 0 and nudges one decoderStep element by 0.01 per call, cycling through all 640
        // elements.
        const int frame = newDecoderStep ? 0 : step % kFrames;
        if (newDecoderStep)
            decoderStep.data<float>()[step % kPredHidden] += 0.01f;
        // Points into encoder's buffer at column frame, with strides {1024 × 188, 188, 1}; frame 5
        // reads elements 5, 193, 381 and so on.
        auto view = MultiArray::view(encoder.data<float>() + frame, { 1, kModelWidth, 1 },
            ElementType::float32, { kModelWidth * kFrames, kFrames, 1 });
        auto result = model->predict({ { "encoder_step", view }, { "decoder_step", decoderStep } }, options);
        benchmark::DoNotOptimize(result);
        ++step;
    }
}
// Registered twice: Arg(0) measures a blank run and Arg(1) measures a run after an emission.
BENCHMARK(BM_JointDecision)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    // The error_code overload means a failed removal does not throw. Calling benchFolder() here
    // creates the folder even when no benchmark ran, so there is always one to remove.
    std::filesystem::remove_all(benchFolder(), ec);
    return 0;
}
