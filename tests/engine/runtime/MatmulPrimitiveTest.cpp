// SPDX-License-Identifier: MIT
#include "engine/runtime/MatmulPrimitive.h"

#include "engine/runtime/CpuFeatures.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

using namespace korvane;

// Where the engine multiplies in int8, the int32 sums are the exact integer products and
// the results with a zero point are exact too. (A dispatch that pairs 8-bit products in
// saturating 16-bit sums gets most of these wrong; the engine must then refuse int8.)
TEST(MatmulPrimitiveTest, Int8ProductsAreExactIntegerArithmetic)
{
    // Everything below compares against exact integer arithmetic, so it only runs where the engine
    // takes the int8 path at all.
    if (!int8ProductsNative())
        GTEST_SKIP() << "the engine does not multiply in int8 here";
    dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(engine);
    // A fixed seed keeps the random inputs and weights the same on every run, so a failure can be
    // reproduced.
    std::mt19937 generator(37);
    // Inputs cover the whole unsigned byte range; weights stay within -127..127.
    std::uniform_int_distribution<int> byte(0, 255), weight(-127, 127);
    struct Case {
        const char *name;
        int64_t length, outputs, rows;
        int32_t zero;
        std::function<uint8_t(int64_t)> input;
        std::function<int8_t(int64_t)> weightAt;
    };
    // The third case is the largest sum: K = 4096, every input 255, and i / 4096 is the output
    // row, so rows 0 and 2 are all +127 and rows 1 and 3 all -127. That gives ±255 * 127 * 4096 =
    // ±132,648,960, which fits in int32 and is exact in float. A pair of products, 2 * 32385 =
    // 64770, already overflows a 16-bit sum.
    const Case cases[] = {
        { "length 37, zero point 0", 37, 35, 3, 0,
            [&](int64_t) { return static_cast<uint8_t>(byte(generator)); },
            [&](int64_t) { return static_cast<int8_t>(weight(generator)); } },
        { "length 37, zero point 255", 37, 35, 3, 255,
            [&](int64_t) { return static_cast<uint8_t>(byte(generator)); },
            [&](int64_t) { return static_cast<int8_t>(weight(generator)); } },
        { "length 4096 at the extremes", 4096, 4, 2, 0, [](int64_t) { return uint8_t { 255 }; },
            [](int64_t i) { return static_cast<int8_t>(i / 4096 % 2 == 0 ? 127 : -127); } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The weights are N rows of K, the inputs M rows of K, and both outputs are M rows of N.
        const int64_t K = c.length, N = c.outputs, M = c.rows;
        std::vector<int8_t> w(static_cast<std::size_t>(N * K));
        for (int64_t i = 0; i < N * K; ++i)
            w[i] = c.weightAt(i);
        std::vector<uint8_t> x(static_cast<std::size_t>(M * K));
        for (int64_t i = 0; i < M * K; ++i)
            x[i] = c.input(i);
        // This one vector of 1.0 serves as the N weight scales and the M row scales, so y must
        // equal the centred integer sum exactly.
        const std::vector<float> ones(static_cast<std::size_t>(std::max(N, M)), 1.0f);
        // There is one zero point per input row, and every row uses the case's zero.
        const std::vector<int32_t> zeros(static_cast<std::size_t>(M), c.zero);

        MatmulLayer layer;
        layer.outFeatures = N;
        layer.inFeatures = K;
        layer.quantizedWeights = w.data();
        layer.weightScales = ones.data();
        layer.srcType = MatmulLayer::Type::int8;
        auto product = MatmulPrimitive::create(engine, layer);
        ASSERT_TRUE(product.ok()) << product.error().description;
        std::vector<float> y(static_cast<std::size_t>(M * N));
        // It is passed empty, and the loop below reads M * N entries from it at r * N + n, so run
        // has to fill it.
        std::vector<int32_t> sums;
        ASSERT_TRUE(
            (*product)
                ->run(stream, QuantizedRows { x.data(), ones.data(), zeros.data() }, y.data(), M, sums)
                .ok());
        int wrong = 0;
        for (int64_t r = 0; r < M; ++r)
            for (int64_t n = 0; n < N; ++n) {
                // int64 accumulators keep the reference free of overflow even in the 4096-long
                // case.
                int64_t sum = 0, centred = 0;
                for (int64_t k = 0; k < K; ++k) {
                    sum += int64_t { x[r * K + k] } * w[n * K + k];
                    centred += (int64_t { x[r * K + k] } - c.zero) * w[n * K + k];
                }
                // This counts each output where either the raw sum or the centred result differs,
                // so a single line reports how many went wrong.
                wrong += sums[r * N + n] != sum || y[r * N + n] != static_cast<float>(centred) ? 1 : 0;
                EXPECT_EQ(sums[r * N + n], sum) << r << ", " << n;
                EXPECT_EQ(y[r * N + n], static_cast<float>(centred)) << r << ", " << n;
            }
        EXPECT_EQ(wrong, 0);
    }
}
