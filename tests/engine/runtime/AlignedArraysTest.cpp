// SPDX-License-Identifier: MIT
#include "engine/runtime/AlignedArrays.h"

#include <gtest/gtest.h>

using namespace korvane;
using Strides = std::vector<int64_t>;

// For rank two or more, the innermost row is padded to a multiple of 16 elements, and each outer
// stride is the padded row times the inner dimensions. A rank-one shape keeps stride 1 with no
// padding.
TEST(AlignedArrays, AlignedStridesPadTheInnermostRowToTiles)
{
    // Example: {3, 17} pads the row of 17 up to 32. {1, 640, 1} pads the innermost size 1 up to
    // 16, giving 16 and then 640 × 16 = 10240. A row of 640 is already a multiple of 16 and stays
    // as it is.
    const std::pair<Strides, Strides> cases[] = {
        { { 1, 640, 1 }, { 10240, 16, 1 } },
        { { 2, 100 }, { 112, 1 } },
        { { 2, 1, 640 }, { 640, 640, 1 } },
        { { 3, 17 }, { 32, 1 } },
        { { 2, 3, 16 }, { 48, 16, 1 } },
        { { 7 }, { 1 } },
        { {}, {} },
    };
    for (const auto &[shape, strides] : cases)
        EXPECT_EQ(AlignedArrays::alignedStrides(shape), strides);
}

TEST(AlignedArrays, CreateAlignedArrayUsesThoseStridesAndClears)
{
    // The extent covers the padded buffer, 1 × 10240 elements, not the 640 logical ones. The zero
    // check runs over every slot, padding included.
    auto created = AlignedArrays::createAlignedArray({ 1, 640, 1 }, ElementType::float32);
    ASSERT_TRUE(created.ok());
    const MultiArray &array = *created;
    EXPECT_EQ(array.strides(), (Strides { 10240, 16, 1 }));
    EXPECT_EQ(array.extent(), 10240);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(array.data()) % AlignedArrays::alignment, 0u);
    for (int64_t i = 0; i < array.extent(); ++i)
        ASSERT_EQ(array.data<float>()[i], 0.0f);
    // Logical element 5 lives at offset 5 * 16.
    MultiArray copy = array;
    // Writing through the copy shows up in the original, so copying a `MultiArray` shares its
    // buffer rather than duplicating it.
    copy.set(5, 2.5);
    EXPECT_EQ(array.data<float>()[80], 2.5f);

    // Element sizes follow the type's width in bytes: 2 for float16, 8 for float64 and 4 for
    // int32.
    EXPECT_EQ(AlignedArrays::getElementSize(ElementType::float16), 2u);
    EXPECT_EQ(AlignedArrays::getElementSize(ElementType::float64), 8u);
    EXPECT_EQ(AlignedArrays::getElementSize(ElementType::int32), 4u);

    // Under `alignedStrides` the shape needs INT64_MAX / 4 × 64 elements, far more than fit.
    // Creation reports `allocationFailed` instead of crashing.
    auto impossible = AlignedArrays::createAlignedArray({ INT64_MAX / 4, 64 }, ElementType::float32);
    ASSERT_FALSE(impossible.ok());
    EXPECT_TRUE(impossible.error().is(
        AlignedArrays::errorDomain, AlignedArrays::AlignedArrayError::allocationFailed));
}

TEST(AlignedArrays, ZeroCopyViewsShareMemoryAndStayInsideTheSource)
{
    auto source = *AlignedArrays::createAlignedArray({ 2, 100 }, ElementType::float32); // extent 224
    // Offset 112 is where row 1 begins, because the source rows are padded from 100 to 112
    // elements.
    auto row = AlignedArrays::createZeroCopyView(source, 112, { 1, 100 });
    ASSERT_TRUE(row.ok());
    EXPECT_FALSE(row->ownsMemory());
    MultiArray view = *row;
    // Logical element 3 of the view is element 103 of the source (row 1, column 3), stored at 112
    // + 3 = 115 in the buffer.
    view.set(3, 9.0);
    EXPECT_EQ(source.get(103), 9.0);
    EXPECT_EQ(source.data<float>()[115], 9.0f);

    // Each view must end inside the source's 224 elements, and a negative offset is rejected
    // outright.
    const struct {
        int64_t offset;
        Strides shape, strides;
    } outside[] = {
        { 113, { 1, 100 }, {} }, // 113 + 112 > 224
        { 0, { 3, 100 }, {} }, // 336 > 224
        { 0, { 1, 300 }, { 300, 1 } }, // explicit strides, too long
        { -1, { 1, 4 }, { 4, 1 } },
    };
    // Every out-of-range view fails with `invalidShape` and never yields an array pointing past
    // the source.
    for (const auto &c : outside) {
        auto bad = AlignedArrays::createZeroCopyView(source, c.offset, c.shape, c.strides);
        ASSERT_FALSE(bad.ok()) << c.offset;
        EXPECT_TRUE(
            bad.error().is(AlignedArrays::errorDomain, AlignedArrays::AlignedArrayError::invalidShape));
    }
}

TEST(AlignedArrays, ConvertToFloat16AcceptsOnlyFloat32)
{
    auto source = MultiArray::allocate({ 2, 3 }, ElementType::float32);
    // The values -1.0 to 1.5 in steps of 0.5 are exact in float16, so after conversion they
    // compare equal rather than near.
    for (int i = 0; i < 6; ++i)
        source.set(i, 0.5 * i - 1.0);
    auto halves = AlignedArrays::convertToFloat16(source);
    ASSERT_TRUE(halves.ok());
    EXPECT_EQ(halves->type(), ElementType::float16);
    EXPECT_EQ(halves->shape(), (Strides { 2, 3 }));
    // The float16 result uses padded strides: a row of 3 becomes 16.
    EXPECT_EQ(halves->strides(), (Strides { 16, 1 }));
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(halves->get(i), 0.5 * i - 1.0);

    // Only float32 input converts. An int32 array fails with `unsupportedDataType` and the exact
    // description checked below.
    auto ints = MultiArray::allocate({ 2 }, ElementType::int32);
    auto refused = AlignedArrays::convertToFloat16(ints);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is(
        AlignedArrays::errorDomain, AlignedArrays::AlignedArrayError::unsupportedDataType));
    EXPECT_EQ(refused.error().description, "Unsupported data type for conversion");
}
