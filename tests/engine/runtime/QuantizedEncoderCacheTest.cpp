// SPDX-License-Identifier: MIT
#include "engine/runtime/QuantizedEncoderCache.h"

#include "engine/import/TestModelGenerator.h"
#include "engine/runtime/CpuFeatures.h"
#include "engine/runtime/Encoder.h"
#include "engine/runtime/Networks.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <random>

using namespace korvane;
using pallex::test::TempDir;
namespace fs = std::filesystem;

namespace {

// The encoder gets kFrames mel frames, of which the last kFrames - kValid = 20 are marked as
// padding.
constexpr int64_t kFrames = 200, kValid = 180;

// Shrinks the generated model's widths so that a model with the given number of layers stays
// small.
TestModelOptions smallModel(int64_t layers)
{
    TestModelOptions options;
    options.dims.layers = layers;
    options.dims.dModel = 64;
    options.dims.heads = 4;
    options.dims.subsamplingChannels = 32;
    options.dims.predHidden = 32;
    options.dims.jointHidden = 32;
    return options;
}

class QuantizedEncoderCacheTest : public ::testing::Test {
protected:
    // One small float32 model for the suite, and what its int8 encoder computes when
    // quantized at load.
    static void SetUpTestSuite()
    {
        // Without native int8 products the suite data is never built; SetUp then skips every test.
        if (!int8ProductsNative())
            return;
        models = std::make_unique<TempDir>();
        ASSERT_TRUE(TestModelGenerator::write(smallModel(2), models->path() / "model").ok());
        // The fixed seed gives the same mel input on every run, so the outputs can be compared
        // exactly.
        std::mt19937 rng(7);
        std::normal_distribution<float> normal;
        mel.resize(static_cast<std::size_t>(128 * kFrames));
        for (auto &v : mel)
            v = normal(rng);
        ModelConfiguration int8;
        int8.precision = ComputePrecision::int8;
        // The reference result comes from quantizing the source at load with no cache involved;
        // every cached load must reproduce it bit for bit.
        auto plain = loadEncoder(ModelFile::open(sourcePath()).value(), int8);
        ASSERT_TRUE(plain.ok()) << plain.error().description;
        expected = encode(**plain);
    }
    // Dropping the TempDir removes the generated model with it.
    static void TearDownTestSuite() { models.reset(); }

    void SetUp() override
    {
        if (!int8ProductsNative())
            GTEST_SKIP() << "no int8 products here: " << int8ProductsMissing();
        // An empty result means SetUpTestSuite failed after the skip check, so no test can compare
        // against it.
        ASSERT_FALSE(expected.empty());
    }

    static fs::path sourcePath() { return models->path() / "model" / "Encoder.mlmodelc" / "coremldata.bin"; }
    static std::shared_ptr<const ModelFile> source() { return ModelFile::open(sourcePath()).value(); }

    // The reference dynamic_cast throws std::bad_cast if the model is not an Encoder. The output
    // buffer is outputWidth times the encoder frames derived from kFrames.
    static std::vector<float> encode(Model &model)
    {
        auto &encoder = dynamic_cast<Encoder &>(model);
        EXPECT_EQ(encoder.precision(), EncoderPrecision::int8);
        const int64_t frames = encoder.config().encoderFrames(kFrames);
        std::vector<float> out(static_cast<std::size_t>(encoder.config().outputWidth() * frames));
        auto valid = encoder.encode(mel.data(), kFrames, 1, kValid, out.data(), frames);
        EXPECT_TRUE(valid.ok());
        return out;
    }

    // Loads through the cache, checks the outcome and that the encoder computes exactly
    // what quantizing at load computes.
    void loadExpecting(QuantizedEncoderCache::Outcome outcome, const std::string &context)
    {
        SCOPED_TRACE(context);
        auto loaded = cache.load(source());
        ASSERT_TRUE(loaded.ok()) << loaded.error().description;
        EXPECT_EQ(loaded->outcome, outcome) << loaded->reason;
        // Vector equality is bit-exact, so the cached int8 tensors must equal what quantizing at
        // load produces.
        EXPECT_EQ(encode(*loaded->encoder), expected);
        // After every outcome, including a rebuild, the cache file is in place.
        EXPECT_TRUE(fs::exists(cache.fileFor(sourcePath())));
    }

    static inline std::unique_ptr<TempDir> models;
    static inline std::vector<float> mel;
    static inline std::vector<float> expected;
    // Each test gets its own cache folder. cache is declared after dir, so dir exists when cache
    // is constructed.
    TempDir dir;
    QuantizedEncoderCache cache { dir / "cache" };
};

// Where a tensor's bytes start in a model file.
std::size_t tensorOffset(const fs::path &file, const std::string &name)
{
    // The file starts with an 8-byte little-endian header length, followed by a JSON header. A
    // tensor's data_offsets count from the end of that header.
    const std::string bytes = pallex::test::readFile(file);
    uint64_t length = 0;
    // Assembles the length from byte 7 down to byte 0, which reads the 8 bytes as little-endian.
    for (int i = 7; i >= 0; --i)
        length = (length << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    const auto header = nlohmann::json::parse(bytes.substr(8, length));
    return 8 + length + header.at(name).at("data_offsets").at(0).get<std::size_t>();
}

// XOR with a nonzero constant always changes the byte. seekp is needed because get moved the
// position past it.
void patchByte(const fs::path &file, std::size_t offset)
{
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    char c = 0;
    f.get(c);
    f.seekp(static_cast<std::streamoff>(offset));
    f.put(static_cast<char>(c ^ 0x5A));
}

} // namespace

// The first load must build the cache and the second must read it, with identical encoder output
// both times.
TEST_F(QuantizedEncoderCacheTest, TheFirstLoadWritesTheInt8FormAndLaterLoadsReadIt)
{
    loadExpecting(QuantizedEncoderCache::Outcome::built, "first load");
    const auto cached = ModelFile::open(cache.fileFor(sourcePath()));
    ASSERT_TRUE(cached.ok());
    EXPECT_EQ(encoderStoredType(**cached), ElementType::int8);
    EXPECT_FALSE(cache.staleness(**cached, sourcePath()));
    // A third of the float32 bytes, or less: the int8 matrices dominate.
    EXPECT_LT(fs::file_size(cache.fileFor(sourcePath())), fs::file_size(sourcePath()) / 2);
    loadExpecting(QuantizedEncoderCache::Outcome::loaded, "second load");
    // Nothing but the cache file is left in its folder.
    int entries = 0;
    // Counts every entry, so any file left behind while the cache was written would raise the
    // count above 1.
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator(cache.folder()))
        ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(QuantizedEncoderCacheTest, ADamagedTruncatedOrStaleCacheIsRebuiltNeverUsed)
{
    const fs::path file = cache.fileFor(sourcePath());
    struct Case {
        const char *what;
        std::function<void()> spoil;
    };
    // Each spoil is followed by a load that must rebuild and then a load that must read. This
    // leaves a good cache for the next case, so the cases must run in this order.
    const std::vector<Case> cases = {
        { "a byte changed in the last tensor's data",
            [&] { patchByte(file, static_cast<std::size_t>(fs::file_size(file)) - 100); } },
        { "a byte changed in an int8 matrix",
            [&] {
                patchByte(file, tensorOffset(file, "encoder.layers.1.feed_forward2.linear1.weight") + 77);
            } },
        { "a byte changed in a row scale",
            [&] {
                patchByte(file, tensorOffset(file, "encoder.layers.0.self_attn.linear_v.weight.scale") + 5);
            } },
        { "truncated", [&] { fs::resize_file(file, fs::file_size(file) - 4096); } },
        { "the header damaged", [&] { patchByte(file, 20); } },
        { "empty", [&] { fs::resize_file(file, 0); } },
        { "the source rewritten",
            [&] {
                // Only the modification time moves forward; the bytes stay the same, so staleness
                // must notice the time.
                fs::last_write_time(
                    sourcePath(), fs::last_write_time(sourcePath()) + std::chrono::seconds(5));
            } },
        { "the source replaced by a copy",
            [&] {
                // The copy has the same bytes but is a different file at the same path, and the
                // cache must still rebuild.
                fs::copy_file(sourcePath(), dir / "copy.bin");
                fs::rename(dir / "copy.bin", sourcePath());
            } },
        { "another format version, processor level or source",
            [&] {
                // The same tensors and checksums under other metadata values.
                const auto cached = ModelFile::open(file).value();
                // Each pass writes a copy that differs from the cache in one metadata value, and
                // staleness must flag each copy. The writer references the tensors of cached, so
                // cached stays open until the write ends.
                for (const auto &[key, value] :
                    std::vector<std::pair<std::string, std::string>> { { "quantizedCache", "0" },
                        { "isa", "sse41" }, { "source", "/elsewhere/coremldata.bin" } }) {
                    ModelFileWriter writer;
                    for (const auto &[k, v] : cached->metadata())
                        writer.setMetadata(k, k == key ? value : v);
                    for (const auto &name : cached->tensorNames()) {
                        const auto view = cached->tensor(name).value();
                        writer.addTensorReference(name, view.type, view.shape, view.data);
                    }
                    const fs::path altered = dir / ("altered-" + key);
                    ASSERT_TRUE(writer.write(altered).ok());
                    EXPECT_TRUE(cache.staleness(*ModelFile::open(altered).value(), sourcePath())) << key;
                }
                // The last of them stands in the cache's place.
                fs::rename(dir / "altered-source", file);
            } },
    };
    // Starts from a freshly built cache so that each spoil damages a valid file.
    loadExpecting(QuantizedEncoderCache::Outcome::built, "first load");
    for (const auto &c : cases) {
        c.spoil();
        loadExpecting(QuantizedEncoderCache::Outcome::rebuilt, c.what);
        loadExpecting(QuantizedEncoderCache::Outcome::loaded, std::string("after ") + c.what);
    }
}

TEST_F(QuantizedEncoderCacheTest, ModelLoadUsesTheProcessFolderOnlyForFloatEncodersRunInInt8)
{
    const fs::path folder = sourcePath().parent_path();
    // The process folder is global state. It is cleared before the first ASSERT so that a failure
    // cannot leave it set for other tests.
    QuantizedEncoderCache::setProcessFolder(cache.folder());
    ModelConfiguration fast;
    fast.computeUnits = ComputeUnits::cpuAndNeuralEngine;
    ModelConfiguration exact;
    exact.computeUnits = ComputeUnits::cpuOnly;
    auto exactModel = Model::load(folder, exact);
    // cpuOnly keeps the encoder in float32, so nothing may be written to the cache.
    EXPECT_FALSE(fs::exists(cache.fileFor(sourcePath()))); // float32: nothing to keep
    auto model = Model::load(folder, fast);
    QuantizedEncoderCache::setProcessFolder(std::nullopt);
    ASSERT_TRUE(exactModel.ok() && model.ok());
    EXPECT_EQ(dynamic_cast<Encoder &>(**exactModel).precision(), EncoderPrecision::float32);
    EXPECT_TRUE(fs::exists(cache.fileFor(sourcePath())));
    // The model loaded through the process folder must compute what quantizing at load computes.
    EXPECT_EQ(encode(**model), expected);
}

TEST(QuantizedEncoderCacheFileTest, AnUnwritableFolderStillGivesTheEncoder)
{
    if (!int8ProductsNative())
        GTEST_SKIP() << "no int8 products here";
    TempDir dir;
    ASSERT_TRUE(TestModelGenerator::write(smallModel(1), dir / "model").ok());
    pallex::test::writeFile(dir / "file", "not a folder");
    // The path runs through a regular file, so the cache folder cannot be created, yet loading
    // must still give an encoder.
    QuantizedEncoderCache cache(dir / "file" / "cache");
    auto loaded = cache.load(ModelFile::open(dir / "model" / "Encoder.mlmodelc" / "coremldata.bin").value());
    ASSERT_TRUE(loaded.ok()) << loaded.error().description;
    EXPECT_TRUE(loaded->encoder);
}
