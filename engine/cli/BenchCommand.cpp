// SPDX-License-Identifier: MIT
// `korvane bench`: times the networks of a model folder (or of a full-size encoder
// with random weights) on a 15 s window and on 5 s of audio, for the float32, bfloat16
// and int8 encoder, with load time, peak memory and each reduced path's deviation.
#include "engine/cli/Command.h"
#include "engine/runtime/CpuFeatures.h"
#include "engine/runtime/Encoder.h"
#include "engine/runtime/Model.h"
#include "engine/runtime/ModelWeights.h"
#include "engine/runtime/Subsampling.h"

#include <nlohmann/json.hpp>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::cli {

namespace {

struct BenchParams {
    std::string models; // model folder; empty: random full-size encoder weights
    std::string check; // reference inputs/outputs (features_*.bin, encoded_*.bin, meta.json)
    // Timed runs per case after the one warm-up; parseArguments only accepts a value above zero,
    // so timeRuns always has at least one sample.
    int runs = 7;
    // selectedPrecisions turns this into the list of encoder precisions; parseArguments rejects
    // any string other than these five.
    std::string precision = "all"; // float32 | reduced (bfloat16) | int8 | both (float32, bfloat16) | all
};

void usage()
{
    // The defaults printed come from a default-constructed BenchParams, so the help text follows
    // the field initialisers when they change.
    const BenchParams d;
    std::printf(
        "usage: korvane bench [--models <dir>] [--runs N] [--precision float32|reduced|int8|both|all] "
        "[--check <dir>]\n\n"
        "Times each network on a 15 s window and on 5 s of audio (1 warm-up, then N runs:\n"
        "min and median), with the real-time factor, the encoder's GFLOP/s, peak resident\n"
        "memory (VmHWM) and the instruction set, for the float32, bfloat16 (reduced) and int8\n"
        "encoder, and each reduced path's deviation from float32 (largest, and relative L2).\n\n"
        "  --models <dir>   model folder (Encoder.mlmodelc, ...); default: a full-size encoder\n"
        "                   with random weights made in memory\n"
        "  --runs N         timed runs per case (default %d)\n"
        "  --precision P    float32, reduced (bfloat16), int8, both (float32 and bfloat16) or all\n"
        "                   (default %s)\n"
        "  --check <dir>    reference features and encoder outputs (features_15s.bin,\n"
        "                   encoded_15s.bin, ... and meta.json); prints the max abs error\n\n"
        "Each result is also printed as one \"RESULT key=value ...\" line for scripts.\n",
        d.runs, d.precision.c_str());
}

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    // Milliseconds as a double on the steady clock, so wall-clock adjustments during a run do not
    // distort the timings.
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// VmHWM (peak resident set) in bytes, from /proc/self/status.
int64_t peakResidentBytes()
{
    // The line reads like "VmHWM:   123456 kB": std::stoll skips the spaces after the 6-character
    // prefix and stops at " kB", so the count of kilobytes times 1024 gives bytes; -1 when the
    // file or the line is absent.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6)) * 1024;
    return -1;
}

// Starts the peak over from the current resident set (Linux 4.0 and later).
void resetPeakResident()
{
    // The temporary stream writes and closes within this statement; if the file cannot be opened
    // nothing happens and the peak keeps counting from the start of the process.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// What timeRuns returns: the fastest and the median wall time of the timed runs, and the averaged
// process CPU time.
struct Timing {
    double minMs = 0, medianMs = 0;
    double cpuMsPerRun = 0; // processor time of the whole process per run, all threads
};

double processCpuMs()
{
    timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    // Seconds and nanoseconds as milliseconds: 2 s and 500000000 ns give 2500 ms.
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Calls call once untimed, then runs times, timing each on the wall clock; any false return
// abandons the whole measurement with nullopt. After sorting, the minimum is the first entry and
// the median is the entry at size/2: with 7 runs, the fourth; with an even count, the upper of the
// two middle ones.
template <class F> std::optional<Timing> timeRuns(int runs, F &&call)
{
    // The warm-up is excluded from both the wall-clock samples and the CPU total.
    if (!call()) // warm-up: buffers and kernels for this length
        return std::nullopt;
    std::vector<double> ms;
    const double cpuStart = processCpuMs();
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        if (!call())
            return std::nullopt;
        ms.push_back(msSince(start));
    }
    // The CPU total covers the whole loop, including the clock reads between runs, and is divided
    // by runs, which parseArguments keeps above zero.
    const double cpuMs = (processCpuMs() - cpuStart) / runs;
    std::sort(ms.begin(), ms.end());
    return Timing { ms.front(), ms[ms.size() / 2], cpuMs };
}

// Random weights with the shapes the encoder asks for, made one tensor at a time so
// that only the converted weights stay in memory. Values depend only on the tensor's
// name: both precisions see the same network.
class RandomWeights final : public EncoderWeightSource {
public:
    // True only for batch-norm tensors other than the num_batches counter; tensor() still answers
    // any name it is asked for, whatever this returns.
    bool has(const std::string &name) const override
    {
        return name.find("batch_norm") != std::string::npos && name.find("num_batches") == std::string::npos;
    }
    // Every call refills the one buffer_, so the returned view is valid only until the next call
    // to tensor(). A shape with no dimensions gives a single element.
    Result<TensorView> tensor(const std::string &name, const std::vector<int64_t> &shape) override
    {
        int64_t n = 1;
        for (auto d : shape)
            n *= d;
        buffer_.resize(static_cast<std::size_t>(n));
        // The name's bytes are mixed into the seed one at a time by xor and multiply, so a given
        // name always produces the same values, in every precision and every run.
        uint64_t state = 0x9E3779B97F4A7C15ull;
        for (char c : name)
            state = (state ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
        auto uniform = [&state]() { // xorshift64*, in [-1, 1)
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            // The signed shift by 11 leaves a value in [-2^52, 2^52), and scaling by 2^-52 maps it
            // onto [-1, 1).
            return static_cast<float>(static_cast<int64_t>(state * 0x2545F4914F6CDD1Dull) >> 11) * 0x1p-52f;
        };
        const bool isNorm = name.find("norm") != std::string::npos && name.ends_with(".weight");
        const bool isVar = name.ends_with("running_var");
        const bool isBias = name.ends_with(".bias") || name.find("pos_bias") != std::string::npos
            || name.ends_with("running_mean");
        // Fan-in is the product of every dimension after the first: a [1024, 4096] matrix gives
        // 4096. A one-dimensional shape gives 1.
        int64_t fanIn = 1;
        for (std::size_t i = 1; i < shape.size(); ++i)
            fanIn *= shape[i];
        // For this tensor the fan-in is pinned at 9, whatever its shape, which gives scale
        // sqrt(3/9) ≈ 0.577.
        if (name.ends_with("pre_encode.conv.0.weight"))
            fanIn = 9;
        // A uniform value on [-a, a) has variance a²/3, so a = sqrt(3/fanIn) gives variance
        // 1/fanIn; for fan-in 4096, a ≈ 0.0271.
        const float scale = std::sqrt(3.0f / static_cast<float>(fanIn)); // uniform with std 1/sqrt(fan_in)
        for (auto &v : buffer_) {
            const float u = uniform();
            v = isNorm ? 1.0f + 0.1f * u : isVar ? 1.0f + 0.5f * u : isBias ? 0.1f * u : scale * u;
        }
        return TensorView { ElementType::float32, shape, buffer_.data(), buffer_.size() * sizeof(float) };
    }

private:
    // Holds only the tensor most recently asked for, reused from call to call, so the source never
    // holds more than one float32 tensor at a time.
    std::vector<float> buffer_;
};

// The v3 encoder section of the checkpoint's configuration.
EncoderConfig v3Config()
{
    // The default-constructed EncoderConfig, so the shape of the random encoder is whatever that
    // struct's member initialisers give.
    return EncoderConfig {};
}

// FLOPs of one window: matrix products and convolutions, one multiply-add = 2.
double encoderFlops(const EncoderConfig &c, int64_t featureFrames)
{
    const double C = c.subsamplingChannels, D = c.dModel, F = c.ffWidth(), K = c.convKernelSize;
    // t and f are the time and feature extents after the first subsampling stage. Each later stage
    // halves both, rounding up: 751 becomes 376.
    double t = subsampledLength(featureFrames, 1), f = subsampledLength(c.featIn, 1);
    double flops = 2 * 9 * C * t * f;
    for (int64_t s = 1; s < c.subsamplingStages(); ++s) {
        t = std::ceil(t / 2);
        f = std::ceil(f / 2);
        flops += 2 * 9 * C * t * f + 2 * C * C * t * f;
    }
    const double T = t;
    // The output of the last stage, C channels by f features per frame, projected to D for each of
    // the T frames.
    flops += 2 * T * C * f * D;
    // Several terms grow with T·T, so the count rises faster than linearly with the number of
    // frames.
    const double layer = 2 * (2 * 2 * T * D * F) + 4 * 2 * T * D * D + 2 * (2 * T - 1) * D * D
        + (2 * T * T * D + 2 * T * (2 * T - 1) * D + 2 * T * T * D) + 2 * T * D * 2 * D + 2 * T * D * K
        + 2 * T * D * D;
    flops += c.layers * layer;
    // A zero or negative outputDim adds no final projection.
    if (c.outputDim > 0)
        flops += 2 * T * D * c.outputDim;
    return flops;
}

struct Case {
    std::string label; // "15s", "5s"
    double seconds = 0; // audio
    // The number of columns of mel, which is also the stride between its rows.
    int64_t frames = 0; // Tf of the input
    // Frames holding features; the rest of the window stays zero. Replaced by features_len when
    // reference data is read.
    int64_t valid = 0; // valid feature frames
    std::vector<float> mel; // [128, frames]
    // Empty unless --check was given; benchCase compares outputs only when it is non-empty.
    std::vector<float> reference; // [width, referenceFrames] when checking
    int64_t referenceFrames = 0;
};

std::vector<float> readFloats(const std::filesystem::path &path)
{
    // The raw bytes are taken as floats in the machine's byte order; a file that cannot be opened
    // gives an empty vector, and any bytes past the last whole float are dropped.
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

// Random features for the valid frames of a window (a fixed seed per length).
void fillSyntheticFeatures(Case &c, int64_t featIn)
{
    // Seeds 57 and 47 for the two windows, so they differ from each other but repeat from run to
    // run.
    uint64_t state = 42 + static_cast<uint64_t>(c.seconds);
    for (int64_t m = 0; m < featIn; ++m)
        for (int64_t t = 0; t < c.valid; ++t) {
            // One generator step per value, mel row by mel row; frames from valid to the end of
            // the window keep the zeros from makeCases.
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            c.mel[m * c.frames + t]
                = static_cast<float>(static_cast<int64_t>(state >> 11) % 2000 - 1000) / 577.0f;
        }
}

// The reference features of c's length (padded into the window) and the encoder output
// they should give, from meta.json's case with the same number of seconds.
bool readReferenceCase(const std::filesystem::path &dir, const nlohmann::json &meta, int64_t featIn, Case &c)
{
    for (const auto &entry : meta["cases"]) {
        // Exact comparison with c.seconds: a case written as 15 or 15.0 matches the 15 s window,
        // and a case without "seconds" reads as 0 and never matches.
        if (entry.value("seconds", 0.0) != c.seconds)
            continue;
        // Tf is the row width of the features file, features_len replaces the synthetic valid
        // count, and T is the row width of the encoded file.
        const int64_t tf = entry["Tf"].get<int64_t>();
        c.valid = entry["features_len"].get<int64_t>();
        c.referenceFrames = entry["T"].get<int64_t>();
        // Each file name comes from the case's "file" field, falling back to features_<label>.bin
        // and encoded_<label>.bin.
        auto features = readFloats(dir / entry["features"].value("file", "features_" + c.label + ".bin"));
        c.reference = readFloats(dir / entry["encoded"].value("file", "encoded_" + c.label + ".bin"));
        // A missing features file reads as empty and fails the size test; tf must also fit inside
        // the 1501-frame window, since each row is copied into it.
        if (static_cast<int64_t>(features.size()) != featIn * tf || tf > c.frames || c.reference.empty()) {
            std::fprintf(stderr, "error: reference data for %s does not fit\n", c.label.c_str());
            return false;
        }
        for (int64_t m = 0; m < featIn; ++m)
            std::copy_n(features.begin() + m * tf, tf, c.mel.begin() + m * c.frames);
        return true;
    }
    std::fprintf(stderr, "error: no %s case in %s\n", c.label.c_str(), (dir / "meta.json").c_str());
    return false;
}

// The two windows: 15 s (240000 samples: 1501 frames, 1500 valid) and 5 s of audio padded
// into the same 15 s window (500 valid frames), as the pipeline feeds them. With
// reference data its features are used (padded to the window) and its outputs checked.
std::optional<std::vector<Case>> makeCases(const BenchParams &params, int64_t featIn)
{
    nlohmann::json meta;
    const std::filesystem::path dir = params.check;
    if (!params.check.empty()) {
        std::ifstream metaFile(dir / "meta.json");
        // Parsing without exceptions yields a discarded value for a missing, unreadable or
        // malformed meta.json, which is reported below.
        meta = nlohmann::json::parse(metaFile, nullptr, false);
        if (meta.is_discarded()) {
            std::fprintf(stderr, "error: cannot read %s\n", (dir / "meta.json").c_str());
            return std::nullopt;
        }
    }
    std::vector<Case> cases;
    const int64_t window = 1501;
    for (double seconds : { 15.0, 5.0 }) {
        Case c;
        // The label appears in the output lines and in the default reference file names.
        c.label = seconds == 15.0 ? "15s" : "5s";
        c.seconds = seconds;
        c.frames = window;
        c.valid = static_cast<int64_t>(seconds * 100);
        // Filled with zeros, so the frames past the valid count are zero padding in every mode.
        c.mel.assign(static_cast<std::size_t>(featIn * window), 0.0f);
        if (params.check.empty())
            fillSyntheticFeatures(c, featIn);
        else if (!readReferenceCase(dir, meta, featIn, c))
            return std::nullopt;
        cases.push_back(std::move(c));
    }
    return cases;
}

struct PathResult {
    // One entry per case, in the order of the cases vector; printDeviation pairs entries from two
    // paths by that index.
    std::vector<std::vector<float>> outputs; // per case, [width, T]
};

Result<std::shared_ptr<Encoder>> loadEncoderFor(
    const BenchParams &params, EncoderPrecision precision, std::shared_ptr<const ModelFile> &fileOut)
{
    // No model folder: the encoder is built from RandomWeights with the default configuration, and
    // fileOut stays empty.
    if (params.models.empty()) {
        RandomWeights weights;
        return Encoder::create(v3Config(), weights, precision);
    }
    auto file = ModelFile::open(std::filesystem::path(params.models) / "Encoder.mlmodelc" / "coremldata.bin");
    if (!file)
        return file.error();
    // The configuration is read from the file itself, so --models can time an encoder of any size
    // that configFrom accepts.
    auto config = ModelWeights(*file).readConfig(&EncoderConfig::configFrom);
    if (!config)
        return config.error();
    ModelFileWeightSource weights(*file);
    auto encoder = Encoder::create(*config, weights, precision);
    (*file)->adviseDontNeed();
    // The caller's pointer keeps the ModelFile alive for as long as the caller holds it; in
    // benchEncoder, until that function returns.
    fileOut = *file;
    return encoder;
}

// The largest absolute difference from the reference output over its frames.
double referenceError(const Case &c, const std::vector<float> &out, int64_t width, int64_t T, int64_t frames)
{
    // Channel ch of out has stride T and of the reference has stride referenceFrames; only frames
    // below both referenceFrames and the encoder's valid count are compared. For example, with 125
    // reference frames and 126 valid frames, 125 columns are compared.
    double worst = 0;
    for (int64_t ch = 0; ch < width; ++ch)
        for (int64_t t = 0; t < c.referenceFrames && t < frames; ++t)
            worst = std::max(
                worst, std::abs(double(out[ch * T + t]) - c.reference[ch * c.referenceFrames + t]));
    return worst;
}

// Times one window and prints its line and RESULT line; the last output goes to out.
bool benchCase(const BenchParams &params, Encoder &enc, const Case &c, std::vector<float> &out)
{
    const auto &config = enc.config();
    const char *name = encoderPrecisionName(enc.precision());
    // T is the encoder length of the whole padded window, so the output buffer is sized for it.
    // Every run writes the same buffer, so after timeRuns it holds the output of the last run.
    const int64_t T = config.encoderFrames(c.frames);
    out.assign(static_cast<std::size_t>(config.outputWidth() * T), 0.0f);
    // The valid encoder frames that the last run returned; printed as T, and used to limit the
    // reference comparison.
    int64_t frames = 0;
    auto timing = timeRuns(params.runs, [&] {
        auto r = enc.encode(c.mel.data(), c.frames, 1, c.valid, out.data(), T);
        if (!r) {
            std::fprintf(stderr, "error: %s\n", r.error().description.c_str());
            return false;
        }
        frames = *r;
        return true;
    });
    // A failed run discards the whole case, and the caller stops at the first failing case.
    if (!timing)
        return false;
    // FLOPs are counted for the valid frames only: the 5 s case counts 500 feature frames although
    // the encoder sees 1501 columns. GFLOP/s and RTF use the fastest run; 300 ms on the 15 s
    // window gives RTF 0.02.
    const double gflop = encoderFlops(config, c.valid) / 1e9;
    std::printf("  %-4s T %3lld  min %8.1f ms  median %8.1f ms  RTF %.4f  %6.1f GFLOP -> %5.0f GFLOP/s  "
                "(cpu %.0f ms per run)  [%s]\n",
        c.label.c_str(), static_cast<long long>(frames), timing->minMs, timing->medianMs,
        timing->minMs / 1000 / c.seconds, gflop, gflop / (timing->minMs / 1000), timing->cpuMsPerRun,
        enc.matmulImplementation().c_str());
    std::string checkText;
    // The reference error is added to the RESULT line only when --check supplied reference
    // outputs.
    if (!c.reference.empty()) {
        const double worst = referenceError(c, out, config.outputWidth(), T, frames);
        std::printf("       max abs error vs the reference: %.3g\n", worst);
        checkText = " ref_maxabs=" + std::to_string(worst);
    }
    std::printf("RESULT network=encoder precision=%s case=%s min_ms=%.2f median_ms=%.2f cpu_ms=%.1f rtf=%.5f "
                "gflops=%.1f%s\n",
        name, c.label.c_str(), timing->minMs, timing->medianMs, timing->cpuMsPerRun,
        timing->minMs / 1000 / c.seconds, gflop / (timing->minMs / 1000), checkText.c_str());
    return true;
}

// Loads the encoder in one precision and times every window; result gets the outputs.
bool benchEncoder(
    const BenchParams &params, EncoderPrecision precision, const std::vector<Case> &cases, PathResult &result)
{
    const char *name = encoderPrecisionName(precision);
    // The peak restarts before loading, so this precision's peak covers its own load and runs; the
    // value read just after the reset is the resident set before loading.
    resetPeakResident();
    const int64_t before = peakResidentBytes();
    // Load time covers opening the file, reading the configuration and converting the weights.
    const auto start = Clock::now();
    std::shared_ptr<const ModelFile> file;
    auto encoder = loadEncoderFor(params, precision, file);
    if (!encoder) {
        std::fprintf(stderr, "error: %s encoder: %s\n", name, encoder.error().description.c_str());
        return false;
    }
    const double loadMs = msSince(start);
    Encoder &enc = **encoder;
    const auto &config = enc.config();
    std::printf("\nencoder %s: %lld layers, d_model %lld, weights %.2f GB in memory, loaded in %.1f s\n",
        name, static_cast<long long>(config.layers), static_cast<long long>(config.dModel),
        enc.weightBytes() / 1e9, loadMs / 1000);
    // Outputs are appended in the order of the cases; a failure returns at once, leaving result
    // partly filled, and run then ends with code 1.
    for (const auto &c : cases) {
        std::vector<float> out;
        if (!benchCase(params, enc, c, out))
            return false;
        result.outputs.push_back(std::move(out));
    }
    // Read after every case has run, so the peak includes the buffers that each window length
    // needed.
    const int64_t peak = peakResidentBytes();
    std::printf(
        "  peak resident (VmHWM) %.2f GB (%.2f GB before loading); weights %.2f GB; instruction set %s\n",
        peak / 1e9, before / 1e9, enc.weightBytes() / 1e9, dnnlIsaName().c_str());
    std::printf("RESULT network=encoder precision=%s peak_bytes=%lld weight_bytes=%zu isa=%s load_ms=%.0f\n",
        name, static_cast<long long>(peak), enc.weightBytes(), dnnlIsaName().c_str(), loadMs);
    return true;
}

// How far a reduced path's outputs are from float32's, per window (valid frames only:
// the padding is zero in both).
void printDeviation(
    const char *name, const PathResult &f32, const PathResult &other, const std::vector<Case> &cases)
{
    std::printf("\n%s vs float32:\n", name);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Both buffers have the same size, since each comes from benchCase with the same
        // configuration, and every element is compared, padded frames included.
        const auto &a = f32.outputs[i], &b = other.outputs[i];
        double worst = 0, peak = 0, diff2 = 0, norm2 = 0;
        for (std::size_t k = 0; k < a.size(); ++k) {
            const double d = double(a[k]) - b[k];
            worst = std::max(worst, std::abs(d));
            peak = std::max(peak, std::abs(double(a[k])));
            diff2 += d * d;
            norm2 += double(a[k]) * a[k];
        }
        // Relative L2 is sqrt(Σd² / Σa²): Σd² = 0.01 and Σa² = 100 give 0.01, printed as 1.00%. An
        // all-zero float32 output gives 0.
        const double l2 = norm2 > 0 ? std::sqrt(diff2 / norm2) : 0.0;
        std::printf(
            "  %-4s max abs deviation %.4g (largest |float32| %.3g, relative %.3g); relative L2 %.2f%%\n",
            cases[i].label.c_str(), worst, peak, worst / peak, 100 * l2);
        std::printf("RESULT network=encoder kind=deviation precision=%s case=%s maxabs=%.5g relative=%.5g "
                    "rel_l2=%.5g\n",
            name, cases[i].label.c_str(), worst, worst / peak, l2);
    }
}

// The other networks of a model folder, one prediction each, if they load.
void benchOtherNetworks(const BenchParams &params)
{
    const std::filesystem::path dir = params.models;
    auto floats = [](std::vector<int64_t> shape) {
        return MultiArray::allocate(std::move(shape), ElementType::float32);
    };
    auto ints = [](std::vector<int64_t> shape, double value) {
        // Every element is set to value; used for lengths, token ids and other integer inputs.
        auto a = MultiArray::allocate(std::move(shape), ElementType::int32);
        for (int64_t i = 0; i < a.count(); ++i)
            a.set(i, value);
        return a;
    };
    struct Net {
        const char *folder;
        std::vector<std::pair<std::string, FeatureProvider>> cases;
    };
    auto audio = [&](double seconds) {
        // Always a full 240000-sample window: only the first seconds × 16000 samples get the sine
        // (80000 for 5 s), and audio_length gives that count.
        auto signal = floats({ 1, 240000 });
        for (int64_t i = 0; i < static_cast<int64_t>(seconds * 16000); ++i)
            signal.data<float>()[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
        return FeatureProvider { { "audio_signal", signal },
            { "audio_length", ints({ 1 }, seconds * 16000) } };
    };
    // One named input set per case; only folders present under --models are timed.
    const Net nets[] = {
        { "Preprocessor.mlmodelc", { { "15s", audio(15) }, { "5s", audio(5) } } },
        { "Decoder.mlmodelc",
            { { "step",
                FeatureProvider { { "targets", ints({ 1, 1 }, 0) }, { "target_length", ints({ 1 }, 1) },
                    { "h_in", floats({ 2, 1, 640 }) }, { "c_in", floats({ 2, 1, 640 }) } } } } },
        { "JointDecision.mlmodelc",
            { { "step",
                FeatureProvider { { "encoder_step", floats({ 1, 1024, 1 }) },
                    { "decoder_step", floats({ 1, 640, 1 }) } } } } },
    };
    for (const auto &net : nets) {
        if (!std::filesystem::exists(dir / net.folder))
            continue;
        // CPU only, like the encoder, so every network is timed on the same compute units.
        auto model = Model::load(dir / net.folder, ModelConfiguration { ComputeUnits::cpuOnly });
        if (!model) {
            // A network that will not load is reported on stdout and skipped; it does not make the
            // command fail.
            std::printf("%s: not timed (%s)\n", net.folder, model.error().description.c_str());
            continue;
        }
        for (const auto &[label, inputs] : net.cases) {
            // Only the success of the prediction is checked; its outputs are discarded.
            auto timing = timeRuns(params.runs, [&] { return (*model)->predict(inputs).ok(); });
            if (!timing) {
                std::printf("%s %s: prediction failed\n", net.folder, label.c_str());
                continue;
            }
            std::printf("%-24s %-4s min %8.3f ms  median %8.3f ms\n", net.folder, label.c_str(),
                timing->minMs, timing->medianMs);
            std::printf("RESULT network=%s case=%s min_ms=%.3f median_ms=%.3f\n", net.folder, label.c_str(),
                timing->minMs, timing->medianMs);
        }
    }
}

// Fills params from the arguments; false (after printing the usage) for a bad one.
bool parseArguments(const std::vector<std::string> &args, BenchParams &params)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Advances i past the value only when one exists; a flag as the last argument gets nullptr
        // and falls through to the error branch.
        auto value = [&]() -> const std::string * { return i + 1 < args.size() ? &args[++i] : nullptr; };
        const std::string *v = nullptr;
        if (a == "--models" && (v = value()))
            params.models = *v;
        else if (a == "--check" && (v = value()))
            params.check = *v;
        else if (a == "--precision" && (v = value())
            && (*v == "float32" || *v == "reduced" || *v == "int8" || *v == "both" || *v == "all"))
            params.precision = *v;
        else if (a == "--runs" && (v = value()) && std::atoi(v->c_str()) > 0)
            params.runs = std::atoi(v->c_str());
        else {
            // The message names the flag, not its value, and i may already have moved past a value
            // that was rejected.
            std::fprintf(stderr, "error: bad argument '%s'\n\n", a.c_str());
            usage();
            return false;
        }
    }
    return true;
}

// The encoder precisions --precision asks for, in the order they are timed. "all" takes
// int8 only where the processor computes it.
std::vector<EncoderPrecision> selectedPrecisions(const BenchParams &params)
{
    const std::string &want = params.precision;
    std::vector<EncoderPrecision> out;
    // The order here is the timing order: float32 first, then bfloat16, then int8. No accepted
    // value gives an empty list, and an explicit "int8" is kept even where int8 is not native.
    if (want == "float32" || want == "both" || want == "all")
        out.push_back(EncoderPrecision::float32);
    if (want == "reduced" || want == "both" || want == "all")
        out.push_back(EncoderPrecision::bfloat16);
    if (want == "int8" || (want == "all" && int8ProductsNative()))
        out.push_back(EncoderPrecision::int8);
    return out;
}

int run(const std::vector<std::string> &args)
{
    BenchParams params;
    // Exit code 2 for bad usage and 1 for failed work, as the Command contract sets out.
    if (!parseArguments(args, params))
        return 2;

    const auto &cpu = CpuFeatures::current();
    std::printf("korvane bench: %s, %d runs after 1 warm-up; processor level %s, oneDNN dispatches %s\n",
        params.models.empty() ? "full-size encoder with random weights" : params.models.c_str(), params.runs,
        cpu.bestLevelName().c_str(), dnnlIsaName().c_str());
    std::printf(
        "(times are wall-clock on a shared machine: other work on the same cores shows up in them)\n");

    // 128 mel rows for every case; both synthetic and reference features are laid out as [128,
    // frames].
    const int64_t featIn = 128;
    auto cases = makeCases(params, featIn);
    if (!cases)
        return 1;

    std::map<EncoderPrecision, PathResult> results;
    for (auto precision : selectedPrecisions(params)) {
        // The emulated bfloat16 path is still timed; only the note tells the reader.
        if (precision == EncoderPrecision::bfloat16 && !bf16ProductsNative())
            std::printf("\nreduced precision: this processor has no native bfloat16; the engine runs float32 "
                        "there (timing the emulated bfloat16 path anyway)\n");
        if (!benchEncoder(params, precision, *cases, results[precision]))
            return 1;
        // Hand the freed weights back to the system so the next peak starts from scratch.
        malloc_trim(0);
    }
    // Deviations are printed only when float32 was timed, always bfloat16 before int8, each
    // compared with float32.
    if (auto f32 = results.find(EncoderPrecision::float32); f32 != results.end())
        for (auto precision : { EncoderPrecision::bfloat16, EncoderPrecision::int8 })
            if (auto other = results.find(precision); other != results.end())
                printDeviation(encoderPrecisionName(precision), f32->second, other->second, *cases);
    // Random-weight mode has no files for the other networks, so they are timed only with
    // --models.
    if (!params.models.empty())
        benchOtherNetworks(params);
    return 0;
}

// The constructor runs during static initialisation and calls registerCommand; the anonymous
// namespace keeps run and usage private to this file, so DumpCommand's functions of the same names
// do not clash.
const CommandRegistration registration { Command {
    "bench", "time the networks on 15 s and 5 s windows", run, usage } };

} // namespace

} // namespace korvane::cli
