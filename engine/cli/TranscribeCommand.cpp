// SPDX-License-Identifier: MIT
// korvane transcribe: audio files to text with the engine's own pipeline.
#include "engine/cli/Command.h"

#include "engine/asr/AsrManager.h"
#include "engine/import/ModelImporter.h"
#include "engine/models/AsrModels.h"
#include "engine/models/ModelCache.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Transcription options. models defaults to the cache directory, and precision defaults to
// automatic selection.
struct TranscribeParams {
    std::filesystem::path models = korvane::AsrModels::defaultCacheDirectory();
    bool json = false;
    bool quiet = false;
    korvane::ComputePrecision precision = korvane::ComputePrecision::automatic;
    std::vector<std::filesystem::path> files;
};

// The stream is a parameter so --help prints to stdout while usage errors print to stderr.
void printUsage(std::FILE *stream)
{
    const TranscribeParams defaults;
    const std::string precisions = korvane::computePrecisionNames();
    std::fprintf(stream,
        "usage: korvane transcribe [--models <dir>] [--precision %s] [--json] [--quiet]\n"
        "                          <audio files...>\n\n"
        "Transcribes audio files (WAV, FLAC, OGG, ... at any rate and channel count) with the\n"
        "Parakeet TDT v3 models. Files longer than 30 s are converted into a temporary file and\n"
        "transcribed from there, window by window.\n\n"
        "The transcripts (or the JSON lines) go to standard output, one line per file; status\n"
        "lines and errors go to standard error, so `korvane transcribe a.wav > a.txt` keeps the text.\n\n"
        "options:\n"
        "  --models <dir>  the model folder (default: %s)\n"
        "  --precision P   the encoder's arithmetic: auto (default: int8 where the processor\n"
        "                  has AVX-512 VNNI, from any folder; else bfloat16 where it has\n"
        "                  AVX-512 BF16 or AMX; else float32; a folder imported as int8 runs\n"
        "                  int8, or float32 without VNNI), float32, bfloat16 or int8;\n"
        "                  float32 and bfloat16 need a folder imported in that precision or\n"
        "                  finer, int8 and bfloat16 a processor that computes them natively\n"
        "  --json          print each result as one line of JSON: text, confidence, duration,\n"
        "                  processingTime, tokenTimings\n"
        "  --quiet         no status lines, only the transcripts (or the JSON lines)\n\n"
        "Exit codes: 0 every file transcribed, 1 a failure (\"error: ...\" on stderr), 2 bad usage.\n",
        precisions.c_str(), defaults.models.c_str());
}

void usage()
{
    printUsage(stdout);
}

// Returns exit code 2 so that callers can write return usageError(...).
int usageError(const std::string &message)
{
    std::fprintf(stderr, "error: %s\n\n", message.c_str());
    printUsage(stderr);
    return 2;
}

// The encoder width the loaded joint network expects ([1, D, 1] "encoder_step"), so that
// reduced test models run with the same command.
int encoderWidth(const korvane::AsrModels &models, int fallback)
{
    // Looks for the joint's "encoder_step" input with shape [1, D, 1] and returns D when it is
    // positive. For example, [1, 1024, 1] gives 1024. Without a joint, or with any other shape,
    // the fallback is returned.
    if (models.joint)
        for (const auto &input : models.joint->description().inputs)
            if (input.name == "encoder_step" && input.shape.size() == 3 && input.shape[1] > 0)
                return static_cast<int>(input.shape[1]);
    return fallback;
}

int run(const std::vector<std::string> &args)
{
    TranscribeParams params;
    // The value after an option; an option at the end, or followed by another option,
    // has none.
    auto valueOf = [&](std::size_t &i) -> const std::string * {
        // A following "--json" is not treated as a value, so "--models --json" reports a missing
        // folder. A value starting with a single dash is accepted.
        if (i + 1 >= args.size() || args[i + 1].starts_with("--"))
            return nullptr;
        // Moves i past the value so the loop does not read it again as an option.
        return &args[++i];
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--models") {
            const std::string *folder = valueOf(i);
            if (!folder || folder->empty())
                return usageError("--models needs a folder");
            params.models = *folder;
        } else if (args[i] == "--precision") {
            const std::string *name = valueOf(i);
            // A missing value and an unknown name both end in the same usage error.
            const auto choice = name ? korvane::computePrecisionFromName(*name) : std::nullopt;
            if (!choice)
                return usageError("--precision needs one of " + korvane::computePrecisionNames());
            params.precision = *choice;
        } else if (args[i] == "--json") {
            params.json = true;
        } else if (args[i] == "--quiet") {
            params.quiet = true;
        } else if (args[i].starts_with("--")) {
            return usageError("unknown option '" + args[i] + "'");
        } else {
            params.files.emplace_back(args[i]);
        }
    }
    if (params.files.empty())
        return usageError("no audio file given");

    // The timing covers path resolution and model loading, and is reported after loading.
    const auto loadStart = std::chrono::steady_clock::now();
    korvane::ModelConfiguration configuration = korvane::AsrModels::defaultConfiguration();
    configuration.precision = params.precision;
    // The folder named on the command line is the one meant: under the version's own
    // name it may be fetched and repaired, under any other name it is loaded as it is.
    params.models = korvane::ModelCache::resolvedPath(params.models);
    // A folder named ModelImporter::modelFolderName goes through load, which may fetch and repair
    // it; any other name goes through loadFolder and is used as it is.
    auto models = params.models.filename() == korvane::ModelImporter::modelFolderName
        ? korvane::AsrModels::load(params.models, configuration)
        : korvane::AsrModels::loadFolder(params.models, configuration);
    if (!models) {
        std::fprintf(stderr, "error: %s\n", models.error().description.c_str());
        return 1;
    }
    korvane::ASRConfig config = korvane::ASRConfig::defaultConfig();
    // The encoder width comes from the loaded joint, so reduced test models get a matching
    // configuration instead of the default width.
    config.encoderHiddenSize = encoderWidth(*models, config.encoderHiddenSize);
    korvane::AsrManager manager(config);
    // The models are handed to the manager before any file is transcribed.
    manager.loadModels(*models);
    if (!params.quiet)
        std::fprintf(stderr, "loaded models from %s in %.2f s\n", params.models.c_str(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count());

    int status = 0;
    // Each file is transcribed on its own. A failure prints an error and sets status to 1, but the
    // remaining files still run, so the exit code is 1 if any file failed.
    for (const auto &file : params.files) {
        auto result = manager.transcribe(file, korvane::AudioSource::system);
        if (!result) {
            std::fprintf(stderr, "error: %s: %s\n", file.c_str(), result.error().description.c_str());
            status = 1;
            continue;
        }
        if (!params.quiet)
            std::fprintf(stderr, "%s: %.2f s of audio in %.2f s (%.1fx real time), confidence %.2f\n",
                file.c_str(), result->duration, result->processingTime, static_cast<double>(result->rtfx()),
                static_cast<double>(result->confidence));
        if (params.json)
            std::printf("%s\n", nlohmann::json(*result).dump().c_str());
        else
            std::printf("%s\n", result->text.c_str());
        // Flushing after each file makes every transcript appear as soon as it is done, even when
        // stdout is a pipe or a file.
        std::fflush(stdout);
    }
    return status;
}

const korvane::cli::CommandRegistration registration({ "transcribe", "transcribe audio files", run, usage });

} // namespace
