// SPDX-License-Identifier: MIT
#pragma once

#include "engine/runtime/Model.h"
#include "engine/runtime/ModelConfiguration.h"
#include "engine/runtime/ModelFile.h"
#include "engine/support/Error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace korvane {

// The int8 form of a float encoder, kept on disk so that later loads skip the
// quantization and read a third of the bytes.
//
// The first int8 load of a float encoder file writes "Encoder-{hash of its path}.int8"
// into the cache folder: a model file of the same layout as an encoder imported with
// --precision int8 (the int8 matrices with their row scales, every other tensor as
// stored), plus metadata naming the cache format's version, the source file (path,
// size, modification time, inode), the processor's oneDNN level, and a checksum of
// every tensor. It is written beside its final name and renamed into place. Later
// loads map it and build the encoder from it; each tensor's checksum is checked as the
// encoder reads it. A cache file that cannot be opened, is truncated, fails a checksum,
// or whose version, source or processor level differ is rebuilt from the source, never
// used. The cached form computes exactly what quantizing the source at load computes.
class QuantizedEncoderCache {
public:
    // Bumped whenever the cached form changes.
    static constexpr int formatVersion = 2; // 2: the checksums of kernels::checksum64

    enum class Outcome {
        built, // no usable cache file: quantized from the source and written
        loaded, // read from the cache file
        rebuilt, // a cache file was there but unusable (reason says why): written anew
    };
    struct Loaded {
        std::shared_ptr<Model> encoder;
        Outcome outcome = Outcome::built;
        std::string reason; // why a cache file was not used
    };

    explicit QuantizedEncoderCache(std::filesystem::path folder);

    const std::filesystem::path &folder() const { return folder_; }
    // The cache file of a source encoder file ("…/Encoder.mlmodelc/coremldata.bin").
    std::filesystem::path fileFor(const std::filesystem::path &source) const;

    // The int8 encoder of a float encoder file: from its cache file when that is sound,
    // otherwise quantized from the source and cached. A cache file that cannot be
    // written only costs the next load its speed: the encoder is still returned.
    Result<Loaded> load(const std::shared_ptr<const ModelFile> &source) const;

    // Writes the cache file of a float encoder file. Errors are ModelError, or
    // cancellationError() when stop is requested (nothing is left behind then). The
    // importer writes it this way right after an import, so that the first load finds it.
    Result<void> write(const ModelFile &source, const std::stop_token &stop = {}) const;
    // Why the cache file cannot stand for the source, or nothing when its version,
    // source and processor level match (the checksums are checked while loading).
    std::optional<std::string> staleness(const ModelFile &cached, const std::filesystem::path &source) const;

    // The folder every Model::load of an encoder uses for its int8 form; nothing (the
    // default) loads without a cache. Set it before loading, from any thread.
    static void setProcessFolder(std::optional<std::filesystem::path> folder);
    static std::optional<std::filesystem::path> processFolder();
    // $XDG_CACHE_HOME/Korvane, or ~/.cache/Korvane.
    static std::optional<std::filesystem::path> defaultFolder();

    // Whether loading the file with the configuration goes through the cache: a float
    // encoder that runs in int8.
    static bool keepsInt8Form(const ModelFile &file, const ModelConfiguration &configuration);

    // The encoder of a model file for a configuration: through the process folder's
    // cache when the encoder is stored in float and runs in int8, otherwise as
    // loadEncoder() builds it.
    static Result<std::shared_ptr<Model>> loadEncoder(
        std::shared_ptr<const ModelFile> file, const ModelConfiguration &configuration);

    // The 64-bit checksum of the cache file's tensors.
    static uint64_t checksum(const void *data, std::size_t bytes);

private:
    Result<std::shared_ptr<Model>> loadCached(const std::filesystem::path &cacheFile,
        const std::filesystem::path &source, std::string &reason) const;
    std::filesystem::path folder_;
};

} // namespace korvane
