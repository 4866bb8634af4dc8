// SPDX-License-Identifier: MIT
#include "engine/import/ModelImporter.h"

#include "engine/import/ImportError.h"
#include "engine/import/TarArchive.h"
#include "engine/import/TorchCheckpoint.h"
#include "engine/models/AsrModels.h"
#include "engine/runtime/CpuFeatures.h"
#include "engine/runtime/Encoder.h"
#include "engine/runtime/Model.h"
#include "engine/runtime/ModelError.h"
#include "engine/runtime/ModelFile.h"
#include "engine/runtime/MultiArray.h"
#include "engine/runtime/QuantizedEncoderCache.h"
#include "support/TempDir.h"
#include "tests/engine/import/ImportErrorAssertions.h"
#include "tests/engine/import/TarBuilder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

using namespace korvane;
using pallex::test::failsWithImportError;
using pallex::test::TarBuilder;
using pallex::test::TempDir;
namespace fs = std::filesystem;

namespace {

// The reference archive that every test here imports or rewrites. It is found under the build's
// test data directory.
const fs::path fixture = fs::path(PALLEX_TEST_DATA_DIR) / "reference" / "small.nemo";
// Network folders in the order preprocessor, encoder, decoder, joint, matching kinds[] in the
// first test.
const char *networks[]
    = { "Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc" };

// The fixture archive rewritten member by member; edit may change a member's bytes or
// return false to leave it out.
std::string rewriteFixture(const std::function<bool(const std::string &name, std::string &data)> &edit)
{
    // Only regular file members are copied. Each one is cut out of the tar bytes by its offset and
    // size, shown to edit, and added again under "./" + name. Directories of the original archive
    // are dropped.
    const std::string nemo = pallex::test::readFile(fixture);
    auto tar = TarArchive::parse(reinterpret_cast<const uint8_t *>(nemo.data()), nemo.size(), "fixture");
    TarBuilder out;
    for (const auto &member : tar->members()) {
        if (!member.isFile())
            continue;
        std::string data = nemo.substr(member.offset, member.size);
        if (edit(member.name, data))
            out.add("./" + member.name, data);
    }
    return out.finish();
}

// Only the first occurrence is replaced. When from is absent the text comes back unchanged, so a
// substitution that does not match leaves that member as it was.
std::string replaceOnce(std::string text, const std::string &from, const std::string &to)
{
    const auto at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Lists the direct entries only, without recursing. The names are sorted so comparisons with a
// vector literal do not depend on directory order.
std::vector<std::string> entriesOf(const fs::path &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Reads the index-th 4-byte float through memcpy, because checkpoint storage bytes need not be
// aligned for float.
float floatAt(const void *data, std::size_t index)
{
    float v;
    std::memcpy(&v, static_cast<const char *>(data) + index * 4, 4);
    return v;
}

} // namespace

// The root already holds a model folder with a stale file and a stale network folder. A successful
// import must replace the whole folder and leave nothing else in the root.
TEST(ModelImporterTest, ImportsTheFixtureIntoALoadableFolder)
{
    TempDir root;
    const fs::path folder = root / ModelImporter::modelFolderName;
    fs::create_directories(folder / "Encoder.mlmodelc");
    pallex::test::writeFile(folder / "stale-marker", "old");

    // No precision argument is given, so the importer uses its default.
    auto summary = ModelImporter::importCheckpoint(fixture, root.path());
    ASSERT_TRUE(summary.ok()) << summary.error().description;
    EXPECT_EQ(summary->modelFolder, folder);
    EXPECT_EQ(summary->vocabularySize, 8192u);
    EXPECT_TRUE(summary->ignoredTensors.empty());
    EXPECT_FALSE(fs::exists(folder / "stale-marker")) << "the old folder was replaced";
    EXPECT_EQ(entriesOf(root.path()), std::vector<std::string> { ModelImporter::modelFolderName });

    const char *kinds[] = { "preprocessor", "encoder", "decoder", "joint" };
    for (int i = 0; i < 4; ++i) {
        auto file = ModelFile::open(folder / networks[i] / "coremldata.bin");
        ASSERT_TRUE(file.ok()) << file.error().description;
        EXPECT_EQ(file.value()->metadataValue("format"), "korvane-model");
        EXPECT_EQ(file.value()->metadataValue("version"), "1");
        EXPECT_EQ(file.value()->metadataValue("kind"), kinds[i]);
        EXPECT_TRUE(nlohmann::json::parse(file.value()->metadataValue("config")).is_object());
        EXPECT_TRUE(nlohmann::json::parse(file.value()->metadataValue("inputs")).is_array());
        // No stored tensor name may mention batch_norm. Those parameters are folded into the
        // depthwise convolution, as the check below recomputes.
        for (const auto &name : file.value()->tensorNames())
            EXPECT_EQ(name.find("batch_norm"), std::string::npos) << name;

        // Opening the file is not enough: each network folder must also load as a model.
        auto model = Model::load(folder / networks[i]);
        EXPECT_TRUE(model.ok()) << model.error().description;
    }

    auto encoder = ModelFile::open(folder / "Encoder.mlmodelc" / "coremldata.bin");
    auto joint = ModelFile::open(folder / "JointDecision.mlmodelc" / "coremldata.bin");
    ASSERT_TRUE(encoder.ok() && joint.ok());
    const auto config = nlohmann::json::parse(encoder.value()->metadataValue("config"));
    EXPECT_EQ(config["d_model"], 64);
    EXPECT_EQ(config["n_layers"], 2);
    const auto jointConfig = nlohmann::json::parse(joint.value()->metadataValue("config"));
    // The joint config lists the durations, but not the vocabulary. The vocabulary is written
    // separately to parakeet_vocab.json and checked at the end.
    EXPECT_EQ(jointConfig["durations"], nlohmann::json({ 0, 1, 2, 3, 4 }));
    EXPECT_FALSE(jointConfig.contains("vocabulary"));

    // The BatchNorm fold, recomputed from the checkpoint for a few channels of layer 1.
    const std::string nemo = pallex::test::readFile(fixture);
    // The original checkpoint is parsed again, so the expected folded values come from the source
    // and not from the importer.
    auto tar = TarArchive::parse(reinterpret_cast<const uint8_t *>(nemo.data()), nemo.size(), "fixture");
    const TarMember *member = tar->find("model_weights.ckpt");
    auto checkpoint = TorchCheckpoint::parse(
        reinterpret_cast<const uint8_t *>(nemo.data()) + member->offset, member->size, "ckpt");
    ASSERT_TRUE(checkpoint.ok());
    const std::string p = "encoder.layers.1.conv.";
    // Both tensors are read with their expected shapes: 64 channels, one input per group, kernel
    // 9.
    auto weight = encoder.value()->tensor(p + "depthwise_conv.weight", { 64, 1, 9 });
    auto bias = encoder.value()->tensor(p + "depthwise_conv.bias", { 64 });
    ASSERT_TRUE(weight.ok() && bias.ok());
    auto raw = [&](const std::string &name, std::size_t i) {
        return floatAt(checkpoint->find(p + name)->data, i);
    };
    // Channels 0, 17 and 63 cover the first, a middle and the last of 64. Taps 0, 4 and 8 cover
    // the first, middle and last of 9. For channel 17, tap 4, the index is 17 * 9 + 4 = 157.
    for (std::size_t channel : { 0u, 17u, 63u }) {
        // Per channel, s = gamma / sqrt(running_var + 1e-5). Then weight' = weight * s and bias' =
        // beta - mean * s. The convolution has no bias term of its own, since the fixture's config
        // has use_bias: false.
        const double s
            = raw("batch_norm.weight", channel) / std::sqrt(raw("batch_norm.running_var", channel) + 1e-5);
        for (std::size_t k : { 0u, 4u, 8u })
            EXPECT_NEAR(floatAt(weight->data, channel * 9 + k),
                raw("depthwise_conv.weight", channel * 9 + k) * s, 1e-6);
        EXPECT_NEAR(floatAt(bias->data, channel),
            raw("batch_norm.bias", channel) - raw("batch_norm.running_mean", channel) * s, 1e-6);
    }

    // Token ids are the keys, as strings. With 8192 entries the ids run 0 to 8191, and id 0 must
    // be "<unk>".
    const auto vocabulary = nlohmann::json::parse(pallex::test::readFile(folder / "parakeet_vocab.json"));
    ASSERT_EQ(vocabulary.size(), 8192u);
    EXPECT_EQ(vocabulary["0"], "<unk>");
    EXPECT_TRUE(vocabulary["8191"].is_string());
}

// A failed import names the file and the problem, and leaves the models root exactly as
// it was: the old folder in place and nothing beside it.
TEST(ModelImporterTest, RefusesBadCheckpointsAndLeavesTheOldFolder)
{
    // Bad inputs live in their own directory, apart from each case's models root, so they never
    // show up in entriesOf(root).
    TempDir inputs;
    const std::string nemo = pallex::test::readFile(fixture);
    ASSERT_FALSE(nemo.empty());
    // Copies the fixture with one textual substitution in model_config.yaml. Every other member is
    // copied unchanged.
    auto withConfig = [](const std::string &from, const std::string &to) {
        return rewriteFixture([&](const std::string &name, std::string &data) {
            if (name == "model_config.yaml")
                data = replaceOnce(data, from, to);
            return true;
        });
    };
    const std::string hostile = rewriteFixture([](const std::string &name, std::string &data) {
        if (name == "model_weights.ckpt") {
            // The pickle starts with PROTO 2 and the OrderedDict global; make it ask for os.system.
            const auto at = data.find(std::string("\x80\x02\x63"
                                                  "collections\nOrderedDict\n",
                27));
            if (at != std::string::npos)
                data.replace(at, 13, std::string("\x80\x02\x63os\nsystem\n", 13));
        }
        return true;
    });
    // Every float storage becomes an int32 one: the pickle reuses the storage class
    // through its memo, so one edit changes them all. The pickle gets 2 bytes shorter;
    // 2 bytes after its end, before the next entry, keep every offset as it was.
    const std::string integers = rewriteFixture([](const std::string &name, std::string &data) {
        if (name == "model_weights.ckpt") {
            const auto at = data.find("torch\nFloatStorage\n");
            const auto next = data.find("PK\x03\x04", at);
            if (at != std::string::npos && next != std::string::npos) {
                // The padding is inserted first, at next, which lies after at. The replace at at
                // therefore still hits the right bytes. Replacing first would shift next back by
                // 2.
                data.insert(next, 2, '\0');
                data.replace(at, 19, "torch\nIntStorage\n");
            }
        }
        return true;
    });
    // Returning false for the config member drops it, and every other member is kept.
    const std::string noConfig
        = rewriteFixture([](const std::string &name, std::string &) { return name != "model_config.yaml"; });

    // Each case has: the input's name, its bytes (empty means the file is never written), the
    // expected ImportError code, and a text the description must contain.
    struct Case {
        const char *file;
        std::string bytes;
        int code;
        std::string problem;
    } cases[] = {
        { "missing.nemo", "", ImportError::unreadableFile, "missing.nemo: No such file or directory" },
        { "text.nemo", std::string(4096, 't'), ImportError::damagedFile,
            "text.nemo is damaged: not a tar archive" },
        { "truncated.nemo", nemo.substr(0, nemo.size() * 3 / 5), ImportError::damagedFile,
            "truncated.nemo is damaged: the archive is truncated" },
        { "no-config.nemo", noConfig, ImportError::missingMember, "no-config.nemo has no model_config.yaml" },
        { "bias.nemo", withConfig("use_bias: false", "use_bias: true"), ImportError::invalidConfiguration,
            "bias.nemo:model_config.yaml has an invalid configuration: encoder.use_bias is true" },
        { "kernel.nemo", withConfig("conv_kernel_size: 9", "conv_kernel_size: 7"),
            ImportError::tensorMismatch,
            "kernel.nemo:model_weights.ckpt has shape [64, 1, 9], expected [64, 1, 7]" },
        { "integers.nemo", integers, ImportError::tensorMismatch,
            "integers.nemo:model_weights.ckpt has type int32, expected a floating-point type" },
        { "heads.nemo", withConfig("n_heads: 4", "n_heads: 3"), ImportError::invalidConfiguration,
            "heads.nemo:model_config.yaml has an invalid configuration: encoder.n_heads must divide "
            "encoder.d_model" },
        { "hostile.nemo", hostile, ImportError::forbiddenContent,
            "hostile.nemo:model_weights.ckpt:model_weights/data.pkl contains the global 'os.system'" },
    };
    // Every case gets a fresh root whose model folder holds only a marker. A failure that removed
    // that folder, changed it, or left output beside it shows up in the two checks below.
    for (const auto &c : cases) {
        TempDir root;
        const fs::path folder = root / ModelImporter::modelFolderName;
        fs::create_directories(folder);
        pallex::test::writeFile(folder / "marker", "old");
        const fs::path input = inputs / c.file;
        // Empty bytes leave the file unwritten. This is how missing.nemo reaches the
        // unreadableFile case.
        if (!c.bytes.empty())
            pallex::test::writeFile(input, c.bytes);

        auto summary = ModelImporter::importCheckpoint(input, root.path());
        // c.problem includes the file name, so the checks that the description names the file and
        // states the problem are one substring match.
        EXPECT_TRUE(failsWithImportError(summary, c.code, { c.problem })) << c.file;
        EXPECT_EQ(entriesOf(root.path()), std::vector<std::string> { ModelImporter::modelFolderName })
            << c.file;
        EXPECT_EQ(entriesOf(folder), std::vector<std::string> { "marker" }) << c.file;
    }
}

TEST(ModelImporterTest, ImportsAGzipCompressedArchive)
{
    TempDir dir;
    // The compressed copy keeps a .nemo name, so the importer cannot rely on a .gz extension to
    // notice the compression.
    const std::string command = "gzip -c '" + fixture.string() + "' > '" + (dir / "old.nemo").string() + "'";
    if (std::system(command.c_str()) != 0)
        GTEST_SKIP() << "gzip is not available";
    // The models root does not exist yet, so the import must create it.
    auto summary = ModelImporter::importCheckpoint(dir / "old.nemo", dir / "models");
    ASSERT_TRUE(summary.ok()) << summary.error().description;
    EXPECT_EQ(entriesOf(dir / "models"), std::vector<std::string> { ModelImporter::modelFolderName });
    EXPECT_TRUE(fs::exists(summary->modelFolder / "JointDecision.mlmodelc" / "coremldata.bin"));
}

TEST(ModelImporterTest, CommandLineImportsAndReportsErrors)
{
    TempDir dir;
    // The command-line tool's path, given by the build.
    const std::string cli = KORVANE_CLI;
    const std::string ok = cli + " import '" + fixture.string() + "' --out '" + (dir / "root").string()
        + "' > '" + (dir / "out.txt").string() + "' 2>&1";
    ASSERT_EQ(std::system(ok.c_str()), 0) << pallex::test::readFile(dir / "out.txt");
    // On success the tool's combined output must contain the path of the folder it created.
    EXPECT_NE(pallex::test::readFile(dir / "out.txt")
                  .find((dir / "root" / ModelImporter::modelFolderName).string()),
        std::string::npos);

    pallex::test::writeFile(dir / "bad.nemo", "not a tar");
    const std::string bad = cli + " import '" + (dir / "bad.nemo").string() + "' --out '"
        + (dir / "root").string() + "' 2> '" + (dir / "err.txt").string() + "'";
    const int status = std::system(bad.c_str());
    // std::system returns a wait status, and WEXITSTATUS extracts the exit code. A failed import
    // exits 1, unlike the rejected option below, which exits 2.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // rfind with position 0 equals 0 only when stderr starts with "error: ".
    EXPECT_EQ(pallex::test::readFile(dir / "err.txt").rfind("error: ", 0), 0u)
        << pallex::test::readFile(dir / "err.txt");

    const std::string int8 = cli + " import '" + fixture.string() + "' --precision int8 --out '"
        + (dir / "int8").string() + "' > /dev/null 2>&1";
    EXPECT_EQ(std::system(int8.c_str()), 0);
    auto file = ModelFile::open(
        dir / "int8" / ModelImporter::modelFolderName / "Encoder.mlmodelc" / "coremldata.bin");
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(encoderStoredType(**file), ElementType::int8);
    const std::string unknown = cli + " import '" + fixture.string() + "' --precision int4 --out '"
        + (dir / "int4").string() + "' > /dev/null 2>&1";
    // An unknown precision is rejected with exit code 2 and must not create the output root.
    EXPECT_EQ(WEXITSTATUS(std::system(unknown.c_str())), 2);
    EXPECT_FALSE(fs::exists(dir / "int4"));
}

TEST(ModelImporterTest, WritesTheEncoderMatricesInTheChosenPrecision)
{
    struct Case {
        ElementType type;
        std::size_t bytesPerValue;
    };
    TempDir root;
    std::map<ElementType, std::uintmax_t> sizes;
    // Each precision imports into its own root, named after the element type, so the three encoder
    // files can be compared by size.
    for (const Case c : { Case { ElementType::float32, 4 }, Case { ElementType::bfloat16, 2 },
             Case { ElementType::int8, 1 } }) {
        SCOPED_TRACE(std::string(elementTypeName(c.type)));
        const fs::path modelsRoot = root / std::string(elementTypeName(c.type));
        auto summary = ModelImporter::importCheckpoint(fixture, modelsRoot, c.type);
        ASSERT_TRUE(summary.ok()) << summary.error().description;
        const fs::path encoderFile = summary->modelFolder / "Encoder.mlmodelc" / "coremldata.bin";
        auto file = ModelFile::open(encoderFile);
        ASSERT_TRUE(file.ok());
        for (const auto &name : file.value()->tensorNames()) {
            auto view = file.value()->tensor(name);
            // int8 only where the runtime multiplies in int8; the other layer matrices of an
            // int8 import stay float32.
            const bool stored
                = c.type == ElementType::int8 ? isEncoderInt8Matrix(name) : isEncoderLayerMatrix(name);
            // A matrix kept in the chosen type carries a ".scale" companion only when that type is
            // int8.
            if (stored) {
                EXPECT_EQ(view->type, c.type) << name;
                EXPECT_EQ(file.value()->hasTensor(name + ".scale"), c.type == ElementType::int8) << name;
            } else if (!name.ends_with(".scale")) {
                EXPECT_EQ(view->type, ElementType::float32) << name;
            }
        }
        sizes[c.type] = fs::file_size(encoderFile);
        auto model = Model::load(summary->modelFolder / "Encoder.mlmodelc");
        ASSERT_TRUE(model.ok()) << model.error().description;
    }
    // The int8 encoder file must be less than half the float32 one, and the bfloat16 file must be
    // smaller than float32.
    EXPECT_LT(sizes[ElementType::int8] * 2, sizes[ElementType::float32]);
    EXPECT_LT(sizes[ElementType::bfloat16], sizes[ElementType::float32]);

    // float16 is refused, and its description must mention int8. Nothing may be created under that
    // root.
    auto refused = ModelImporter::importCheckpoint(fixture, root / "f16", ElementType::float16);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().description.find("int8"), std::string::npos) << refused.error().description;
    EXPECT_FALSE(fs::exists(root / "f16"));
}

// An int8 import computes exactly what its float32 import computes with int8 asked for
// (the matrices quantized at load): one rule says which matrices are int8. The fixture
// is rewritten to two heads of width 32, so that the attention's 1/sqrt(32), folded into
// the query rows, is not a power of two.
TEST(ModelImporterTest, Int8ImportComputesWhatQuantizingItsSourceAtLoadComputes)
{
    const std::string twoHeads = rewriteFixture([](const std::string &name, std::string &data) {
        if (name == "model_config.yaml")
            data = replaceOnce(data, "n_heads: 4", "n_heads: 2");
        if (name == "model_weights.ckpt") {
            // pos_bias_u and pos_bias_v: shape (4, 16) and strides (16, 1) become (2, 32)
            // and (32, 1), one-byte integers each, so no offset moves.
            for (const char *bias : { "pos_bias_u", "pos_bias_v" })
                for (auto at = data.find(bias); at != std::string::npos; at = data.find(bias, at + 1)) {
                    // Each search starts after the current name. The strides search starts from
                    // the found shape, so the pair edited is the first one after that name.
                    const auto shape = data.find(std::string("K\x04K\x10\x86", 5), at);
                    const auto strides = data.find(std::string("K\x10K\x01\x86", 5), shape);
                    // With no shape and strides pair after this name, the search for this bias
                    // stops.
                    if (shape == std::string::npos || strides == std::string::npos)
                        break;
                    // The new byte strings have the same length as the old ones, which is what
                    // keeps every offset fixed.
                    data.replace(shape, 5, std::string("K\x02K\x20\x86", 5));
                    data.replace(strides, 5, std::string("K\x20K\x01\x86", 5));
                }
        }
        return true;
    });
    TempDir root;
    pallex::test::writeFile(root / "two-heads.nemo", twoHeads);
    auto float32 = ModelImporter::importCheckpoint(root / "two-heads.nemo", root / "float32");
    auto int8 = ModelImporter::importCheckpoint(root / "two-heads.nemo", root / "int8", ElementType::int8);
    ASSERT_TRUE(float32.ok()) << float32.error().description;
    ASSERT_TRUE(int8.ok()) << int8.error().description;
    auto stored = ModelFile::open(int8->modelFolder / "Encoder.mlmodelc" / "coremldata.bin");
    ASSERT_TRUE(stored.ok());
    // The stored config must carry the edited head count into the int8 import.
    EXPECT_EQ(nlohmann::json::parse(stored.value()->metadataValue("config"))["n_heads"], 2);
    for (const auto &name : stored.value()->tensorNames()) {
        if (!name.ends_with(".scale")) {
            // Every non-scale tensor is int8 exactly when isEncoderInt8Matrix selects it. This is
            // the same rule the float32 load uses when it quantizes.
            EXPECT_EQ(stored.value()->tensor(name)->type == ElementType::int8, isEncoderInt8Matrix(name))
                << name;
        }
    }
    // The file checks above still run where native int8 products are missing. Only the computation
    // comparison is skipped.
    if (!int8ProductsNative())
        GTEST_SKIP() << "no native int8 products on this processor";

    // Both encoders are loaded with int8 compute. One quantizes its float32 matrices at load, and
    // the other reads matrices stored as int8.
    ModelConfiguration asInt8;
    asInt8.precision = ComputePrecision::int8;
    auto atLoad = Model::load(float32->modelFolder / "Encoder.mlmodelc", asInt8);
    auto fromFile = Model::load(int8->modelFolder / "Encoder.mlmodelc", asInt8);
    ASSERT_TRUE(atLoad.ok()) << atLoad.error().description;
    ASSERT_TRUE(fromFile.ok()) << fromFile.error().description;
    // 128 mel bins over 200 frames, filled with a fixed sine pattern in [-2, 2]. The length is
    // 190, so the last 10 frames are padding beyond the valid length.
    constexpr int64_t frames = 200;
    auto mel = MultiArray::allocate({ 1, 128, frames }, ElementType::float32);
    for (int64_t i = 0; i < 128 * frames; ++i)
        mel.data<float>()[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)) * 2.0);
    auto length = MultiArray::allocate({ 1 }, ElementType::int32);
    length.set(0, static_cast<double>(frames - 10));
    const FeatureProvider inputs { { "mel", mel }, { "mel_length", length } };
    auto a = (*atLoad)->predict(inputs);
    auto b = (*fromFile)->predict(inputs);
    ASSERT_TRUE(a.ok() && b.ok());
    const MultiArray *x = a->find("encoder"), *y = b->find("encoder");
    ASSERT_EQ(x->count(), y->count());
    // The comparison is exact, not approximate: the two paths must give identical values. ASSERT
    // stops at the first index that differs.
    for (int64_t i = 0; i < x->count(); ++i)
        ASSERT_EQ(x->get(i), y->get(i)) << i;
}

// With a cache folder set, as the application sets it before a download or an import,
// the import leaves the int8 encoder its first load would write, byte for byte; that load
// reads it instead of quantizing. A damaged cache, or one of another model's encoder
// file (the folder imported again without a cache folder, as `korvane import` does), is
// rebuilt.
TEST(ModelImporterTest, WritesTheInt8EncoderTheFirstLoadReads)
{
    if (!int8ProductsNative())
        GTEST_SKIP() << "no native int8 products on this processor";
    TempDir root;
    const QuantizedEncoderCache cache(root / "cache");
    // The cache folder is process-wide. It is cleared right after this import, so the reimport
    // near the end runs without one.
    QuantizedEncoderCache::setProcessFolder(cache.folder());
    auto summary = ModelImporter::importCheckpoint(fixture, root / "models");
    QuantizedEncoderCache::setProcessFolder(std::nullopt);
    ASSERT_TRUE(summary.ok()) << summary.error().description;
    const fs::path encoder = summary->modelFolder / "Encoder.mlmodelc" / "coremldata.bin";
    // The summary names the cache file it wrote, which must be the one fileFor maps this encoder
    // file to.
    EXPECT_EQ(summary->encoderCache, cache.fileFor(encoder));
    ASSERT_TRUE(fs::exists(cache.fileFor(encoder)));
    EXPECT_EQ(entriesOf(cache.folder()).size(), 1u);
    EXPECT_EQ(entriesOf(root / "models"), std::vector<std::string> { ModelImporter::modelFolderName });

    // A second cache in another folder is filled by write() from the imported encoder, as a first
    // load would fill it. Its file must equal the import's byte for byte.
    const QuantizedEncoderCache byLoad(root / "by-load");
    ASSERT_TRUE(byLoad.write(*ModelFile::open(encoder).value()).ok());
    EXPECT_EQ(
        pallex::test::readFile(cache.fileFor(encoder)), pallex::test::readFile(byLoad.fileFor(encoder)));

    // The first load must read the file the import left. On failure its reason is printed.
    auto first = cache.load(ModelFile::open(encoder).value());
    ASSERT_TRUE(first.ok()) << first.error().description;
    EXPECT_EQ(first->outcome, QuantizedEncoderCache::Outcome::loaded) << first->reason;

    // A byte of the last tensor's data changed.
    {
        const std::string bytes = pallex::test::readFile(cache.fileFor(encoder));
        std::string damaged = bytes;
        // XOR with 0x5A always changes the byte, since 0x5A is nonzero.
        damaged[damaged.size() - 1] = static_cast<char>(damaged.back() ^ 0x5A);
        pallex::test::writeFile(cache.fileFor(encoder), damaged);
    }
    // The load must notice the damage, rebuild, and end with the same bytes a fresh write gives.
    auto afterDamage = cache.load(ModelFile::open(encoder).value());
    ASSERT_TRUE(afterDamage.ok()) << afterDamage.error().description;
    EXPECT_EQ(afterDamage->outcome, QuantizedEncoderCache::Outcome::rebuilt);
    EXPECT_EQ(
        pallex::test::readFile(cache.fileFor(encoder)), pallex::test::readFile(byLoad.fileFor(encoder)));

    // This reimport runs without a cache folder, so the summary names no cache file. The encoder
    // file is written anew, so the old cache entry no longer matches its source.
    auto again = ModelImporter::importCheckpoint(fixture, root / "models");
    ASSERT_TRUE(again.ok()) << again.error().description;
    EXPECT_TRUE(again->encoderCache.empty());
    auto afterReimport = cache.load(ModelFile::open(encoder).value());
    ASSERT_TRUE(afterReimport.ok()) << afterReimport.error().description;
    EXPECT_EQ(afterReimport->outcome, QuantizedEncoderCache::Outcome::rebuilt);
    EXPECT_EQ(afterReimport->reason, "the source file changed");
}

// Importing writes where loading looks, also without HOME (the home directory then comes
// from the user database for both, never from the working directory).
TEST(ModelImporterTest, DefaultModelsRootIsWhereLoadingLooks)
{
    // Copies a variable's value, or nullopt when it is unset, so it can be restored exactly as it
    // was, including staying unset.
    const auto saved = [](const char *name) {
        const char *value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    const auto home = saved("HOME"), data = saved("XDG_DATA_HOME");
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    const fs::path imported = ModelImporter::defaultModelsRoot();
    // The parent of the cache directory is the models root that loading searches.
    const fs::path loaded = AsrModels::defaultCacheDirectory().parent_path();
    // The environment is restored before the comparison, and variables that were unset stay unset.
    if (home)
        ::setenv("HOME", home->c_str(), 1);
    if (data)
        ::setenv("XDG_DATA_HOME", data->c_str(), 1);
    EXPECT_EQ(imported, loaded);
}
