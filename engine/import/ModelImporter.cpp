// SPDX-License-Identifier: MIT
#include "engine/import/ModelImporter.h"

#include "engine/models/MLModelConfigurationUtils.h"
#include "engine/runtime/MultiArray.h"

#include "engine/import/GzipUnpacker.h"
#include "engine/import/ImportError.h"
#include "engine/import/MappedFile.h"
#include "engine/import/ModelFolderWriter.h"
#include "engine/import/NemoConfig.h"
#include "engine/import/ParakeetLayout.h"
#include "engine/import/TarArchive.h"
#include "engine/import/TokenizerVocabulary.h"
#include "engine/import/TorchCheckpoint.h"
#include "engine/runtime/ElementType.h"
#include "engine/runtime/Encoder.h"
#include "engine/runtime/ModelConfiguration.h"
#include "engine/runtime/ModelFile.h"
#include "engine/runtime/QuantizedEncoderCache.h"
#include "engine/runtime/WeightQuantization.h"
#include "engine/support/AppLogger.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <set>
#include <unistd.h>

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr double batchNormEpsilon = 1e-5; // torch.nn.BatchNorm1d's default, which NeMo keeps

std::optional<ElementType> floatElementType(StorageType type)
{
    switch (type) {
    case StorageType::float32:
        return ElementType::float32;
    case StorageType::float16:
        return ElementType::float16;
    case StorageType::bfloat16:
        return ElementType::bfloat16;
    case StorageType::float64:
        return ElementType::float64;
    default:
        return std::nullopt;
    }
}

std::vector<float> toFloat32(const CheckpointTensor &tensor)
{
    std::vector<float> out(static_cast<std::size_t>(tensor.count()));
    convertToFloat32(tensor.data, *floatElementType(tensor.type), out.data(), out.size());
    return out;
}

// Stores float32 values as the element type of the model file.
void storeAs(ElementType type, const std::vector<float> &values, void *destination)
{
    if (type == ElementType::float16) {
        auto *out = static_cast<uint16_t *>(destination);
        for (std::size_t i = 0; i < values.size(); ++i)
            out[i] = floatToHalf(values[i]);
    } else if (type == ElementType::bfloat16) {
        auto *out = static_cast<uint16_t *>(destination);
        for (std::size_t i = 0; i < values.size(); ++i)
            out[i] = floatToBfloat16(values[i]);
    } else {
        std::memcpy(destination, values.data(), values.size() * sizeof(float));
    }
}

// A file removed when it goes out of scope.
struct TemporaryFile {
    fs::path path;
    ~TemporaryFile()
    {
        if (!path.empty())
            ::unlink(path.c_str());
    }
};

std::string memberText(const MappedFile &file, const TarMember &member)
{
    return std::string(reinterpret_cast<const char *>(file.data() + member.offset), member.size);
}

// A member named by the config as "nemo:<name>", else the first one with the suffix.
const TarMember *tokenizerMember(
    const TarArchive &tar, const nlohmann::json &root, const char *key, const char *suffix)
{
    if (root.contains("tokenizer") && root["tokenizer"].is_object()) {
        const auto &tokenizer = root["tokenizer"];
        if (tokenizer.contains(key) && tokenizer[key].is_string()) {
            std::string name = tokenizer[key].get<std::string>();
            if (name.rfind("nemo:", 0) == 0)
                name.erase(0, 5);
            if (const TarMember *member = tar.find(name))
                return member;
        }
    }
    return tar.findSuffix(suffix);
}

Result<TokenizerVocabulary> readVocabulary(
    const MappedFile &file, const TarArchive &tar, const nlohmann::json &root, const std::string &label)
{
    if (const TarMember *model = tokenizerMember(tar, root, "model_path", "_tokenizer.model"))
        return TokenizerVocabulary::fromSentencePieceModel(
            memberText(file, *model), label + ":" + model->name);
    if (const TarMember *vocab = tokenizerMember(tar, root, "spe_tokenizer_vocab", "_tokenizer.vocab"))
        return TokenizerVocabulary::fromVocabText(memberText(file, *vocab), label + ":" + vocab->name);
    return ImportError::missingPart(label, "tokenizer (no *_tokenizer.model or *_tokenizer.vocab member)");
}

// The checkpoint file mapped into memory. Older NeMo wrote gzip-compressed archives:
// those are unpacked into `unpacked`, a hidden file beside the destination (removed
// with it, or by the next import if this one dies), and that file is mapped instead.
Result<std::shared_ptr<const MappedFile>> mapArchive(const fs::path &checkpoint, const fs::path &modelsRoot,
    const fs::path &destination, TemporaryFile &unpacked)
{
    auto file = MappedFile::open(checkpoint);
    if (!file)
        return file.error();
    const bool gzipped
        = file.value()->size() >= 2 && file.value()->data()[0] == 0x1F && file.value()->data()[1] == 0x8B;
    if (!gzipped)
        return file;
    std::error_code error;
    fs::create_directories(modelsRoot, error);
    if (error)
        return ImportError::writeFailure(modelsRoot, error.message());
    ModelFolderWriter::removeStaleLeftovers(destination);
    std::random_device device;
    unpacked.path = modelsRoot
        / (ModelFolderWriter::stagingPrefix(destination) + std::to_string(::getpid()) + "-"
            + std::to_string(device() % 1000000000u) + ".tar");
    if (auto done = GzipUnpacker::unpack(checkpoint, unpacked.path); !done)
        return done.error();
    return MappedFile::open(unpacked.path);
}

// The three parts of a .nemo archive, read and checked against each other. The tensors
// point into the mapped archive, which must outlive them.
struct CheckpointParts {
    NemoConfig config;
    TorchCheckpoint weights;
    std::string weightsLabel; // "archive:member" of the weights, for errors
    TokenizerVocabulary vocabulary;
};

Result<CheckpointParts> readCheckpointParts(const MappedFile &archive, const std::string &label)
{
    auto tar = TarArchive::parse(archive.data(), archive.size(), label);
    if (!tar)
        return tar.error();
    const TarMember *configMember = tar->find("model_config.yaml");
    if (configMember == nullptr)
        return ImportError::missingPart(label, "model_config.yaml");
    auto config = NemoConfig::parse(memberText(archive, *configMember), label + ":" + configMember->name);
    if (!config)
        return config.error();

    const TarMember *weightsMember = tar->find("model_weights.ckpt");
    if (weightsMember == nullptr)
        return ImportError::missingPart(label, "model_weights.ckpt");
    const std::string weightsLabel = label + ":" + weightsMember->name;
    auto weights
        = TorchCheckpoint::parse(archive.data() + weightsMember->offset, weightsMember->size, weightsLabel);
    if (!weights)
        return weights.error();

    auto vocabulary = readVocabulary(archive, *tar, config->root(), label);
    if (!vocabulary)
        return vocabulary.error();
    const int64_t tokens = config->dims().vocabulary;
    if (static_cast<int64_t>(vocabulary->pieces().size()) != tokens)
        return ImportError::invalidConfig(label,
            "the tokenizer has " + std::to_string(vocabulary->pieces().size()) + " pieces but the model has "
                + std::to_string(tokens) + " tokens");
    return CheckpointParts { std::move(config.value()), std::move(weights.value()), weightsLabel,
        std::move(vocabulary.value()) };
}

// Every tensor the config implies is there, with its shape and a floating-point type;
// checked before anything is written.
Result<void> checkTensors(const std::vector<ExpectedTensor> &expected, const CheckpointParts &parts)
{
    for (const auto &want : expected) {
        if (want.ignored)
            continue;
        const CheckpointTensor *tensor = parts.weights.find(want.name);
        if (tensor == nullptr)
            return ImportError::missing(parts.weightsLabel, want.name);
        if (tensor->shape != want.shape)
            return ImportError::mismatch(parts.weightsLabel, want.name,
                "has shape " + shapeText(tensor->shape) + ", expected " + shapeText(want.shape));
        if (!floatElementType(tensor->type))
            return ImportError::mismatch(parts.weightsLabel, want.name,
                "has type " + std::string(storageTypeName(tensor->type))
                    + ", expected a floating-point type");
    }
    return {};
}

// Adds the checkpoint's tensors to the model files, converted or folded where the
// runtime needs them so. Every tensor is written through a fill that first checks for a
// stop request: the writer removes its unfinished folder when a fill fails.
class TensorPlanner {
public:
    TensorPlanner(const CheckpointParts &parts, ElementType encoderMatrices, std::stop_token stop)
        : parts_(parts)
        , encoderMatrices_(encoderMatrices)
        , stop_(std::move(stop))
    {
    }

    void add(ModelFileWriter &out, const ExpectedTensor &want, const CheckpointTensor &tensor)
    {
        const std::string &name = want.name;
        if (name.find(".conv.batch_norm.") != std::string::npos
            || name.ends_with(".conv.depthwise_conv.bias"))
            return; // folded into the depthwise weight
        if (name.ends_with(".conv.depthwise_conv.weight"))
            return addFoldedDepthwise(out, name, tensor);
        // int8 goes to the matrices the runtime multiplies in int8 and no others: the
        // rest keep their type as below, so the folder computes what its float32
        // source quantized at load computes.
        if (want.network == NetworkKind::encoder && isEncoderLayerMatrix(name)
            && (encoderMatrices_ != ElementType::int8 || isEncoderInt8Matrix(name))) {
            if (encoderMatrices_ == ElementType::int8)
                return addInt8Matrix(out, name, tensor);
            if (*floatElementType(tensor.type) != encoderMatrices_)
                return addConverted(out, name, tensor, encoderMatrices_);
        }
        addAsStored(out, name, tensor);
    }

private:
    void addFill(ModelFileWriter &out, const std::string &name, ElementType type, std::vector<int64_t> shape,
        ModelFileWriter::TensorFill fill) const
    {
        if (stop_.stop_possible())
            fill = [fill = std::move(fill), stop = stop_](
                       void *destination, std::size_t bytes) -> Result<void> {
                if (stop.stop_requested())
                    return cancellationError();
                return fill(destination, bytes);
            };
        out.addTensorFill(name, type, std::move(shape), std::move(fill));
    }

    // BatchNorm (eval) after the depthwise convolution, folded into it per channel:
    // s = gamma / sqrt(var + eps); w' = w s; b' = (b - mean) s + beta.
    void addFoldedDepthwise(
        ModelFileWriter &out, const std::string &name, const CheckpointTensor &tensor) const
    {
        const std::string layer = name.substr(0, name.size() - std::strlen(".conv.depthwise_conv.weight"));
        const TorchCheckpoint &weights = parts_.weights;
        const ElementType storeType
            = tensor.type == StorageType::float64 ? ElementType::float32 : *floatElementType(tensor.type);
        const CheckpointTensor *gamma = weights.find(layer + ".conv.batch_norm.weight");
        const CheckpointTensor *beta = weights.find(layer + ".conv.batch_norm.bias");
        const CheckpointTensor *mean = weights.find(layer + ".conv.batch_norm.running_mean");
        const CheckpointTensor *var = weights.find(layer + ".conv.batch_norm.running_var");
        const CheckpointTensor *bias
            = parts_.config.dims().useBias ? weights.find(layer + ".conv.depthwise_conv.bias") : nullptr;
        const int64_t channels = tensor.shape[0];
        const int64_t kernel = tensor.shape[2];
        auto shift = std::make_shared<std::vector<float>>(static_cast<std::size_t>(channels));
        auto folded = std::make_shared<std::vector<float>>(toFloat32(tensor));
        const auto g = toFloat32(*gamma), b = toFloat32(*beta), m = toFloat32(*mean), v = toFloat32(*var);
        const auto c = bias ? toFloat32(*bias) : std::vector<float>(static_cast<std::size_t>(channels), 0.0f);
        for (int64_t ch = 0; ch < channels; ++ch) {
            const double s = double(g[ch]) / std::sqrt(double(v[ch]) + batchNormEpsilon);
            (*shift)[ch] = static_cast<float>((double(c[ch]) - double(m[ch])) * s + double(b[ch]));
            for (int64_t k = 0; k < kernel; ++k)
                (*folded)[ch * kernel + k] = static_cast<float>(double((*folded)[ch * kernel + k]) * s);
        }
        addFill(out, name, storeType, tensor.shape, [folded, storeType](void *destination, std::size_t) {
            storeAs(storeType, *folded, destination);
            return Result<void>();
        });
        addFill(out, layer + ".conv.depthwise_conv.bias", storeType, { channels },
            [shift, storeType](void *destination, std::size_t) {
                storeAs(storeType, *shift, destination);
                return Result<void>();
            });
    }

    // The matrix as int8 rows with one float32 scale per row in "<name>.scale",
    // quantized while the file is written, one matrix at a time.
    void addInt8Matrix(ModelFileWriter &out, const std::string &name, const CheckpointTensor &tensor) const
    {
        const CheckpointTensor *source = &tensor;
        const int64_t rows = tensor.shape[0];
        const int64_t columns = rows > 0 ? tensor.count() / rows : 0;
        addFill(out, name, ElementType::int8, tensor.shape,
            [source, rows, columns](void *destination, std::size_t) {
                std::vector<float> scales(static_cast<std::size_t>(rows));
                quantizeWeightRows(toFloat32(*source).data(), rows, columns,
                    static_cast<int8_t *>(destination), scales.data());
                return Result<void>();
            });
        addFill(out, name + ".scale", ElementType::float32, { rows },
            [source, rows, columns](void *destination, std::size_t) {
                std::vector<int8_t> quantized(static_cast<std::size_t>(rows * columns));
                quantizeWeightRows(toFloat32(*source).data(), rows, columns, quantized.data(),
                    static_cast<float *>(destination));
                return Result<void>();
            });
    }

    // Converted to `type` while the file is written.
    void addConverted(
        ModelFileWriter &out, const std::string &name, const CheckpointTensor &tensor, ElementType type) const
    {
        const CheckpointTensor *source = &tensor;
        addFill(out, name, type, tensor.shape, [source, type](void *destination, std::size_t) {
            storeAs(type, toFloat32(*source), destination);
            return Result<void>();
        });
    }

    // The checkpoint's own type (float64 as float32), copied straight from the archive.
    void addAsStored(ModelFileWriter &out, const std::string &name, const CheckpointTensor &tensor) const
    {
        const CheckpointTensor *source = &tensor;
        if (tensor.type == StorageType::float64) {
            addFill(out, name, ElementType::float32, tensor.shape,
                [source](void *destination, std::size_t bytes) {
                    convertToFloat32(
                        source->data, ElementType::float64, static_cast<float *>(destination), bytes / 4);
                    return Result<void>();
                });
            return;
        }
        if (stop_.stop_possible()) {
            addFill(out, name, *floatElementType(tensor.type), tensor.shape,
                [source](void *destination, std::size_t bytes) {
                    std::memcpy(destination, source->data, bytes);
                    return Result<void>();
                });
            return;
        }
        out.addTensorReference(name, *floatElementType(tensor.type), tensor.shape, tensor.data);
    }

    const CheckpointParts &parts_;
    ElementType encoderMatrices_;
    std::stop_token stop_;
};

const AppLogger &logger()
{
    static const AppLogger instance("ModelImporter");
    return instance;
}

// Writes the int8 form of the imported folder's encoder into the process's cache folder,
// as its first load would. Done once the folder is in place, so that the cache records
// the encoder file the load will open (its path, and the inode, size and modification
// time it keeps from now on). Returns the cache file, or nothing when none was written.
std::optional<fs::path> keepInt8Encoder(const fs::path &folder, const std::stop_token &stop)
{
    const auto cacheFolder = QuantizedEncoderCache::processFolder();
    if (!cacheFolder)
        return std::nullopt;
    auto encoder = ModelFile::open(folder / networkFolderName(NetworkKind::encoder) / "coremldata.bin");
    if (!encoder) {
        logger().warning("Cannot read the imported encoder: " + encoder.error().description);
        return std::nullopt;
    }
    // The automatic choice, as the application loads.
    if (!QuantizedEncoderCache::keepsInt8Form(**encoder, ModelConfiguration {}))
        return std::nullopt;
    const QuantizedEncoderCache cache(*cacheFolder);
    if (auto written = cache.write(**encoder, stop); !written) {
        logger().warning("The int8 encoder is left to the first load: " + written.error().description);
        return std::nullopt;
    }
    logger().info("Wrote the int8 encoder to " + cache.fileFor((*encoder)->path()).string());
    return cache.fileFor((*encoder)->path());
}

// The checkpoint's tensors that no network uses, in checkpoint order.
std::vector<std::string> unusedTensors(
    const std::vector<ExpectedTensor> &expected, const TorchCheckpoint &weights)
{
    std::set<std::string> known;
    for (const auto &want : expected)
        known.insert(want.name);
    std::vector<std::string> unused;
    for (const auto &tensor : weights.tensors())
        if (known.count(tensor.name) == 0)
            unused.push_back(tensor.name);
    return unused;
}

} // namespace

fs::path ModelImporter::defaultModelsRoot()
{
    // The one rule for where the models live, the one loading and downloading use.
    return MLModelConfigurationUtils::defaultModelsDirectory();
}

Result<ImportSummary> ModelImporter::importCheckpoint(
    const fs::path &checkpoint, const fs::path &modelsRoot, ElementType encoderMatrices, std::stop_token stop)
{
    if (encoderMatrices != ElementType::float32 && encoderMatrices != ElementType::bfloat16
        && encoderMatrices != ElementType::int8)
        return ImportError::invalidConfig(checkpoint.string(),
            "the encoder matrices cannot be written as " + std::string(elementTypeName(encoderMatrices))
                + " (float32, bfloat16 or int8)");
    const std::string label = checkpoint.string();
    const fs::path destination = modelsRoot / modelFolderName;

    TemporaryFile unpacked;
    auto archive = mapArchive(checkpoint, modelsRoot, destination, unpacked);
    if (!archive)
        return archive.error();
    auto parts = readCheckpointParts(**archive, label);
    if (!parts)
        return parts.error();
    const auto expected = ParakeetLayout::checkpointTensors(parts->config.dims());
    if (auto checked = checkTensors(expected, *parts); !checked)
        return checked.error();

    ModelFolderWriter writer(parts->config);
    TensorPlanner planner(*parts, encoderMatrices, stop);
    ImportSummary summary;
    for (const auto &want : expected) {
        if (want.ignored)
            continue;
        ++summary.tensorsRead;
        planner.add(writer.network(want.network), want, *parts->weights.find(want.name));
    }
    summary.ignoredTensors = unusedTensors(expected, parts->weights);

    if (auto written = writer.write(destination, parts->vocabulary); !written)
        return written.error();
    summary.modelFolder = destination;
    summary.vocabularySize = parts->vocabulary.pieces().size();
    summary.encoderCache = keepInt8Encoder(destination, stop).value_or(fs::path());
    return summary;
}

} // namespace korvane
