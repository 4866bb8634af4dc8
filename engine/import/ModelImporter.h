// SPDX-License-Identifier: MIT
#pragma once

#include "engine/runtime/ElementType.h"
#include "engine/support/Error.h"

#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

namespace korvane {

// What an import wrote.
struct ImportSummary {
    std::filesystem::path modelFolder;
    std::size_t tensorsRead = 0; // tensors of the checkpoint that went into the files
    std::vector<std::string> ignoredTensors; // checkpoint tensors no network uses
    std::size_t vocabularySize = 0;
    // The int8 encoder's cache file written after the import, or empty (no cache folder,
    // an encoder that does not run in int8, or the write failed or was stopped).
    std::filesystem::path encoderCache;
};

// Turns NeMo's Parakeet TDT checkpoint (a ".nemo" tar holding model_config.yaml,
// model_weights.ckpt and the SentencePiece tokenizer) into the model folder the engine
// loads: "<models root>/parakeet-tdt-0.6b-v3/".
//
// The archive is memory-mapped and the weights are written straight from it into the
// model files, so an import needs little memory beyond the page cache. A gzip-compressed
// archive (older NeMo) is first unpacked into a hidden file beside the destination.
// Every tensor is checked against the shapes the config implies; the conformer layers'
// BatchNorm is folded into their depthwise convolutions.
class ModelImporter {
public:
    // The folder name of the imported model inside the models root.
    static constexpr const char *modelFolderName = "parakeet-tdt-0.6b-v3";

    // Where the models live: MLModelConfigurationUtils::defaultModelsDirectory(), the
    // folder loading and downloading use ($XDG_DATA_HOME/Korvane/Models, with XDG's
    // default ~/.local/share; the home directory from the user database without HOME).
    static std::filesystem::path defaultModelsRoot();

    // Imports checkpoint into modelsRoot / modelFolderName, replacing an existing folder
    // only on success. Errors are ImportError values naming the file (archive members as
    // "archive:member") and the problem.
    //
    // encoderMatrices is the element type the encoder layers' product matrices are
    // written in (isEncoderLayerMatrix): float32; bfloat16 (half the size); or int8 with
    // one float32 scale per row in "<name>.scale", for the matrices the int8 path
    // multiplies in int8 (isEncoderInt8Matrix; about 40% of the float32 size in all).
    // Every other tensor keeps the checkpoint's floating-point type (float64 becomes
    // float32).
    //
    // When QuantizedEncoderCache has a process folder and the encoder is stored in float
    // and runs in int8 (the default configuration on this processor), the int8 form the
    // first load would make is written there once the folder is in place, while its
    // float32 pages are still in memory: the first load then reads it like any later one.
    // A cache that cannot be written only leaves that work to the first load.
    //
    // A stop request ends the import at its next tensor with cancellationError(); the
    // unfinished folder is removed and an existing destination stays as it was. Once the
    // folder is in place, a stop request only ends the cache's write.
    static Result<ImportSummary> importCheckpoint(const std::filesystem::path &checkpoint,
        const std::filesystem::path &modelsRoot, ElementType encoderMatrices = ElementType::float32,
        std::stop_token stop = {});
};

} // namespace korvane
