// SPDX-License-Identifier: MIT
#include "engine/import/TorchCheckpoint.h"

#include "engine/import/CheckpointBuilder.h"
#include "engine/import/ImportError.h"
#include "engine/import/TarArchive.h"
#include "engine/runtime/ElementType.h"
#include "support/TempDir.h"
#include "tests/engine/import/ImportErrorAssertions.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>

using namespace korvane;
using pallex::test::failsWithImportError;

namespace {

const std::filesystem::path referenceDir = std::filesystem::path(PALLEX_TEST_DATA_DIR) / "reference";

// The checkpoint member of the fixture archive.
std::string fixtureCheckpoint()
{
    const std::string nemo = pallex::test::readFile(referenceDir / "small.nemo");
    auto tar = TarArchive::parse(reinterpret_cast<const uint8_t *>(nemo.data()), nemo.size(), "small.nemo");
    if (!tar.ok() || tar->find("model_weights.ckpt") == nullptr)
        return {};
    const TarMember *member = tar->find("model_weights.ckpt");
    return nemo.substr(member->offset, member->size);
}

Result<TorchCheckpoint> parse(const std::string &bytes)
{
    return TorchCheckpoint::parse(
        reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), "weights.ckpt");
}

double valueAt(const CheckpointTensor &tensor, std::size_t index)
{
    if (tensor.type == StorageType::int64) {
        int64_t v;
        std::memcpy(&v, tensor.data + index * 8, 8);
        return static_cast<double>(v);
    }
    float v;
    std::memcpy(&v, tensor.data + index * 4, 4);
    return v;
}

} // namespace

// Every tensor of the fixture matches the listing written next to it by the reference
// tools (torch's own view of the same state dict): order, names, dtypes, shapes, sampled
// values and sums.
TEST(TorchCheckpointTest, ReadsEveryTensorOfTheFixtureAsTorchDoes)
{
    const std::string bytes = fixtureCheckpoint();
    ASSERT_FALSE(bytes.empty());
    auto checkpoint = parse(bytes);
    ASSERT_TRUE(checkpoint.ok()) << checkpoint.error().description;

    const auto listing
        = nlohmann::json::parse(pallex::test::readFile(referenceDir / "small-tensors.json"))["tensors"];
    ASSERT_EQ(checkpoint->tensors().size(), listing.size());
    for (std::size_t i = 0; i < listing.size(); ++i) {
        const auto &want = listing[i];
        const CheckpointTensor &got = checkpoint->tensors()[i];
        const std::string name = want["name"];
        ASSERT_EQ(got.name, name);
        EXPECT_EQ(storageTypeName(got.type), want["dtype"].get<std::string>()) << name;
        EXPECT_EQ(got.shape, want["shape"].get<std::vector<int64_t>>()) << name;
        EXPECT_EQ(got.bytes, static_cast<std::size_t>(got.count()) * storageTypeSize(got.type)) << name;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(got.data) % 64, reinterpret_cast<uintptr_t>(bytes.data()) % 64)
            << name;
        for (const auto &[index, value] : want["values"].items())
            EXPECT_EQ(valueAt(got, std::stoul(index)), value.get<double>()) << name << "[" << index << "]";
        if (got.type == StorageType::float32) {
            double sum = 0;
            for (int64_t k = 0; k < got.count(); ++k)
                sum += valueAt(got, static_cast<std::size_t>(k));
            EXPECT_NEAR(sum, want["sum"].get<double>(), 1e-6 * (1 + std::abs(want["sum"].get<double>())))
                << name;
        }
    }
    ASSERT_NE(checkpoint->find("joint.joint_net.2.weight"), nullptr);
    EXPECT_EQ(checkpoint->find("joint.joint_net.2.weight")->shape, (std::vector<int64_t> { 8198, 32 }));
}

TEST(TorchCheckpointTest, RefusesBrokenContainers)
{
    const std::string bytes = fixtureCheckpoint();
    ASSERT_FALSE(bytes.empty());
    // The pickle's entry name, to damage the data it points at.
    auto checkpoint = parse(bytes);
    ASSERT_TRUE(checkpoint.ok());
    std::string noStorage = bytes;
    const auto storageName = noStorage.find("/data/0");
    ASSERT_NE(storageName, std::string::npos);
    // Renaming the storage entry in the central directory (the last occurrence) hides it.
    const auto central = noStorage.rfind("/data/0");
    noStorage[central + 6] = 'X';
    struct Case {
        const char *what;
        std::string bytes;
        int code;
        const char *problem;
    } cases[] = {
        { "not a ZIP", std::string(4096, 'z'), ImportError::damagedFile, "not a ZIP file" },
        { "cut short", bytes.substr(0, bytes.size() / 2), ImportError::damagedFile, "not a ZIP file" },
        { "storage entry missing", noStorage, ImportError::damagedFile, "the storage '0' of tensor" },
    };
    for (const auto &c : cases) {
        auto result = parse(c.bytes);
        EXPECT_TRUE(failsWithImportError(result, c.code, { "weights.ckpt", c.problem })) << c.what;
    }
}

// Counts and offsets chosen so that a product wraps around 64 bits: a storage of 2^62
// four-byte elements "fits" in 8 bytes once count x size wraps to 0, and an offset of
// 2^40 elements points far outside the bytes.
TEST(TorchCheckpointTest, RefusesStorageCountsAndOffsetsThatOverflow)
{
    using pallex::test::FakeTensor;
    const std::string storage("\x01\x01\x01\x01\x02\x02\x02\x02", 8);
    struct Case {
        const char *what;
        FakeTensor tensor;
    } cases[] = {
        { "count x size wraps to 0", { "w", "0", "FloatStorage", int64_t(1) << 62, 0, { 4 }, { 1 } } },
        { "count x size wraps, far offset",
            { "w", "0", "FloatStorage", int64_t(1) << 62, int64_t(1) << 40, { 2 }, { 1 } } },
        { "wraps for 8-byte elements", { "w", "0", "DoubleStorage", int64_t(1) << 61, 0, { 1 }, { 1 } } },
        { "offset past the storage", { "w", "0", "FloatStorage", 2, 3, { 1 }, { 1 } } },
        { "tensor longer than the storage", { "w", "0", "FloatStorage", 2, 1, { 2 }, { 1 } } },
        { "count larger than the entry", { "w", "0", "FloatStorage", 3, 0, { 1 }, { 1 } } },
    };
    for (const auto &c : cases) {
        const std::string bytes
            = pallex::test::CheckpointBuilder::checkpoint({ c.tensor }, { { "0", storage } });
        auto result = parse(bytes);
        EXPECT_TRUE(failsWithImportError(
            result, ImportError::damagedFile, { "tensor 'w' lies outside its storage '0'" }))
            << c.what;
    }

    // The same builder's honest tensor is read, so the cases above fail for their lie.
    const std::string honestBytes = pallex::test::CheckpointBuilder::checkpoint(
        { { "w", "0", "FloatStorage", 2, 1, { 1 }, { 1 } } }, { { "0", storage } });
    auto honest = parse(honestBytes);
    ASSERT_TRUE(honest.ok()) << honest.error().description;
    ASSERT_EQ(honest->tensors().size(), 1u);
    EXPECT_EQ(honest->tensors()[0].data[0], 2); // the second element
    EXPECT_EQ(honest->tensors()[0].bytes, 4u);
}

// Thousands of tensors, each in its own storage entry, found through the archive's index.
TEST(TorchCheckpointTest, ReadsACheckpointOfManyTensors)
{
    std::vector<pallex::test::FakeTensor> tensors;
    std::vector<std::pair<std::string, std::string>> storages;
    for (int i = 0; i < 3000; ++i) {
        std::string name = "t";
        name += std::to_string(i);
        tensors.push_back({ name, std::to_string(i), "FloatStorage", 1, 0, { 1 }, { 1 } });
        storages.emplace_back(std::to_string(i), std::string(4, char(i)));
    }
    // The tensors point into the checkpoint's bytes: they must outlive the result.
    const std::string bytes = pallex::test::CheckpointBuilder::checkpoint(tensors, storages);
    auto result = parse(bytes);
    ASSERT_TRUE(result.ok()) << result.error().description;
    ASSERT_EQ(result->tensors().size(), 3000u);
    const CheckpointTensor *last = result->find("t2999");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(static_cast<uint8_t>(last->data[0]), uint8_t(2999 & 0xFF));
}
