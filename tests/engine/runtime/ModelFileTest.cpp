// SPDX-License-Identifier: MIT
#include "engine/runtime/ModelFile.h"

#include "engine/runtime/Model.h"
#include "engine/runtime/ModelError.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

using namespace korvane;
using pallex::test::TempDir;

namespace {

// A file in the model-file layout with a hand-written header: header padded so that
// the data starts on a 64-byte boundary unless `pad` is false.
std::string rawFile(const std::string &header, const std::string &data, bool pad = true)
{
    // The header is padded with spaces until the 8-byte length plus the header is a multiple of
    // 64. For "{}": 8 + 2 = 10, so 54 spaces are added, giving 64.
    std::string text = header;
    if (pad)
        while ((8 + text.size()) % 64 != 0)
            text += ' ';
    // The 8-byte prefix holds the padded header's length, least significant byte first.
    std::string out(8, '\0');
    const uint64_t n = text.size();
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<char>(n >> (8 * i));
    return out + text + data;
}

// This gives the same length encoding without a header, used to build files whose length lies
// about what follows.
std::string lengthPrefix(uint64_t n)
{
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<char>(n >> (8 * i));
    return out;
}

} // namespace

TEST(ModelFile, RoundTripsMetadataAndTensorsOfEveryKindOfAdd)
{
    TempDir dir;
    const auto path = dir / "coremldata.bin";
    // 37 floats starting at 0.5 take 148 bytes, not a multiple of 64, so the next tensor's start
    // tests the writer's alignment.
    std::vector<float> weights(37);
    std::iota(weights.begin(), weights.end(), 0.5f);
    const int32_t ids[] = {3, -1, 8192};
    std::vector<uint16_t> halves(1000, 0x3c00);

    ModelFileWriter writer;
    writer.setMetadata("format", "korvane-model");
    writer.setMetadata("config", R"({"features": 128})");
    writer.addTensor("a.weight", ElementType::float32, {37}, weights.data());
    // Each kind of add is used once: a plain tensor, a reference, a fill callback and an empty
    // tensor.
    writer.addTensorReference("b.ids", ElementType::int32, {1, 3}, ids);
    int fillCalls = 0;
    // The callback receives the destination and its size, 10 * 100 elements * 2 bytes = 2000, and
    // counts how often it is called.
    writer.addTensorFill("c.big", ElementType::float16, {10, 100}, [&](void *destination, std::size_t bytes) -> Result<void> {
        ++fillCalls;
        EXPECT_EQ(bytes, 2000u);
        std::memcpy(destination, halves.data(), bytes);
        return {};
    });
    // Shape {0, 4} has zero elements, so a null data pointer is accepted and the tensor reads back
    // with 0 bytes.
    writer.addTensor("d.empty", ElementType::float32, {0, 4}, nullptr);
    ASSERT_TRUE(writer.write(path).ok());
    // One call after write shows that the fill runs during write, exactly once.
    EXPECT_EQ(fillCalls, 1);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    auto opened = ModelFile::open(path);
    ASSERT_TRUE(opened.ok()) << opened.error().description;
    const auto &file = **opened;
    EXPECT_EQ(file.metadataValue("format"), "korvane-model");
    EXPECT_EQ(file.metadataValue("config"), R"({"features": 128})");
    // An absent key yields an empty string rather than an error.
    EXPECT_EQ(file.metadataValue("absent"), "");
    // Names come back in the order a, b, c, d.
    EXPECT_EQ(file.tensorNames(), (std::vector<std::string>{"a.weight", "b.ids", "c.big", "d.empty"}));

    auto a = file.tensor("a.weight", {37});
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->type, ElementType::float32);
    // Tensor data in the opened file starts on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a->data) % 64, 0u);
    EXPECT_EQ(std::memcmp(a->data, weights.data(), 37 * 4), 0);
    auto b = file.tensor("b.ids");
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->shape, (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(static_cast<const int32_t *>(b->data)[2], 8192);
    auto c = file.tensor("c.big");
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->count(), 1000);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c->data) % 64, 0u);
    EXPECT_EQ(std::memcmp(c->data, halves.data(), 2000), 0);
    EXPECT_EQ(file.tensor("d.empty")->bytes, 0u);

    // Passing an expected shape makes tensor() check it; a mismatch is tensorMismatch, and both
    // shapes appear in the message.
    auto wrongShape = file.tensor("a.weight", {36});
    ASSERT_FALSE(wrongShape.ok());
    EXPECT_TRUE(wrongShape.error().is(ModelError::domain, ModelError::tensorMismatch));
    EXPECT_NE(wrongShape.error().description.find("has shape [37], expected [36]"), std::string::npos);
    auto missing = file.tensor("nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(ModelError::domain, ModelError::missingTensor));
    // The missing-tensor message names the file it looked in.
    EXPECT_NE(missing.error().description.find(path.string()), std::string::npos);
}

TEST(ModelFile, WriterReportsBadTensorsAndFailedFillsAndLeavesNothing)
{
    TempDir dir;
    const auto path = dir / "coremldata.bin";
    const float x[2] = {1, 2};
    {
        ModelFileWriter writer;
        writer.addTensor("w", ElementType::float32, {2}, x);
        // The duplicate name is only reported by write, as writeFailed with "added twice".
        writer.addTensor("w", ElementType::float32, {2}, x);
        auto written = writer.write(path);
        ASSERT_FALSE(written.ok());
        EXPECT_TRUE(written.error().is(ModelError::domain, ModelError::writeFailed));
        EXPECT_NE(written.error().description.find("added twice"), std::string::npos);
    }
    {
        ModelFileWriter writer;
        // A negative dimension also makes write fail.
        writer.addTensor("w", ElementType::float32, {2, -1}, x);
        EXPECT_FALSE(writer.write(path).ok());
    }
    {
        ModelFileWriter writer;
        writer.addTensor("w", ElementType::float32, {2}, x);
        // The fill's own error reaches the caller with its description unchanged.
        writer.addTensorFill("z", ElementType::float32, {4}, [](void *, std::size_t) -> Result<void> {
            return Error{"ImportError", 3, "checkpoint truncated"};
        });
        auto written = writer.write(path);
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error().description, "checkpoint truncated");
    }
    // None of the three failed writes leaves a file, final or temporary, in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

TEST(ModelFile, DamagedFilesAreClearErrorsNeverOutOfBoundsReads)
{
    // This fragment describes a float32 tensor of shape [2], which is 8 bytes.
    const std::string f32x2 = R"("dtype":"F32","shape":[2])";
    const std::string data64(64, '\x11');
    struct Case {
        const char *name;
        std::string bytes;
        const char *problem; // expected in the description
    };
    // Each case damages one thing. "offsets past the data" asks for bytes 60..68 of 64; "shape and
    // bytes disagree" gives 12 bytes to 2 * 4 = 8; "overflowing shape" has 2^32 * 2^32 elements,
    // past 64 bits; "unaligned data" leaves the data at byte 8 + 2 = 10; "misaligned tensor"
    // starts at offset 4.
    const Case cases[] = {
        {"empty file", "", "too short for a header"},
        {"truncated length", std::string(5, '\0'), "too short for a header"},
        {"header past the end", lengthPrefix(1000) + "{}", "runs past the end of the file"},
        {"truncated header", rawFile(R"({"w":{)" + f32x2 + R"(,"data_offsets":[0,8]}})", data64).substr(0, 40),
         "runs past the end of the file"},
        {"huge header length", lengthPrefix(UINT64_MAX) + std::string(64, ' '), "runs past the end"},
        {"invalid JSON", rawFile(R"({"w": {"dtype": "F32", )", data64), "not valid JSON"},
        {"not an object", rawFile("[1, 2]", data64), "not a JSON object"},
        {"unaligned data", rawFile("{}", "", false), "64-byte boundary"},
        {"metadata not strings", rawFile(R"({"__metadata__":{"version":1}})", ""), "not a string"},
        {"unknown dtype", rawFile(R"({"w":{"dtype":"F8","shape":[2],"data_offsets":[0,2]}})", data64),
         "unknown dtype 'F8'"},
        {"negative dimension", rawFile(R"({"w":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", data64),
         "invalid shape"},
        {"missing offsets", rawFile(R"({"w":{)" + f32x2 + "}}", data64), "no valid data_offsets"},
        {"offsets past the data", rawFile(R"({"w":{)" + f32x2 + R"(,"data_offsets":[60,68]}})", data64),
         "outside the 64 bytes"},
        {"reversed offsets", rawFile(R"({"w":{)" + f32x2 + R"(,"data_offsets":[8,0]}})", data64), "outside"},
        {"truncated data", rawFile(R"({"w":{)" + f32x2 + R"(,"data_offsets":[0,8]}})", "\x01\x02\x03"),
         "outside the 3 bytes"},
        {"shape and bytes disagree", rawFile(R"({"w":{)" + f32x2 + R"(,"data_offsets":[0,12]}})", data64),
         "needs 8 bytes but has 12"},
        {"overflowing shape",
         rawFile(R"({"w":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", data64),
         "needs too many bytes"},
        {"overlapping tensors",
         rawFile(R"({"a":{"dtype":"F32","shape":[16],"data_offsets":[0,64]},"b":{)" + f32x2 +
                     R"(,"data_offsets":[0,8]}})",
                 std::string(128, '\0')),
         "overlap"},
        {"misaligned tensor", rawFile(R"({"w":{)" + f32x2 + R"(,"data_offsets":[4,12]}})", data64),
         "64-byte boundary"},
    };
    // Every case overwrites the same path in one folder.
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "coremldata.bin";
        pallex::test::writeFile(path, c.bytes);
        auto opened = ModelFile::open(path);
        ASSERT_FALSE(opened.ok());
        // Every kind of damage is corruptFile, and the description must name both the path and the
        // specific problem.
        EXPECT_TRUE(opened.error().is(ModelError::domain, ModelError::corruptFile)) << opened.error().description;
        EXPECT_NE(opened.error().description.find(path.string()), std::string::npos);
        EXPECT_NE(opened.error().description.find(c.problem), std::string::npos) << opened.error().description;
    }
    auto missing = ModelFile::open(dir / "absent.bin");
    ASSERT_FALSE(missing.ok());
    // A file that does not exist is unreadableFile, kept apart from corruptFile.
    EXPECT_TRUE(missing.error().is(ModelError::domain, ModelError::unreadableFile));
}

TEST(ModelLoad, RejectsFoldersThatAreNotModelsOfOurFormat)
{
    TempDir dir;
    // An empty folder fails before any parsing, with the exact message checked below.
    auto noFile = Model::load(dir.path());
    ASSERT_FALSE(noFile.ok());
    EXPECT_TRUE(noFile.error().is(ModelError::domain, ModelError::missingModelFile));
    EXPECT_EQ(noFile.error().description, "Missing coremldata.bin in model folder: " + dir.path().string());

    struct Case {
        std::map<std::string, std::string> metadata;
        const char *problem;
    };
    // Each case breaks one of format, version or kind. The first has no format, so the message
    // shows it as ''.
    const Case cases[] = {
        {{{"version", "1"}, {"kind", "decoder"}}, "format ''"},
        {{{"format", "korvane-model"}, {"version", "2"}, {"kind", "decoder"}}, "version '2'"},
        {{{"format", "korvane-model"}, {"version", "1"}, {"kind", "vocoder"}}, "unknown network kind 'vocoder'"},
    };
    for (const auto &c : cases) {
        ModelFileWriter writer;
        for (const auto &[k, v] : c.metadata)
            writer.setMetadata(k, v);
        // The writer accepts any metadata; the rejection, unsupportedFile, comes from Model::load.
        ASSERT_TRUE(writer.write(dir / "coremldata.bin").ok());
        auto loaded = Model::load(dir.path());
        ASSERT_FALSE(loaded.ok());
        EXPECT_TRUE(loaded.error().is(ModelError::domain, ModelError::unsupportedFile));
        EXPECT_NE(loaded.error().description.find(c.problem), std::string::npos) << loaded.error().description;
    }
}
