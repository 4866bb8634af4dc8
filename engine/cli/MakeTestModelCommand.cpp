// SPDX-License-Identifier: MIT
// korvane make-test-model: a model folder of the Parakeet TDT layout with random weights.
#include "engine/cli/Command.h"
#include "engine/import/TestModelGenerator.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Everything make-test-model needs: the generator's own options (dimensions, seed, weight type)
// plus the output folder, which has no default.
struct MakeTestModelParams {
    korvane::TestModelOptions model;
    std::string out;
};

void usage()
{
    // The help prints the dimensions of a default-constructed TestModelOptions. Layers appears
    // twice because the default depth is the one the help calls the full model.
    const MakeTestModelParams defaults;
    const korvane::ParakeetDims &d = defaults.model.dims;
    std::printf(
        "usage: korvane make-test-model --out <dir> [--layers N] [--seed S] [--dtype float32|float16] [widths]\n\n"
        "Writes a model folder laid out like an imported Parakeet TDT 0.6B v3 (the four networks and\n"
        "parakeet_vocab.json) with deterministic random weights and a synthetic vocabulary. The joint\n"
        "is calibrated so that about half of the decisions are blank and every duration occurs.\n"
        "The encoder's weights are written as they are drawn, so the full depth needs little memory.\n\n"
        "options:\n"
        "  --out <dir>              the model folder to write (replaced if it exists); required\n"
        "  --layers N               conformer layers (default %lld; %lld is the full model)\n"
        "  --seed S                 random seed (default %llu)\n"
        "  --dtype T                float32 or float16 weights (default float32; the preprocessor\n"
        "                           always stays float32)\n"
        "widths (defaults are the full model's):\n"
        "  --d-model N              encoder width (default %lld)\n"
        "  --heads N                attention heads (default %lld)\n"
        "  --ff-expansion N         feed-forward width = d-model x N (default %lld)\n"
        "  --conv-kernel N          depthwise convolution kernel, odd (default %lld)\n"
        "  --subsampling-channels N channels of the subsampling convolutions (default %lld)\n"
        "  --mels N                 mel bins (default %lld)\n"
        "  --pred-hidden N          prediction network width (default %lld)\n"
        "  --pred-layers N          prediction network LSTM layers (default %lld)\n"
        "  --joint-hidden N         joint width (default %lld)\n"
        "  --vocab N                tokens without the blank (default %lld)\n",
        (long long)d.layers, (long long)d.layers, (unsigned long long)defaults.model.seed, (long long)d.dModel,
        (long long)d.heads, (long long)d.ffExpansion, (long long)d.convKernel, (long long)d.subsamplingChannels,
        (long long)d.melBins, (long long)d.predHidden, (long long)d.predLayers, (long long)d.jointHidden,
        (long long)d.vocabulary);
}

// Parses base-10 text into out. Returns false for empty text, trailing characters or a negative
// result, e.g. "12x" stops at 'x' and "-3" parses but fails the sign check. out is written even
// when false is returned.
bool parseNumber(const std::string &text, long long &out)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    out = std::strtoll(text.c_str(), &end, 10);
    return end != nullptr && *end == '\0' && out >= 0;
}

int run(const std::vector<std::string> &args)
{
    MakeTestModelParams params;
    korvane::ParakeetDims &d = params.model.dims;
    // Maps each numeric width flag to the ParakeetDims field it overwrites, so one loop handles
    // all eleven of them.
    const struct {
        const char *flag;
        int64_t *field;
    } widths[] = {{"--layers", &d.layers}, {"--d-model", &d.dModel}, {"--heads", &d.heads},
                  {"--ff-expansion", &d.ffExpansion}, {"--conv-kernel", &d.convKernel},
                  {"--subsampling-channels", &d.subsamplingChannels}, {"--mels", &d.melBins},
                  {"--pred-hidden", &d.predHidden}, {"--pred-layers", &d.predLayers},
                  {"--joint-hidden", &d.jointHidden}, {"--vocab", &d.vocabulary}};
    // Every argument is read as a flag followed by its value, so arguments are consumed in pairs.
    // This command has no flag that stands alone.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &flag = args[i];
        // A last argument with no value is an error, whether or not it is a known flag. This
        // returns 2 without printing the help.
        if (i + 1 >= args.size()) {
            std::fprintf(stderr, "error: option '%s' needs a value\n", flag.c_str());
            return 2;
        }
        const std::string &value = args[++i];
        long long number = 0;
        bool known = false;
        for (const auto &width : widths) {
            if (flag != width.flag)
                continue;
            known = true;
            // Widths must be at least 1. parseNumber already refuses negatives, and number < 1
            // also refuses zero, so "--heads 0" is an error.
            if (!parseNumber(value, number) || number < 1) {
                std::fprintf(stderr, "error: %s needs a positive integer, got '%s'\n", flag.c_str(), value.c_str());
                return 2;
            }
            *width.field = number;
        }
        // A width flag has been handled, so the remaining checks are skipped.
        if (known)
            continue;
        if (flag == "--out") {
            params.out = value;
        } else if (flag == "--seed") {
            // The seed, unlike the widths, may be 0.
            if (!parseNumber(value, number)) {
                std::fprintf(stderr, "error: --seed needs a non-negative integer, got '%s'\n", value.c_str());
                return 2;
            }
            // The cast cannot change the value because parseNumber has already rejected negative
            // numbers.
            params.model.seed = static_cast<uint64_t>(number);
        } else if (flag == "--dtype") {
            // Only these two exact, case-sensitive spellings are accepted.
            if (value == "float32") {
                params.model.weightType = korvane::ElementType::float32;
            } else if (value == "float16") {
                params.model.weightType = korvane::ElementType::float16;
            } else {
                std::fprintf(stderr, "error: --dtype is float32 or float16, got '%s'\n", value.c_str());
                return 2;
            }
        } else {
            std::fprintf(stderr, "error: unknown option '%s'\n", flag.c_str());
            usage();
            return 2;
        }
    }
    // --out is checked after the loop, so it may appear anywhere among the options.
    if (params.out.empty()) {
        std::fprintf(stderr, "error: --out is required\n");
        usage();
        return 2;
    }
    // write returns an error object on failure, which becomes exit status 1 with its description.
    if (auto written = korvane::TestModelGenerator::write(params.model, params.out); !written) {
        std::fprintf(stderr, "error: %s\n", written.error().description.c_str());
        return 1;
    }
    // d refers to params.model.dims, so the message reports the layer count that was actually
    // written.
    std::printf("wrote a %lld-layer test model (seed %llu) to %s\n", (long long)d.layers,
                (unsigned long long)params.model.seed, params.out.c_str());
    return 0;
}

// Static registration under "make-test-model", done before main() looks commands up.
const korvane::cli::CommandRegistration registration(
    {"make-test-model", "write a model folder with deterministic random weights", run, usage});

} // namespace
