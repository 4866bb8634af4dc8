// SPDX-License-Identifier: MIT
#include "engine/runtime/MultiArray.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace korvane;

TEST(MultiArray, AllocateIsAlignedZeroedAndContiguous)
{
    // 2 * 3 * 5 = 30 elements in row-major order give strides {15, 5, 1}.
    auto array = MultiArray::allocate({2, 3, 5}, ElementType::float32);
    ASSERT_FALSE(array.empty());
    EXPECT_TRUE(array.ownsMemory());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(array.data()) % 64, 0u);
    EXPECT_EQ(array.strides(), (std::vector<int64_t>{15, 5, 1}));
    EXPECT_EQ(array.count(), 30);
    EXPECT_EQ(array.extent(), 30);
    EXPECT_TRUE(array.isContiguous());
    for (int64_t i = 0; i < 30; ++i)
        ASSERT_EQ(array.get(i), 0.0);
    EXPECT_EQ(array.describe(), "[2, 3, 5] float32");
}

TEST(MultiArray, GetAndSetFollowStrides)
{
    // [2, 3] with rows padded to 4 elements.
    auto array = MultiArray::allocate({2, 3}, ElementType::int32, true, {4, 1});
    ASSERT_FALSE(array.empty());
    EXPECT_FALSE(array.isContiguous());
    EXPECT_EQ(array.extent(), 8);
    for (int64_t i = 0; i < 6; ++i)
        array.set(i, static_cast<double>(i + 1));
    const auto *raw = array.data<int32_t>();
    EXPECT_EQ((std::vector<int32_t>(raw, raw + 8)), (std::vector<int32_t>{1, 2, 3, 0, 4, 5, 6, 0}));
    EXPECT_EQ(array.get(4), 5.0);
    EXPECT_EQ(array.describe(), "[2, 3] int32 strides [4, 1]");
}

TEST(MultiArray, CopiesShareMemoryAndViewsKeepTheirOwnerAlive)
{
    MultiArray view;
    {
        auto owner = MultiArray::allocate({4}, ElementType::float32);
        // Copying shares the buffer, so a write through the copy shows in the owner.
        auto copy = owner;
        copy.set(2, 7.0);
        EXPECT_EQ(owner.get(2), 7.0);
        // The no-op deleter captures owner by value, so the buffer lives as long as some copy of
        // keep does.
        std::shared_ptr<void> keep(owner.data(), [owner](void *) {});
        view = MultiArray::view(owner.data<float>() + 1, {2}, ElementType::float32, {}, keep);
    }
    // The owner is gone; the view's keep-alive still holds its memory.
    EXPECT_FALSE(view.ownsMemory());
    EXPECT_EQ(view.get(1), 7.0);
}

TEST(MultiArray, ZeroOnAStridedViewTouchesOnlyItsElements)
{
    // A [1, 3, 1] column of a [1, 3, 4] array (frame 2): strides [12, 4, 1]. Its
    // nominal extent (12) reaches past the source from offset 2, so it must not be
    // cleared as a block.
    std::vector<float> source(12, 1.0f);
    // The view's element j lies at offset 2 + 4j, so zero() must clear offsets 2, 6 and 10 and
    // nothing else.
    auto column = MultiArray::view(source.data() + 2, {1, 3, 1}, ElementType::float32, {12, 4, 1});
    column.zero();
    const std::vector<float> expected{1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 1};
    EXPECT_EQ(source, expected);
}

TEST(MultiArray, RejectsImpossibleShapes)
{
    EXPECT_TRUE(MultiArray::allocate({-1, 3}, ElementType::float32).empty());
    // Giving one stride for two dimensions is rejected.
    EXPECT_TRUE(MultiArray::allocate({2, 3}, ElementType::float32, true, {3}).empty());
    // INT64_MAX / 2 * 4 elements overflow the size, so allocate returns an empty array.
    EXPECT_TRUE(MultiArray::allocate({INT64_MAX / 2, 4}, ElementType::float32).empty());
    EXPECT_TRUE(MultiArray().empty());
    EXPECT_EQ(MultiArray().count(), 0);
}
