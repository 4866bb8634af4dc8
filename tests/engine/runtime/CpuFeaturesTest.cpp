// SPDX-License-Identifier: MIT
#include "engine/runtime/CpuFeatures.h"

#include "ExpectedProducts.h"

#include <gtest/gtest.h>

using namespace korvane;

// oneDNN's levels are bit sets: a level above AVX-512 BF16 (AMX, and any later one that
// holds its bits) keeps int8 and bfloat16; AVX2 with VNNI is not AVX-512 VNNI.
TEST(CpuFeaturesTest, DispatchLevelsAreTestedAsBitSets)
{
    struct Case {
        const char *name;
        unsigned level;
        bool int8;
        bool bf16;
    };
    for (const Case &c : { Case { "sse41", 0x1, false, false }, Case { "avx2", 0x7, false, false },
             Case { "avx2_vnni", 0x407, false, false }, Case { "avx512_core", 0x27, false, false },
             Case { "avx512_core_vnni", 0x67, true, false }, Case { "avx512_core_bf16", 0xe7, true, true },
             Case { "avx512_core_amx", 0x3e7, true, true },
             Case { "a later level holding AMX's bits", 0xfe7, true, true } }) {
        EXPECT_EQ(dnnlLevelHasInt8Products(c.level), c.int8) << c.name;
        EXPECT_EQ(dnnlLevelHasBf16Products(c.level), c.bf16) << c.name;
    }
}

// The engine's checks agree with the processor and the environment, read independently.
TEST(CpuFeaturesTest, NativeProductsFollowTheProcessorAndTheDispatchCap)
{
    const auto expected = test::ExpectedProducts::here();
    EXPECT_EQ(int8ProductsNative(), expected.int8);
    EXPECT_EQ(bf16ProductsNative(), expected.bf16);
    EXPECT_EQ(int8ProductsMissing().empty(), expected.int8) << int8ProductsMissing();
    EXPECT_EQ(bf16ProductsMissing().empty(), expected.bf16) << bf16ProductsMissing();
}
