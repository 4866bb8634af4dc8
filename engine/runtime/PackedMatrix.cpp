// SPDX-License-Identifier: MIT
#include "engine/runtime/PackedMatrix.h"

#include "engine/runtime/CpuFeatures.h"
#include "engine/runtime/ElementType.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvane {

namespace {

constexpr int64_t kLanes = 16; // rows per block

struct Operands {
    const float *w32;
    const uint16_t *w16;
    const float *bias;
    int64_t rows, columns;
    const float *x;
    int64_t xStride;
    float *y;
    int64_t yStride;
};

// Writes one block's 16 sums of vector c, dropping the padding rows past the last.
inline void storeBlock(const Operands &o, int64_t block, int c, const float *sums)
{
    const int64_t first = block * kLanes;
    const int64_t n = std::min<int64_t>(kLanes, o.rows - first);
    std::memcpy(o.y + c * o.yStride + first, sums, sizeof(float) * static_cast<std::size_t>(n));
}

// B blocks times C vectors per pass: B * C independent accumulator chains hide the
// latency of the fused multiply-adds while each weight is loaded once.
template <int B, int C, bool Bf16>
__attribute__((target("avx512f"))) void tileAvx512(const Operands &o, int64_t block0)
{
    // The zero-masking forms: GCC 12 takes the others' undefined pass-through operand
    // for an uninitialised read.
    constexpr __mmask16 kAll = 0xFFFF;
    __m512 acc[B][C];
    for (int b = 0; b < B; ++b) {
        const __m512 bias = _mm512_loadu_ps(o.bias + (block0 + b) * kLanes);
        for (int c = 0; c < C; ++c)
            acc[b][c] = bias;
    }
    const int64_t K = o.columns;
    for (int64_t k = 0; k < K; ++k) {
        for (int b = 0; b < B; ++b) {
            const int64_t at = ((block0 + b) * K + k) * kLanes;
            __m512 w;
            if constexpr (Bf16) // bfloat16 is the top half of a float32
                w = _mm512_castsi512_ps(_mm512_maskz_slli_epi32(kAll,
                    _mm512_maskz_cvtepu16_epi32(
                        kAll, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(o.w16 + at))),
                    16));
            else
                w = _mm512_loadu_ps(o.w32 + at);
            for (int c = 0; c < C; ++c)
                acc[b][c] = _mm512_fmadd_ps(w, _mm512_set1_ps(o.x[c * o.xStride + k]), acc[b][c]);
        }
    }
    alignas(64) float sums[kLanes];
    for (int b = 0; b < B; ++b)
        for (int c = 0; c < C; ++c) {
            _mm512_store_ps(sums, acc[b][c]);
            storeBlock(o, block0 + b, c, sums);
        }
}

template <int B, int C, bool Bf16>
__attribute__((target("avx2,fma"))) void tileAvx2(const Operands &o, int64_t block0)
{
    __m256 acc[B][C][2];
    for (int b = 0; b < B; ++b) {
        const __m256 lo = _mm256_loadu_ps(o.bias + (block0 + b) * kLanes);
        const __m256 hi = _mm256_loadu_ps(o.bias + (block0 + b) * kLanes + 8);
        for (int c = 0; c < C; ++c) {
            acc[b][c][0] = lo;
            acc[b][c][1] = hi;
        }
    }
    const int64_t K = o.columns;
    for (int64_t k = 0; k < K; ++k) {
        for (int b = 0; b < B; ++b) {
            const int64_t at = ((block0 + b) * K + k) * kLanes;
            __m256 w[2];
            for (int h = 0; h < 2; ++h) {
                if constexpr (Bf16)
                    w[h] = _mm256_castsi256_ps(
                        _mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128(
                                              reinterpret_cast<const __m128i *>(o.w16 + at + 8 * h))),
                            16));
                else
                    w[h] = _mm256_loadu_ps(o.w32 + at + 8 * h);
            }
            for (int c = 0; c < C; ++c) {
                const __m256 xv = _mm256_set1_ps(o.x[c * o.xStride + k]);
                acc[b][c][0] = _mm256_fmadd_ps(w[0], xv, acc[b][c][0]);
                acc[b][c][1] = _mm256_fmadd_ps(w[1], xv, acc[b][c][1]);
            }
        }
    }
    alignas(32) float sums[kLanes];
    for (int b = 0; b < B; ++b)
        for (int c = 0; c < C; ++c) {
            _mm256_store_ps(sums, acc[b][c][0]);
            _mm256_store_ps(sums + 8, acc[b][c][1]);
            storeBlock(o, block0 + b, c, sums);
        }
}

template <bool Bf16> void tilePlain(const Operands &o, int64_t block, int count)
{
    const int64_t K = o.columns;
    float sums[kLanes];
    for (int c = 0; c < count; ++c) {
        for (int64_t lane = 0; lane < kLanes; ++lane) {
            float acc = o.bias[block * kLanes + lane];
            for (int64_t k = 0; k < K; ++k) {
                const int64_t at = (block * K + k) * kLanes + lane;
                const float w = Bf16 ? bfloat16ToFloat(o.w16[at]) : o.w32[at];
                acc = std::fma(w, o.x[c * o.xStride + k], acc);
            }
            sums[lane] = acc;
        }
        storeBlock(o, block, c, sums);
    }
}

// All blocks for C vectors: B blocks at a time, then the remaining blocks one by one.
template <int C, bool Bf16> void runAll(const Operands &o, int64_t blocks, bool avx512)
{
    constexpr int B = C == 1 ? 8 : C == 2 ? 4 : C <= 4 ? 2 : 1;
    int64_t block = 0;
    if (avx512) {
        for (; block + B <= blocks; block += B)
            tileAvx512<B, C, Bf16>(o, block);
        for (; block < blocks; ++block)
            tileAvx512<1, C, Bf16>(o, block);
    } else {
        for (; block + B <= blocks; block += B)
            tileAvx2<B, C, Bf16>(o, block);
        for (; block < blocks; ++block)
            tileAvx2<1, C, Bf16>(o, block);
    }
}

template <bool Bf16> void runCount(const Operands &o, int64_t blocks, int count, bool avx512)
{
    switch (count) {
    case 1:
        return runAll<1, Bf16>(o, blocks, avx512);
    case 2:
        return runAll<2, Bf16>(o, blocks, avx512);
    case 3:
        return runAll<3, Bf16>(o, blocks, avx512);
    case 4:
        return runAll<4, Bf16>(o, blocks, avx512);
    case 5:
        return runAll<5, Bf16>(o, blocks, avx512);
    case 6:
        return runAll<6, Bf16>(o, blocks, avx512);
    case 7:
        return runAll<7, Bf16>(o, blocks, avx512);
    default:
        return runAll<8, Bf16>(o, blocks, avx512);
    }
}

} // namespace

PackedMatrix::PackedMatrix(
    const float *weights, const float *bias, int64_t rows, int64_t columns, Storage storage)
    : rows_(rows)
    , columns_(columns)
    , blocks_((rows + kLanes - 1) / kLanes)
    , storage_(storage)
{
    const auto total = static_cast<std::size_t>(blocks_ * columns_ * kLanes);
    if (storage_ == Storage::bfloat16)
        weights16_.assign(total, 0);
    else
        weights32_.assign(total, 0.0f);
    for (int64_t r = 0; r < rows_; ++r) {
        const int64_t block = r / kLanes, lane = r % kLanes;
        for (int64_t k = 0; k < columns_; ++k) {
            const auto at = static_cast<std::size_t>((block * columns_ + k) * kLanes + lane);
            const float w = weights[r * columns_ + k];
            if (storage_ == Storage::bfloat16)
                weights16_[at] = floatToBfloat16(w);
            else
                weights32_[at] = w;
        }
    }
    bias_.assign(static_cast<std::size_t>(blocks_ * kLanes), 0.0f);
    if (bias)
        std::copy(bias, bias + rows_, bias_.begin());
}

PackedMatrix::Storage PackedMatrix::storageFor(const ModelConfiguration &configuration)
{
    switch (configuration.precision) {
    case ComputePrecision::float32:
        return Storage::float32;
    case ComputePrecision::bfloat16:
    case ComputePrecision::int8:
        return Storage::bfloat16;
    case ComputePrecision::automatic:
        break;
    }
    return configuration.computeUnits == ComputeUnits::cpuOnly ? Storage::float32 : Storage::bfloat16;
}

std::size_t PackedMatrix::bytes() const
{
    return sizeof(float) * (weights32_.size() + bias_.size()) + sizeof(uint16_t) * weights16_.size();
}

void PackedMatrix::multiply(const float *x, int64_t xStride, int count, float *y, int64_t yStride) const
{
    const auto &cpu = CpuFeatures::current();
    const bool avx512 = cpu.avx512;
    const bool avx2 = cpu.avx2 && cpu.fma;
    const bool bf16 = storage_ == Storage::bfloat16;
    for (int done = 0; done < count; done += maxVectors) {
        const int n = std::min(maxVectors, count - done);
        const Operands o { weights32_.data(), weights16_.data(), bias_.data(), rows_, columns_,
            x + done * xStride, xStride, y + done * yStride, yStride };
        if (avx512 || avx2) {
            if (bf16)
                runCount<true>(o, blocks_, n, avx512);
            else
                runCount<false>(o, blocks_, n, avx512);
        } else {
            for (int64_t block = 0; block < blocks_; ++block)
                bf16 ? tilePlain<true>(o, block, n) : tilePlain<false>(o, block, n);
        }
    }
}

} // namespace korvane
