// SPDX-License-Identifier: MIT
#include "engine/runtime/Model.h"

#include "engine/runtime/ModelError.h"
#include "engine/runtime/ModelFile.h"
#include "engine/runtime/Networks.h"
#include "engine/runtime/QuantizedEncoderCache.h"

namespace korvane {

namespace {
// The file that load() looks for inside the model folder. Its metadata must hold kFormat and
// kVersion exactly.
constexpr const char *kModelFileName = "coremldata.bin";
constexpr const char *kFormat = "korvane-model";
constexpr const char *kVersion = "1";
} // namespace

// This default suits networks that only implement predict(). It runs predict() and sets each
// returned feature into outputs under its name. On failure outputs is untouched, because the error
// returns before the loop.
Result<void> Model::predictInto(
    const FeatureProvider &inputs, FeatureProvider &outputs, const PredictionOptions &options)
{
    auto result = predict(inputs, options);
    if (!result)
        return result.error();
    for (const auto &[name, array] : result->features())
        outputs.set(name, array);
    return {};
}

// A network whose predict() calls this must override predictInto(). The default predictInto()
// calls predict() again, so the two would recurse without end.
Result<FeatureProvider> Model::predictIntoNew(const FeatureProvider &inputs, const PredictionOptions &options)
{
    FeatureProvider outputs;
    if (auto done = predictInto(inputs, outputs, options); !done)
        return done.error();
    return outputs;
}

std::vector<std::string> Model::inputNames() const
{
    std::vector<std::string> names;
    for (const auto &feature : description().inputs)
        names.push_back(feature.name);
    return names;
}

std::vector<std::string> Model::outputNames() const
{
    std::vector<std::string> names;
    for (const auto &feature : description().outputs)
        names.push_back(feature.name);
    return names;
}

Result<std::shared_ptr<Model>> Model::load(
    const std::filesystem::path &folder, const ModelConfiguration &configuration)
{
    const auto path = folder / kModelFileName;
    std::error_code ec;
    // The error_code overload does not throw. An absent path and one that cannot be examined both
    // report a missing model file.
    if (!std::filesystem::is_regular_file(path, ec))
        return ModelError::missingModelFileError(folder);
    auto opened = ModelFile::open(path);
    if (!opened)
        return opened.error();
    std::shared_ptr<const ModelFile> file = std::move(opened).value();

    // metadataValue() returns an empty string for an absent key, so a file with no format or
    // version fails here and shows ''.
    const std::string format = file->metadataValue("format");
    if (format != kFormat)
        return ModelError::unsupportedFileError(path, "format '" + format + "', expected '" + kFormat + "'");
    const std::string version = file->metadataValue("version");
    if (version != kVersion)
        return ModelError::unsupportedFileError(
            path, "version '" + version + "', expected '" + kVersion + "'");

    // The kind chooses the loader. The file moves into it, and its shared ownership keeps the
    // mapping, and so every tensor view taken from it, alive.
    const std::string kind = file->metadataValue("kind");
    if (kind == "preprocessor")
        return loadPreprocessor(std::move(file), configuration);
    if (kind == "encoder") // through the int8 form kept on disk, where one is kept
        return QuantizedEncoderCache::loadEncoder(std::move(file), configuration);
    if (kind == "decoder")
        return loadDecoder(std::move(file), configuration);
    if (kind == "joint")
        return loadJointDecision(std::move(file), configuration);
    return ModelError::unsupportedFileError(path, "unknown network kind '" + kind + "'");
}

} // namespace korvane
