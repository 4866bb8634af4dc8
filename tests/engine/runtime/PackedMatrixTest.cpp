// SPDX-License-Identifier: MIT
// The packed matrix-vector products of the prediction network and the joint, in each
// storage, against plain loops over the unpacked weights: float32 and bfloat16 must give
// the bits of the sequential fused multiply-add chain, int8 the bits of its documented
// integer sums (on every code path: this runs natively and on emulated processors
// without AVX-512 and without AVX), and all of them one vector's bits whether it comes
// alone or among others, or in two parts.
#include "engine/runtime/PackedMatrix.h"

#include "ExpectedProducts.h"
#include "engine/runtime/ElementType.h"
#include "engine/runtime/WeightQuantization.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace korvane;

namespace {

using Storage = PackedMatrix::Storage;

struct Shape {
    int64_t rows, columns, groupColumns;
};

std::vector<float> randomValues(std::size_t n, unsigned seed, float low, float high)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uniform(low, high);
    std::vector<float> v(n);
    for (auto &x : v)
        x = uniform(rng);
    return v;
}

// x ≈ scale * (u - zero), the range (with zero) over 0..255.
struct QuantizedGroup {
    std::vector<int32_t> u;
    float scale = 1.0f;
    int32_t zero = 0;
};

QuantizedGroup quantizeGroup(const float *x, int64_t n)
{
    float low = 0.0f, high = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        low = std::min(low, x[i]);
        high = std::max(high, x[i]);
    }
    QuantizedGroup q;
    q.scale = high > low ? (high - low) / 255.0f : 1.0f;
    const float zero = std::nearbyint(-low / q.scale);
    q.zero = static_cast<int32_t>(zero);
    const float inverse = 1.0f / q.scale;
    for (int64_t i = 0; i < n; ++i)
        q.u.push_back(static_cast<int32_t>(std::clamp(x[i] * inverse + zero + 0.5f, 0.0f, 255.0f)));
    return q;
}

// The int8 product y = b + sum over groups of (weight scale * x scale) * exact int32 sum,
// and how far it may lie from W x + b: each weight and each value is off by at most half
// its step.
struct Int8Expected {
    float value;
    double bound;
};

Int8Expected int8Reference(
    const std::vector<float> &w, const std::vector<float> &bias, const Shape &s, int64_t row, const float *x)
{
    const int64_t group = s.groupColumns > 0 ? s.groupColumns : s.columns;
    float acc = bias[row];
    double bound = 0.0;
    for (int64_t first = 0; first < s.columns; first += group) {
        const int64_t width = std::min(group, s.columns - first);
        std::vector<int8_t> q(width);
        float weightScale = 0.0f;
        quantizeWeightRows(w.data() + row * s.columns + first, 1, width, q.data(), &weightScale);
        const QuantizedGroup u = quantizeGroup(x + first, width);
        int32_t sum = 0;
        double absX = 0.0, absQ = 0.0;
        for (int64_t k = 0; k < width; ++k) {
            sum += q[k] * (u.u[k] - u.zero);
            absX += std::abs(x[first + k]);
            absQ += std::abs(q[k]) * weightScale;
        }
        acc = std::fma(static_cast<float>(sum), weightScale * u.scale, acc);
        bound += 0.5 * weightScale * absX + 0.5 * u.scale * absQ;
    }
    return { acc, bound };
}

// float32: the fused multiply-add chain from the bias in the order of k; bfloat16 the
// same over the rounded weights.
float chainReference(const std::vector<float> &w, const std::vector<float> &bias, const Shape &s, int64_t row,
    const float *x, bool bf16)
{
    float acc = bias[row];
    for (int64_t k = 0; k < s.columns; ++k) {
        float weight = w[row * s.columns + k];
        if (bf16)
            weight = bfloat16ToFloat(floatToBfloat16(weight));
        acc = std::fma(weight, x[k], acc);
    }
    return acc;
}

uint32_t bitsOf(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

class PackedMatrixProducts : public ::testing::TestWithParam<Storage> { };

TEST_P(PackedMatrixProducts, MatchThePlainReferenceForEveryShapeAndCount)
{
    // Row counts off the blocks of 16, column counts off the quads of 4 and the 64-byte
    // lines, groups that do not divide the columns; counts past the most one call
    // multiplies at once.
    const Shape shapes[] = {
        { 1, 1, 0 },
        { 17, 13, 0 },
        { 16, 64, 0 },
        { 33, 160, 0 },
        { 47, 130, 64 },
        { 35, 1282, 641 },
        { 203, 67, 0 },
    };
    const Storage storage = GetParam();
    unsigned seed = 7;
    for (const Shape &s : shapes) {
        SCOPED_TRACE(
            ::testing::Message() << s.rows << " x " << s.columns << ", groups of " << s.groupColumns);
        auto w = randomValues(static_cast<std::size_t>(s.rows * s.columns), seed++, -0.5f, 0.5f);
        // One row of zeros and one of a single large weight.
        std::fill_n(w.begin(), s.columns, 0.0f);
        if (s.rows > 2)
            w[2 * s.columns + s.columns / 2] = 3.0f;
        const auto bias = randomValues(static_cast<std::size_t>(s.rows), seed++, -1.0f, 1.0f);
        const PackedMatrix m(w.data(), bias.data(), s.rows, s.columns, storage, s.groupColumns);

        // Strided vectors: signed values, non-negative ones (a ReLU's output), all zeros,
        // and one with a single large value.
        constexpr int kVectors = 11;
        const int64_t xStride = s.columns + 3, yStride = s.rows + 5;
        auto x = randomValues(static_cast<std::size_t>(kVectors * xStride), seed++, -2.0f, 2.0f);
        for (int64_t k = 0; k < s.columns; ++k) {
            x[1 * xStride + k] = std::abs(x[1 * xStride + k]);
            x[2 * xStride + k] = 0.0f;
            x[3 * xStride + k] = k == s.columns - 1 ? 40.0f : 0.01f * x[3 * xStride + k];
        }
        for (int count : { 1, 3, 4, 8, kVectors }) {
            SCOPED_TRACE(::testing::Message() << count << " vectors");
            std::vector<float> y(static_cast<std::size_t>(count * yStride), -7.0f);
            m.multiply(x.data(), xStride, count, y.data(), yStride);
            for (int c = 0; c < count; ++c) {
                const float *xc = x.data() + c * xStride;
                for (int64_t r = 0; r < s.rows; ++r) {
                    const float got = y[c * yStride + r];
                    if (storage == Storage::int8) {
                        const Int8Expected expected = int8Reference(w, bias, s, r, xc);
                        ASSERT_EQ(bitsOf(got), bitsOf(expected.value)) << "vector " << c << " row " << r;
                        double exact = bias[r];
                        for (int64_t k = 0; k < s.columns; ++k)
                            exact += static_cast<double>(w[r * s.columns + k]) * xc[k];
                        ASSERT_LE(std::abs(got - exact), expected.bound * 1.001 + 1e-5)
                            << "vector " << c << " row " << r;
                    } else {
                        ASSERT_EQ(bitsOf(got),
                            bitsOf(chainReference(w, bias, s, r, xc, storage == Storage::bfloat16)))
                            << "vector " << c << " row " << r;
                    }
                }
                // Nothing is written between the rows of two vectors.
                for (int64_t r = s.rows; r < yStride; ++r)
                    ASSERT_EQ(y[c * yStride + r], -7.0f);
            }
        }

        // In two parts, split where a group ends (int8) or anywhere: the same bits.
        const int64_t split = s.groupColumns > 0 ? s.groupColumns
            : storage == Storage::int8           ? 0
                                                 : s.columns / 2;
        if (split > 0) {
            std::vector<float> whole(static_cast<std::size_t>(s.rows)), start(whole.size()),
                parts(whole.size());
            m.multiply(x.data(), xStride, 1, whole.data(), s.rows);
            m.multiplyLeading(x.data(), split, start.data());
            m.multiplyTrailing(start.data(), x.data() + split, split, parts.data());
            for (int64_t r = 0; r < s.rows; ++r)
                ASSERT_EQ(bitsOf(parts[r]), bitsOf(whole[r])) << "split at " << split << ", row " << r;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Storage, PackedMatrixProducts,
    ::testing::Values(Storage::float32, Storage::bfloat16, Storage::int8), [](const auto &info) {
        switch (info.param) {
        case Storage::float32:
            return "float32";
        case Storage::bfloat16:
            return "bfloat16";
        default:
            return "int8";
        }
    });

// The prediction network and the joint keep float32 weights exactly where the encoder
// computes in float32 by request or by default, and go to int8 where the encoder's
// automatic choice is int8 (the processor adds 8-bit products straight into int32).
TEST(PackedMatrixStorage, FollowsTheConfiguredPrecision)
{
    const Storage reduced = test::ExpectedProducts::here().int8 ? Storage::int8 : Storage::bfloat16;
    struct Case {
        ComputeUnits units;
        ComputePrecision precision;
        Storage expected;
    };
    const Case cases[] = {
        { ComputeUnits::cpuOnly, ComputePrecision::automatic, Storage::float32 },
        { ComputeUnits::all, ComputePrecision::float32, Storage::float32 },
        { ComputeUnits::cpuAndNeuralEngine, ComputePrecision::automatic, reduced },
        { ComputeUnits::cpuOnly, ComputePrecision::int8, reduced },
        { ComputeUnits::all, ComputePrecision::bfloat16, Storage::bfloat16 },
    };
    for (const auto &c : cases) {
        ModelConfiguration configuration;
        configuration.computeUnits = c.units;
        configuration.precision = c.precision;
        EXPECT_EQ(PackedMatrix::storageFor(configuration), c.expected)
            << computeUnitsName(c.units) << " " << computePrecisionName(c.precision);
    }
}

} // namespace
