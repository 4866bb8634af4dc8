// SPDX-License-Identifier: MIT
#include "engine/runtime/EncoderKernels.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace korvane;

namespace {

// Widths that are not a multiple of the vector length, so the loops' tails run too.
constexpr int64_t kRows = 5, kWidth = 37;

// A fixed seed makes each vector the same on every run, so a failing element can be reproduced.
std::vector<float> randomValues(int64_t count, float mean, float spread, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(mean, spread);
    std::vector<float> values(static_cast<std::size_t>(count));
    for (auto &v : values)
        v = normal(generator);
    return values;
}

// Runs the kernels' portable loops, then their AVX-512 forms where the processor has them.
class EncoderKernelPaths : public testing::TestWithParam<bool> {
protected:
    // allowAvx512 returns the setting actually in force. Asking for true on a processor without
    // AVX-512 gets false back, so that instance is skipped instead of quietly running the portable
    // loops a second time.
    void SetUp() override
    {
        if (kernels::allowAvx512(GetParam()) != GetParam())
            GTEST_SKIP() << "this processor has no AVX-512";
    }
    // The choice outlives the test, so it is put back to allowed; later tests then run on the
    // fastest path again.
    void TearDown() override { kernels::allowAvx512(true); }
};

} // namespace

// The lambda names the two instances Portable and Avx512 in the test names.
INSTANTIATE_TEST_SUITE_P(EncoderKernels, EncoderKernelPaths, testing::Values(false, true),
    [](const testing::TestParamInfo<bool> &info) { return info.param ? "Avx512" : "Portable"; });

TEST_P(EncoderKernelPaths, RowQuantizationKeepsEachRowWithinHalfAStepAndZeroExact)
{
    struct Case {
        const char *name;
        std::vector<float> row;
    };
    // One-signed rows check that the zero point moves away from the middle of the byte range. In
    // "all zero" the range is empty, so only a positive scale is required. In "one value" the
    // forced zero at index 3 gives the row the range [0, 0.75].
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
        if (high > low) {
            EXPECT_NEAR(scale, (high - low) / 255.0f, 1e-6f * (high - low)) << c.name;
        }
        for (int64_t i = 0; i < kWidth; ++i) {
            // Reconstructs each value as scale · (q − zero). The bound is half a step, with a
            // 0.01% allowance for float rounding in the scale.
            const float back = scale * static_cast<float>(static_cast<int32_t>(q[i]) - zero);
            EXPECT_LE(std::abs(back - row[i]), 0.5f * scale * 1.0001f) << c.name << " at " << i;
        }
        // Zero must map exactly onto the zero point, not just come back within half a step of it.
        EXPECT_EQ(static_cast<int32_t>(q[3]), zero) << c.name;
    }
}

TEST_P(EncoderKernelPaths, DequantizedProductsFollowTheFormulaWithEveryOption)
{
    // The width is deliberately not a multiple of the vector length, so the tail loop of
    // dequantizeProducts is exercised.
    const int64_t n = kWidth;
    std::mt19937 generator(7);
    // Accumulators span ±40000, weight sums ±60, and the row zero points are shifted by 100 to lie
    // in 40..160, inside the 0..255 range a uint8 zero point takes.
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

    // Covers all 8 combinations of activation, accumulation and bias; each is compared against a
    // double reference.
    for (bool swish : { false, true })
        for (bool accumulate : { false, true })
            for (bool withBias : { false, true }) {
                const std::string label = std::string(swish ? "swish" : "linear")
                    + (accumulate ? ", accumulate" : "") + (withBias ? ", bias" : "");
                std::vector<float> out = start;
                std::vector<uint8_t> q(kRows * n);
                std::vector<float> qScales(kRows);
                std::vector<int32_t> qZeros(kRows);
                // The requantization target is passed on every call, so each combination also
                // checks the quantized copy that is made on the way.
                const kernels::RowQuantization requantize { q.data(), qScales.data(), qZeros.data() };
                kernels::dequantizeProducts(acc.data(), kRows, n, rowScales.data(), rowZeros.data(),
                    weightScales.data(), weightSums.data(), withBias ? bias.data() : nullptr, swish,
                    accumulate, out.data(), &requantize);
                for (int64_t r = 0; r < kRows; ++r)
                    for (int64_t c = 0; c < n; ++c) {
                        // The reference removes the activation zero point's share, rowZero ·
                        // weightSum, from the int32 sum, then scales by both scales. Bias is added
                        // before the swish x·sigmoid(x), and accumulation adds the result to the
                        // earlier contents of out (start).
                        double v = double(rowScales[r]) * weightScales[c]
                            * (double(acc[r * n + c]) - double(rowZeros[r]) * weightSums[c]);
                        if (withBias)
                            v += bias[c];
                        if (swish)
                            v = v / (1.0 + std::exp(-v));
                        const double expected = accumulate ? start[r * n + c] + v : v;
                        // The tolerance is 1e-5 relative plus 1e-5 absolute, so values near zero
                        // are not held to an impossible relative bound.
                        ASSERT_NEAR(out[r * n + c], expected, 1e-5 * (1.0 + std::abs(expected)))
                            << label << " at " << r << ", " << c;
                    }
                // The rows quantized on the way are those quantizeRows makes of the output.
                std::vector<uint8_t> q2(kRows * n);
                std::vector<float> scales2(kRows);
                std::vector<int32_t> zeros2(kRows);
                // Quantizing the final out must match exactly. This shows that requantization sees
                // the value after bias, swish and accumulation.
                kernels::quantizeRows(out.data(), kRows, n, q2.data(), scales2.data(), zeros2.data());
                EXPECT_EQ(q, q2) << label;
                EXPECT_EQ(qScales, scales2) << label;
                EXPECT_EQ(qZeros, zeros2) << label;
                // Accumulation needs a float buffer to add to, so the form with a null output is
                // only checked when accumulate is off.
                if (accumulate)
                    continue;
                // Without a float output the same rows come out quantized.
                std::vector<uint8_t> q3(kRows * n);
                std::vector<float> scales3(kRows);
                std::vector<int32_t> zeros3(kRows);
                // A null float output makes dequantizeProducts write only the quantized rows; they
                // must equal the ones made alongside the float output.
                const kernels::RowQuantization only { q3.data(), scales3.data(), zeros3.data() };
                kernels::dequantizeProducts(acc.data(), kRows, n, rowScales.data(), rowZeros.data(),
                    weightScales.data(), weightSums.data(), withBias ? bias.data() : nullptr, swish, false,
                    nullptr, &only);
                EXPECT_EQ(q3, q) << label;
                EXPECT_EQ(scales3, qScales) << label;
                EXPECT_EQ(zeros3, qZeros) << label;
            }
}

// Widths below, at and past the vector length with a tail; rows of the extremes too.
TEST_P(EncoderKernelPaths, Int8RowSumsAddEachRow)
{
    std::mt19937 generator(5);
    std::uniform_int_distribution<int> byte(-128, 127);
    // The widths are 1, 37, 64 and 1061: below one vector, a vector plus a tail, an exact
    // multiple, and many vectors plus a tail. At width 1061 the all −128 row sums to −135808 and
    // the all 127 row to 134747.
    for (const int64_t width : { int64_t { 1 }, kWidth, int64_t { 64 }, int64_t { 1024 + 37 } }) {
        std::vector<int8_t> q(static_cast<std::size_t>(3 * width));
        for (int64_t c = 0; c < width; ++c) {
            q[c] = -128;
            q[width + c] = 127;
            q[2 * width + c] = static_cast<int8_t>(byte(generator));
        }
        std::vector<int32_t> sums(3);
        kernels::int8RowSums(q.data(), 3, width, sums.data());
        for (int64_t r = 0; r < 3; ++r) {
            int32_t expected = 0;
            // The expected sum is a plain scalar loop over the same int8 bytes.
            for (int64_t c = 0; c < width; ++c)
                expected += q[r * width + c];
            EXPECT_EQ(sums[r], expected) << "width " << width << ", row " << r;
        }
    }
}

// The checksum is part of a file format: both paths give the same values (fixed here),
// and every changed byte, and two 64-byte stripes swapped, change it.
TEST_P(EncoderKernelPaths, Checksum64IsTheSameOnEveryPathAndSeesEveryChange)
{
    std::mt19937 generator(3);
    // 1000 = 15 · 64 + 40.
    std::vector<unsigned char> bytes(1000); // 15 stripes and a tail of 40 bytes
    for (auto &b : bytes)
        b = static_cast<unsigned char>(generator());
    // The values for an empty input, one stripe and the whole buffer are fixed constants. Both the
    // portable and the AVX-512 path must therefore produce these exact bits, not merely agree with
    // each other.
    EXPECT_EQ(kernels::checksum64(bytes.data(), 0), 0x4D96A784B3EF1AFFull);
    EXPECT_EQ(kernels::checksum64(bytes.data(), 64), 0xB5D8D3285AB6B58Bull);
    const uint64_t whole = kernels::checksum64(bytes.data(), bytes.size());
    EXPECT_EQ(whole, 0xA70E1525F3143E42ull);
    // Dropping the last byte must change the result, so the length counts and not only the bytes
    // read.
    EXPECT_NE(kernels::checksum64(bytes.data(), bytes.size() - 1), whole);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Flips one bit of each byte in turn and restores it before moving on, so every check
        // starts from the original buffer.
        bytes[i] ^= 0x10;
        ASSERT_NE(kernels::checksum64(bytes.data(), bytes.size()), whole) << "byte " << i;
        bytes[i] ^= 0x10;
    }
    // Swapping the first two stripes keeps the multiset of bytes the same; a changed result shows
    // that stripe position matters.
    std::swap_ranges(bytes.begin(), bytes.begin() + 64, bytes.begin() + 64);
    EXPECT_NE(kernels::checksum64(bytes.data(), bytes.size()), whole);
}

TEST_P(EncoderKernelPaths, LayerNormQuantizedEqualsLayerNormThenQuantizeRows)
{
    const auto x = randomValues(kRows * kWidth, 0.5f, 3.0f, 12);
    const auto gamma = randomValues(kWidth, 1.0f, 0.1f, 13);
    const auto beta = randomValues(kWidth, 0.0f, 0.1f, 14);
    std::vector<float> fused(x.size()), plain(x.size());
    std::vector<uint8_t> q(x.size()), q2(x.size());
    std::vector<float> scales(kRows), scales2(kRows);
    std::vector<int32_t> zeros(kRows), zeros2(kRows);
    // The fused kernel must give exactly what the two separate kernels give, both floats and
    // quantized rows, hence EXPECT_EQ rather than a tolerance.
    kernels::layerNormQuantized(x.data(), kRows, kWidth, gamma.data(), beta.data(), fused.data(),
        { q.data(), scales.data(), zeros.data() });
    kernels::layerNorm(x.data(), kRows, kWidth, gamma.data(), beta.data(), plain.data());
    kernels::quantizeRows(plain.data(), kRows, kWidth, q2.data(), scales2.data(), zeros2.data());
    EXPECT_EQ(fused, plain);
    EXPECT_EQ(q, q2);
    EXPECT_EQ(scales, scales2);
    EXPECT_EQ(zeros, zeros2);
}

TEST_P(EncoderKernelPaths, ConvModuleMiddleFollowsTheFormula)
{
    // GLU, a depthwise kernel of 9 over time with zero padding, bias, then SiLU; few frames,
    // so the padding reaches the middle of the window from both ends.
    const int64_t frames = 6, width = kWidth, kernel = 9, half = 4;
    // Each frame of a2 holds 2·width values: the first width are GLU values and the second width
    // are their gates, combined as a · sigmoid(gate).
    const auto a2 = randomValues(frames * 2 * width, 0.0f, 1.5f, 15);
    const auto weights = randomValues(kernel * width, 0.0f, 0.5f, 16);
    const auto bias = randomValues(width, 0.0f, 0.2f, 17);
    std::vector<float> glu(frames * width), out(frames * width);
    std::vector<kernels::bf16> outB(frames * width);
    // The same call with a float output and with a bf16 output. glu is reused as scratch by both
    // calls.
    kernels::convModuleMiddle(
        a2.data(), frames, width, weights.data(), kernel, bias.data(), glu.data(), out.data());
    kernels::convModuleMiddle(
        a2.data(), frames, width, weights.data(), kernel, bias.data(), glu.data(), outB.data());
    auto sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    for (int64_t t = 0; t < frames; ++t)
        for (int64_t c = 0; c < width; ++c) {
            double acc = bias[c];
            for (int64_t k = 0; k < kernel; ++k) {
                // For example, t = 0 and k = 0 give s = −4, which is skipped as zero padding.
                const int64_t s = t + k - half;
                if (s >= 0 && s < frames)
                    acc += a2[s * 2 * width + c] * sigmoid(a2[s * 2 * width + width + c])
                        * weights[k * width + c];
            }
            const double expected = acc * sigmoid(acc);
            ASSERT_NEAR(out[t * width + c], expected, 1e-5 * (1.0 + std::abs(expected))) << t << ", " << c;
            // bfloat16 keeps 8 significant bits: the float result rounded.
            uint32_t bits = uint32_t(outB[t * width + c]) << 16;
            float rounded;
            std::memcpy(&rounded, &bits, 4);
            ASSERT_NEAR(rounded, out[t * width + c], std::abs(out[t * width + c]) / 256.0f + 1e-30f)
                << t << ", " << c;
        }
}

TEST_P(EncoderKernelPaths, SubsamplingConvolutionsFollowTheFormula)
{
    // 3×3 stride 2 with zero padding 1 over odd sizes, so both edges pad; channels-last.
    const int64_t rowsIn = 5, colsIn = 7, channels = kWidth, rowsOut = 3, colsOut = 4;
    const auto image = randomValues(rowsIn * colsIn, 0.0f, 1.0f, 18);
    const auto planes = randomValues(rowsIn * colsIn * channels, 0.0f, 1.0f, 19);
    const auto weights = randomValues(9 * channels, 0.0f, 0.5f, 20);
    const auto bias = randomValues(channels, 0.0f, 0.2f, 21);
    std::vector<float> first(rowsOut * colsOut * channels), depthwise(first.size());
    // Both kernels read the same weights laid out as [9, channels]. The first takes one input
    // value per pixel, the second one value per channel; only the first is compared against a ReLU
    // of its sum.
    kernels::subsampleFirstConv(
        image.data(), rowsIn, colsIn, weights.data(), bias.data(), channels, first.data());
    kernels::subsampleDepthwiseConv(
        planes.data(), rowsIn, colsIn, weights.data(), bias.data(), channels, depthwise.data());
    for (int64_t r = 0; r < rowsOut; ++r)
        for (int64_t f = 0; f < colsOut; ++f)
            for (int64_t c = 0; c < channels; ++c) {
                double fromImage = bias[c], fromPlanes = bias[c];
                for (int64_t kt = 0; kt < 3; ++kt)
                    for (int64_t kf = 0; kf < 3; ++kf) {
                        // Output (r, f) reads input rows 2r − 1 to 2r + 1, so row 0 and column 0
                        // always take one padded edge.
                        const int64_t row = 2 * r + kt - 1, col = 2 * f + kf - 1;
                        if (row < 0 || row >= rowsIn || col < 0 || col >= colsIn)
                            continue;
                        const double w = weights[(kt * 3 + kf) * channels + c];
                        fromImage += image[row * colsIn + col] * w;
                        fromPlanes += planes[(row * colsIn + col) * channels + c] * w;
                    }
                const int64_t at = (r * colsOut + f) * channels + c;
                ASSERT_NEAR(first[at], std::max(fromImage, 0.0), 1e-5) << r << ", " << f << ", " << c;
                ASSERT_NEAR(depthwise[at], fromPlanes, 1e-5) << r << ", " << f << ", " << c;
            }
}

// The working rows of a dequantization are made before its parallel region: when memory
// runs out the caller gets std::bad_alloc (which the encoder reports as an error) rather
// than the process ending inside the region.
TEST(EncoderKernelsTest, DequantizingWithoutMemoryThrowsToTheCaller)
{
    // 2^18 = 262144 columns.
    const int64_t n = 1 << 18; // wider than any earlier call on this thread
    std::vector<int32_t> acc(static_cast<std::size_t>(n), 3);
    std::vector<float> weightScales(static_cast<std::size_t>(n), 0.5f);
    std::vector<int32_t> weightSums(static_cast<std::size_t>(n), 1);
    std::vector<uint8_t> values(static_cast<std::size_t>(n));
    float rowScale = 1.0f, scale = 0.0f;
    int32_t rowZero = 0, zero = 0;
    const kernels::RowQuantization requantize { values.data(), &scale, &zero };
    {
        // While the limit object lives, the call cannot get the memory for its working rows. The
        // throw must come out of the call itself, not end the process.
        pallex::test::AllocationLimit limit(4096);
        EXPECT_THROW(kernels::dequantizeProducts(acc.data(), 1, n, &rowScale, &rowZero, weightScales.data(),
                         weightSums.data(), nullptr, false, false, nullptr, &requantize),
            std::bad_alloc);
    }
    // Once the limit is gone, the same call succeeds and yields a positive scale, so the failed
    // attempt left nothing behind that breaks later calls.
    kernels::dequantizeProducts(acc.data(), 1, n, &rowScale, &rowZero, weightScales.data(), weightSums.data(),
        nullptr, false, false, nullptr, &requantize);
    EXPECT_GT(scale, 0.0f);
}

// Attention with bfloat16 products against the same attention in double precision:
// the content and position scores, the softmax and the weighted values of every head,
// with the window's position rows inside a longer table (as the kept per-layer tables
// are) and frame counts that leave partial blocks, widths that leave part of a tile's
// 32 columns, on AVX-512 BF16 and, where the processor has it, on AMX. The bound is a
// fraction of what the int8 products cost the encoder (several percent of its output).
TEST(EncoderKernelsTest, Bf16AttentionStaysWithinAPercentOfExact)
{
    // Only processors with AVX-512 BF16 run this test; attentionBf16Available gates the whole
    // test.
    if (!kernels::attentionBf16Available())
        GTEST_SKIP() << "no AVX-512 BF16 on this processor";
    struct Shape {
        int64_t frames, width, heads;
    };
    // The destructor re-allows AMX even when an ASSERT leaves the test early.
    struct RestoreAmx {
        ~RestoreAmx() { kernels::allowAmx(true); }
    } restore;
    // AMX off first, then on. If AMX cannot be turned on, the break ends only the inner loop of
    // that last pass.
    for (const bool amx : { false, true })
        for (const Shape shape :
            { Shape { 37, 64, 4 }, Shape { 63, 256, 2 }, Shape { 9, 32, 2 }, Shape { 50, 96, 2 } }) {
            if (kernels::allowAmx(amx) != amx) {
                std::printf("no AMX here: its products are not tested\n");
                break;
            }
            SCOPED_TRACE(amx ? "AMX" : "AVX-512 BF16");
            const int64_t T = shape.frames, D = shape.width, H = shape.heads, dk = D / H;
            ASSERT_TRUE(kernels::attentionBf16Fits(D, H));
            // The table holds relative offsets from −(tableFrames − 1) to tableFrames − 1 and is
            // longer than this window. For T = 37: tableFrames 42, 83 rows, and the window's rows
            // start at firstRow 5.
            const int64_t tableFrames = T + 5, rows = 2 * tableFrames - 1, firstRow = tableFrames - T;
            const float queryScale = 1.0f / std::sqrt(static_cast<float>(dk));
            auto qkv = randomValues(T * 3 * D, 0.0f, 2.0f, 11);
            // Queries are scaled by 1/sqrt(dk) beforehand, and the biases are drawn at the same
            // scale, so the kernel adds no scaling of its own.
            for (int64_t t = 0; t < T; ++t)
                for (int64_t c = 0; c < D; ++c)
                    qkv[t * 3 * D + c] *= queryScale;
            auto biasU = randomValues(D, 0.0f, 0.5f * queryScale, 12);
            auto biasV = randomValues(D, 0.0f, 0.5f * queryScale, 13);
            auto table = randomValues(rows * D, 0.0f, 1.0f, 14);

            std::vector<kernels::bf16> packed(
                static_cast<std::size_t>(2 * H * (dk / 2) * kernels::packedPositionStride(rows)));
            kernels::packPositionsBf16(table.data(), rows, D, H, packed.data());
            // The 16 extra floats give 64 bytes of room, so base can be moved up to the next
            // 64-byte boundary and still have the full scratch size.
            std::vector<float> scratch(kernels::attentionScratchBytes(T, D, H) / sizeof(float) + 16);
            auto *base = reinterpret_cast<char *>(scratch.data());
            base += (64 - reinterpret_cast<uintptr_t>(base) % 64) % 64;
            // context starts as NaN, so any element the kernel fails to write turns the error sum
            // into NaN and fails the bound.
            std::vector<float> context(static_cast<std::size_t>(T * D), std::nanf(""));
            kernels::relativeAttentionBf16(qkv.data(), T, D, H, biasU.data(), biasV.data(), packed.data(),
                kernels::packedPositionStride(rows), firstRow, context.data(), base);

            double error = 0, norm = 0;
            for (int64_t h = 0; h < H; ++h)
                for (int64_t i = 0; i < T; ++i) {
                    std::vector<double> a(static_cast<std::size_t>(T));
                    double top = -1e300;
                    for (int64_t j = 0; j < T; ++j) {
                        // The position row for query i and key j is firstRow + T − 1 − i + j. With
                        // T = 37 and firstRow 5, i = j lands on row 41, the middle (zero offset)
                        // of the 83 rows.
                        const float *p = table.data() + (firstRow + T - 1 - i + j) * D + h * dk;
                        double s = 0;
                        for (int64_t d = 0; d < dk; ++d) {
                            const double q = qkv[i * 3 * D + h * dk + d];
                            // The content term (q + u)·k plus the position term (q + v)·p, summed
                            // over the head's dk dimensions.
                            s += (q + biasU[h * dk + d]) * qkv[j * 3 * D + D + h * dk + d]
                                + (q + biasV[h * dk + d]) * p[d];
                        }
                        a[j] = s;
                        top = std::max(top, s);
                    }
                    double sum = 0;
                    // Subtracting the row maximum before exp keeps the exponentials at or below 1;
                    // the constant cancels in the division by sum.
                    for (auto &x : a)
                        sum += (x = std::exp(x - top));
                    for (int64_t d = 0; d < dk; ++d) {
                        double want = 0;
                        for (int64_t j = 0; j < T; ++j)
                            want += a[j] / sum * qkv[j * 3 * D + 2 * D + h * dk + d];
                        const double got = context[i * D + h * dk + d];
                        error += (got - want) * (got - want);
                        norm += want * want;
                    }
                }
            // Relative L2 error over all heads, frames and dimensions together.
            const double relative = std::sqrt(error / norm);
            EXPECT_GT(relative, 0.0) << T; // really rounded to bfloat16
            EXPECT_LT(relative, 1e-2) << T << " frames, width " << D;
        }
}
