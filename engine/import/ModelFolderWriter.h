// SPDX-License-Identifier: MIT
#pragma once

#include "engine/import/NemoConfig.h"
#include "engine/import/ParakeetLayout.h"
#include "engine/import/TokenizerVocabulary.h"
#include "engine/runtime/ModelFile.h"
#include "engine/support/Error.h"

#include <array>
#include <filesystem>
#include <string>

namespace korvane {

// Writes a transducer model folder: "Preprocessor.mlmodelc", "Encoder.mlmodelc",
// "Decoder.mlmodelc" and "JointDecision.mlmodelc", each holding "coremldata.bin", and
// "parakeet_vocab.json".
//
// The folder is built as a hidden sibling of the destination and renamed into place at
// the end; an existing destination is replaced only once the new folder is complete.
// A failed or interrupted write therefore never leaves a loadable folder at the
// destination, and a later write removes the hidden leftovers of dead writers.
class ModelFolderWriter {
public:
    // Sets each network file's metadata ("format", "version", "kind", "config",
    // "inputs", "outputs") from the config.
    explicit ModelFolderWriter(const NemoConfig &config);

    // The writer of one network's model file, to add its tensors to. Tensors added by
    // reference or fill callback are read only during write().
    ModelFileWriter &network(NetworkKind kind) { return files_[static_cast<std::size_t>(kind)]; }

    ~ModelFolderWriter();
    ModelFolderWriter(const ModelFolderWriter &) = delete;
    ModelFolderWriter &operator=(const ModelFolderWriter &) = delete;

    // Builds the folder and moves it to destination. Errors are ImportError writeFailed,
    // or the first tensor-fill error as it is.
    Result<void> write(const std::filesystem::path &destination, const TokenizerVocabulary &vocabulary);

    // The same in steps, for a caller that needs some networks on disk before it can
    // fill the others: begin() creates the hidden folder, writeNetwork() writes one
    // network into it and returns that network's folder (valid until finish()), and
    // finish() writes the rest and moves the folder into place. A writer destroyed
    // before finish() removes its hidden folder.
    Result<void> begin(const std::filesystem::path &destination);
    Result<std::filesystem::path> writeNetwork(NetworkKind kind);
    Result<void> finish(const TokenizerVocabulary &vocabulary);

    // The hidden sibling names a writer uses for destination (prefix followed by the
    // writer's process id); exposed for the leftovers check of tests.
    static std::string stagingPrefix(const std::filesystem::path &destination);
    // Removes leftovers of writers whose process no longer runs.
    static void removeStaleLeftovers(const std::filesystem::path &destination);

private:
    std::array<ModelFileWriter, 4> files_;
    std::array<bool, 4> written_ = {};
    std::filesystem::path destination_;
    std::filesystem::path staging_;
};

} // namespace korvane
