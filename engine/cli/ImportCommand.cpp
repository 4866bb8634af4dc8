// SPDX-License-Identifier: MIT
// korvane import: a NeMo Parakeet TDT checkpoint (.nemo) into an engine model folder.
#include "engine/cli/Command.h"
#include "engine/cli/Interruption.h"
#include "engine/import/ModelImporter.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Options for one import. Each field starts at the value usage() prints as its default, so the
// help text and the parser share one source of defaults.
struct ImportParams {
    std::string checkpoint;
    std::string modelsRoot = korvane::ModelImporter::defaultModelsRoot().string();
    korvane::ElementType precision = korvane::ElementType::float32;
};

void usage()
{
    // A default-constructed ImportParams supplies the models root shown in the help, so the text
    // always names the folder run() would use without --out.
    const ImportParams defaults;
    std::printf("usage: korvane import <checkpoint.nemo> [--out <models root>] [--precision P]\n\n"
                "Converts NeMo's Parakeet TDT 0.6B v3 checkpoint into the model folder the engine loads:\n"
                "<models root>/%s/ with Preprocessor.mlmodelc, Encoder.mlmodelc, Decoder.mlmodelc,\n"
                "JointDecision.mlmodelc and parakeet_vocab.json. An existing folder is replaced only\n"
                "after the import succeeded.\n\n"
                "options:\n"
                "  --out <dir>   models root (default: %s,\n"
                "                that is $XDG_DATA_HOME/Korvane/Models, XDG default ~/.local/share)\n"
                "  --precision P how the encoder's layer matrices are stored: float32 (default; the\n"
                "                engine can still compute bfloat16 or int8 from it), bfloat16 (half\n"
                "                the size) or int8 with one scale per row (a quarter; the encoder\n"
                "                then computes int8, or float32 on processors without AVX-512 VNNI)\n",
        korvane::ModelImporter::modelFolderName, defaults.modelsRoot.c_str());
}

// Parses the arguments, then runs the import. Returns 2 for bad usage (with the help), 1 when
// importCheckpoint reports an error and 0 on success.
int run(const std::vector<std::string> &args)
{
    ImportParams params;
    // Options may come in any order. The first bare word becomes the checkpoint, and anything else
    // lands in the "unexpected argument" branch.
    for (std::size_t i = 0; i < args.size(); ++i) {
        // A trailing "--out" with nothing after it fails the i + 1 check and is reported as an
        // unexpected argument rather than as a missing value.
        if (args[i] == "--out" && i + 1 < args.size()) {
            params.modelsRoot = args[++i];
        } else if (args[i] == "--precision" && i + 1 < args.size()) {
            // elementTypeFromName may know more names than the three this command stores, so the
            // list below is enforced here as well.
            const auto type = korvane::elementTypeFromName(args[++i]);
            if (!type
                || (*type != korvane::ElementType::float32 && *type != korvane::ElementType::bfloat16
                    && *type != korvane::ElementType::int8)) {
                std::fprintf(stderr, "error: --precision must be float32, bfloat16 or int8, not '%s'\n",
                    args[i].c_str());
                usage();
                return 2;
            }
            params.precision = *type;
        } else if (!args[i].empty() && args[i][0] != '-' && params.checkpoint.empty()) {
            params.checkpoint = args[i];
        } else {
            std::fprintf(stderr, "error: unexpected argument '%s'\n", args[i].c_str());
            usage();
            return 2;
        }
    }
    if (params.checkpoint.empty()) {
        std::fprintf(stderr, "error: no checkpoint given\n");
        usage();
        return 2;
    }
    // The interruption token lets Ctrl+C stop the import at its next check instead of killing the
    // process outright.
    auto summary = korvane::ModelImporter::importCheckpoint(
        params.checkpoint, params.modelsRoot, params.precision, korvane::cli::Interruption::watch());
    if (!summary) {
        std::fprintf(stderr, "error: %s\n", summary.error().description.c_str());
        return 1;
    }
    // Tensors the importer skipped only produce notes on stderr; they do not change the exit
    // status.
    for (const auto &name : summary->ignoredTensors)
        std::fprintf(stderr, "note: tensor '%s' is not used by any network and was left out\n", name.c_str());
    std::printf("imported %zu tensors and %zu vocabulary pieces into %s\n", summary->tensorsRead,
        summary->vocabularySize, summary->modelFolder.c_str());
    return 0;
}

// This namespace-scope object registers the command during static initialisation, before main()
// runs, so main finds it under the name "import".
const korvane::cli::CommandRegistration registration(
    { "import", "import a NeMo .nemo checkpoint into a model folder", run, usage });

} // namespace
