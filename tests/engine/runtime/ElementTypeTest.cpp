// SPDX-License-Identifier: MIT
#include "engine/runtime/ElementType.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

using namespace korvane;

// Each listed type must map to its name and to its safetensors dtype and back again; a string with
// no matching type gives an empty optional rather than some fallback type.
TEST(ElementType, NamesAndDtypesRoundTrip)
{
    for (auto type : {ElementType::float32, ElementType::float16, ElementType::bfloat16, ElementType::int32,
                      ElementType::int8, ElementType::float64}) {
        EXPECT_EQ(elementTypeFromName(elementTypeName(type)), type);
        EXPECT_EQ(elementTypeFromSafetensors(safetensorsDtype(type)), type);
    }
    EXPECT_EQ(safetensorsDtype(ElementType::bfloat16), "BF16");
    EXPECT_FALSE(elementTypeFromSafetensors("F8_E4M3").has_value());
    EXPECT_FALSE(elementTypeFromName("float").has_value());
}

TEST(ElementType, EveryHalfSurvivesARoundTripThroughFloat)
{
    // Walks all 65536 bit patterns, including both zeros, every subnormal, both infinities and
    // each NaN. The counter is uint32_t because a uint16_t counter would wrap at 0xffff and the
    // loop would never end.
    for (uint32_t bits = 0; bits <= 0xffff; ++bits) {
        const float value = halfToFloat(static_cast<uint16_t>(bits));
        // NaN payloads need not survive the trip, so a NaN only has to stay a NaN; every other
        // value must come back with identical bits, the sign of zero included.
        if (std::isnan(value)) {
            EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(value)))) << bits;
            continue;
        }
        ASSERT_EQ(floatToHalf(value), bits) << "half bits " << bits;
    }
}

TEST(ElementType, FloatToHalfRoundsToNearestEven)
{
    struct Case {
        float value;
        uint16_t bits;
    };
    // Half steps are 32 apart just below 65536, so 65520 is exactly halfway; 65504 has an odd
    // mantissa, so ties-to-even rounds up into infinity. Likewise 1 + 3·2^-11 is 1.5 steps of
    // 2^-10 above 1: it lies between 0x3c01 (odd) and 0x3c02, and goes to the even one.
    const Case cases[] = {
        {1.0f, 0x3c00},
        {-2.0f, 0xc000},
        {65504.0f, 0x7bff},
        {65519.0f, 0x7bff},                       // below the halfway point to 65536
        {65520.0f, 0x7c00},                       // ties to even: overflows to infinity
        {std::ldexp(1.0f, -24), 0x0001},          // smallest subnormal
        {std::ldexp(1.0f, -25), 0x0000},          // halfway to zero: even is zero
        {std::ldexp(1.5f, -25), 0x0001},
        {std::ldexp(3.0f, -25), 0x0002},          // 1.5 units: ties to even (2)
        {1.0f + std::ldexp(1.0f, -11), 0x3c00},   // halfway between 1 and the next half: even
        {1.0f + std::ldexp(3.0f, -11), 0x3c02},
        {std::numeric_limits<float>::infinity(), 0x7c00},
    };
    for (const auto &c : cases)
        EXPECT_EQ(floatToHalf(c.value), c.bits) << c.value;
    EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(std::numeric_limits<float>::quiet_NaN()))));
}

TEST(ElementType, Bfloat16KeepsTheTopBitsRounded)
{
    EXPECT_EQ(floatToBfloat16(1.0f), 0x3f80);
    EXPECT_EQ(bfloat16ToFloat(0x3f80), 1.0f);
    // 1 + 2^-8 is halfway between two bfloat16 values: rounds to the even one (1.0).
    EXPECT_EQ(floatToBfloat16(1.0f + std::ldexp(1.0f, -8)), 0x3f80);
    // bfloat16 steps near 1 are 2^-7, so 1 + 3·2^-8 lies halfway between 0x3f81 (odd) and 0x3f82,
    // and rounds to the even 0x3f82.
    EXPECT_EQ(floatToBfloat16(1.0f + std::ldexp(3.0f, -8)), 0x3f82);
    EXPECT_TRUE(std::isnan(bfloat16ToFloat(floatToBfloat16(std::numeric_limits<float>::quiet_NaN()))));
}

TEST(ElementType, ConvertToFloat32HandlesStoredWeightTypes)
{
    const uint16_t halves[] = {0x3c00, 0xc000, 0x3800};
    const uint16_t bhalves[] = {0x3f80, 0xc000, 0x3f00};
    const double doubles[] = {1.0, -2.0, 0.5};
    float out[3];
    for (auto [source, type] : {std::pair<const void *, ElementType>{halves, ElementType::float16},
                                {bhalves, ElementType::bfloat16},
                                {doubles, ElementType::float64}}) {
        ASSERT_TRUE(convertToFloat32(source, type, out, 3));
        EXPECT_EQ(out[0], 1.0f);
        EXPECT_EQ(out[1], -2.0f);
        EXPECT_EQ(out[2], 0.5f);
    }
    // int32 is not one of the stored float types, so convertToFloat32 reports false for it instead
    // of converting.
    const int32_t ints[] = {1, 2, 3};
    EXPECT_FALSE(convertToFloat32(ints, ElementType::int32, out, 3));
}
