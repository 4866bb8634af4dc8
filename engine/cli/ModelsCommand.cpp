// SPDX-License-Identifier: MIT
// korvane models: where the model cache is, whether it is complete, fetching and
// clearing it.
#include "engine/cli/Command.h"
#include "engine/models/AsrModels.h"
#include "engine/models/DownloadUtils.h"
#include "engine/models/MLModelConfigurationUtils.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace korvane::cli {

namespace {

struct ModelsParams {
    std::string action; // path | check | download | clear
    std::optional<std::filesystem::path> directory; // default: the v3 cache folder
    bool force = false;
    bool all = false;
    bool quiet = false;
};

void usage()
{
    std::printf("usage: korvane models <action> [options]\n\n"
                "actions:\n"
                "  path       print the model folder (default %s)\n"
                "  check      exit 0 when every model file and the vocabulary are present\n"
                "  download   fetch the models that are missing and load each once\n"
                "  clear      delete the model folder (with --all: every model cache)\n\n"
                "options:\n"
                "  --dir DIR  model folder (default: the folder above)\n"
                "  --force    download: delete the folder first (default off)\n"
                "  --all      clear: every model cache, not only this folder (default off)\n"
                "  --quiet    no progress lines (default off)\n\n"
                "The hosting service is REGISTRY_URL (or MODEL_REGISTRY_URL); an access token is\n"
                "taken from HF_TOKEN, HUGGING_FACE_HUB_TOKEN or HUGGINGFACEHUB_API_TOKEN.\n",
        AsrModels::defaultCacheDirectory().c_str());
}

std::optional<ModelsParams> parse(const std::vector<std::string> &args)
{
    ModelsParams params;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--dir" && i + 1 < args.size()) {
            params.directory = args[++i];
        } else if (arg == "--force") {
            params.force = true;
        } else if (arg == "--all") {
            params.all = true;
        } else if (arg == "--quiet") {
            params.quiet = true;
        } else if (params.action.empty() && !arg.empty() && arg[0] != '-') {
            params.action = arg;
        } else {
            std::fprintf(stderr, "error: unexpected argument '%s'\n", arg.c_str());
            return std::nullopt;
        }
    }
    if (params.action != "path" && params.action != "check" && params.action != "download"
        && params.action != "clear") {
        std::fprintf(stderr, "error: expected an action: path, check, download or clear\n");
        return std::nullopt;
    }
    return params;
}

void printProgress(const DownloadProgress &progress)
{
    switch (progress.phase.kind) {
    case DownloadPhase::Kind::listing:
        std::fprintf(stderr, "[%3.0f%%] listing files\n", progress.fractionCompleted * 100);
        break;
    case DownloadPhase::Kind::downloading:
        std::fprintf(stderr, "[%3.0f%%] downloaded %d/%d files\n", progress.fractionCompleted * 100,
            progress.phase.completedFiles, progress.phase.totalFiles);
        break;
    case DownloadPhase::Kind::compiling:
        if (!progress.phase.modelName.empty()) {
            std::fprintf(stderr, "[%3.0f%%] loading %s\n", progress.fractionCompleted * 100,
                progress.phase.modelName.c_str());
        }
        break;
    }
}

int run(const std::vector<std::string> &args)
{
    const auto params = parse(args);
    if (!params) {
        return 2;
    }
    // The version's folder beside the one given is where the models live.
    const std::filesystem::path given = params->directory.value_or(AsrModels::defaultCacheDirectory());
    const std::filesystem::path folder
        = given.parent_path() / AsrModelVersion(AsrModelVersion::v3).folderName();

    if (params->action == "path") {
        std::printf("%s\n", folder.c_str());
        return 0;
    }
    if (params->action == "check") {
        if (AsrModels::modelsExist(folder, AsrModelVersion::v3)) {
            std::printf("models present at %s\n", folder.c_str());
            return 0;
        }
        std::fprintf(stderr, "error: models missing at %s\n", folder.c_str());
        return 1;
    }
    if (params->action == "clear") {
        if (params->all) {
            DownloadUtils::clearAllModelCaches();
        } else {
            DownloadUtils::clearModelCache(Repo::parakeet, folder.parent_path());
        }
        return 0;
    }
    DownloadProgressHandler handler;
    if (!params->quiet) {
        handler = printProgress;
    }
    auto downloaded = AsrModels::download(folder, params->force, AsrModelVersion::v3, handler);
    if (!downloaded) {
        std::fprintf(stderr, "error: %s\n", downloaded.error().description.c_str());
        return 1;
    }
    std::printf("%s\n", downloaded->c_str());
    return 0;
}

const CommandRegistration registration(
    { "models", "show, check, download or clear the model cache", &run, &usage });

} // namespace

} // namespace korvane::cli
