// SPDX-License-Identifier: MIT
// What a user waits for after the shortcut's release: the whole transcription of a
// recording in memory (preprocessor, encoder, decoder with its joint), on the full-size
// network with the default precision, for recordings of 2, 5, 15 and 40 s.
//
// Random weights emit tokens at random, so the joint's decisions are replaced by a
// recorded sequence: the small trained model's decisions (token, duration class) on the
// held-out sentences, in the order it made them (tests/data/small-model-decisions.json).
// The decoder thus visits frames and emits tokens as a trained model does on real
// speech, while every network computes at full size.
//
// Each part is timed separately and together: 7 runs after a warm-up, median and
// minimum, each part's share of the median total beside its target. The preprocessor
// and the encoder are timed around their own calls; the decoder's time is the rest of
// the transcription (the decoder and the joint, and the little the pipeline does in
// between). Peak and steady resident memory close the report.
//
// usage: dictation_bench [--model FOLDER] [--runs N] [--seconds 2,5,15,40]
//        dictation_bench --record-pattern OUT.json
//   Without --model, a 24-layer full-width model with random weights (what
//   `korvane make-test-model --layers 24` writes) is generated into a temporary folder.
//   --record-pattern runs the small model (float32) on the held-out sentences spoken by
//   espeak-ng and writes its decisions.
#include "engine/asr/AsrManager.h"
#include "engine/import/TestModelGenerator.h"
#include "engine/models/AsrModels.h"
#include "engine/runtime/CpuFeatures.h"
#include "engine/runtime/JointDecision.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace korvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kSource = PALLEX_SOURCE_DIR;
const fs::path kPattern = kSource / "tests" / "data" / "small-model-decisions.json";
const fs::path kSmallModel = kSource / "tests" / "data" / "small-model" / "parakeet-tdt-0.6b-v3";
// The voice and speed of the end-to-end recognition test: never heard in training.
constexpr const char *kVoice = "en-us+m6";
constexpr int kSpeed = 172;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long statusKb(const char *key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + std::strlen(key) + 1);
    return -1;
}

// A network whose calls are timed; everything else is passed through.
class TimedModel final : public Model {
public:
    explicit TimedModel(std::shared_ptr<Model> inner)
        : inner_(std::move(inner))
    {
    }
    const ModelDescription &description() const override { return inner_->description(); }
    Result<FeatureProvider> predict(const FeatureProvider &inputs, const PredictionOptions &options) override
    {
        const auto start = Clock::now();
        auto out = inner_->predict(inputs, options);
        ms += msSince(start);
        return out;
    }
    Result<void> predictInto(
        const FeatureProvider &inputs, FeatureProvider &outputs, const PredictionOptions &options) override
    {
        const auto start = Clock::now();
        auto out = inner_->predictInto(inputs, outputs, options);
        ms += msSince(start);
        return out;
    }
    double ms = 0;

private:
    std::shared_ptr<Model> inner_;
};

struct Pattern {
    std::vector<int> tokens;
    std::vector<int> durationClasses;
    double seconds = 0; // of speech the decisions were made on
    int emitted = 0;
};

std::optional<Pattern> readPattern(const fs::path &file)
{
    std::ifstream in(file);
    const auto json = nlohmann::json::parse(in, nullptr, false);
    if (!json.is_object() || !json.contains("sentences"))
        return std::nullopt;
    Pattern p;
    const int blank = json.value("blankId", 8192);
    for (const auto &s : json["sentences"]) {
        const auto tokens = s["tokens"].get<std::vector<int>>();
        const auto classes = s["durationClasses"].get<std::vector<int>>();
        if (tokens.size() != classes.size())
            return std::nullopt;
        p.tokens.insert(p.tokens.end(), tokens.begin(), tokens.end());
        p.durationClasses.insert(p.durationClasses.end(), classes.begin(), classes.end());
        p.seconds += s["seconds"].get<double>();
        p.emitted += static_cast<int>(s["emitted"].get<std::vector<int>>().size());
    }
    (void)blank;
    if (p.tokens.empty())
        return std::nullopt;
    return p;
}

bool run(const std::string &command)
{
    return std::system(command.c_str()) == 0;
}

int recordPattern(const fs::path &out)
{
    ModelConfiguration configuration;
    configuration.computeUnits = ComputeUnits::cpuOnly;
    configuration.precision = ComputePrecision::float32;
    auto models = AsrModels::loadFolder(kSmallModel, configuration);
    if (!models) {
        std::fprintf(stderr, "error: %s\n", models.error().description.c_str());
        return 1;
    }
    auto joint = std::dynamic_pointer_cast<JointDecision>(models->joint);
    if (!joint) {
        std::fprintf(stderr, "error: the joint is not ours\n");
        return 1;
    }
    std::vector<int> tokens, classes;
    joint->setDecisionScript([&](int &token, int &durationClass) {
        tokens.push_back(token);
        classes.push_back(durationClass);
    });
    AsrManager manager;
    manager.loadModels(std::move(*models));

    const fs::path scratch = fs::temp_directory_path() / ("dictation-pattern-" + std::to_string(getpid()));
    fs::create_directories(scratch);
    std::ifstream sentences(kSource / "tools" / "train-small-model" / "held_out.txt");
    nlohmann::json json
        = { { "description",
                "Decisions (token, duration class) of the small model in float32, in the order "
                "made, on the held-out sentences spoken by espeak-ng; written by "
                "bench/dictation_bench --record-pattern" },
              { "voice", kVoice }, { "speed", kSpeed }, { "blankId", 8192 },
              { "sentences", nlohmann::json::array() } };
    std::string text;
    double seconds = 0;
    std::size_t decisions = 0, emitted = 0;
    while (std::getline(sentences, text)) {
        if (text.empty())
            continue;
        // As the end-to-end test speaks them: espeak-ng, then 44.1 kHz 16-bit mono by sox.
        const auto raw = scratch / "raw.wav", wav = scratch / "sentence.wav";
        if (!run("espeak-ng -v " + std::string(kVoice) + " -s " + std::to_string(kSpeed) + " -w '"
                + raw.string() + "' '" + text + "' && sox '" + raw.string() + "' -r 44100 -c 1 -b 16 '"
                + wav.string() + "'")) {
            std::fprintf(stderr, "error: espeak-ng and sox are needed\n");
            return 1;
        }
        tokens.clear();
        classes.clear();
        auto result = manager.transcribe(wav);
        if (!result) {
            std::fprintf(stderr, "error: %s\n", result.error().description.c_str());
            return 1;
        }
        std::vector<int> emittedTokens;
        for (std::size_t i = 0; i < tokens.size(); ++i)
            if (tokens[i] != 8192)
                emittedTokens.push_back(tokens[i]);
        json["sentences"].push_back(
            { { "text", text }, { "recognised", result->text }, { "seconds", result->duration },
                { "tokens", tokens }, { "durationClasses", classes }, { "emitted", emittedTokens } });
        seconds += result->duration;
        decisions += tokens.size();
        emitted += emittedTokens.size();
    }
    fs::remove_all(scratch);
    std::ofstream(out) << json.dump(1) << "\n";
    std::printf("%zu decisions, %zu of them tokens, on %.1f s of speech: %.2f tokens per second\n", decisions,
        emitted, seconds, static_cast<double>(emitted) / seconds);
    return 0;
}

struct Figures {
    std::vector<double> pre, enc, dec, total;
    int emitted = 0;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]));
}

double minimum(const std::vector<double> &v)
{
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

} // namespace

int main(int argc, char **argv)
{
    fs::path modelFolder;
    int runs = 7;
    std::vector<int> lengths = { 2, 5, 15, 40 };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--record-pattern" && i + 1 < argc)
            return recordPattern(argv[++i]);
        if (a == "--model" && i + 1 < argc) {
            modelFolder = argv[++i];
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--seconds" && i + 1 < argc) {
            lengths.clear();
            std::stringstream list(argv[++i]);
            std::string item;
            while (std::getline(list, item, ','))
                lengths.push_back(std::atoi(item.c_str()));
        } else {
            std::fprintf(stderr,
                "usage: dictation_bench [--model FOLDER] [--runs N] [--seconds 2,5,15,40]\n"
                "       dictation_bench --record-pattern OUT.json\n");
            return 2;
        }
    }
    const auto pattern = readPattern(kPattern);
    if (!pattern) {
        std::fprintf(stderr, "error: cannot read the decision pattern %s\n", kPattern.c_str());
        return 1;
    }

    fs::path scratch;
    if (modelFolder.empty()) {
        scratch = fs::temp_directory_path() / ("dictation-bench-" + std::to_string(getpid()));
        modelFolder = scratch / "parakeet-tdt-0.6b-v3";
        std::printf("writing a 24-layer full-width model with random weights to %s\n", modelFolder.c_str());
        std::fflush(stdout);
        TestModelOptions options;
        if (auto written = TestModelGenerator::write(options, modelFolder); !written) {
            std::fprintf(stderr, "error: %s\n", written.error().description.c_str());
            return 1;
        }
    }

    const auto loadStart = Clock::now();
    auto models = AsrModels::loadFolder(modelFolder, AsrModels::defaultConfiguration());
    if (!models) {
        std::fprintf(stderr, "error: %s\n", models.error().description.c_str());
        return 1;
    }
    const double loadMs = msSince(loadStart);
    auto joint = std::dynamic_pointer_cast<JointDecision>(models->joint);
    if (!joint) {
        std::fprintf(stderr, "error: the joint is not ours\n");
        return 1;
    }
    std::size_t cursor = 0;
    int emitted = 0;
    joint->setDecisionScript([&](int &token, int &durationClass) {
        token = pattern->tokens[cursor];
        durationClass = pattern->durationClasses[cursor];
        cursor = (cursor + 1) % pattern->tokens.size();
        emitted += token != 8192;
    });
    auto preprocessor = std::make_shared<TimedModel>(models->preprocessor);
    auto encoder = std::make_shared<TimedModel>(models->encoder);
    models->preprocessor = preprocessor;
    models->encoder = encoder;
    AsrManager manager;
    manager.loadModels(std::move(*models));

    std::printf("korvane dictation benchmark: %s, oneDNN %s, default precision, %d runs after a warm-up\n",
        CpuFeatures::current().bestLevelName().c_str(), dnnlIsaName().c_str(), runs);
    std::printf("model loaded in %.0f ms; decision pattern: %.2f tokens per second of speech\n", loadMs,
        pattern->emitted / pattern->seconds);

    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::printf("\n| recording | preprocessor | encoder | decoder + joint (target < 15%%) | total | "
                "total target | tokens |\n| --- | --- | --- | --- | --- | --- | --- |\n");
    for (int seconds : lengths) {
        std::vector<float> samples(static_cast<std::size_t>(seconds) * 16000);
        for (auto &s : samples)
            s = noise(rng);
        Figures f;
        for (int r = -1; r < runs; ++r) {
            preprocessor->ms = encoder->ms = 0;
            cursor = 0;
            emitted = 0;
            const auto start = Clock::now();
            auto result = manager.transcribe(samples);
            const double total = msSince(start);
            if (!result) {
                std::fprintf(stderr, "error: %s\n", result.error().description.c_str());
                return 1;
            }
            if (r < 0)
                continue;
            f.pre.push_back(preprocessor->ms);
            f.enc.push_back(encoder->ms);
            f.dec.push_back(total - preprocessor->ms - encoder->ms);
            f.total.push_back(total);
            f.emitted = emitted;
        }
        const double all = median(f.total);
        auto part = [&](const std::vector<double> &v) {
            char text[64];
            std::snprintf(
                text, sizeof(text), "%.1f / %.1f (%.1f%%)", median(v), minimum(v), 100.0 * median(v) / all);
            return std::string(text);
        };
        const char *target = seconds == 5 ? "<= 100 ms" : seconds == 15 ? "<= 300 ms" : "-";
        std::printf("| %d s | %s | %s | %s | %.1f / %.1f | %s | %d |\n", seconds, part(f.pre).c_str(),
            part(f.enc).c_str(), part(f.dec).c_str(), all, minimum(f.total), target, f.emitted);
        std::fflush(stdout);
    }
    std::printf("\n(ms median / min, and the share of the median total)\n");
    std::printf(
        "resident memory: peak %.2f GB, steady after the runs %.2f GB (target while idle <= 0.8 GB)\n",
        static_cast<double>(statusKb("VmHWM:")) / 1e6 * 1.024,
        static_cast<double>(statusKb("VmRSS:")) / 1e6 * 1.024);
    if (!scratch.empty())
        fs::remove_all(scratch);
    return 0;
}
