// SPDX-License-Identifier: MIT
#include "engine/runtime/Encoder.h"

#include "engine/runtime/CpuFeatures.h"
#include "engine/runtime/ModelError.h"
#include "engine/runtime/Networks.h"
#include "engine/runtime/WeightQuantization.h"
#include "support/TempDir.h"

#include "ExpectedProducts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

using namespace korvane;
using pallex::test::TempDir;

namespace {

// The fixture (written by tools/fixtures/make_encoder_fixture.py): a 2-layer encoder with
// d_model 64, 4 heads, 16 subsampling channels and kernel 9, features [128, 211] of
// which 203 frames are valid, and the PyTorch reference's outputs.
const std::string dataDir = std::string(PALLEX_TEST_DATA_DIR) + "/encoder/";
// 37 valid feature frames become 19, then 10, then 5 encoder frames.
constexpr int64_t fixtureFrames = 211, fixtureValid = 203, fixtureShort = 37;

// shape holds the dimensions read from the header; values holds them flattened in C order.
struct Npy {
    std::vector<int64_t> shape;
    std::vector<float> values;
};

// Reads a little-endian float32 .npy file (C order).
Npy readNpy(const std::string &path)
{
    // Reads the whole file into one string; offsets below index into it directly.
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Npy npy;
    // Anything without the magic bytes at offsets 1–5 gives an empty Npy with no shape.
    if (bytes.size() < 10 || bytes.compare(1, 5, "NUMPY") != 0)
        return npy;
    // The header length is a little-endian 16-bit value at bytes 8–9, so the data starts at offset
    // 10 + headerLength.
    const std::size_t headerLength
        = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
    const std::string header = bytes.substr(10, headerLength);
    EXPECT_NE(header.find("'<f4'"), std::string::npos) << path;
    EXPECT_NE(header.find("'fortran_order': False"), std::string::npos) << path;
    // Parses the text between the parentheses after 'shape'. "(64, 26)" gives 64 and 26. The empty
    // piece after the trailing comma in "(5,)" has no digit and is skipped.
    const auto open = header.find('(', header.find("'shape'"));
    const auto close = header.find(')', open);
    std::string dims = header.substr(open + 1, close - open - 1);
    int64_t count = 1;
    for (std::size_t at = 0; at < dims.size();) {
        const auto comma = dims.find(',', at);
        const std::string part = dims.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (part.find_first_of("0123456789") != std::string::npos) {
            npy.shape.push_back(std::stoll(part));
            count *= npy.shape.back();
        }
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    npy.values.resize(static_cast<std::size_t>(count));
    std::memcpy(npy.values.data(), bytes.data() + 10 + headerLength, sizeof(float) * count);
    return npy;
}

// On failure the error is recorded as a non-fatal failure and null is returned, so callers need
// only test the pointer.
std::shared_ptr<const ModelFile> openFile(const std::filesystem::path &path)
{
    auto file = ModelFile::open(path);
    EXPECT_TRUE(file.ok()) << (file.ok() ? "" : file.error().description);
    return file.ok() ? *file : nullptr;
}

// Loads with CPU-only units unless told otherwise. A failed open or load gives null after
// recording why.
std::shared_ptr<Model> loadModel(
    const std::filesystem::path &path, ComputeUnits units = ComputeUnits::cpuOnly)
{
    auto file = openFile(path);
    if (!file)
        return nullptr;
    auto model = loadEncoder(file, ModelConfiguration { units });
    EXPECT_TRUE(model.ok()) << (model.ok() ? "" : model.error().description);
    return model.ok() ? *model : nullptr;
}

// Runs the model on the first `frames` feature frames of the fixture with mel_length valid.
FeatureProvider run(Model &model, const Npy &features, int64_t frames, int64_t valid)
{
    // Copies the first `frames` columns of each of the 128 mel rows. The source rows are
    // fixtureFrames long, so a shorter window still reads the right values.
    auto mel = MultiArray::allocate({ 1, 128, frames }, ElementType::float32);
    for (int64_t m = 0; m < 128; ++m)
        for (int64_t t = 0; t < frames; ++t)
            mel.data<float>()[m * frames + t] = features.values[m * fixtureFrames + t];
    auto length = MultiArray::allocate({ 1 }, ElementType::int32);
    length.set(0, static_cast<double>(valid));
    auto out = model.predict(FeatureProvider { { "mel", mel }, { "mel_length", length } });
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().description);
    return out.ok() ? *out : FeatureProvider {};
}

// Largest |got - want| over the first `frames` frames, relative to the largest |want|;
// got is [1, width, T], want [width, frames].
double relativeError(const MultiArray &got, const std::vector<float> &want, int64_t width, int64_t frames)
{
    // got may hold more frames than are compared (padding), so it is indexed with its own T while
    // want uses `frames`.
    const int64_t T = got.shape()[2];
    double worst = 0, peak = 0;
    for (int64_t c = 0; c < width; ++c)
        for (int64_t t = 0; t < frames; ++t) {
            const double w = want[c * frames + t];
            worst = std::max(worst, std::abs(got.data<float>()[c * T + t] - w));
            peak = std::max(peak, std::abs(w));
        }
    return worst / peak;
}

// Copies the fixture's model file, letting `edit` change the metadata and tensors.
struct Tensor {
    ElementType type;
    std::vector<int64_t> shape;
    std::vector<float> values;
};
using Tensors = std::map<std::string, Tensor>;
// Loads every fixture tensor as float32 and hands them and the JSON config to edit. Each tensor is
// then written in the type edit left on it, with the original metadata kept except for the edited
// config.
std::filesystem::path rewriteFixture(
    const TempDir &dir, const std::function<void(nlohmann::json &, Tensors &)> &edit)
{
    auto file = openFile(dataDir + "encoder_small.bin");
    Tensors tensors;
    for (const auto &name : file->tensorNames()) {
        auto view = file->tensor(name);
        const auto *p = static_cast<const float *>(view->data);
        tensors[name] = { ElementType::float32, view->shape, std::vector<float>(p, p + view->count()) };
    }
    auto config = nlohmann::json::parse(file->metadataValue("config"));
    edit(config, tensors);
    ModelFileWriter writer;
    for (const auto &[key, value] : file->metadata())
        writer.setMetadata(key, value);
    writer.setMetadata("config", config.dump());
    std::vector<std::vector<uint16_t>> halves;
    for (auto &[name, t] : tensors) {
        // float32 tensors are written unchanged; the other types are converted before writing.
        if (t.type == ElementType::float32) {
            writer.addTensor(name, t.type, t.shape, t.values.data());
            continue;
        }
        if (t.type == ElementType::int8) { // with one scale per row in "<name>.scale"
            // The first dimension is taken as rows; all others are flattened into columns, each
            // row getting its own scale.
            const int64_t rows = t.shape[0], columns = static_cast<int64_t>(t.values.size()) / rows;
            std::vector<int8_t> q(t.values.size());
            std::vector<float> scales(static_cast<std::size_t>(rows));
            quantizeWeightRows(t.values.data(), rows, columns, q.data(), scales.data());
            writer.addTensor(name, ElementType::int8, t.shape, q.data());
            writer.addTensor(name + ".scale", ElementType::float32, { rows }, scales.data());
            continue;
        }
        std::vector<uint16_t> h(t.values.size());
        for (std::size_t i = 0; i < h.size(); ++i) {
            uint32_t u;
            std::memcpy(&u, &t.values[i], 4);
            if (t.type == ElementType::bfloat16) {
                // Rounds to nearest even: adding 0x7FFF plus the lowest kept bit pushes values
                // above halfway up, and exact halves only when the kept bit is odd. For example,
                // 0x3F808000 gives 0x3F80, but 0x3F818000 gives 0x3F82.
                h[i] = static_cast<uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
            } else { // float16, values well inside its normal range
                // The exponent is re-biased from 127 to 15. Adding 0x1000, half of the 13 dropped
                // mantissa bits, rounds to nearest. A carry out of the mantissa reaches bit 10
                // through the addition and raises the exponent. Exponents at or below zero become
                // a signed zero.
                const int32_t e = static_cast<int32_t>((u >> 23) & 0xFF) - 127 + 15;
                const uint32_t mant = (u & 0x7FFFFF) + 0x1000;
                h[i] = static_cast<uint16_t>(
                    ((u >> 16) & 0x8000) | (e <= 0 ? 0 : (static_cast<uint32_t>(e) << 10) + (mant >> 13)));
            }
        }
        writer.addTensor(name, t.type, t.shape, h.data());
    }
    // The rewritten model is written into the test's temporary directory, which is removed when
    // dir goes away.
    const auto path = dir / "coremldata.bin";
    auto written = writer.write(path);
    EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error().description);
    return path;
}

class EncoderReference : public ::testing::Test {
protected:
    // Each test gets fresh copies of the input features and of the reference outputs for 203 and
    // 37 valid frames.
    Npy features = readNpy(dataDir + "features.npy");
    Npy encoded = readNpy(dataDir + "encoded.npy"); // [64, 26]
    Npy encodedShort = readNpy(dataDir + "encoded_short.npy"); // [64, 5]
};

} // namespace

TEST_F(EncoderReference, Float32MatchesTheReferenceAndZeroesThePadding)
{
    ASSERT_EQ(encoded.shape, (std::vector<int64_t> { 64, 26 }));
    auto model = loadModel(dataDir + "encoder_small.bin");
    ASSERT_TRUE(model);
    EXPECT_EQ(model->description().kind, "encoder");

    auto out = run(*model, features, fixtureFrames, fixtureValid);
    const MultiArray *enc = out.find("encoder");
    ASSERT_TRUE(enc);
    // T covers the whole input (211 -> 106 -> 53 -> 27); 26 frames hold audio.
    EXPECT_EQ(enc->shape(), (std::vector<int64_t> { 1, 64, 27 }));
    EXPECT_EQ(out.find("encoder_length")->type(), ElementType::int32);
    // 203 valid frames become 102, then 51, then 26.
    EXPECT_EQ(out.find("encoder_length")->get(0), 26);
    EXPECT_LE(relativeError(*enc, encoded.values, 64, 26), 1e-3);
    // Index 26 is the one frame past the valid 26; it must be exactly zero in every channel, not
    // just small.
    for (int64_t c = 0; c < 64; ++c)
        EXPECT_EQ(enc->get(c * 27 + 26), 0.0) << "channel " << c;
}

TEST_F(EncoderReference, OnlyTheValidFramesCount)
{
    auto model = loadModel(dataDir + "encoder_small.bin");
    ASSERT_TRUE(model);
    // The same 203 valid frames, unpadded and padded: identical valid output frames.
    auto padded = run(*model, features, fixtureFrames, fixtureValid);
    // With exactly 203 input frames there is no padding at all, so any effect of the padded frames
    // would show up as a difference.
    auto exact = run(*model, features, fixtureValid, fixtureValid);
    const MultiArray *a = padded.find("encoder"), *b = exact.find("encoder");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(b->shape()[2], 26);
    for (int64_t c = 0; c < 64; ++c)
        for (int64_t t = 0; t < 26; ++t)
            ASSERT_NEAR(a->get(c * 27 + t), b->get(c * 26 + t), 1e-6) << c << "," << t;

    // Features given time-major through strides (a [1, 128, T] view of [T, 128] memory).
    std::vector<float> timeMajor(fixtureFrames * 128);
    for (int64_t m = 0; m < 128; ++m)
        for (int64_t t = 0; t < fixtureFrames; ++t)
            timeMajor[t * 128 + m] = features.values[m * fixtureFrames + t];
    // Strides {T·128, 1, 128} put element (0, m, t) at m + 128·t, which is where timeMajor stores
    // it.
    auto view = MultiArray::view(
        timeMajor.data(), { 1, 128, fixtureFrames }, ElementType::float32, { fixtureFrames * 128, 1, 128 });
    auto length = MultiArray::allocate({ 1 }, ElementType::int32);
    length.set(0, fixtureValid);
    auto strided = model->predict(FeatureProvider { { "mel", view }, { "mel_length", length } });
    ASSERT_TRUE(strided.ok()) << strided.error().description;
    EXPECT_LE(relativeError(*strided->find("encoder"), encoded.values, 64, 26), 1e-3);

    // A short valid length inside a long input matches the reference run on just those
    // frames, and everything after its 5 frames is zero. Running the long window again
    // afterwards gives the first result back (no state leaks between calls).
    auto shortRun = run(*model, features, fixtureFrames, fixtureShort);
    const MultiArray *s = shortRun.find("encoder");
    // 37 valid frames give 5 encoder frames.
    EXPECT_EQ(shortRun.find("encoder_length")->get(0), 5);
    EXPECT_LE(relativeError(*s, encodedShort.values, 64, 5), 1e-3);
    // Frames 5 through 26 are past the valid length and must be exactly zero.
    for (int64_t c = 0; c < 64; ++c)
        for (int64_t t = 5; t < 27; ++t)
            ASSERT_EQ(s->get(c * 27 + t), 0.0);
    auto again = run(*model, features, fixtureFrames, fixtureValid);
    EXPECT_LE(relativeError(*again.find("encoder"), encoded.values, 64, 26), 1e-3);

    // No valid frame at all: an all-zero output of length 0.
    auto none = run(*model, features, fixtureFrames, 0);
    // Zero valid frames must give length 0 and zeros everywhere, not an error.
    EXPECT_EQ(none.find("encoder_length")->get(0), 0);
    const MultiArray *z = none.find("encoder");
    EXPECT_TRUE(
        std::all_of(z->data<float>(), z->data<float>() + z->count(), [](float v) { return v == 0.0f; }));
}

TEST_F(EncoderReference, ManyDifferentLengthsInARow)
{
    // More distinct lengths than the kernels keep prepared: the oldest are dropped and
    // made again, and the result is still the reference's.
    auto model = loadModel(dataDir + "encoder_small.bin");
    ASSERT_TRUE(model);
    // 24 lengths, 9, 17, …, 193. (valid + 7) / 8 is ceil(valid / 8), which equals three
    // ceil-halvings; for example, 9 gives 5, then 3, then 2.
    for (int64_t valid = 9; valid <= 200; valid += 8) {
        auto out = run(*model, features, fixtureFrames, valid);
        ASSERT_EQ(out.find("encoder_length")->get(0), (valid + 7) / 8) << valid;
    }
    // After the cache turnover, the full window must still match the reference.
    auto out = run(*model, features, fixtureFrames, fixtureValid);
    EXPECT_LE(relativeError(*out.find("encoder"), encoded.values, 64, 26), 1e-3);
}

TEST_F(EncoderReference, AWindowsResultDoesNotDependOnTheWindowsBeforeIt)
{
    // Long inputs made by repeating the fixture's frames. The lengths cross the points where
    // the prepared position rows grow (64 and 128 frames) and pass the longest window that
    // keeps them (256 frames), in an order that makes each of those paths serve the others.
    const int64_t longest = 2400;
    // Repeats only the 203 valid frames (t % fixtureValid), so the tiled input holds no padding
    // frames.
    Npy tiled;
    tiled.values.resize(static_cast<std::size_t>(128 * longest));
    for (int64_t m = 0; m < 128; ++m)
        for (int64_t t = 0; t < longest; ++t)
            tiled.values[m * longest + t] = features.values[m * fixtureFrames + t % fixtureValid];
    // Returns the whole encoder output, padding included, or an empty vector if prediction failed.
    auto runTiled = [&](Model &model, int64_t frames) {
        auto mel = MultiArray::allocate({ 1, 128, frames }, ElementType::float32);
        for (int64_t m = 0; m < 128; ++m)
            std::copy_n(&tiled.values[m * longest], frames, mel.data<float>() + m * frames);
        auto length = MultiArray::allocate({ 1 }, ElementType::int32);
        length.set(0, static_cast<double>(frames));
        auto out = model.predict(FeatureProvider { { "mel", mel }, { "mel_length", length } });
        EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().description);
        const MultiArray *encoded = out.ok() ? out->find("encoder") : nullptr;
        return encoded ? std::vector<float>(encoded->data<float>(), encoded->data<float>() + encoded->count())
                       : std::vector<float> {};
    };

    // One model runs every length in turn, while a fresh model per length gives the baseline;
    // state left over from earlier windows would show as a difference.
    auto seasoned = loadModel(dataDir + "encoder_small.bin");
    ASSERT_TRUE(seasoned);
    // In encoder frames these are 38, 300, 125, 13, 200, 263 and 38, so the runs cross 64, 128 and
    // 256 in both directions.
    for (int64_t frames : { 300, 2400, 1000, 100, 1600, 2100, 300 }) {
        auto fresh = loadModel(dataDir + "encoder_small.bin");
        ASSERT_TRUE(fresh);
        const auto want = runTiled(*fresh, frames);
        const auto got = runTiled(*seasoned, frames);
        ASSERT_EQ(got.size(), want.size()) << frames;
        ASSERT_FALSE(want.empty());
        double worst = 0;
        for (std::size_t i = 0; i < want.size(); ++i)
            worst = std::max(worst, static_cast<double>(std::abs(got[i] - want[i])));
        EXPECT_LE(worst, 1e-5) << frames << " feature frames";
    }
}

TEST_F(EncoderReference, ReducedPrecisionStaysCloseToFloat32)
{
    auto file = openFile(dataDir + "encoder_small.bin");
    // Builds the encoder directly in bfloat16, bypassing the automatic choice that loadEncoder
    // makes.
    auto config = EncoderConfig::fromJson(file->metadataValue("config"));
    ASSERT_TRUE(config.ok());
    ModelFileWeightSource source(file);
    auto encoder = Encoder::create(*config, source, EncoderPrecision::bfloat16);
    // oneDNN emulates bfloat16 from AVX-512 on; below it (no AVX-512, or kept to AVX2) there is none.
    if (!encoder.ok() && !test::ExpectedProducts::here().bf16)
        GTEST_SKIP() << "no bfloat16 matrix products here: " << encoder.error().description;
    ASSERT_TRUE(encoder.ok()) << encoder.error().description;
    EXPECT_EQ((*encoder)->precision(), EncoderPrecision::bfloat16);
    auto out = run(**encoder, features, fixtureFrames, fixtureValid);
    const double deviation = relativeError(*out.find("encoder"), encoded.values, 64, 26);
    EXPECT_GT(deviation, 0.0); // really ran in reduced precision
    EXPECT_LE(deviation, 3e-2);
}

TEST_F(EncoderReference, Int8StaysCloseToFloat32AndStoredInt8EqualsQuantizedAtLoad)
{
    // int8ProductsNative gates all int8 tests on this processor.
    if (!int8ProductsNative())
        GTEST_SKIP() << "no AVX-512 VNNI on this processor";
    auto file = openFile(dataDir + "encoder_small.bin");
    auto config = EncoderConfig::fromJson(file->metadataValue("config"));
    ASSERT_TRUE(config.ok());
    ModelFileWeightSource source(file);
    auto atLoad = Encoder::create(*config, source, EncoderPrecision::int8);
    ASSERT_TRUE(atLoad.ok()) << atLoad.error().description;
    // This output is kept as the baseline that the stored-int8 file must match exactly.
    auto quantizedAtLoad = run(**atLoad, features, fixtureFrames, fixtureValid);
    const double deviation = relativeError(*quantizedAtLoad.find("encoder"), encoded.values, 64, 26);
    EXPECT_GT(deviation, 0.0);
    EXPECT_LE(deviation, 5e-2);
    // The short window too: padding and the valid length work as in float32.
    auto shortRun = run(**atLoad, features, fixtureFrames, fixtureShort);
    EXPECT_LE(relativeError(*shortRun.find("encoder"), encodedShort.values, 64, 5), 5e-2);

    // A file whose int8 matrices are stored as int8 runs int8 without being asked to,
    // and computes exactly what quantizing at load computes.
    TempDir dir;
    // Every tensor that isEncoderInt8Matrix accepts is stored as int8, with per-row scales from
    // quantizeWeightRows, the same quantizer used at load.
    const auto path = rewriteFixture(dir, [](nlohmann::json &, Tensors &t) {
        for (auto &[name, tensor] : t)
            if (isEncoderInt8Matrix(name))
                tensor.type = ElementType::int8;
    });
    auto stored = openFile(path);
    EXPECT_EQ(encoderStoredType(*stored), ElementType::int8);
    // Both unit choices must pick int8 from the stored type alone, with no precision requested.
    for (auto units : { ComputeUnits::cpuOnly, ComputeUnits::cpuAndNeuralEngine }) {
        auto model = loadEncoder(stored, ModelConfiguration { units });
        ASSERT_TRUE(model.ok()) << model.error().description;
        EXPECT_EQ(std::dynamic_pointer_cast<Encoder>(*model)->precision(), EncoderPrecision::int8);
        auto out = run(**model, features, fixtureFrames, fixtureValid);
        const MultiArray *a = out.find("encoder"), *b = quantizedAtLoad.find("encoder");
        ASSERT_EQ(a->count(), b->count());
        for (int64_t i = 0; i < a->count(); ++i)
            ASSERT_EQ(a->get(i), b->get(i)) << i;
    }
    // The folder holds no float32 weights to compute float32 or bfloat16 with.
    for (auto precision : { ComputePrecision::float32, ComputePrecision::bfloat16 }) {
        ModelConfiguration configuration;
        configuration.precision = precision;
        auto refused = loadEncoder(stored, configuration);
        ASSERT_FALSE(refused.ok());
        EXPECT_TRUE(refused.error().is(ModelError::domain, ModelError::invalidConfiguration));
        EXPECT_NE(refused.error().description.find("--precision"), std::string::npos)
            << refused.error().description;
    }
}

// The int8 path's reduced precision (int8 products, bfloat16 pointwise convolutions and,
// where the processor has AVX-512 BF16, attention with bfloat16 products) loses less than
// ONNX Runtime's dynamic int8 quantization loses on this very network: exported to ONNX
// (tools/fixtures/export_encoder_fixture_onnx.py), quantized by the perf anchor's
// quantize_dynamic.py and run by onnxruntime-node 1.31.1, its output is 2.015% (relative
// L2) and at most 2.30% of the largest output away from float32 on these 203 frames.
TEST_F(EncoderReference, Int8LosesLessThanOnnxRuntimeInt8OnTheSameNetwork)
{
    if (!int8ProductsNative())
        GTEST_SKIP() << "no AVX-512 VNNI on this processor";
    // The two bounds that the int8 path must beat: relative L2 and largest error relative to the
    // largest output.
    constexpr double onnxRuntimeRelativeL2 = 0.02015, onnxRuntimeLargest = 0.02303;
    auto file = openFile(dataDir + "encoder_small.bin");
    auto config = EncoderConfig::fromJson(file->metadataValue("config"));
    ASSERT_TRUE(config.ok());
    ModelFileWeightSource source(file);
    auto encoder = Encoder::create(*config, source, EncoderPrecision::int8);
    ASSERT_TRUE(encoder.ok()) << encoder.error().description;
    auto out = run(**encoder, features, fixtureFrames, fixtureValid);
    const MultiArray &got = *out.find("encoder");
    // T is 27 here; only the first 26 frames are compared.
    const int64_t T = got.shape()[2];
    double error = 0, norm = 0;
    for (int64_t c = 0; c < 64; ++c)
        for (int64_t t = 0; t < 26; ++t) {
            const double want = encoded.values[c * 26 + t], d = got.data<float>()[c * T + t] - want;
            error += d * d;
            norm += want * want;
        }
    const double relativeL2 = std::sqrt(error / norm);
    // The measured errors go into the test report even when the test passes.
    RecordProperty("relative_l2", std::to_string(relativeL2));
    RecordProperty("largest", std::to_string(relativeError(got, encoded.values, 64, 26)));
    EXPECT_GT(relativeL2, 0.0);
    EXPECT_LT(relativeL2, onnxRuntimeRelativeL2);
    EXPECT_LT(relativeError(got, encoded.values, 64, 26), onnxRuntimeLargest);
}

// Windows longer than the per-layer position tables (over 256 encoder frames) project
// and pack their positions on each call; int8 there stays as close to float32 as on
// short windows.
TEST_F(EncoderReference, Int8WindowsPastTheKeptPositionTablesStayCloseToFloat32)
{
    if (!int8ProductsNative())
        GTEST_SKIP() << "no AVX-512 VNNI on this processor";
    auto file = openFile(dataDir + "encoder_small.bin");
    auto config = EncoderConfig::fromJson(file->metadataValue("config"));
    ASSERT_TRUE(config.ok());
    const int64_t frames = 2100;
    // 2100 feature frames give 263 encoder frames, past 256.
    ASSERT_GT(config->encoderFrames(frames), 256);
    std::mt19937 generator(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    // Random normal features with a fixed seed; this test compares two precisions rather than
    // comparing against the fixture reference.
    auto mel = MultiArray::allocate({ 1, 128, frames }, ElementType::float32);
    for (int64_t i = 0; i < 128 * frames; ++i)
        mel.data<float>()[i] = normal(generator);
    auto length = MultiArray::allocate({ 1 }, ElementType::int32);
    length.set(0, static_cast<double>(frames));
    std::vector<MultiArray> outputs;
    // float32 runs first, so outputs[0] is the reference and outputs[1] the int8 result.
    for (auto precision : { EncoderPrecision::float32, EncoderPrecision::int8 }) {
        ModelFileWeightSource source(file);
        auto encoder = Encoder::create(*config, source, precision);
        ASSERT_TRUE(encoder.ok()) << encoder.error().description;
        auto out = (*encoder)->predict(FeatureProvider { { "mel", mel }, { "mel_length", length } });
        ASSERT_TRUE(out.ok()) << out.error().description;
        outputs.push_back(*out->find("encoder"));
    }
    double error = 0, norm = 0;
    for (int64_t i = 0; i < outputs[0].count(); ++i) {
        const double want = outputs[0].data<float>()[i], d = outputs[1].data<float>()[i] - want;
        error += d * d;
        norm += want * want;
    }
    EXPECT_GT(norm, 0.0);
    // Relative L2 of int8 against float32 over the whole output must stay under 3%.
    EXPECT_LT(std::sqrt(error / norm), 0.03);
}

TEST_F(EncoderReference, AutomaticPrecisionIsTheFastestNativePathTheWeightsAllow)
{
    const auto expected = test::ExpectedProducts::here();
    // Preference order is int8, then bfloat16, then float32, depending on which products are
    // native here.
    const auto fastest = expected.int8 ? EncoderPrecision::int8
        : expected.bf16                ? EncoderPrecision::bfloat16
                                       : EncoderPrecision::float32;
    // Stored int8 weights run int8 when it is native and otherwise float32; bfloat16 is never
    // chosen for them.
    const auto storedInt8 = expected.int8 ? EncoderPrecision::int8 : EncoderPrecision::float32;
    struct Case {
        ComputeUnits units;
        ElementType stored;
        EncoderPrecision expected;
    };
    // cpuOnly keeps float32 for float weights even when they are stored as bfloat16. all and
    // cpuAndNeuralEngine take the fastest path whatever 16-bit type is stored.
    for (const Case &c : { Case { ComputeUnits::cpuOnly, ElementType::float32, EncoderPrecision::float32 },
             Case { ComputeUnits::cpuOnly, ElementType::bfloat16, EncoderPrecision::float32 },
             Case { ComputeUnits::all, ElementType::float32, fastest },
             Case { ComputeUnits::cpuAndNeuralEngine, ElementType::float16, fastest },
             Case { ComputeUnits::cpuAndNeuralEngine, ElementType::bfloat16, fastest },
             Case { ComputeUnits::cpuOnly, ElementType::int8, storedInt8 },
             Case { ComputeUnits::all, ElementType::int8, storedInt8 } }) {
        auto chosen = chooseEncoderPrecision(ModelConfiguration { c.units }, c.stored);
        ASSERT_TRUE(chosen.ok()) << chosen.error().description;
        EXPECT_EQ(*chosen, c.expected) << computeUnitsName(c.units) << ", " << elementTypeName(c.stored);
    }
    // A float32 folder (what the application imports) loads in that precision and runs.
    auto model
        = loadEncoder(openFile(dataDir + "encoder_small.bin"), ModelConfiguration { ComputeUnits::all });
    ASSERT_TRUE(model.ok()) << model.error().description;
    // A float32 file loaded with all units gets the same precision the table above picks for it.
    EXPECT_EQ(std::dynamic_pointer_cast<Encoder>(*model)->precision(), fastest);
    auto out = run(**model, features, fixtureFrames, fixtureValid);
    EXPECT_LE(relativeError(*out.find("encoder"), encoded.values, 64, 26), 5e-2);
}

TEST_F(EncoderReference, AcceptsFoldedBatchNormHalfPrecisionWeightsAndAnOutputProjection)
{
    struct Case {
        const char *name;
        std::function<void(nlohmann::json &, Tensors &)> edit;
        double tolerance;
    };
    // Folds each batch norm into the depthwise conv: s = weight / sqrt(running_var + 1e-5), each
    // kernel tap is scaled by s, and the conv bias becomes bias − running_mean · s. The batch norm
    // tensors are then removed.
    auto foldBatchNorm = [](nlohmann::json &, Tensors &t) {
        for (int layer = 0; layer < 2; ++layer) {
            const std::string p = "encoder.layers." + std::to_string(layer) + ".conv.";
            auto &w = t[p + "depthwise_conv.weight"].values; // [64, 1, 9]
            std::vector<float> bias(64);
            for (int c = 0; c < 64; ++c) {
                const double s = t[p + "batch_norm.weight"].values[c]
                    / std::sqrt(double(t[p + "batch_norm.running_var"].values[c]) + 1e-5);
                for (int k = 0; k < 9; ++k)
                    w[c * 9 + k] = static_cast<float>(w[c * 9 + k] * s);
                bias[c] = static_cast<float>(
                    t[p + "batch_norm.bias"].values[c] - t[p + "batch_norm.running_mean"].values[c] * s);
            }
            for (const char *n : { "weight", "bias", "running_mean", "running_var" })
                t.erase(p + "batch_norm." + n);
            t[p + "depthwise_conv.bias"] = { ElementType::float32, { 64 }, bias };
        }
    };
    // Walks the map in name order, giving the first tensor the 16-bit type, the next float32, and
    // so on, so both storage forms appear in one file.
    auto storeAs = [](ElementType type) {
        return [type](nlohmann::json &, Tensors &t) {
            bool odd = false;
            for (auto &[name, tensor] : t) // alternate the two 16-bit types over the tensors
                tensor.type = (odd = !odd) ? type : ElementType::float32;
        };
    };
    // Tolerances follow precision: folding only reorders float work, and float16 keeps more
    // mantissa bits than bfloat16.
    const Case cases[] = {
        { "folded batch norm", foldBatchNorm, 1e-3 },
        { "float16 weights", storeAs(ElementType::float16), 1e-2 },
        { "bfloat16 weights", storeAs(ElementType::bfloat16), 4e-2 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto model = loadModel(rewriteFixture(dir, c.edit));
        ASSERT_TRUE(model);
        auto out = run(*model, features, fixtureFrames, fixtureValid);
        EXPECT_LE(relativeError(*out.find("encoder"), encoded.values, 64, 26), c.tolerance);
    }

    // output_dim 96: a final linear map [96, 64] with bias after the last layer.
    std::vector<float> projection(96 * 64), bias(96);
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 0.125f);
    for (auto &v : projection)
        v = normal(rng);
    for (auto &v : bias)
        v = normal(rng);
    TempDir dir;
    // Adds a [96, 64] projection with bias and sets output_dim to 96; the reference is the
    // projection applied to the fixture's float32 output.
    auto model = loadModel(rewriteFixture(dir, [&](nlohmann::json &config, Tensors &t) {
        config["output_dim"] = 96;
        t["encoder.output_projection.weight"] = { ElementType::float32, { 96, 64 }, projection };
        t["encoder.output_projection.bias"] = { ElementType::float32, { 96 }, bias };
    }));
    ASSERT_TRUE(model);
    // -1 marks the time dimension, whose length depends on the input.
    EXPECT_EQ(model->description().outputs[0].shape, (std::vector<int64_t> { 1, 96, -1 }));
    auto out = run(*model, features, fixtureFrames, fixtureValid);
    std::vector<float> want(96 * 26);
    for (int o = 0; o < 96; ++o)
        for (int t = 0; t < 26; ++t) {
            // Double accumulation of bias plus projection times reference, over the 64 channels of
            // each of the 26 valid frames.
            double acc = bias[o];
            for (int c = 0; c < 64; ++c)
                acc += double(projection[o * 64 + c]) * encoded.values[c * 26 + t];
            want[o * 26 + t] = static_cast<float>(acc);
        }
    EXPECT_EQ(out.find("encoder")->shape(), (std::vector<int64_t> { 1, 96, 27 }));
    EXPECT_LE(relativeError(*out.find("encoder"), want, 96, 26), 1e-3);
}

TEST(EncoderErrors, MissingOrMisshapenTensorsAndBadConfigurationsAreRefused)
{
    struct Case {
        const char *name;
        std::function<void(nlohmann::json &, Tensors &)> edit;
        int code;
        const char *mentions;
    };
    // Each case changes one thing in the fixture and names the error code it expects and a word
    // the description must contain.
    const Case cases[] = {
        { "missing tensor",
            [](nlohmann::json &, Tensors &t) { t.erase("encoder.layers.1.self_attn.linear_v.weight"); },
            ModelError::missingTensor, "encoder.layers.1.self_attn.linear_v.weight" },
        { "wrong shape",
            [](nlohmann::json &, Tensors &t) {
                // A 4-D shape where the depthwise weight is 3-D must be reported as a mismatch
                // that names the tensor.
                t["encoder.layers.0.conv.depthwise_conv.weight"].shape = { 64, 1, 3, 3 };
            },
            ModelError::tensorMismatch, "encoder.layers.0.conv.depthwise_conv.weight" },
        { "no batch norm, no folded bias",
            [](nlohmann::json &, Tensors &t) { t.erase("encoder.layers.0.conv.batch_norm.weight"); },
            ModelError::invalidConfiguration, "conv.depthwise_conv.bias" },
        { "layer biases",
            [](nlohmann::json &, Tensors &t) {
                // A bias tensor that the configuration does not use must be refused with a message
                // naming use_bias.
                t["encoder.layers.0.feed_forward1.linear1.bias"]
                    = { ElementType::float32, { 256 }, std::vector<float>(256) };
            },
            ModelError::invalidConfiguration, "use_bias" },
        { "config disagrees with the tensors", [](nlohmann::json &c, Tensors &) { c["d_model"] = 128; },
            ModelError::tensorMismatch, "shape" },
        { "unsupported subsampling", [](nlohmann::json &c, Tensors &) { c["subsampling"] = "striding"; },
            ModelError::invalidConfiguration, "subsampling" },
        { "missing key", [](nlohmann::json &c, Tensors &) { c.erase("n_heads"); },
            ModelError::invalidConfiguration, "n_heads" },
        { "heads do not divide d_model", [](nlohmann::json &c, Tensors &) { c["n_heads"] = 5; },
            ModelError::invalidConfiguration, "n_heads" },
        { "limited attention context",
            [](nlohmann::json &c, Tensors &) {
                // A limited left context of 64 frames is refused, naming the key.
                c["att_context_size"] = { 64, 0 };
            },
            ModelError::invalidConfiguration, "att_context_size" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto path = rewriteFixture(dir, c.edit);
        auto file = openFile(path);
        ASSERT_TRUE(file);
        auto model = loadEncoder(file, ModelConfiguration { ComputeUnits::cpuOnly });
        ASSERT_FALSE(model.ok());
        EXPECT_EQ(model.error().domain, "ModelError");
        EXPECT_EQ(model.error().code, c.code) << model.error().description;
        // The description must name what is wrong, such as the tensor, the key or the shape.
        EXPECT_NE(model.error().description.find(c.mentions), std::string::npos) << model.error().description;
    }
}

TEST(EncoderErrors, BadInputsAreRefused)
{
    auto model = loadModel(dataDir + "encoder_small.bin");
    ASSERT_TRUE(model);
    auto mel = MultiArray::allocate({ 1, 128, 40 }, ElementType::float32);
    auto narrow = MultiArray::allocate({ 1, 80, 40 }, ElementType::float32);
    auto length = [](double v) {
        auto a = MultiArray::allocate({ 1 }, ElementType::int32);
        a.set(0, v);
        return a;
    };
    // Each input is refused as invalidInput at predict time, after a successful load.
    const std::pair<const char *, FeatureProvider> cases[] = {
        { "no mel", FeatureProvider { { "mel_length", length(40) } } },
        { "no length", FeatureProvider { { "mel", mel } } },
        { "wrong mel width", FeatureProvider { { "mel", narrow }, { "mel_length", length(40) } } },
        { "length beyond the input", FeatureProvider { { "mel", mel }, { "mel_length", length(41) } } },
        { "negative length", FeatureProvider { { "mel", mel }, { "mel_length", length(-1) } } },
    };
    for (const auto &[name, inputs] : cases) {
        SCOPED_TRACE(name);
        auto out = model->predict(inputs);
        ASSERT_FALSE(out.ok());
        EXPECT_TRUE(out.error().is(ModelError::domain, ModelError::invalidInput)) << out.error().description;
    }
}

TEST(EncoderConfig, FramesFollowTheStrideTwoStages)
{
    EncoderConfig c;
    // Each stage halves and rounds up: 1501 goes to 751, then 376, then 188; 501 goes to 251, then
    // 126, then 63; and 0 stays 0.
    const std::pair<int64_t, int64_t> frames[]
        = { { 0, 0 }, { 1, 1 }, { 8, 1 }, { 9, 2 }, { 203, 26 }, { 211, 27 }, { 1501, 188 }, { 501, 63 } };
    for (auto [in, out] : frames)
        EXPECT_EQ(c.encoderFrames(in), out) << in;
    c.subsamplingFactor = 4;
    // With factor 4 there are two stages: 9 goes to 5, then 3.
    EXPECT_EQ(c.encoderFrames(9), 3);
    EXPECT_EQ(c.subsampledFeatures(), 32);
}

// int8 and bfloat16 asked for by name where they would not run natively are refused
// before any weight is read, with a sentence naming what is missing.
TEST_F(EncoderReference, ExplicitReducedPrecisionNeedsItsNativeProducts)
{
    const auto expected = test::ExpectedProducts::here();
    struct Case {
        ComputePrecision precision;
        bool native;
        const char *feature;
    };
    for (const Case &c : { Case { ComputePrecision::int8, expected.int8, "AVX-512 VNNI" },
             Case { ComputePrecision::bfloat16, expected.bf16, "AVX-512 BF16" } }) {
        ModelConfiguration configuration;
        configuration.precision = c.precision;
        auto model = loadEncoder(openFile(dataDir + "encoder_small.bin"), configuration);
        ASSERT_EQ(model.ok(), c.native) << c.feature;
        if (!c.native) {
            EXPECT_TRUE(model.error().is(ModelError::domain, ModelError::invalidConfiguration));
            EXPECT_NE(model.error().description.find(c.feature), std::string::npos)
                << model.error().description;
            // The refusal must be the sentence naming the missing feature, not a message
            // mentioning a "primitive".
            EXPECT_EQ(model.error().description.find("primitive"), std::string::npos)
                << model.error().description;
        }
    }
}

// int8 products over more inputs than an int32 sum can hold are refused before any
// weight is read; up to the limit they are not refused for their width.
TEST(EncoderConfigTest, Int8IsRefusedAboveTheWidthItsSumsHold)
{
    // has reports nothing and every tensor request fails, so creation always fails; the test only
    // looks at whether the failure cites int32 overflow. That shows the width check runs before
    // any weight is asked for.
    struct NoWeights final : EncoderWeightSource {
        bool has(const std::string &) const override { return false; }
        Result<TensorView> tensor(const std::string &name, const std::vector<int64_t> &) override
        {
            return ModelError::invalidConfigurationError("test", "no weights: " + name);
        }
    };
    struct Case {
        int64_t dModel;
        int64_t factor;
        bool refusedForWidth;
    };
    // With factor 16, dModel times factor gives 65536, 65792, 69632 and 131072; the limit lies
    // between the second and third case.
    for (const Case &c : { Case { 4096, 16, false }, Case { 4112, 16, false }, Case { 4352, 16, true },
             Case { 8192, 16, true } }) {
        EncoderConfig config;
        config.dModel = c.dModel;
        config.ffExpansionFactor = c.factor;
        NoWeights none;
        auto encoder = Encoder::create(config, none, EncoderPrecision::int8);
        ASSERT_FALSE(encoder.ok());
        EXPECT_EQ(encoder.error().description.find("could overflow their int32 sums") != std::string::npos,
            c.refusedForWidth)
            << config.ffWidth() << ": " << encoder.error().description;
    }
}
