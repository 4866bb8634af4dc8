// SPDX-License-Identifier: MIT
#include "engine/runtime/PackedMatrix.h"

#include "engine/runtime/CpuFeatures.h"
#include "engine/runtime/ElementType.h"
#include "engine/runtime/WeightQuantization.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>

namespace korvane {

namespace {

constexpr int64_t kLanes = 16; // rows per block

struct BlockRange {
    int64_t first, last;
};

// Weights from this size on are split between the OpenMP threads (each reads its own
// contiguous part): a step reads them from the cache or memory, and the bandwidth one
// core gets is what bounds it. Smaller products cost less than the threads' wake-up.
constexpr std::size_t kSplitBytes = std::size_t { 256 } << 10;

// A split call waits for the slowest thread. When another program keeps the other core
// busy, that thread starts late or runs slowly (a scheduler's time slice is milliseconds,
// a product tens of microseconds), and splitting costs more than it saves: a call that
// waited longer than its own part took, and at least kLateWait, makes the following calls
// run on one thread for a while, 100 ms at first, twice as long after each late call in a
// row up to 5 s, so that a machine busy for long pays for a late call only now and then.
// A thread woken from its idle wait is often a few tens of microseconds late on a quiet
// machine too; kLateWait lies above that and below a time slice.
constexpr auto kLateWait = std::chrono::microseconds(250);
constexpr int64_t kFirstAloneNs = 100'000'000, kLongestAloneNs = 5'000'000'000;
std::atomic<int64_t> aloneUntil { 0 }; // steady_clock nanoseconds
std::atomic<int64_t> aloneNext { kFirstAloneNs }; // how long after the next late call

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs run(range) over all blocks, split into one contiguous range a thread when the
// weights are large enough. The split changes no output: each is computed by one thread
// in the same order.
template <typename Run> void forBlocks(int64_t blocks, std::size_t weightBytes, const Run &run)
{
    int threads = weightBytes >= kSplitBytes && !omp_in_parallel() ? omp_get_max_threads() : 1;
    const int64_t start = threads > 1 ? nowNs() : 0;
    if (threads > 1 && start < aloneUntil.load(std::memory_order_relaxed))
        threads = 1;
    if (threads <= 1 || blocks < 2 * static_cast<int64_t>(threads)) {
        run(BlockRange { 0, blocks });
        return;
    }
    int64_t ownDone = 0;
#pragma omp parallel num_threads(threads)
    {
        const int64_t t = omp_get_thread_num(), n = omp_get_num_threads();
        run(BlockRange { blocks * t / n, blocks * (t + 1) / n });
        if (t == 0)
            ownDone = nowNs();
    }
    const int64_t end = nowNs();
    const int64_t waited = end - ownDone;
    if (waited > std::max<int64_t>(ownDone - start, std::chrono::nanoseconds(kLateWait).count())) {
        const int64_t alone = aloneNext.load(std::memory_order_relaxed);
        aloneUntil.store(end + alone, std::memory_order_relaxed);
        aloneNext.store(std::min(2 * alone, kLongestAloneNs), std::memory_order_relaxed);
    } else {
        aloneNext.store(kFirstAloneNs, std::memory_order_relaxed);
    }
}

struct Operands {
    const float *w32;
    const uint16_t *w16;
    const float *bias; // [blocks * 16]: the bias, or the sums of the columns before k0
    int64_t rows, columns;
    const float *x; // x[c * xStride + k - k0] for the columns k0 <= k < k1
    int64_t xStride;
    float *y;
    int64_t yStride;
    int64_t k0, k1;
};

// Writes one block's 16 sums of vector c, dropping the padding rows past the last (for
// the float and the int8 operands alike).
template <typename AnyOperands>
inline void storeBlock(const AnyOperands &o, int64_t block, int c, const float *sums)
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
    for (int64_t k = o.k0; k < o.k1; ++k) {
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
                acc[b][c] = _mm512_fmadd_ps(w, _mm512_set1_ps(o.x[c * o.xStride + k - o.k0]), acc[b][c]);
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
    for (int64_t k = o.k0; k < o.k1; ++k) {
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
                const __m256 xv = _mm256_set1_ps(o.x[c * o.xStride + k - o.k0]);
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
            for (int64_t k = o.k0; k < o.k1; ++k) {
                const int64_t at = (block * K + k) * kLanes + lane;
                const float w = Bf16 ? bfloat16ToFloat(o.w16[at]) : o.w32[at];
                acc = std::fma(w, o.x[c * o.xStride + k - o.k0], acc);
            }
            sums[lane] = acc;
        }
        storeBlock(o, block, c, sums);
    }
}

// Blocks first .. last - 1 for C vectors: B blocks at a time, then the remaining blocks
// one by one.
template <int C, bool Bf16> void runAll(const Operands &o, BlockRange range, bool avx512)
{
    constexpr int B = C == 1 ? 8 : C == 2 ? 4 : C <= 4 ? 2 : 1;
    int64_t block = range.first;
    if (avx512) {
        for (; block + B <= range.last; block += B)
            tileAvx512<B, C, Bf16>(o, block);
        for (; block < range.last; ++block)
            tileAvx512<1, C, Bf16>(o, block);
    } else {
        for (; block + B <= range.last; block += B)
            tileAvx2<B, C, Bf16>(o, block);
        for (; block < range.last; ++block)
            tileAvx2<1, C, Bf16>(o, block);
    }
}

template <bool Bf16> void runCount(const Operands &o, BlockRange blocks, int count, bool avx512)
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

// ---- int8 ---------------------------------------------------------------------------

constexpr int64_t kQuad = 4; // columns side by side in a block's row (one VNNI product)
constexpr int64_t kQuadBytes = kLanes * kQuad; // one quad of a block: 64 bytes

#define KORVANE_VNNI __attribute__((target("avx512f,avx512bw,avx512vnni,fma")))

struct Int8Operands {
    const int8_t *w; // [blocks][quads][16][4]
    const float *scales; // [blocks][groups][16]
    const int32_t *sums; // [blocks][groups][16]
    const float *bias;
    const int64_t *groupQuad; // [groups + 1]
    int64_t rows, quads, groups;
    int64_t g0, g1; // the groups multiplied; bias holds the sums of those before g0
    const uint8_t *xq; // [count][quads * 4]
    const float *xScale; // [count][groups]
    const int32_t *xZero; // [count][groups]
    float *y;
    int64_t yStride;
};

inline int32_t quadOf(const uint8_t *q)
{
    int32_t v;
    std::memcpy(&v, q, sizeof(v));
    return v;
}

// B blocks times C vectors per pass: each 64-byte quad of a block is loaded once and
// multiplied into the C vectors' int32 sums; at the end of a group the sums become
// float and are added to the bias-started float sums.
template <int B, int C> KORVANE_VNNI void tileVnni(const Int8Operands &o, int64_t block0)
{
    __m512 acc[B][C];
    for (int b = 0; b < B; ++b) {
        const __m512 bias = _mm512_loadu_ps(o.bias + (block0 + b) * kLanes);
        for (int c = 0; c < C; ++c)
            acc[b][c] = bias;
    }
    const int64_t rowBytes = o.quads * kQuad; // of one quantized vector
    for (int64_t g = o.g0; g < o.g1; ++g) {
        __m512i sum[B][C];
        for (int b = 0; b < B; ++b)
            for (int c = 0; c < C; ++c)
                sum[b][c] = _mm512_setzero_si512();
        for (int64_t q = o.groupQuad[g]; q < o.groupQuad[g + 1]; ++q) {
            __m512i x[C];
            for (int c = 0; c < C; ++c)
                x[c] = _mm512_set1_epi32(quadOf(o.xq + c * rowBytes + q * kQuad));
            for (int b = 0; b < B; ++b) {
                const __m512i w = _mm512_load_si512(o.w + ((block0 + b) * o.quads + q) * kQuadBytes);
                for (int c = 0; c < C; ++c)
                    sum[b][c] = _mm512_dpbusd_epi32(sum[b][c], x[c], w);
            }
        }
        for (int b = 0; b < B; ++b) {
            const int64_t at = ((block0 + b) * o.groups + g) * kLanes;
            const __m512 scale = _mm512_load_ps(o.scales + at);
            const __m512i rowSums = _mm512_load_si512(o.sums + at);
            for (int c = 0; c < C; ++c) {
                const __m512i exact = _mm512_sub_epi32(
                    sum[b][c], _mm512_mullo_epi32(rowSums, _mm512_set1_epi32(o.xZero[c * o.groups + g])));
                acc[b][c] = _mm512_fmadd_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, exact),
                    _mm512_mul_ps(scale, _mm512_set1_ps(o.xScale[c * o.groups + g])), acc[b][c]);
            }
        }
    }
    alignas(64) float out[kLanes];
    for (int b = 0; b < B; ++b)
        for (int c = 0; c < C; ++c) {
            _mm512_store_ps(out, acc[b][c]);
            storeBlock(o, block0 + b, c, out);
        }
}

// Without VNNI: the int8 weights widened to int16 and multiplied in pairs into int32
// (vpmaddwd), exact as VNNI's sums; a block's 16 rows in four ymm of pair sums, added
// up at the end of a group. One block and up to two vectors at a time.
template <int C> __attribute__((target("avx2,fma"))) void tileInt8Avx2(const Int8Operands &o, int64_t block)
{
    static_assert(C == 1 || C == 2);
    __m256 acc[C][2];
    for (int c = 0; c < C; ++c) {
        acc[c][0] = _mm256_loadu_ps(o.bias + block * kLanes);
        acc[c][1] = _mm256_loadu_ps(o.bias + block * kLanes + 8);
    }
    const int64_t rowBytes = o.quads * kQuad;
    for (int64_t g = o.g0; g < o.g1; ++g) {
        __m256i sum[C][4];
        for (int c = 0; c < C; ++c)
            for (int i = 0; i < 4; ++i)
                sum[c][i] = _mm256_setzero_si256();
        for (int64_t q = o.groupQuad[g]; q < o.groupQuad[g + 1]; ++q) {
            __m256i x[C];
            for (int c = 0; c < C; ++c) // the quad's four values as int16, for each of 4 rows
                x[c] = _mm256_broadcastq_epi64(
                    _mm_cvtepu8_epi16(_mm_cvtsi32_si128(quadOf(o.xq + c * rowBytes + q * kQuad))));
            const int8_t *w = o.w + (block * o.quads + q) * kQuadBytes;
            for (int i = 0; i < 4; ++i) { // rows 4i .. 4i + 3
                const __m256i w16 = _mm256_cvtepi8_epi16(
                    _mm_load_si128(reinterpret_cast<const __m128i *>(w + static_cast<int64_t>(i) * 16)));
                for (int c = 0; c < C; ++c)
                    sum[c][i] = _mm256_add_epi32(sum[c][i], _mm256_madd_epi16(w16, x[c]));
            }
        }
        const int64_t at = (block * o.groups + g) * kLanes;
        for (int c = 0; c < C; ++c) {
            const __m256i zero = _mm256_set1_epi32(o.xZero[c * o.groups + g]);
            const __m256 xScale = _mm256_set1_ps(o.xScale[c * o.groups + g]);
            for (int h = 0; h < 2; ++h) { // rows 8h .. 8h + 7
                // [r0 r1 r4 r5 | r2 r3 r6 r7] -> [r0 .. r7]
                const __m256i rows
                    = _mm256_permute4x64_epi64(_mm256_hadd_epi32(sum[c][2 * h], sum[c][2 * h + 1]), 0xD8);
                const __m256i rowSums = _mm256_load_si256(
                    reinterpret_cast<const __m256i *>(o.sums + at + 8 * static_cast<int64_t>(h)));
                const __m256i exact = _mm256_sub_epi32(rows, _mm256_mullo_epi32(rowSums, zero));
                acc[c][h] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(exact),
                    _mm256_mul_ps(_mm256_load_ps(o.scales + at + 8 * static_cast<int64_t>(h)), xScale),
                    acc[c][h]);
            }
        }
    }
    alignas(32) float out[kLanes];
    for (int c = 0; c < C; ++c) {
        _mm256_store_ps(out, acc[c][0]);
        _mm256_store_ps(out + 8, acc[c][1]);
        storeBlock(o, block, c, out);
    }
}

void tileInt8Plain(const Int8Operands &o, int64_t block, int count)
{
    const int64_t rowBytes = o.quads * kQuad;
    float out[kLanes];
    for (int c = 0; c < count; ++c) {
        for (int64_t lane = 0; lane < kLanes; ++lane) {
            float acc = o.bias[block * kLanes + lane];
            for (int64_t g = o.g0; g < o.g1; ++g) {
                int32_t sum = 0;
                for (int64_t q = o.groupQuad[g]; q < o.groupQuad[g + 1]; ++q) {
                    const int8_t *w = o.w + (block * o.quads + q) * kQuadBytes + lane * kQuad;
                    const uint8_t *x = o.xq + c * rowBytes + q * kQuad;
                    for (int64_t j = 0; j < kQuad; ++j)
                        sum += static_cast<int32_t>(w[j]) * static_cast<int32_t>(x[j]);
                }
                const int64_t at = (block * o.groups + g) * kLanes + lane;
                const int32_t exact = sum - o.sums[at] * o.xZero[c * o.groups + g];
                acc = std::fma(static_cast<float>(exact), o.scales[at] * o.xScale[c * o.groups + g], acc);
            }
            out[lane] = acc;
        }
        storeBlock(o, block, c, out);
    }
}

template <int C> void runInt8Vnni(const Int8Operands &o, BlockRange range)
{
    constexpr int B = C == 1 ? 8 : C == 2 ? 4 : C <= 4 ? 2 : 1;
    int64_t block = range.first;
    for (; block + B <= range.last; block += B)
        tileVnni<B, C>(o, block);
    for (; block < range.last; ++block)
        tileVnni<1, C>(o, block);
}

void runInt8(const Int8Operands &o, BlockRange blocks, int count)
{
    const auto &cpu = CpuFeatures::current();
    if (cpu.avx512 && cpu.avx512Vnni) {
        switch (count) {
        case 1:
            return runInt8Vnni<1>(o, blocks);
        case 2:
            return runInt8Vnni<2>(o, blocks);
        case 3:
            return runInt8Vnni<3>(o, blocks);
        case 4:
            return runInt8Vnni<4>(o, blocks);
        case 5:
            return runInt8Vnni<5>(o, blocks);
        case 6:
            return runInt8Vnni<6>(o, blocks);
        case 7:
            return runInt8Vnni<7>(o, blocks);
        default:
            return runInt8Vnni<8>(o, blocks);
        }
    }
    if (cpu.avx2 && cpu.fma) {
        const int64_t rowBytes = o.quads * kQuad;
        for (int done = 0; done < count; done += 2) {
            Int8Operands part = o;
            part.xq += done * rowBytes;
            part.xScale += done * o.groups;
            part.xZero += done * o.groups;
            part.y += done * o.yStride;
            for (int64_t block = blocks.first; block < blocks.last; ++block)
                count - done >= 2 ? tileInt8Avx2<2>(part, block) : tileInt8Avx2<1>(part, block);
        }
        return;
    }
    for (int64_t block = blocks.first; block < blocks.last; ++block)
        tileInt8Plain(o, block, count);
}

// x [n] -> u [n] with x ≈ scale * (u - zero): the range [low, high] (with zero) spread
// over 0..255, rounded to nearest. Values that are all non-negative get zero 0.
void quantizeVector(const float *x, int64_t n, uint8_t *u, float *scaleOut, int32_t *zeroOut)
{
    float low = 0.0f, high = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        low = x[i] < low ? x[i] : low;
        high = x[i] > high ? x[i] : high;
    }
    const float scale = high > low ? (high - low) / 255.0f : 1.0f;
    const float zero = std::nearbyint(-low / scale);
    const float inverse = 1.0f / scale;
    for (int64_t i = 0; i < n; ++i) {
        float v = x[i] * inverse + zero + 0.5f;
        v = v > 0.0f ? v : 0.0f; // also NaN
        v = v < 255.0f ? v : 255.0f;
        u[i] = static_cast<uint8_t>(static_cast<int32_t>(v));
    }
    *scaleOut = scale;
    *zeroOut = static_cast<int32_t>(zero);
}

} // namespace

PackedMatrix::PackedMatrix(const float *weights, const float *bias, int64_t rows, int64_t columns,
    Storage storage, int64_t groupColumns)
    : rows_(rows)
    , columns_(columns)
    , blocks_((rows + kLanes - 1) / kLanes)
    , storage_(storage)
{
    bias_.assign(static_cast<std::size_t>(blocks_ * kLanes), 0.0f);
    if (bias)
        std::copy(bias, bias + rows_, bias_.begin());
    if (storage_ == Storage::int8) {
        packInt8(weights, groupColumns);
        return;
    }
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
}

void PackedMatrix::packInt8(const float *weights, int64_t groupColumns)
{
    groupColumns_
        = groupColumns > 0 && groupColumns < columns_ ? groupColumns : std::max<int64_t>(columns_, 1);
    groups_ = (columns_ + groupColumns_ - 1) / groupColumns_;
    groups_ = std::max<int64_t>(groups_, 1);
    groupQuad_.assign(static_cast<std::size_t>(groups_ + 1), 0);
    for (int64_t g = 0; g < groups_; ++g) {
        const int64_t width = std::min(groupColumns_, columns_ - g * groupColumns_);
        groupQuad_[g + 1] = groupQuad_[g] + (std::max<int64_t>(width, 0) + kQuad - 1) / kQuad;
    }
    quads_ = groupQuad_[groups_];
    weights8_.assign(static_cast<std::size_t>(blocks_ * quads_ * kQuadBytes), 0);
    scales8_.assign(static_cast<std::size_t>(blocks_ * groups_ * kLanes), 1.0f);
    sums8_.assign(static_cast<std::size_t>(blocks_ * groups_ * kLanes), 0);
    std::vector<float> part;
    std::vector<int8_t> quantized;
    std::vector<float> scales(static_cast<std::size_t>(rows_));
    for (int64_t g = 0; g < groups_; ++g) {
        const int64_t first = g * groupColumns_;
        const int64_t width = std::min(groupColumns_, columns_ - first);
        part.resize(static_cast<std::size_t>(rows_ * width));
        quantized.resize(part.size());
        for (int64_t r = 0; r < rows_; ++r)
            std::copy_n(weights + r * columns_ + first, width, part.data() + r * width);
        quantizeWeightRows(part.data(), rows_, width, quantized.data(), scales.data());
        for (int64_t r = 0; r < rows_; ++r) {
            const int64_t block = r / kLanes, lane = r % kLanes;
            int32_t sum = 0;
            for (int64_t k = 0; k < width; ++k) {
                const int8_t q = quantized[static_cast<std::size_t>(r * width + k)];
                const int64_t quad = groupQuad_[g] + k / kQuad;
                weights8_[static_cast<std::size_t>(
                    (block * quads_ + quad) * kQuadBytes + lane * kQuad + k % kQuad)]
                    = q;
                sum += q;
            }
            const auto at = static_cast<std::size_t>((block * groups_ + g) * kLanes + lane);
            scales8_[at] = scales[static_cast<std::size_t>(r)];
            sums8_[at] = sum;
        }
    }
}

PackedMatrix::Storage PackedMatrix::storageFor(const ModelConfiguration &configuration)
{
    switch (configuration.precision) {
    case ComputePrecision::float32:
        return Storage::float32;
    case ComputePrecision::bfloat16:
        return Storage::bfloat16;
    case ComputePrecision::int8:
        return int8ProductsNative() ? Storage::int8 : Storage::bfloat16;
    case ComputePrecision::automatic:
        break;
    }
    if (configuration.computeUnits == ComputeUnits::cpuOnly)
        return Storage::float32;
    return int8ProductsNative() ? Storage::int8 : Storage::bfloat16;
}

std::size_t PackedMatrix::bytes() const
{
    return sizeof(float) * (weights32_.size() + bias_.size() + scales8_.size())
        + sizeof(uint16_t) * weights16_.size() + weights8_.size() + sizeof(int32_t) * sums8_.size();
}

void PackedMatrix::multiply(const float *x, int64_t xStride, int count, float *y, int64_t yStride) const
{
    multiplyColumns(x, xStride, count, y, yStride, 0, columns_, bias_.data());
}

void PackedMatrix::multiplyLeading(const float *x, int64_t columns, float *start) const
{
    multiplyColumns(x, columns, 1, start, rows_, 0, columns, bias_.data());
}

void PackedMatrix::multiplyTrailing(const float *start, const float *x, int64_t firstColumn, float *y) const
{
    // The start values as the kernels read them: whole blocks of 16.
    thread_local std::vector<float> padded;
    padded.resize(bias_.size());
    std::copy_n(start, rows_, padded.begin());
    multiplyColumns(x, columns_ - firstColumn, 1, y, rows_, firstColumn, columns_, padded.data());
}

void PackedMatrix::multiplyColumns(const float *x, int64_t xStride, int count, float *y, int64_t yStride,
    int64_t firstColumn, int64_t lastColumn, const float *start) const
{
    if (storage_ == Storage::int8)
        return multiplyInt8(x, xStride, count, y, yStride, firstColumn, lastColumn, start);
    const auto &cpu = CpuFeatures::current();
    const bool avx512 = cpu.avx512;
    const bool avx2 = cpu.avx2 && cpu.fma;
    const bool bf16 = storage_ == Storage::bfloat16;
    for (int done = 0; done < count; done += maxVectors) {
        const int n = std::min(maxVectors, count - done);
        const Operands o { weights32_.data(), weights16_.data(), start, rows_, columns_, x + done * xStride,
            xStride, y + done * yStride, yStride, firstColumn, lastColumn };
        const std::size_t weightBytes
            = (bf16 ? sizeof(uint16_t) * weights16_.size() : sizeof(float) * weights32_.size())
            / static_cast<std::size_t>(std::max<int64_t>(columns_, 1))
            * static_cast<std::size_t>(lastColumn - firstColumn);
        forBlocks(blocks_, weightBytes, [&](BlockRange range) {
            if (avx512 || avx2) {
                if (bf16)
                    runCount<true>(o, range, n, avx512);
                else
                    runCount<false>(o, range, n, avx512);
            } else {
                for (int64_t block = range.first; block < range.last; ++block)
                    bf16 ? tilePlain<true>(o, block, n) : tilePlain<false>(o, block, n);
            }
        });
    }
}

void PackedMatrix::multiplyInt8(const float *x, int64_t xStride, int count, float *y, int64_t yStride,
    int64_t firstColumn, int64_t lastColumn, const float *start) const
{
    // The quantized vectors, kept between calls so that a steady decoding loop
    // allocates nothing.
    thread_local AlignedVector<uint8_t> quantized;
    thread_local std::vector<float> scales;
    thread_local std::vector<int32_t> zeros;
    const int64_t rowBytes = quads_ * kQuad;
    const auto need = static_cast<std::size_t>(maxVectors * rowBytes);
    if (quantized.size() < need)
        quantized.resize(need);
    const auto groupEntries = static_cast<std::size_t>(maxVectors * groups_);
    if (scales.size() < groupEntries) {
        scales.resize(groupEntries);
        zeros.resize(groupEntries);
    }
    // The column range falls on group boundaries.
    const int64_t g0 = firstColumn / groupColumns_;
    const int64_t g1 = lastColumn >= columns_ ? groups_ : lastColumn / groupColumns_;
    for (int done = 0; done < count; done += maxVectors) {
        const int n = std::min(maxVectors, count - done);
        for (int c = 0; c < n; ++c) {
            const float *v = x + (done + c) * xStride;
            uint8_t *u = quantized.data() + c * rowBytes;
            for (int64_t g = g0; g < g1; ++g) {
                const int64_t first = g * groupColumns_;
                const int64_t width = std::min(groupColumns_, columns_ - first);
                uint8_t *into = u + groupQuad_[g] * kQuad;
                quantizeVector(v + (first - firstColumn), width, into, &scales[c * groups_ + g],
                    &zeros[c * groups_ + g]);
                // The padding columns have zero weights; their values only need to be defined.
                std::fill(into + width, u + groupQuad_[g + 1] * kQuad, uint8_t { 0 });
            }
        }
        Int8Operands o { weights8_.data(), scales8_.data(), sums8_.data(), start, groupQuad_.data(), rows_,
            quads_, groups_, g0, g1, quantized.data(), scales.data(), zeros.data(), nullptr, yStride };
        o.y = y + done * yStride;
        const auto weightBytes
            = static_cast<std::size_t>(blocks_ * (groupQuad_[g1] - groupQuad_[g0]) * kQuadBytes);
        forBlocks(blocks_, weightBytes, [&](BlockRange range) { runInt8(o, range, n); });
    }
}

} // namespace korvane
