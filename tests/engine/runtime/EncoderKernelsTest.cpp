// SPDX-License-Identifier: MIT
#include "engine/runtime/EncoderKernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace korvane;

namespace {

// Widths that are not a multiple of the vector length, so the loops' tails run too.
constexpr int64_t kRows = 5, kWidth = 37;

std::vector<float> randomValues(int64_t count, float mean, float spread, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(mean, spread);
    std::vector<float> values(static_cast<std::size_t>(count));
    for (auto &v : values)
        v = normal(generator);
    return values;
}

} // namespace

TEST(EncoderKernels, RowQuantizationKeepsEachRowWithinHalfAStepAndZeroExact)
{
    struct Case {
        const char *name;
        std::vector<float> row;
    };
    const Case cases[] = {
        { "both signs", randomValues(kWidth, 0.0f, 2.0f, 1) },
        { "positive only", randomValues(kWidth, 40.0f, 1.0f, 2) },
        { "negative only", randomValues(kWidth, -3.0f, 0.5f, 3) },
        { "all zero", std::vector<float>(kWidth, 0.0f) },
        { "one value", std::vector<float>(kWidth, 0.75f) },
        { "tiny beside zero", randomValues(kWidth, 0.0f, 1e-6f, 4) },
    };
    for (const auto &c : cases) {
        std::vector<float> row = c.row;
        row[3] = 0.0f; // zero must come back as zero (padding and ReLU-like outputs rely on it)
        std::vector<uint8_t> q(kWidth);
        float scale = 0;
        int32_t zero = 0;
        kernels::quantizeRows(row.data(), 1, kWidth, q.data(), &scale, &zero);
        ASSERT_GT(scale, 0.0f) << c.name;
        // All 255 steps span the row's own range (with zero): a one-signed row keeps the
        // resolution a symmetric code would spend on the sign it lacks.
        const float low = std::min(0.0f, *std::min_element(row.begin(), row.end()));
        const float high = std::max(0.0f, *std::max_element(row.begin(), row.end()));
        if (high > low)
            EXPECT_NEAR(scale, (high - low) / 255.0f, 1e-6f * (high - low)) << c.name;
        for (int64_t i = 0; i < kWidth; ++i) {
            const float back = scale * static_cast<float>(static_cast<int32_t>(q[i]) - zero);
            EXPECT_LE(std::abs(back - row[i]), 0.5f * scale * 1.0001f) << c.name << " at " << i;
        }
        EXPECT_EQ(static_cast<int32_t>(q[3]), zero) << c.name;
    }
}

TEST(EncoderKernels, DequantizedProductsFollowTheFormulaWithEveryOption)
{
    const int64_t n = kWidth;
    std::mt19937 generator(7);
    std::uniform_int_distribution<int32_t> sums(-40000, 40000), small(-60, 60);
    std::vector<int32_t> acc(kRows * n), rowZeros(kRows), weightSums(n);
    for (auto &a : acc)
        a = sums(generator);
    for (auto &z : rowZeros)
        z = small(generator) + 100;
    for (auto &w : weightSums)
        w = small(generator);
    const auto rowScales = randomValues(kRows, 0.01f, 0.002f, 8);
    const auto weightScales = randomValues(n, 0.003f, 0.0005f, 9);
    const auto bias = randomValues(n, 0.0f, 0.5f, 10);
    const auto start = randomValues(kRows * n, 0.0f, 1.0f, 11);

    for (bool swish : { false, true })
        for (bool accumulate : { false, true })
            for (bool withBias : { false, true }) {
                const std::string label = std::string(swish ? "swish" : "linear")
                    + (accumulate ? ", accumulate" : "") + (withBias ? ", bias" : "");
                std::vector<float> out = start;
                std::vector<uint8_t> q(kRows * n);
                std::vector<float> qScales(kRows);
                std::vector<int32_t> qZeros(kRows);
                const kernels::RowQuantization requantize { q.data(), qScales.data(), qZeros.data() };
                kernels::dequantizeProducts(acc.data(), kRows, n, rowScales.data(), rowZeros.data(),
                    weightScales.data(), weightSums.data(), withBias ? bias.data() : nullptr, swish,
                    accumulate, out.data(), &requantize);
                for (int64_t r = 0; r < kRows; ++r)
                    for (int64_t c = 0; c < n; ++c) {
                        double v = double(rowScales[r]) * weightScales[c]
                            * (double(acc[r * n + c]) - double(rowZeros[r]) * weightSums[c]);
                        if (withBias)
                            v += bias[c];
                        if (swish)
                            v = v / (1.0 + std::exp(-v));
                        const double expected = accumulate ? start[r * n + c] + v : v;
                        ASSERT_NEAR(out[r * n + c], expected, 1e-5 * (1.0 + std::abs(expected)))
                            << label << " at " << r << ", " << c;
                    }
                // The rows quantized on the way are those quantizeRows makes of the output.
                std::vector<uint8_t> q2(kRows * n);
                std::vector<float> scales2(kRows);
                std::vector<int32_t> zeros2(kRows);
                kernels::quantizeRows(out.data(), kRows, n, q2.data(), scales2.data(), zeros2.data());
                EXPECT_EQ(q, q2) << label;
                EXPECT_EQ(qScales, scales2) << label;
                EXPECT_EQ(qZeros, zeros2) << label;
            }
}

TEST(EncoderKernels, LayerNormQuantizedEqualsLayerNormThenQuantizeRows)
{
    const auto x = randomValues(kRows * kWidth, 0.5f, 3.0f, 12);
    const auto gamma = randomValues(kWidth, 1.0f, 0.1f, 13);
    const auto beta = randomValues(kWidth, 0.0f, 0.1f, 14);
    std::vector<float> fused(x.size()), plain(x.size());
    std::vector<uint8_t> q(x.size()), q2(x.size());
    std::vector<float> scales(kRows), scales2(kRows);
    std::vector<int32_t> zeros(kRows), zeros2(kRows);
    kernels::layerNormQuantized(x.data(), kRows, kWidth, gamma.data(), beta.data(), fused.data(),
        { q.data(), scales.data(), zeros.data() });
    kernels::layerNorm(x.data(), kRows, kWidth, gamma.data(), beta.data(), plain.data());
    kernels::quantizeRows(plain.data(), kRows, kWidth, q2.data(), scales2.data(), zeros2.data());
    EXPECT_EQ(fused, plain);
    EXPECT_EQ(q, q2);
    EXPECT_EQ(scales, scales2);
    EXPECT_EQ(zeros, zeros2);
}
