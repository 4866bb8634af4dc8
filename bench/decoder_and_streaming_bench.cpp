// SPDX-License-Identifier: MIT
// Two measurements, each side by side in one run:
//
// 1. Decoding against encoding. Full-width v3 networks with random weights (encoder
//    d_model 1024 with a few layers, prediction network 2 × 640, joint 640 over 8192
//    tokens + blank + 5 durations) are written to a temporary folder by the engine's
//    test-model generator and loaded. The
//    decoder's time per blank frame (a joint run) and per emitted token (a joint run and
//    a prediction-network run) is set against the encoder's time for one 15 s window;
//    the 24-layer encoder time is extrapolated linearly from two layer counts.
// 2. Memory of the disk-backed path. A 1-minute and a 10-minute file (44.1 kHz stereo)
//    are each transcribed in a child process with the reduced reference checkpoint; the
//    children's peak resident memory must not grow with the audio's length.
//
// usage: decoder_and_streaming_bench [--layers A,B] [--checkpoint <small.nemo>] [--long-minutes N]
//   --checkpoint defaults to tests/data/reference/small.nemo (run from the source tree);
//   without it the memory part is skipped.
#include "engine/asr/ASRConstants.h"
#include "engine/asr/AsrManager.h"
#include "engine/asr/TdtDecoderV3.h"
#include "engine/import/ModelImporter.h"
#include "engine/import/TestModelGenerator.h"
#include "engine/models/AsrModels.h"
#include "engine/runtime/CpuFeatures.h"
#include "engine/runtime/Encoder.h"
#include "engine/runtime/ModelFile.h"

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace korvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int blankId = 8192;
constexpr int windowFrames = 188; // 240000 samples / 1280

double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

std::vector<float> randomValues(std::size_t n, float scale, std::mt19937 &rng)
{
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (auto &x : v)
        x = dist(rng);
    return v;
}

// A full-width model folder with random weights and `layers` encoder layers, written by
// the engine's test-model generator (what `korvane make-test-model` writes).
bool writeTestModel(const fs::path &folder, int layers)
{
    TestModelOptions options;
    options.dims.layers = layers;
    options.seed = 42;
    if (auto written = TestModelGenerator::write(options, folder); !written) {
        std::fprintf(stderr, "error: %s\n", written.error().description.c_str());
        return false;
    }
    return true;
}

// The real joint network with its token forced: every frame a blank (advance 1), or
// every frame a token (advance 1). The network's cost is untouched.
class ForcedJoint : public Model {
public:
    ForcedJoint(std::shared_ptr<Model> joint, bool emit)
        : joint_(std::move(joint))
        , emit_(emit)
    {
    }
    const ModelDescription &description() const override { return joint_->description(); }
    Result<FeatureProvider> predict(const FeatureProvider &inputs, const PredictionOptions &options) override
    {
        auto out = joint_->predict(inputs, options);
        if (!out)
            return out;
        // Arrays share their memory: a copy writes into the backed output.
        MultiArray token = *out->find("token_id");
        MultiArray duration = *out->find("duration");
        token.set(0, emit_ ? 100 + (++calls_ % 50) : blankId);
        duration.set(0, 1);
        return out;
    }

private:
    std::shared_ptr<Model> joint_;
    bool emit_;
    int calls_ = 0;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Median time of `runs` encoder calls on one window of random features.
double encoderWindowSeconds(Model &encoder, int runs)
{
    std::mt19937 rng(7);
    const int64_t melFrames = 1501; // 240000 / 160 + 1
    MultiArray mel = MultiArray::allocate({ 1, 128, melFrames }, ElementType::float32);
    auto values = randomValues(static_cast<std::size_t>(128 * melFrames), 1.0f, rng);
    std::copy(values.begin(), values.end(), mel.data<float>());
    MultiArray length = MultiArray::allocate({ 1 }, ElementType::int32);
    length.set(0, 1500);
    const FeatureProvider inputs { { "mel", mel }, { "mel_length", length } };
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        auto out = encoder.predict(inputs);
        times.push_back(seconds(start));
        if (!out) {
            std::fprintf(stderr, "error: %s\n", out.error().description.c_str());
            return NAN;
        }
    }
    return median(times);
}

struct DecodeTiming {
    double perStep = NAN; // seconds per frame (blank) or per token (emitting)
    int steps = 0;
};

DecodeTiming decodeTiming(
    const std::shared_ptr<Model> &decoder, const std::shared_ptr<Model> &joint, bool emit, int runs)
{
    std::mt19937 rng(9);
    MultiArray encoded = MultiArray::allocate({ 1, 1024, windowFrames }, ElementType::float32);
    auto values = randomValues(static_cast<std::size_t>(1024 * windowFrames), 1.0f, rng);
    std::copy(values.begin(), values.end(), encoded.data<float>());
    ForcedJoint forced(joint, emit);
    TdtDecoderV3 tdt;
    tdt.config.tdtConfig.maxTokensPerChunk = 1000; // let a dense window emit at every frame
    std::vector<double> times;
    DecodeTiming timing;
    for (int i = 0; i < runs; ++i) {
        auto state = TdtDecoderState::make(2).value();
        const auto start = Clock::now();
        auto hyp = tdt.decode(encoded, windowFrames, windowFrames, *decoder, forced, state, 0, false, 0);
        const double elapsed = seconds(start);
        if (!hyp) {
            std::fprintf(stderr, "error: %s\n", hyp.error().description.c_str());
            return timing;
        }
        timing.steps = emit ? static_cast<int>(hyp->ySequence.size()) : windowFrames;
        times.push_back(elapsed / timing.steps);
    }
    timing.perStep = median(times);
    return timing;
}

// --- memory of the disk-backed path ------------------------------------------------------

bool writeLongFile(const fs::path &path, int minutes)
{
    SF_INFO info {};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return false;
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> block(2 * 44100);
    for (long second = 0; second < minutes * 60L; ++second) {
        for (long i = 0; i < 44100; ++i) {
            const float tone
                = 0.3f * std::sin(2.0f * static_cast<float>(M_PI) * 220.0f * (second * 44100 + i) / 44100.0f);
            block[2 * i] = block[2 * i + 1] = tone * (second % 3 == 0 ? 0.0f : 1.0f) + noise(rng);
        }
        sf_writef_float(file, block.data(), 44100);
    }
    sf_close(file);
    return true;
}

struct ChildRun {
    bool ok = false;
    double peakMB = 0;
    double wallSeconds = 0;
};

// VmHWM (the peak resident set of this process image) in kB, from /proc/self/status.
long peakResidentKb()
{
    FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1)
            break;
    std::fclose(status);
    return kb;
}

// Transcribes `audio` in a fresh process (this program run with --transcribe), which
// reports its own peak resident memory on its standard output. Not the rusage of the
// child: that also counts the parent's resident set at the fork. A fresh process, not
// a fork alone: the networks' thread pools do not survive a fork.
ChildRun transcribeInChild(const char *self, const fs::path &modelFolder, const fs::path &audio)
{
    const auto start = Clock::now();
    int out[2];
    if (pipe(out) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl("/proc/self/exe", self, "--transcribe", modelFolder.c_str(), audio.c_str(),
            static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string report;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ChildRun run;
    long kb = -1;
    run.ok
        = WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::sscanf(report.c_str(), "peak %ld", &kb) == 1;
    run.peakMB = static_cast<double>(kb) / 1024.0;
    run.wallSeconds = seconds(start);
    return run;
}

int transcribeOnly(const fs::path &modelFolder, const fs::path &audio)
{
    auto models = AsrModels::load(modelFolder);
    if (!models)
        return 3;
    ASRConfig config;
    config.encoderHiddenSize = 64; // the reduced checkpoint
    AsrManager manager(config);
    manager.loadModels(*models);
    auto result = manager.transcribe(audio);
    if (!result) {
        std::fprintf(stderr, "error: %s\n", result.error().description.c_str());
        return 4;
    }
    std::printf("peak %ld\n", peakResidentKb());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::string(argv[1]) == "--transcribe")
        return transcribeOnly(argv[2], argv[3]);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int layersA = 1, layersB = 3, longMinutes = 10;
    fs::path checkpoint = "tests/data/reference/small.nemo";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--layers" && i + 1 < argc)
            std::sscanf(argv[++i], "%d,%d", &layersA, &layersB);
        else if (arg == "--checkpoint" && i + 1 < argc)
            checkpoint = argv[++i];
        else if (arg == "--long-minutes" && i + 1 < argc)
            longMinutes = std::atoi(argv[++i]);
        else {
            std::fprintf(
                stderr, "usage: %s [--layers A,B] [--checkpoint <small.nemo>] [--long-minutes N]\n", argv[0]);
            return 2;
        }
    }
    std::printf("system: %u hardware threads, %s, oneDNN %s\n", std::thread::hardware_concurrency(),
        CpuFeatures::current().bestLevelName().c_str(), dnnlIsaName().c_str());

    std::string pattern = (fs::temp_directory_path() / "korvane-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return 1;
    const fs::path work = pattern;

    // 1. Decoder steps against the encoder's window.
    std::printf("\n== decoder steps against one encoder window (random full-width networks) ==\n");
    double encoderTime[2] = { NAN, NAN };
    const int layerCounts[2] = { layersA, layersB };
    for (int k = 0; k < 2; ++k) {
        const fs::path folder = work / ("model-" + std::to_string(layerCounts[k]));
        if (!writeTestModel(folder, layerCounts[k]))
            return 1;
        auto encoder = Model::load(folder / "Encoder.mlmodelc");
        if (!encoder) {
            std::fprintf(stderr, "error: %s\n", encoder.error().description.c_str());
            return 1;
        }
        encoderTime[k] = encoderWindowSeconds(**encoder, 3);
        if (k == 1)
            fs::remove_all(folder);
        std::printf(
            "encoder, %2d layers, one 15 s window:   %8.1f ms\n", layerCounts[k], encoderTime[k] * 1e3);
    }
    const double perLayer = (encoderTime[1] - encoderTime[0]) / (layersB - layersA);
    const double encoder24 = encoderTime[0] + perLayer * (24 - layersA);
    std::printf("encoder, 24 layers (extrapolated):       %8.1f ms  (%.1f ms a layer)\n", encoder24 * 1e3,
        perLayer * 1e3);

    // The decoder and joint of the first folder (they do not depend on the depth).
    const fs::path networks = work / ("model-" + std::to_string(layersA));
    auto decoder = Model::load(networks / "Decoder.mlmodelc");
    auto joint = Model::load(networks / "JointDecision.mlmodelc");
    if (!decoder || !joint) {
        std::fprintf(stderr, "error: %s\n", (!decoder ? decoder.error() : joint.error()).description.c_str());
        return 1;
    }
    const DecodeTiming blank = decodeTiming(*decoder, *joint, false, 5);
    const DecodeTiming token = decodeTiming(*decoder, *joint, true, 5);
    std::printf("decoder, per blank frame (joint):        %8.3f ms\n", blank.perStep * 1e3);
    std::printf("decoder, per emitted token (joint+LSTM): %8.3f ms\n", token.perStep * 1e3);
    std::printf("a window of 188 blank frames:            %8.1f ms = %5.1f%% of the 24-layer encoder\n",
        blank.perStep * windowFrames * 1e3, 100 * blank.perStep * windowFrames / encoder24);
    std::printf("a window of 150 tokens + 38 blanks:      %8.1f ms = %5.1f%% of the 24-layer encoder\n",
        (token.perStep * 150 + blank.perStep * 38) * 1e3,
        100 * (token.perStep * 150 + blank.perStep * 38) / encoder24);

    // 2. Peak memory of the disk-backed path against the audio's length.
    std::printf("\n== peak memory of the disk-backed path (reduced checkpoint, child processes) ==\n");
    if (!fs::exists(checkpoint)) {
        std::printf("skipped: %s not found (pass --checkpoint)\n", checkpoint.c_str());
    } else if (auto imported = ModelImporter::importCheckpoint(checkpoint, work / "models"); !imported) {
        std::fprintf(stderr, "error: %s\n", imported.error().description.c_str());
    } else {
        const fs::path folder = work / "models" / ModelImporter::modelFolderName;
        double peaks[2] = { 0, 0 };
        const int minutes[2] = { 1, longMinutes };
        for (int k = 0; k < 2; ++k) {
            const fs::path audio = work / ("audio-" + std::to_string(minutes[k]) + "min.wav");
            if (!writeLongFile(audio, minutes[k]))
                return 1;
            const ChildRun run = transcribeInChild(argv[0], folder, audio);
            fs::remove(audio);
            peaks[k] = run.peakMB;
            std::printf("%2d min file (44.1 kHz stereo, %4.0f MB): peak %7.1f MB, %6.1f s%s\n", minutes[k],
                minutes[k] * 60.0 * 44100 * 4 / 1e6, run.peakMB, run.wallSeconds, run.ok ? "" : "  FAILED");
        }
        std::printf("peak ratio %d min / 1 min: %.3f (flat = 1.0; the audio grew %dx)\n", longMinutes,
            peaks[1] / peaks[0], longMinutes);
    }
    fs::remove_all(work);
    return 0;
}
