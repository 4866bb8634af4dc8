// SPDX-License-Identifier: MIT
// korvane models: where the model cache is, whether it is complete, fetching and
// clearing it.
#include "engine/cli/Command.h"
#include "engine/cli/Interruption.h"
#include "engine/models/AsrModels.h"
#include "engine/models/CheckpointDownload.h"
#include "engine/models/HubSession.h"
#include "engine/models/MLModelConfigurationUtils.h"
#include "engine/models/ModelCache.h"
#include "engine/models/ModelRegistry.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace korvane::cli {

namespace {

// Parsed options for every action. parse() guarantees action is one of the four. directory, when
// absent, means AsrModels::defaultCacheDirectory(). registry, token, tokenFile and noWait are only
// read by download.
struct ModelsParams {
    std::string action; // path | check | download | clear
    std::optional<std::filesystem::path> directory; // default: the v3 cache folder
    bool force = false;
    bool all = false;
    bool quiet = false;
    bool noWait = false;
    std::optional<std::string> registry;
    std::optional<std::string> token;
    std::optional<std::string> tokenFile;
};

// Help text. The default folder shown is the same call run() falls back to.
void usage()
{
    std::printf("usage: korvane models <action> [options]\n\n"
                "actions:\n"
                "  path       print the model folder (default %s)\n"
                "  check      print the model folder and exit 0 when every model file and the\n"
                "             vocabulary are there; exit 1 otherwise (status on stderr)\n"
                "  download   fetch the models that are missing and load each once\n"
                "  clear      delete the model folder (with --all: every model cache)\n\n"
                "options:\n"
                "  --dir DIR  model folder (default: the folder above)\n"
                "  --force    download: fetch a fresh copy even when the folder is complete;\n"
                "             the folder there is replaced only once the fresh copy has loaded\n"
                "             (default off)\n"
                "  --all      clear: every model cache, not only this folder (default off)\n"
                "  --quiet    no progress bar (default off)\n"
                "  --no-wait  download: when another process is downloading into the same\n"
                "             folder, say so and exit 1 rather than wait for it (default off)\n"
                "  --registry URL  download: the hosting service or a mirror of it (default:\n"
                "             REGISTRY_URL, MODEL_REGISTRY_URL, else https://huggingface.co)\n"
                "  --token-file FILE  download: read the access token from the first line of\n"
                "             FILE (default: HF_TOKEN, HUGGING_FACE_HUB_TOKEN or\n"
                "             HUGGINGFACEHUB_API_TOKEN)\n"
                "  --token TOKEN   download: the access token itself; other users can see it\n"
                "             in the process list, and it stays in the shell history: prefer\n"
                "             HF_TOKEN or --token-file\n"
                "the token is sent over https, or over http to this machine only.\n\n"
                "download fetches the official checkpoint (about 2.5 GB; an interrupted download\n"
                "continues where it stopped), verifies it and imports it into the model folder.\n",
        AsrModels::defaultCacheDirectory().c_str());
}

// Returns nullopt on any problem, and run() turns that into exit 2. Flags can come in any order,
// and the first bare word is the action. A second bare word, or a value flag at the end, is
// rejected. Switches that do not apply to the chosen action, such as --all with check, are
// accepted and ignored.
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
        } else if (arg == "--no-wait") {
            params.noWait = true;
        } else if (arg == "--registry" && i + 1 < args.size()) {
            params.registry = args[++i];
        } else if (arg == "--token" && i + 1 < args.size()) {
            params.token = args[++i];
        } else if (arg == "--token-file" && i + 1 < args.size()) {
            params.tokenFile = args[++i];
        } else if (params.action.empty() && !arg.empty() && arg[0] != '-') {
            params.action = arg;
        } else {
            std::fprintf(stderr, "error: unexpected argument '%s'\n", arg.c_str());
            return std::nullopt;
        }
    }
    // This check also catches the case where no action was given at all, since action is then
    // empty.
    if (params.action != "path" && params.action != "check" && params.action != "download"
        && params.action != "clear") {
        std::fprintf(stderr, "error: expected an action: path, check, download or clear\n");
        return std::nullopt;
    }
    return params;
}

// A one-line progress bar: redrawn in place on a terminal, one line per step (and per
// tenth of the download) otherwise.
class ProgressBar {
public:
    // Whether stderr is a terminal is decided once, when the bar is built. It chooses between
    // redrawing one line and printing separate lines.
    ProgressBar()
        : terminal_(::isatty(STDERR_FILENO) == 1)
    {
    }

    // Ends a bar line that is still open, so whatever stderr prints next starts on a fresh line.
    ~ProgressBar() { finishLine(); }

    // Called for each progress report. It builds a label from the phase, then draws the bar unless
    // the report is skipped.
    void operator()(const DownloadProgress &progress)
    {
        const auto &phase = progress.phase;
        std::string label;
        switch (phase.kind) {
        case DownloadPhase::Kind::listing:
            label = phase.isWaitingForOtherDownload
                ? "a download is already running in another process; waiting for it"
                : "listing files";
            break;
        case DownloadPhase::Kind::downloading:
            // A downloading report with no files and no bytes to fetch draws nothing.
            if (phase.totalFiles == 0 && phase.bytesTotal == 0) {
                return; // the files were there already
            }
            // Byte counts are shown when the total size is known; otherwise the count of finished
            // files is shown.
            label = phase.bytesTotal > 0
                ? "downloading " + CheckpointDownload::formatBytes(phase.bytesReceived) + " of "
                    + CheckpointDownload::formatBytes(phase.bytesTotal)
                : "downloaded " + std::to_string(phase.completedFiles) + "/"
                    + std::to_string(phase.totalFiles) + " files";
            break;
        case DownloadPhase::Kind::importing:
            label = "importing the checkpoint";
            break;
        case DownloadPhase::Kind::compiling:
            // Compiling reports without a model name are not drawn.
            if (phase.modelName.empty()) {
                return;
            }
            label = "loading " + phase.modelName;
            break;
        }
        // Rounds to the nearest percent: a fraction of 0.456 gives 45.6 + 0.5, which truncates to
        // 46.
        const int percent = static_cast<int>(progress.fractionCompleted * 100.0 + 0.5);
        // While downloading, percent / 5 gives a new step every five percent. Other phases use -1,
        // so for them only a change of phase counts as a new step.
        const int tenth = phase.kind == DownloadPhase::Kind::downloading ? percent / 5 : -1;
        // In line mode a report is dropped when the phase and step match the last printed line.
        // For example, 46% and 49% both give step 9, so the second is skipped, while 50% gives
        // step 10 and is printed.
        if (!terminal_ && phase.kind == lastKind_ && tenth == lastStep_) {
            return; // a log file gets a line per step, not per block
        }
        lastKind_ = phase.kind;
        lastStep_ = tenth;
        constexpr int width = 30;
        // At 46% the bar gets 46 * 30 / 100 = 13 '#' and 17 '.'. The clamp keeps fractions outside
        // 0..1 inside the bar.
        const int filled = std::clamp(percent * width / 100, 0, width);
        const std::string bar = std::string(static_cast<size_t>(filled), '#')
            + std::string(static_cast<size_t>(width - filled), '.');
        if (terminal_) {
            // "\r" returns to the start of the line and "\033[K" erases the rest of it, so a
            // shorter label leaves no leftovers. open_ records that the line has no newline yet.
            std::fprintf(stderr, "\r\033[K[%s] %3d%%  %s", bar.c_str(), percent, label.c_str());
            open_ = true;
        } else {
            std::fprintf(stderr, "[%s] %3d%%  %s\n", bar.c_str(), percent, label.c_str());
        }
        std::fflush(stderr);
    }

    void finishLine()
    {
        if (open_) {
            std::fputc('\n', stderr);
            open_ = false;
        }
    }

private:
    bool terminal_;
    bool open_ = false;
    // lastKind_ starts out empty and lastStep_ starts at -2, a value tenth never takes here.
    // Together they make sure the first report is always printed.
    std::optional<DownloadPhase::Kind> lastKind_;
    int lastStep_ = -2;
};

// Works out the model folder, then handles path, check and clear directly; any other action is a
// download.
int run(const std::vector<std::string> &args)
{
    const auto params = parse(args);
    if (!params) {
        return 2;
    }
    // The version's folder beside the one given is where the models live.
    const std::filesystem::path given
        = ModelCache::resolvedPath(params->directory.value_or(AsrModels::defaultCacheDirectory()));
    // Only the parent of the given path is used: the models live in the v3 folder name under that
    // parent. For example, /x/y/anything resolves to /x/y/ plus the v3 folder name.
    const std::filesystem::path folder
        = given.parent_path() / AsrModelVersion(AsrModelVersion::v3).folderName();

    if (params->action == "path") {
        std::printf("%s\n", folder.c_str());
        return 0;
    }
    if (params->action == "check") {
        // check puts the folder on stdout only when it is complete, so a script can use both the
        // output and the exit status.
        if (AsrModels::modelsExist(folder, AsrModelVersion::v3)) {
            // Data on stdout, status on stderr.
            std::printf("%s\n", folder.c_str());
            std::fprintf(stderr, "models present at %s\n", folder.c_str());
            return 0;
        }
        std::fprintf(stderr, "error: models missing at %s\n", folder.c_str());
        return 1;
    }
    if (params->action == "clear") {
        if (params->all) {
            ModelCache::clearAllModelCaches();
        } else {
            // clearModelCache is given the parent of the v3 folder, not the v3 folder itself.
            ModelCache::clearModelCache(Repo::parakeet, folder.parent_path());
        }
        return 0;
    }
    if (params->registry) {
        if (!ModelRegistry::isValidURL(*params->registry)) {
            std::fprintf(stderr, "error: --registry needs an http or https URL, not '%s'\n",
                params->registry->c_str());
            return 2;
        }
        std::string base = *params->registry;
        while (!base.empty() && base.back() == '/') {
            base.pop_back();
        }
        ModelRegistry::setBaseURL(base);
    }
    // When both are given, --token-file wins. --token is then ignored and no warning is printed.
    if (params->tokenFile) {
        auto token = HubSession::readTokenFile(*params->tokenFile);
        if (!token) {
            std::fprintf(stderr, "error: %s\n", token.error().description.c_str());
            return 2;
        }
        HubSession::setAccessToken(*token);
    } else if (params->token) {
        std::fprintf(stderr,
            "warning: a token given with --token can be seen by other users in the process list and "
            "stays in your shell history; use HF_TOKEN or --token-file instead\n");
        HubSession::setAccessToken(*params->token);
    }
    // --no-wait switches waiting off; by default a download waits for another process downloading
    // into the same folder.
    CheckpointDownload::setWaitsForRunningDownload(!params->noWait);
    // The bar is shared so the handler can keep it alive while run() can still end its line
    // afterwards. With --quiet it is never drawn, so finishLine does nothing.
    auto bar = std::make_shared<ProgressBar>();
    // With --quiet the handler stays empty and download receives no callback.
    DownloadProgressHandler handler;
    if (!params->quiet) {
        handler = [bar](const DownloadProgress &progress) { (*bar)(progress); };
    }
    // Passes the interruption token so Ctrl+C stops the download at its next check; the partial
    // file is kept, as the Interruption header describes.
    auto downloaded
        = AsrModels::download(folder, params->force, AsrModelVersion::v3, handler, Interruption::watch());
    // The bar's line is ended before either the error or the resulting path is printed.
    bar->finishLine();
    if (!downloaded) {
        std::fprintf(stderr, "error: %s\n", downloaded.error().description.c_str());
        return 1;
    }
    // On success the folder the models ended up in is printed on stdout, which may differ from
    // folder.
    std::printf("%s\n", downloaded->c_str());
    return 0;
}

const CommandRegistration registration(
    { "models", "show, check, download or clear the model cache", &run, &usage });

} // namespace

} // namespace korvane::cli
