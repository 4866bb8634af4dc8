// SPDX-License-Identifier: MIT
#include "engine/runtime/EncoderKernels.h"

#include "engine/runtime/CpuFeatures.h"
#include "engine/runtime/FastExp.h"
#include "engine/runtime/TargetClones.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <omp.h>
#include <vector>

// The int8 path's row kernels, the convolution module's middle and the subsampling's
// convolutions are also written out for AVX-512 (the int8 path needs VNNI, so AVX-512 is
// always there when it runs); the compiler's own vectorisation of the portable loops
// uses half-width registers and spills in the 8-bit packing.
#if defined(__x86_64__) && defined(__GNUC__)
#define KORVANE_AVX512_KERNELS 1
#include <immintrin.h>
#define KORVANE_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,fma")))
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace korvane::kernels {

namespace {

inline uint32_t bitsOf(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

inline bf16 roundToBf16(float f)
{
    uint32_t u = bitsOf(f);
    u += 0x7FFFu + ((u >> 16) & 1u);
    return static_cast<bf16>(u >> 16);
}

// exp(x) to about 2 ulp, written so that the compiler vectorises it (libm's expf does
// not vectorise without -ffast-math). Inputs below -87 give ~1e-38, not zero, which
// is all a softmax or a sigmoid needs.
inline float fastExp(float x)
{
    return polynomialExp(x);
}

inline float sigmoid(float x)
{
    return 1.0f / (1.0f + fastExp(-x));
}

inline void store(float *out, int64_t i, float v)
{
    out[i] = v;
}
inline void store(bf16 *out, int64_t i, float v)
{
    out[i] = roundToBf16(v);
}

KORVANE_CLONES void toBf16Row(const float *src, bf16 *dst, int64_t n)
{
    for (int64_t i = 0; i < n; ++i)
        dst[i] = roundToBf16(src[i]);
}

// Sums and maxima over a row in kLanes independent partial results: a single running
// sum is a chain of dependent additions that the compiler may not reorder (and so does
// not vectorise); with the lanes it becomes vector additions.
constexpr int64_t kLanes = 16;

inline float sumLanes(const float *lanes)
{
    float total = 0.0f;
    for (int64_t j = 0; j < kLanes; ++j)
        total += lanes[j];
    return total;
}

KORVANE_CLONES void rowMoments(const float *x, int64_t n, float *meanOut, float *rstdOut)
{
    float lanes[kLanes] = {};
    const int64_t whole = n / kLanes * kLanes;
    for (int64_t i = 0; i < whole; i += kLanes)
        for (int64_t j = 0; j < kLanes; ++j)
            lanes[j] += x[i + j];
    float sum = sumLanes(lanes);
    for (int64_t i = whole; i < n; ++i)
        sum += x[i];
    const float mean = sum / static_cast<float>(n);

    float squares[kLanes] = {};
    for (int64_t i = 0; i < whole; i += kLanes)
        for (int64_t j = 0; j < kLanes; ++j) {
            const float d = x[i + j] - mean;
            squares[j] += d * d;
        }
    float sq = sumLanes(squares);
    for (int64_t i = whole; i < n; ++i) {
        const float d = x[i] - mean;
        sq += d * d;
    }
    *meanOut = mean;
    *rstdOut = 1.0f / std::sqrt(sq / static_cast<float>(n) + 1e-5f);
}

KORVANE_CLONES void normaliseRow(
    const float *x, int64_t n, float mean, float rstd, const float *g, const float *b, float *out)
{
    for (int64_t i = 0; i < n; ++i)
        out[i] = (x[i] - mean) * rstd * g[i] + b[i];
}

KORVANE_CLONES void normaliseRow(
    const float *x, int64_t n, float mean, float rstd, const float *g, const float *b, bf16 *out)
{
    for (int64_t i = 0; i < n; ++i)
        out[i] = roundToBf16((x[i] - mean) * rstd * g[i] + b[i]);
}

template <class Out>
void layerNormImpl(
    const float *x, int64_t rows, int64_t width, const float *gamma, const float *beta, Out *out)
{
#pragma omp parallel for schedule(static)
    for (int64_t r = 0; r < rows; ++r) {
        float mean, rstd;
        rowMoments(x + r * width, width, &mean, &rstd);
        normaliseRow(x + r * width, width, mean, rstd, gamma, beta, out + r * width);
    }
}

KORVANE_CLONES void gluRow(const float *a2, int64_t width, float *g)
{
    const float *gate = a2 + width;
    for (int64_t c = 0; c < width; ++c)
        g[c] = a2[c] * sigmoid(gate[c]);
}

KORVANE_CLONES void accumulateRow(const float *in, const float *w, int64_t width, float *acc)
{
    for (int64_t c = 0; c < width; ++c)
        acc[c] += in[c] * w[c];
}

KORVANE_CLONES void siluRow(const float *acc, int64_t width, float *out)
{
    for (int64_t c = 0; c < width; ++c)
        out[c] = acc[c] * sigmoid(acc[c]);
}

KORVANE_CLONES void siluRow(const float *acc, int64_t width, bf16 *out)
{
    for (int64_t c = 0; c < width; ++c)
        out[c] = roundToBf16(acc[c] * sigmoid(acc[c]));
}

#ifdef KORVANE_AVX512_KERNELS

// GCC 12's AVX-512 headers start some intrinsics from an undefined register, which its
// flow analysis reports as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

std::atomic<bool> avx512Allowed { true };

bool useAvx512()
{
    static const bool available = CpuFeatures::current().avx512;
    return available && avx512Allowed.load(std::memory_order_relaxed);
}

KORVANE_AVX512 inline __mmask16 laneMask(int64_t left)
{
    return left >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << left) - 1u);
}

// fastExp on 16 lanes.
KORVANE_AVX512 inline __m512 expLanes(__m512 x)
{
    x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-87.0f)), _mm512_set1_ps(88.0f));
    const __m512 magic = _mm512_set1_ps(12582912.0f);
    const __m512 t = _mm512_fmadd_ps(x, _mm512_set1_ps(1.44269504088896341f), magic);
    const __m512 n = _mm512_sub_ps(t, magic);
    const __m512i e = _mm512_sub_epi32(_mm512_castps_si512(t), _mm512_castps_si512(magic));
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fmadd_ps(n, _mm512_set1_ps(2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    const __m512 y = _mm512_add_ps(_mm512_fmadd_ps(_mm512_mul_ps(p, r), r, r), _mm512_set1_ps(1.0f));
    const __m512i bits = _mm512_slli_epi32(_mm512_add_epi32(e, _mm512_set1_epi32(127)), 23);
    return _mm512_mul_ps(y, _mm512_castsi512_ps(bits));
}

KORVANE_AVX512 inline __m512 sigmoidLanes(__m512 x)
{
    const __m512 one = _mm512_set1_ps(1.0f);
    return _mm512_div_ps(one, _mm512_add_ps(one, expLanes(_mm512_sub_ps(_mm512_setzero_ps(), x))));
}

// roundToBf16 on 16 lanes.
KORVANE_AVX512 inline __m256i bf16Lanes(__m512 x)
{
    const __m512i u = _mm512_castps_si512(x);
    const __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
    const __m512i rounded = _mm512_add_epi32(_mm512_add_epi32(u, _mm512_set1_epi32(0x7FFF)), lsb);
    return _mm512_cvtepi32_epi16(_mm512_srli_epi32(rounded, 16));
}

KORVANE_AVX512 inline void storeLanes(float *out, __mmask16 m, __m512 v)
{
    _mm512_mask_storeu_ps(out, m, v);
}
KORVANE_AVX512 inline void storeLanes(bf16 *out, __mmask16 m, __m512 v)
{
    _mm256_mask_storeu_epi16(out, m, bf16Lanes(v));
}

// The convolution module's middle for one frame's channels [c0, c0 + 16): the depthwise
// sum stays in a register across the kernel's taps.
template <class Out>
KORVANE_AVX512 void convMiddleFrameAvx512(const float *glu, int64_t t, int64_t frames, int64_t width,
    const float *weightsKD, int64_t kernel, const float *bias, Out *out)
{
    const int64_t half = (kernel - 1) / 2;
    const int64_t first = std::max<int64_t>(0, half - t), last = std::min<int64_t>(kernel, frames - t + half);
    for (int64_t c = 0; c < width; c += 16) {
        const __mmask16 m = laneMask(width - c);
        __m512 acc = _mm512_maskz_loadu_ps(m, bias + c);
        for (int64_t k = first; k < last; ++k)
            acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, glu + (t + k - half) * width + c),
                _mm512_maskz_loadu_ps(m, weightsKD + k * width + c), acc);
        storeLanes(out + t * width + c, m, _mm512_mul_ps(acc, sigmoidLanes(acc)));
    }
}

KORVANE_AVX512 void gluRowAvx512(const float *a2, int64_t width, float *g)
{
    for (int64_t c = 0; c < width; c += 16) {
        const __mmask16 m = laneMask(width - c);
        const __m512 gate = sigmoidLanes(_mm512_maskz_loadu_ps(m, a2 + width + c));
        _mm512_mask_storeu_ps(g + c, m, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, a2 + c), gate));
    }
}

// The subsampling's 3×3 stride-2 convolutions for one output row, 16 channels at a time:
// each output's sum stays in a register across the taps, which come in the same order as
// in the portable loops. The first convolution reads one input channel (each tap one
// value for all outputs) and applies ReLU; the depthwise ones read channels-last rows.
template <bool firstConv>
KORVANE_AVX512 void strideTwoConvRowAvx512(const float *const rowsIn[3], int64_t colsIn, int64_t colsOut,
    const float *w9C, const float *bias, int64_t channels, float *out)
{
    for (int64_t f = 0; f < colsOut; ++f)
        for (int64_t c = 0; c < channels; c += 16) {
            const __mmask16 m = laneMask(channels - c);
            __m512 acc = _mm512_maskz_loadu_ps(m, bias + c);
            for (int kt = 0; kt < 3; ++kt) {
                if (!rowsIn[kt])
                    continue;
                for (int kf = 0; kf < 3; ++kf) {
                    const int64_t fin = 2 * f + kf - 1;
                    if (fin < 0 || fin >= colsIn)
                        continue;
                    const __m512 in = firstConv ? _mm512_set1_ps(rowsIn[kt][fin])
                                                : _mm512_maskz_loadu_ps(m, rowsIn[kt] + fin * channels + c);
                    acc = _mm512_fmadd_ps(
                        in, _mm512_maskz_loadu_ps(m, w9C + (kt * 3 + kf) * channels + c), acc);
                }
            }
            if constexpr (firstConv)
                acc = _mm512_max_ps(acc, _mm512_setzero_ps());
            _mm512_mask_storeu_ps(out + f * channels + c, m, acc);
        }
}

KORVANE_AVX512 void rowRangeAvx512(const float *x, int64_t n, float *lowOut, float *highOut)
{
    __m512 low = _mm512_setzero_ps(), high = _mm512_setzero_ps(); // zero included
    for (int64_t i = 0; i < n; i += 16) {
        const __m512 v = _mm512_maskz_loadu_ps(laneMask(n - i), x + i); // masked lanes read as zero
        low = _mm512_min_ps(low, v);
        high = _mm512_max_ps(high, v);
    }
    *lowOut = _mm512_reduce_min_ps(low);
    *highOut = _mm512_reduce_max_ps(high);
}

KORVANE_AVX512 void quantizeRowAvx512(const float *x, int64_t n, float inverse, float zero, uint8_t *q)
{
    const __m512 scale = _mm512_set1_ps(inverse), offset = _mm512_set1_ps(zero);
    const __m512 half = _mm512_set1_ps(0.5f), top = _mm512_set1_ps(255.0f), bottom = _mm512_setzero_ps();
    for (int64_t i = 0; i < n; i += 16) {
        const __mmask16 m = laneMask(n - i);
        __m512 v = _mm512_add_ps(_mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, x + i), scale, offset), half);
        v = _mm512_min_ps(_mm512_max_ps(v, bottom), top);
        _mm_mask_storeu_epi8(q + i, m, _mm512_cvtusepi32_epi8(_mm512_cvttps_epi32(v)));
    }
}

// dequantizeRow on 16 lanes at a time; also returns the range of the values it wrote
// (with zero), for a requantization that follows.
template <bool swish, bool accumulate, bool withBias>
KORVANE_AVX512 void dequantizeRowAvx512(const int32_t *acc, int64_t n, float rowScale, int32_t rowZero,
    const float *weightScales, const int32_t *weightSums, const float *bias, float *out, float *lowOut,
    float *highOut)
{
    const __m512 scale = _mm512_set1_ps(rowScale);
    const __m512i zero = _mm512_set1_epi32(rowZero);
    __m512 low = _mm512_setzero_ps(), high = _mm512_setzero_ps();
    for (int64_t c = 0; c < n; c += 16) {
        // Masked-off lanes load zeros and so come out as zero: the range keeps zero anyway.
        const __mmask16 m = laneMask(n - c);
        const __m512i sums = _mm512_sub_epi32(_mm512_maskz_loadu_epi32(m, acc + c),
            _mm512_mullo_epi32(zero, _mm512_maskz_loadu_epi32(m, weightSums + c)));
        __m512 v = _mm512_mul_ps(
            _mm512_mul_ps(scale, _mm512_maskz_loadu_ps(m, weightScales + c)), _mm512_cvtepi32_ps(sums));
        if constexpr (withBias)
            v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(m, bias + c));
        if constexpr (swish)
            v = _mm512_mul_ps(v, sigmoidLanes(v));
        if constexpr (accumulate)
            v = _mm512_add_ps(_mm512_maskz_loadu_ps(m, out + c), v);
        _mm512_mask_storeu_ps(out + c, m, v);
        low = _mm512_min_ps(low, v);
        high = _mm512_max_ps(high, v);
    }
    *lowOut = _mm512_reduce_min_ps(low);
    *highOut = _mm512_reduce_max_ps(high);
}

// ---- Attention with bfloat16 products ------------------------------------------------

#define KORVANE_AVX512BF16 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512bf16,fma")))

KORVANE_AVX512 inline __mmask16 tailMask(int64_t left)
{
    return left <= 0 ? __mmask16(0) : laneMask(left);
}

// c[r][0, n) = Σ_k a_r[2k, 2k+1] · b[k][col] for r < R: a holds rows of bfloat16 (row
// stride lda, pairs of adjacent elements summed together), b pairs [pairs][ldb][2] readable
// up to n rounded up to 32 columns. Sums in float32.
template <int R>
KORVANE_AVX512BF16 void bf16Tile(
    const bf16 *a, int64_t lda, const bf16 *b, int64_t ldb, int64_t pairs, int64_t n, float *c, int64_t ldc)
{
    for (int64_t c0 = 0; c0 < n; c0 += 32) {
        __m512 acc[R][2];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
            acc[r][0] = acc[r][1] = _mm512_setzero_ps();
        const bf16 *bp = b + c0 * 2;
        for (int64_t k = 0; k < pairs; ++k) {
            const __m512bh b0 = (__m512bh)_mm512_loadu_si512(bp + k * ldb * 2);
            const __m512bh b1 = (__m512bh)_mm512_loadu_si512(bp + k * ldb * 2 + 32);
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                int32_t pair;
                std::memcpy(&pair, a + r * lda + 2 * k, 4);
                const __m512bh av = (__m512bh)_mm512_set1_epi32(pair);
                acc[r][0] = _mm512_dpbf16_ps(acc[r][0], av, b0);
                acc[r][1] = _mm512_dpbf16_ps(acc[r][1], av, b1);
            }
        }
        const __mmask16 m0 = tailMask(n - c0), m1 = tailMask(n - c0 - 16);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            _mm512_mask_storeu_ps(c + r * ldc + c0, m0, acc[r][0]);
            _mm512_mask_storeu_ps(c + r * ldc + c0 + 16, m1, acc[r][1]);
        }
    }
}

// Rows of a block of queries: the AVX-512 tile's height, or the AMX tiles' (16). The
// scratch is laid out for the larger.
constexpr int kAttentionRows = 8;
constexpr int kAmxAttentionRows = 16;
constexpr int kMaxAttentionRows = kAmxAttentionRows;

// ---- The same products on AMX's tiles ---------------------------------------------
// AMX multiplies a tile of up to 16 rows of 32 bfloat16 (A) by a tile of 16 rows of
// pairs (B: 16 pairs of K, 16 columns, each column's pair adjacent) into 16 x 16 float32
// sums: exactly the layouts the AVX-512 kernel already reads (a row-major, b as pairs).

#define KORVANE_AMX                                                                                          \
    __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512bf16,fma,amx-tile,amx-bf16")))

std::atomic<bool> amxAllowed { true };

// Linux hands a process AMX's tile data only once it asks for it.
bool amxPermitted()
{
    static const bool permitted = [] {
        constexpr long requestPermission = 0x1023; // ARCH_REQ_XCOMP_PERM
        constexpr long tileData = 18; // XFEATURE_XTILEDATA
        return ::syscall(SYS_arch_prctl, requestPermission, tileData) == 0;
    }();
    return permitted;
}

struct alignas(64) TileConfig {
    uint8_t palette = 1;
    uint8_t startRow = 0;
    uint8_t reserved[14] = {};
    uint16_t bytesPerRow[16] = {};
    uint8_t rows[16] = {};
};

// c[r][0, n) = Σ_k a_r[2k, 2k+1] · b[k][col] for r < R <= 16, as bf16Tile computes it.
// c's rows must be writable up to n rounded up to 32 only where n is; a last partial
// block of 32 columns goes through a buffer.
KORVANE_AMX void amxRows(int R, const bf16 *a, int64_t lda, const bf16 *b, int64_t ldb, int64_t pairs,
    int64_t n, float *c, int64_t ldc)
{
    const int64_t chunks = pairs / 16, tail = pairs % 16;
    // tmm0, tmm1: sums of 16 columns each; tmm2: a [R x 16 pairs]; tmm3, tmm4: b;
    // tmm5 to tmm7: the same for the last pairs when K is not a multiple of 32.
    TileConfig config;
    config.rows[0] = config.rows[1] = config.rows[2] = static_cast<uint8_t>(R);
    config.bytesPerRow[0] = config.bytesPerRow[1] = config.bytesPerRow[2] = 64;
    config.rows[3] = config.rows[4] = 16;
    config.bytesPerRow[3] = config.bytesPerRow[4] = 64;
    if (tail > 0) {
        config.rows[5] = static_cast<uint8_t>(R);
        config.bytesPerRow[5] = static_cast<uint16_t>(4 * tail);
        config.rows[6] = config.rows[7] = static_cast<uint8_t>(tail);
        config.bytesPerRow[6] = config.bytesPerRow[7] = 64;
    }
    _tile_loadconfig(&config);
    const int64_t aStride = lda * 2, bStride = ldb * 4, cStride = ldc * 4;
    for (int64_t c0 = 0; c0 < n; c0 += 32) {
        _tile_zero(0);
        _tile_zero(1);
        const bf16 *bp = b + c0 * 2;
        for (int64_t chunk = 0; chunk < chunks; ++chunk) {
            _tile_loadd(2, a + chunk * 32, aStride);
            _tile_loadd(3, bp + chunk * 16 * ldb * 2, bStride);
            _tile_loadd(4, bp + chunk * 16 * ldb * 2 + 32, bStride);
            _tile_dpbf16ps(0, 2, 3);
            _tile_dpbf16ps(1, 2, 4);
        }
        if (tail > 0) {
            _tile_loadd(5, a + chunks * 32, aStride);
            _tile_loadd(6, bp + chunks * 16 * ldb * 2, bStride);
            _tile_loadd(7, bp + chunks * 16 * ldb * 2 + 32, bStride);
            _tile_dpbf16ps(0, 5, 6);
            _tile_dpbf16ps(1, 5, 7);
        }
        if (c0 + 32 <= n) {
            _tile_stored(0, c + c0, cStride);
            _tile_stored(1, c + c0 + 16, cStride);
            continue;
        }
        alignas(64) float edge[16 * 32];
        _tile_stored(0, edge, 128);
        _tile_stored(1, edge + 16, 128);
        for (int64_t r = 0; r < R; ++r)
            std::memcpy(c + r * ldc + c0, edge + r * 32, sizeof(float) * static_cast<std::size_t>(n - c0));
    }
    _tile_release();
}

KORVANE_AVX512BF16 void bf16Rows(int64_t rows, const bf16 *a, int64_t lda, const bf16 *b, int64_t ldb,
    int64_t pairs, int64_t n, float *c, int64_t ldc)
{
    switch (rows) {
    case 8:
        return bf16Tile<8>(a, lda, b, ldb, pairs, n, c, ldc);
    case 7:
        return bf16Tile<7>(a, lda, b, ldb, pairs, n, c, ldc);
    case 6:
        return bf16Tile<6>(a, lda, b, ldb, pairs, n, c, ldc);
    case 5:
        return bf16Tile<5>(a, lda, b, ldb, pairs, n, c, ldc);
    case 4:
        return bf16Tile<4>(a, lda, b, ldb, pairs, n, c, ldc);
    case 3:
        return bf16Tile<3>(a, lda, b, ldb, pairs, n, c, ldc);
    case 2:
        return bf16Tile<2>(a, lda, b, ldb, pairs, n, c, ldc);
    default:
        return bf16Tile<1>(a, lda, b, ldb, pairs, n, c, ldc);
    }
}

// n values (a multiple of 16) of x (+ bias) to bfloat16.
KORVANE_AVX512 void bf16RowAvx512(const float *x, const float *bias, int64_t n, bf16 *out)
{
    for (int64_t d = 0; d < n; d += 16) {
        __m512 v = _mm512_loadu_ps(x + d);
        if (bias)
            v = _mm512_add_ps(v, _mm512_loadu_ps(bias + d));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + d), bf16Lanes(v));
    }
}

// Softmax of scores + the row's position terms, written as bfloat16 probabilities.
KORVANE_AVX512 void softmaxRowToBf16(const float *s, const float *pos, int64_t n, bf16 *out)
{
    __m512 mx = _mm512_set1_ps(-3.0e38f);
    for (int64_t j = 0; j < n; j += 16) {
        const __mmask16 m = laneMask(n - j);
        const __m512 v = _mm512_add_ps(_mm512_maskz_loadu_ps(m, s + j), _mm512_maskz_loadu_ps(m, pos + j));
        mx = _mm512_mask_max_ps(mx, m, mx, v);
    }
    const __m512 top = _mm512_set1_ps(_mm512_reduce_max_ps(mx));
    // The exponentials go into the scores' row (they are read only once more).
    float *e = const_cast<float *>(s);
    __m512 sum = _mm512_setzero_ps();
    for (int64_t j = 0; j < n; j += 16) {
        const __mmask16 m = laneMask(n - j);
        const __m512 v = _mm512_add_ps(_mm512_maskz_loadu_ps(m, s + j), _mm512_maskz_loadu_ps(m, pos + j));
        const __m512 x = _mm512_maskz_mov_ps(m, expLanes(_mm512_sub_ps(v, top)));
        _mm512_mask_storeu_ps(e + j, m, x);
        sum = _mm512_add_ps(sum, x);
    }
    const __m512 inv = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(sum));
    for (int64_t j = 0; j < n; j += 16) {
        const __mmask16 m = laneMask(n - j);
        _mm256_mask_storeu_epi16(out + j, m, bf16Lanes(_mm512_mul_ps(_mm512_maskz_loadu_ps(m, e + j), inv)));
    }
}

inline int64_t roundUp(int64_t x, int64_t to)
{
    return (x + to - 1) / to * to;
}

// One head's scratch, each part 64-byte aligned.
struct HeadScratch {
    int64_t tp, tq, wp; // frames rounded up to 32 and 2; a block's position terms
    int64_t vs; // row stride of the value pairs: dk rounded up to 32
    bf16 *qu, *qv; // [T, dk]
    uint32_t *keys; // [dk/2, tp] pairs
    uint32_t *values; // [tq/2, vs] pairs
    bf16 *probs; // [R, tq]
    float *scores; // [R, tp]
    float *position; // [R, wp]
};

std::size_t headScratchBytes(int64_t T, int64_t dk, HeadScratch *layout, char *base)
{
    const int64_t tp = roundUp(T, 32), tq = roundUp(T, 2), wp = roundUp(T + kMaxAttentionRows - 1, 32);
    // Without a layout to fill only the size counts (base may then be null).
    std::size_t at = 0;
    auto take = [&](std::size_t bytes) {
        char *p = layout ? base + at : nullptr;
        at += static_cast<std::size_t>(roundUp(static_cast<int64_t>(bytes), 64));
        return p;
    };
    HeadScratch h {};
    h.tp = tp;
    h.tq = tq;
    h.wp = wp;
    h.vs = roundUp(dk, 32);
    h.qu = reinterpret_cast<bf16 *>(take(sizeof(bf16) * T * dk));
    h.qv = reinterpret_cast<bf16 *>(take(sizeof(bf16) * T * dk));
    h.keys = reinterpret_cast<uint32_t *>(take(sizeof(uint32_t) * dk / 2 * tp));
    h.values = reinterpret_cast<uint32_t *>(take(sizeof(uint32_t) * tq / 2 * h.vs));
    h.probs = reinterpret_cast<bf16 *>(take(sizeof(bf16) * kMaxAttentionRows * tq));
    h.scores = reinterpret_cast<float *>(take(sizeof(float) * kMaxAttentionRows * tp));
    h.position = reinterpret_cast<float *>(take(sizeof(float) * kMaxAttentionRows * wp));
    if (layout)
        *layout = h;
    return at;
}

KORVANE_AVX512BF16 void attentionHeadBf16(const float *qkv, int64_t T, int64_t D, int64_t dk, int64_t h,
    const float *biasU, const float *biasV, const bf16 *positions, int64_t stride, int64_t firstRow,
    float *context, const HeadScratch &s, bool onAmx)
{
    const int64_t blockRows = onAmx ? kAmxAttentionRows : kAttentionRows;
    const auto products = [onAmx](int64_t rows, const bf16 *a, int64_t lda, const bf16 *b, int64_t ldb,
                              int64_t pairs, int64_t n, float *c, int64_t ldc) {
        if (onAmx)
            amxRows(static_cast<int>(rows), a, lda, b, ldb, pairs, n, c, ldc);
        else
            bf16Rows(rows, a, lda, b, ldb, pairs, n, c, ldc);
    };
    const float *q = qkv + h * dk, *k = qkv + D + h * dk, *v = qkv + 2 * D + h * dk;
    const int64_t pairs = dk / 2;
    alignas(64) bf16 row[512];
    for (int64_t i = 0; i < T; ++i) {
        bf16RowAvx512(q + i * 3 * D, biasU + h * dk, dk, s.qu + i * dk);
        bf16RowAvx512(q + i * 3 * D, biasV + h * dk, dk, s.qv + i * dk);
        // keys as pairs of adjacent columns, frames side by side
        bf16RowAvx512(k + i * 3 * D, nullptr, dk, row);
        for (int64_t p = 0; p < pairs; ++p) {
            uint32_t pair;
            std::memcpy(&pair, row + 2 * p, 4);
            s.keys[p * s.tp + i] = pair;
        }
    }
    for (int64_t p = 0; p < pairs; ++p)
        for (int64_t i = T; i < s.tp; ++i)
            s.keys[p * s.tp + i] = 0;
    // values as pairs of adjacent frames
    for (int64_t j = 0; j < s.tq; j += 2)
        for (int64_t d = 0; d < dk; d += 16) {
            const __m512i a = _mm512_cvtepu16_epi32(bf16Lanes(_mm512_loadu_ps(v + j * 3 * D + d)));
            const __m512i b = j + 1 < T
                ? _mm512_cvtepu16_epi32(bf16Lanes(_mm512_loadu_ps(v + (j + 1) * 3 * D + d)))
                : _mm512_setzero_si512();
            _mm512_storeu_si512(s.values + (j / 2) * s.vs + d, _mm512_or_si512(a, _mm512_slli_epi32(b, 16)));
        }
    for (int64_t j = 0; j < s.tq / 2; ++j)
        for (int64_t d = dk; d < s.vs; ++d)
            s.values[j * s.vs + d] = 0;
    const bf16 *headPositions = positions + h * pairs * stride * 2 + firstRow * 2;
    const bf16 *keys = reinterpret_cast<const bf16 *>(s.keys);
    const bf16 *values = reinterpret_cast<const bf16 *>(s.values);
    for (int64_t i0 = 0; i0 < T; i0 += blockRows) {
        const int64_t rows = std::min<int64_t>(blockRows, T - i0);
        // content scores [rows, T]
        products(rows, s.qu + i0 * dk, dk, keys, s.tp, pairs, T, s.scores, s.tp);
        // position terms over the distances these rows use: row i needs relative rows
        // T-1-i .. 2T-2-i, so the block needs lo = T-i0-rows .. 2T-2-i0
        const int64_t lo = T - i0 - rows, width = T + rows - 1;
        products(rows, s.qv + i0 * dk, dk, headPositions + lo * 2, stride, pairs, width, s.position, s.wp);
        for (int64_t r = 0; r < rows; ++r)
            softmaxRowToBf16(
                s.scores + r * s.tp, s.position + r * s.wp + (rows - 1 - r), T, s.probs + r * s.tq);
        if (s.tq > T)
            for (int64_t r = 0; r < rows; ++r)
                s.probs[r * s.tq + T] = 0;
        products(rows, s.probs, s.tq, values, s.vs, s.tq / 2, dk, context + i0 * D + h * dk, D);
    }
}

#pragma GCC diagnostic pop
#endif

template <class Out>
void convModuleMiddleImpl(const float *a2, int64_t frames, int64_t width, const float *weightsKD,
    int64_t kernel, const float *bias, float *glu, Out *out)
{
    const int64_t half = (kernel - 1) / 2;
#ifdef KORVANE_AVX512_KERNELS
    if (useAvx512()) {
#pragma omp parallel
        {
#pragma omp for schedule(static)
            for (int64_t t = 0; t < frames; ++t)
                gluRowAvx512(a2 + t * 2 * width, width, glu + t * width);
#pragma omp for schedule(static)
            for (int64_t t = 0; t < frames; ++t)
                convMiddleFrameAvx512(glu, t, frames, width, weightsKD, kernel, bias, out);
        }
        return;
    }
#endif
#pragma omp parallel
    {
#pragma omp for schedule(static)
        for (int64_t t = 0; t < frames; ++t)
            gluRow(a2 + t * 2 * width, width, glu + t * width);
        // The accumulator row lives on the stack of each thread: width is at most a
        // few thousand channels.
        float accStack[4096];
        float *acc = accStack;
#pragma omp for schedule(static)
        for (int64_t t = 0; t < frames; ++t) {
            for (int64_t c0 = 0; c0 < width; c0 += 4096) {
                const int64_t n = std::min<int64_t>(4096, width - c0);
                std::memcpy(acc, bias + c0, sizeof(float) * n);
                for (int64_t k = 0; k < kernel; ++k) {
                    const int64_t s = t + k - half;
                    if (s < 0 || s >= frames)
                        continue;
                    accumulateRow(glu + s * width + c0, weightsKD + k * width + c0, n, acc);
                }
                siluRow(acc, n, out + t * width + c0);
            }
        }
    }
}

// One output row of a 3×3 stride-2 convolution, channels-last. rowAbove/rowAt/rowBelow
// are the input rows 2r-1, 2r, 2r+1 (nullptr outside the input, i.e. zero padding).
KORVANE_CLONES void depthwiseRow(const float *const rowsIn[3], int64_t colsIn, int64_t colsOut,
    const float *w9C, const float *bias, int64_t channels, float *out)
{
    for (int64_t f = 0; f < colsOut; ++f) {
        float *o = out + f * channels;
        for (int64_t c = 0; c < channels; ++c)
            o[c] = bias[c];
        for (int kt = 0; kt < 3; ++kt) {
            const float *row = rowsIn[kt];
            if (!row)
                continue;
            for (int kf = 0; kf < 3; ++kf) {
                const int64_t fin = 2 * f + kf - 1;
                if (fin < 0 || fin >= colsIn)
                    continue;
                const float *in = row + fin * channels;
                const float *w = w9C + (kt * 3 + kf) * channels;
                for (int64_t c = 0; c < channels; ++c)
                    o[c] += in[c] * w[c];
            }
        }
    }
}

KORVANE_CLONES void firstConvRow(const float *const rowsIn[3], int64_t colsIn, int64_t colsOut,
    const float *w9C, const float *bias, int64_t channels, float *out)
{
    for (int64_t f = 0; f < colsOut; ++f) {
        float *o = out + f * channels;
        for (int64_t c = 0; c < channels; ++c)
            o[c] = bias[c];
        for (int kt = 0; kt < 3; ++kt) {
            const float *row = rowsIn[kt];
            if (!row)
                continue;
            for (int kf = 0; kf < 3; ++kf) {
                const int64_t fin = 2 * f + kf - 1;
                if (fin < 0 || fin >= colsIn)
                    continue;
                const float v = row[fin];
                const float *w = w9C + (kt * 3 + kf) * channels;
                for (int64_t c = 0; c < channels; ++c)
                    o[c] += v * w[c];
            }
        }
        for (int64_t c = 0; c < channels; ++c)
            o[c] = std::max(o[c], 0.0f);
    }
}

KORVANE_CLONES void softmaxRow(float *s, const float *pos, int64_t n)
{
    const int64_t whole = n / kLanes * kLanes;
    float maxima[kLanes];
    for (int64_t j = 0; j < kLanes; ++j)
        maxima[j] = -3.0e38f;
    for (int64_t i = 0; i < whole; i += kLanes)
        for (int64_t j = 0; j < kLanes; ++j) {
            s[i + j] += pos[i + j];
            maxima[j] = maxima[j] > s[i + j] ? maxima[j] : s[i + j];
        }
    float mx = -3.0e38f;
    for (int64_t j = 0; j < kLanes; ++j)
        mx = std::max(mx, maxima[j]);
    for (int64_t i = whole; i < n; ++i) {
        s[i] += pos[i];
        mx = std::max(mx, s[i]);
    }

    float sums[kLanes] = {};
    for (int64_t i = 0; i < whole; i += kLanes)
        for (int64_t j = 0; j < kLanes; ++j) {
            s[i + j] = fastExp(s[i + j] - mx);
            sums[j] += s[i + j];
        }
    float sum = sumLanes(sums);
    for (int64_t i = whole; i < n; ++i) {
        s[i] = fastExp(s[i] - mx);
        sum += s[i];
    }
    const float inv = 1.0f / sum;
    for (int64_t j = 0; j < n; ++j)
        s[j] *= inv;
}

KORVANE_CLONES void rowRange(const float *x, int64_t n, float *lowOut, float *highOut)
{
    float lows[kLanes] = {}, highs[kLanes] = {}; // zero included: it must stay exact
    const int64_t whole = n / kLanes * kLanes;
    for (int64_t i = 0; i < whole; i += kLanes)
        for (int64_t j = 0; j < kLanes; ++j) {
            lows[j] = lows[j] < x[i + j] ? lows[j] : x[i + j];
            highs[j] = highs[j] > x[i + j] ? highs[j] : x[i + j];
        }
    float low = 0.0f, high = 0.0f;
    for (int64_t j = 0; j < kLanes; ++j) {
        low = std::min(low, lows[j]);
        high = std::max(high, highs[j]);
    }
    for (int64_t i = whole; i < n; ++i) {
        low = std::min(low, x[i]);
        high = std::max(high, x[i]);
    }
    *lowOut = low;
    *highOut = high;
}

KORVANE_CLONES void quantizeRow(const float *x, int64_t n, float inverse, float zero, uint8_t *q)
{
    // Written as two selects and a conversion through int32 so that the loop vectorises.
    for (int64_t i = 0; i < n; ++i) {
        float v = x[i] * inverse + zero + 0.5f;
        v = v > 0.0f ? v : 0.0f;
        v = v < 255.0f ? v : 255.0f;
        q[i] = static_cast<uint8_t>(static_cast<int32_t>(v));
    }
}

// quantizeRows for one row, whose range (with zero) is known.
void quantizeRowInRange(
    const float *x, int64_t width, float low, float high, uint8_t *q, float *scaleOut, int32_t *zeroOut)
{
    const float scale = high > low ? (high - low) / 255.0f : 1.0f;
    const float zero = std::nearbyint(-low / scale);
    *scaleOut = scale;
    *zeroOut = static_cast<int32_t>(zero);
#ifdef KORVANE_AVX512_KERNELS
    if (useAvx512())
        return quantizeRowAvx512(x, width, 1.0f / scale, zero, q);
#endif
    quantizeRow(x, width, 1.0f / scale, zero, q);
}

// quantizeRows for one row.
void quantizeOneRow(const float *x, int64_t width, uint8_t *q, float *scaleOut, int32_t *zeroOut)
{
    float low, high;
#ifdef KORVANE_AVX512_KERNELS
    if (useAvx512())
        rowRangeAvx512(x, width, &low, &high);
    else
#endif
        rowRange(x, width, &low, &high);
    quantizeRowInRange(x, width, low, high, q, scaleOut, zeroOut);
}

// The bias is a template choice rather than a test inside the loop: the compiler turns
// such a test into masked loads, and a masked load from a null pointer costs a fault
// assist on every vector even when no lane is read.
template <bool swish, bool accumulate, bool withBias>
KORVANE_CLONES void dequantizeRow(const int32_t *acc, int64_t n, float rowScale, int32_t rowZero,
    const float *weightScales, const int32_t *weightSums, const float *bias, float *out)
{
    for (int64_t c = 0; c < n; ++c) {
        float v = rowScale * weightScales[c] * static_cast<float>(acc[c] - rowZero * weightSums[c]);
        if constexpr (withBias)
            v += bias[c];
        if constexpr (swish)
            v = v * sigmoid(v);
        if constexpr (accumulate)
            out[c] += v;
        else
            out[c] = v;
    }
}

template <bool swish, bool accumulate>
void dequantizeImpl(const int32_t *acc, int64_t rows, int64_t n, const float *rowScales,
    const int32_t *rowZeros, const float *weightScales, const int32_t *weightSums, const float *bias,
    float *out, const RowQuantization *requantize, const RowEpilogue *after)
{
    // Without out, each row goes through this thread's own row, which stays in the cache
    // until it is quantized. The rows are made before the parallel region: a failed
    // allocation there reaches the caller as std::bad_alloc, inside it would end the
    // process.
    static thread_local std::vector<float> scratch;
    const int threads = omp_get_max_threads();
    if (!out && scratch.size() < static_cast<std::size_t>(threads * n))
        scratch.resize(static_cast<std::size_t>(threads * n));
    // The calling thread's buffer, shared with the region's threads (each has its own
    // thread_local one, empty).
    float *const rowsOfThreads = scratch.data();
#pragma omp parallel num_threads(threads)
    {
        float *mine = out ? nullptr : rowsOfThreads + omp_get_thread_num() * n;
#pragma omp for schedule(static)
        for (int64_t r = 0; r < rows; ++r) {
            float *row = out ? out + r * n : mine;
#ifdef KORVANE_AVX512_KERNELS
            if (useAvx512()) {
                float low, high;
                if (bias)
                    dequantizeRowAvx512<swish, accumulate, true>(acc + r * n, n, rowScales[r], rowZeros[r],
                        weightScales, weightSums, bias, row, &low, &high);
                else
                    dequantizeRowAvx512<swish, accumulate, false>(acc + r * n, n, rowScales[r], rowZeros[r],
                        weightScales, weightSums, nullptr, row, &low, &high);
                if (requantize)
                    quantizeRowInRange(row, n, low, high, requantize->values + r * n, requantize->scales + r,
                        requantize->zeros + r);
                if (after && out)
                    (*after)(r, row);
                continue;
            }
#endif
            if (bias)
                dequantizeRow<swish, accumulate, true>(
                    acc + r * n, n, rowScales[r], rowZeros[r], weightScales, weightSums, bias, row);
            else
                dequantizeRow<swish, accumulate, false>(
                    acc + r * n, n, rowScales[r], rowZeros[r], weightScales, weightSums, nullptr, row);
            if (requantize)
                quantizeOneRow(
                    row, n, requantize->values + r * n, requantize->scales + r, requantize->zeros + r);
            if (after && out)
                (*after)(r, row);
        }
    }
}

} // namespace

void quantizeRows(const float *x, int64_t rows, int64_t width, uint8_t *q, float *scales, int32_t *zeros)
{
#pragma omp parallel for schedule(static)
    for (int64_t r = 0; r < rows; ++r)
        quantizeOneRow(x + r * width, width, q + r * width, scales + r, zeros + r);
}

namespace {

// The checksum's constants: the multipliers of xxHash64, the lanes' keys (from the
// fractional digits of pi) and the step the keys take from one 64-byte stripe to the next.
constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull, kPrime2 = 0xC2B2AE3D27D4EB4Full,
                   kPrime3 = 0x165667B19E3779F9ull;
constexpr uint64_t kLaneKeys[8]
    = { 0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull, 0x082EFA98EC4E6C89ull,
          0x452821E638D01377ull, 0xBE5466CF34E90C6Cull, 0xC0AC29B7C97C50DDull, 0x3F84D5B5B5470917ull };
constexpr uint64_t kStripeStep = 0x9216D5D98979FB1Bull;
constexpr uint64_t kLaneStarts[8]
    = { kPrime1, kPrime2, kPrime3, kPrime1, kPrime2, kPrime3, kPrime1, kPrime2 };

uint64_t avalanche(uint64_t h)
{
    h ^= h >> 33;
    h *= kPrime2;
    h ^= h >> 29;
    h *= kPrime3;
    h ^= h >> 32;
    return h;
}

// Eight lanes of a 64-byte stripe into their sums: as xxHash's XXH3 accumulates, the low
// and high halves of the word with its key multiplied, plus the neighbouring lane's word.
// The keys move on with each stripe, so that stripes in another order sum differently.
void checksumStripe(uint64_t *acc, const uint64_t *words, uint64_t stripe)
{
    for (int j = 0; j < 8; ++j) {
        const uint64_t k = words[j] ^ (kLaneKeys[j] + stripe * kStripeStep);
        acc[j] += (k & 0xFFFFFFFFull) * (k >> 32) + words[j ^ 1];
    }
}

// The lanes' sums after the whole stripes, for the last partial stripe and the finish.
uint64_t checksumFinish(
    uint64_t *acc, const unsigned char *tail, std::size_t tailBytes, uint64_t stripe, std::size_t bytes)
{
    if (tailBytes > 0) {
        uint64_t words[8] = {};
        std::memcpy(words, tail, tailBytes);
        checksumStripe(acc, words, stripe);
    }
    uint64_t h = static_cast<uint64_t>(bytes) * kPrime1;
    for (int j = 0; j < 8; ++j)
        h = ((h ^ avalanche(acc[j])) << 27 | (h ^ avalanche(acc[j])) >> 37) * kPrime1 + kPrime3;
    return avalanche(h);
}

uint64_t checksum64Portable(const void *data, std::size_t bytes)
{
    const auto *p = static_cast<const unsigned char *>(data);
    uint64_t acc[8];
    std::memcpy(acc, kLaneStarts, sizeof acc);
    const std::size_t stripes = bytes / 64;
    for (std::size_t s = 0; s < stripes; ++s) {
        uint64_t words[8];
        std::memcpy(words, p + 64 * s, 64);
        checksumStripe(acc, words, s);
    }
    return checksumFinish(acc, p + 64 * stripes, bytes % 64, stripes, bytes);
}

#ifdef KORVANE_AVX512_KERNELS
// As above: the reductions' intrinsics start from an undefined register (a warning of
// GCC's only).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The byte sums by the sum of absolute differences against zero: with each byte's sign
// bit flipped, q + 128 sums as an unsigned byte, 64 of them per instruction.
KORVANE_AVX512 int32_t int8RowSumAvx512(const int8_t *row, int64_t width)
{
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
    const __m512i zero = _mm512_setzero_si512();
    __m512i acc = zero;
    int64_t c = 0;
    for (; c + 64 <= width; c += 64)
        acc = _mm512_add_epi64(
            acc, _mm512_sad_epu8(_mm512_xor_si512(_mm512_loadu_si512(row + c), flip), zero));
    if (c < width) {
        const __mmask64 lanes = ~0ull >> (64 - (width - c));
        const __m512i tail
            = _mm512_maskz_mov_epi8(lanes, _mm512_xor_si512(_mm512_maskz_loadu_epi8(lanes, row + c), flip));
        acc = _mm512_add_epi64(acc, _mm512_sad_epu8(tail, zero));
    }
    return static_cast<int32_t>(_mm512_reduce_add_epi64(acc) - 128 * width);
}

// The parallel loop stays outside the AVX-512 function: clang outlines a parallel region
// into a function without the caller's target, which cannot take vector values.
void int8RowSumsAvx512(const int8_t *q, int64_t rows, int64_t width, int32_t *sums)
{
#pragma omp parallel for schedule(static)
    for (int64_t r = 0; r < rows; ++r)
        sums[r] = int8RowSumAvx512(q + r * width, width);
}

// The checksum's sums (checksumStripe), a stripe per step: the multiplication of the
// halves is one instruction on eight lanes, and the loop keeps up with memory.
KORVANE_AVX512 uint64_t checksum64Avx512(const void *data, std::size_t bytes)
{
    const auto *p = static_cast<const unsigned char *>(data);
    __m512i acc = _mm512_loadu_si512(kLaneStarts);
    __m512i keys = _mm512_loadu_si512(kLaneKeys);
    const __m512i step = _mm512_set1_epi64(static_cast<int64_t>(kStripeStep));
    const std::size_t stripes = bytes / 64;
    for (std::size_t s = 0; s < stripes; ++s) {
        const __m512i words = _mm512_loadu_si512(p + 64 * s);
        const __m512i k = _mm512_xor_si512(words, keys);
        acc = _mm512_add_epi64(acc, _mm512_mul_epu32(k, _mm512_srli_epi64(k, 32)));
        // Each lane's neighbour: the two words of every 128 bits swapped.
        acc = _mm512_add_epi64(acc, _mm512_shuffle_epi32(words, _MM_PERM_BADC));
        keys = _mm512_add_epi64(keys, step);
    }
    alignas(64) uint64_t lanes[8];
    _mm512_store_si512(lanes, acc);
    return checksumFinish(lanes, p + 64 * stripes, bytes % 64, stripes, bytes);
}
#pragma GCC diagnostic pop
#endif

} // namespace

uint64_t checksum64(const void *data, std::size_t bytes)
{
#ifdef KORVANE_AVX512_KERNELS
    if (useAvx512())
        return checksum64Avx512(data, bytes);
#endif
    return checksum64Portable(data, bytes);
}

void int8RowSums(const int8_t *q, int64_t rows, int64_t width, int32_t *sums)
{
#ifdef KORVANE_AVX512_KERNELS
    if (useAvx512())
        return int8RowSumsAvx512(q, rows, width, sums);
#endif
#pragma omp parallel for schedule(static)
    for (int64_t r = 0; r < rows; ++r) {
        int32_t sum = 0;
        for (int64_t c = 0; c < width; ++c)
            sum += q[r * width + c];
        sums[r] = sum;
    }
}

void dequantizeProducts(const int32_t *acc, int64_t rows, int64_t n, const float *rowScales,
    const int32_t *rowZeros, const float *weightScales, const int32_t *weightSums, const float *bias,
    bool swish, bool accumulate, float *out, const RowQuantization *requantize, const RowEpilogue *after)
{
    if (swish && accumulate)
        dequantizeImpl<true, true>(
            acc, rows, n, rowScales, rowZeros, weightScales, weightSums, bias, out, requantize, after);
    else if (swish)
        dequantizeImpl<true, false>(
            acc, rows, n, rowScales, rowZeros, weightScales, weightSums, bias, out, requantize, after);
    else if (accumulate)
        dequantizeImpl<false, true>(
            acc, rows, n, rowScales, rowZeros, weightScales, weightSums, bias, out, requantize, after);
    else
        dequantizeImpl<false, false>(
            acc, rows, n, rowScales, rowZeros, weightScales, weightSums, bias, out, requantize, after);
}

void toBf16(const float *src, bf16 *dst, int64_t count)
{
    const int64_t block = 16384;
#pragma omp parallel for schedule(static)
    for (int64_t b = 0; b < count; b += block)
        toBf16Row(src + b, dst + b, std::min(block, count - b));
}

void fromBf16(const bf16 *src, float *dst, int64_t count)
{
    const int64_t block = 16384;
#pragma omp parallel for schedule(static)
    for (int64_t b = 0; b < count; b += block) {
        const int64_t end = std::min(b + block, count);
        for (int64_t i = b; i < end; ++i) {
            dst[i] = std::bit_cast<float>(static_cast<uint32_t>(src[i]) << 16);
        }
    }
}

void toBf16Rows(const float *src, int64_t srcStride, bf16 *dst, int64_t dstStride, int64_t rows, int64_t cols)
{
#pragma omp parallel for schedule(static)
    for (int64_t r = 0; r < rows; ++r)
        toBf16Row(src + r * srcStride, dst + r * dstStride, cols);
}

void layerNorm(const float *x, int64_t rows, int64_t width, const float *gamma, const float *beta, float *out)
{
    layerNormImpl(x, rows, width, gamma, beta, out);
}

void layerNorm(const float *x, int64_t rows, int64_t width, const float *gamma, const float *beta, bf16 *out)
{
    layerNormImpl(x, rows, width, gamma, beta, out);
}

void layerNormRow(const float *x, int64_t width, const float *gamma, const float *beta, float *out)
{
    float mean, rstd;
    rowMoments(x, width, &mean, &rstd);
    normaliseRow(x, width, mean, rstd, gamma, beta, out);
}

void layerNormRow(const float *x, int64_t width, const float *gamma, const float *beta, bf16 *out)
{
    float mean, rstd;
    rowMoments(x, width, &mean, &rstd);
    normaliseRow(x, width, mean, rstd, gamma, beta, out);
}

void layerNormQuantizedRow(const float *x, int64_t r, int64_t width, const float *gamma, const float *beta,
    float *out, const RowQuantization &quantized)
{
    float mean, rstd;
    rowMoments(x + r * width, width, &mean, &rstd);
    normaliseRow(x + r * width, width, mean, rstd, gamma, beta, out + r * width);
    quantizeOneRow(
        out + r * width, width, quantized.values + r * width, quantized.scales + r, quantized.zeros + r);
}

void layerNormQuantized(const float *x, int64_t rows, int64_t width, const float *gamma, const float *beta,
    float *out, const RowQuantization &quantized)
{
#pragma omp parallel for schedule(static)
    for (int64_t r = 0; r < rows; ++r) {
        float mean, rstd;
        rowMoments(x + r * width, width, &mean, &rstd);
        normaliseRow(x + r * width, width, mean, rstd, gamma, beta, out + r * width);
        quantizeOneRow(
            out + r * width, width, quantized.values + r * width, quantized.scales + r, quantized.zeros + r);
    }
}

void convModuleMiddle(const float *a2, int64_t frames, int64_t width, const float *weightsKD, int64_t kernel,
    const float *bias, float *glu, float *out)
{
    convModuleMiddleImpl(a2, frames, width, weightsKD, kernel, bias, glu, out);
}

void convModuleMiddle(const float *a2, int64_t frames, int64_t width, const float *weightsKD, int64_t kernel,
    const float *bias, float *glu, bf16 *out)
{
    convModuleMiddleImpl(a2, frames, width, weightsKD, kernel, bias, glu, out);
}

void subsampleFirstConv(const float *in, int64_t rowsIn, int64_t colsIn, const float *weights9C,
    const float *bias, int64_t channels, float *out)
{
    const int64_t rowsOut = (rowsIn + 1) / 2, colsOut = (colsIn + 1) / 2;
#pragma omp parallel for schedule(static)
    for (int64_t r = 0; r < rowsOut; ++r) {
        const float *rows[3];
        for (int k = 0; k < 3; ++k) {
            const int64_t s = 2 * r + k - 1;
            rows[k] = (s >= 0 && s < rowsIn) ? in + s * colsIn : nullptr;
        }
#ifdef KORVANE_AVX512_KERNELS
        if (useAvx512()) {
            strideTwoConvRowAvx512<true>(
                rows, colsIn, colsOut, weights9C, bias, channels, out + r * colsOut * channels);
            continue;
        }
#endif
        firstConvRow(rows, colsIn, colsOut, weights9C, bias, channels, out + r * colsOut * channels);
    }
}

void subsampleDepthwiseConv(const float *in, int64_t rowsIn, int64_t colsIn, const float *weights9C,
    const float *bias, int64_t channels, float *out)
{
    const int64_t rowsOut = (rowsIn + 1) / 2, colsOut = (colsIn + 1) / 2;
#pragma omp parallel for schedule(static)
    for (int64_t r = 0; r < rowsOut; ++r) {
        const float *rows[3];
        for (int k = 0; k < 3; ++k) {
            const int64_t s = 2 * r + k - 1;
            rows[k] = (s >= 0 && s < rowsIn) ? in + s * colsIn * channels : nullptr;
        }
#ifdef KORVANE_AVX512_KERNELS
        if (useAvx512()) {
            strideTwoConvRowAvx512<false>(
                rows, colsIn, colsOut, weights9C, bias, channels, out + r * colsOut * channels);
            continue;
        }
#endif
        depthwiseRow(rows, colsIn, colsOut, weights9C, bias, channels, out + r * colsOut * channels);
    }
}

void relativeSoftmax(float *content, const float *position, int64_t frames)
{
    const int64_t T = frames;
    for (int64_t i = 0; i < T; ++i)
        softmaxRow(content + i * T, position + i * (2 * T - 1) + (T - 1 - i), T);
}

bool attentionBf16Available()
{
#ifdef KORVANE_AVX512_KERNELS
    static const bool available = CpuFeatures::current().avx512Bf16;
    return available && useAvx512();
#else
    return false;
#endif
}

bool attentionOnAmx()
{
#ifdef KORVANE_AVX512_KERNELS
    static const bool available = CpuFeatures::current().amxBf16;
    return available && attentionBf16Available() && amxAllowed.load(std::memory_order_relaxed)
        && amxPermitted();
#else
    return false;
#endif
}

bool allowAmx(bool allowed)
{
#ifdef KORVANE_AVX512_KERNELS
    amxAllowed = allowed;
#else
    (void)allowed;
#endif
    return attentionOnAmx();
}

bool attentionBf16Fits(int64_t width, int64_t heads)
{
    if (heads <= 0 || width % heads != 0)
        return false;
    const int64_t dk = width / heads;
    return dk % 16 == 0 && dk <= 512;
}

std::size_t attentionScratchBytes(int64_t frames, int64_t width, int64_t heads)
{
#ifdef KORVANE_AVX512_KERNELS
    return static_cast<std::size_t>(heads) * headScratchBytes(frames, width / heads, nullptr, nullptr);
#else
    (void)frames, (void)width, (void)heads;
    return 0;
#endif
}

void relativeAttentionBf16(const float *qkv, int64_t frames, int64_t width, int64_t heads, const float *biasU,
    const float *biasV, const bf16 *positions, int64_t positionStride, int64_t firstRow, float *context,
    void *scratch)
{
#ifdef KORVANE_AVX512_KERNELS
    const int64_t dk = width / heads;
    const std::size_t perHead = headScratchBytes(frames, dk, nullptr, nullptr);
    const bool onAmx = attentionOnAmx();
#pragma omp parallel for schedule(static)
    for (int64_t h = 0; h < heads; ++h) {
        HeadScratch layout;
        headScratchBytes(frames, dk, &layout, static_cast<char *>(scratch) + h * perHead);
        attentionHeadBf16(qkv, frames, width, dk, h, biasU, biasV, positions, positionStride, firstRow,
            context, layout, onAmx);
    }
#else
    (void)qkv, (void)frames, (void)width, (void)heads, (void)biasU, (void)biasV, (void)positions;
    (void)positionStride, (void)firstRow, (void)context, (void)scratch;
#endif
}

int64_t packedPositionStride(int64_t count)
{
    return (count + 32 + 15) / 16 * 16;
}

void packPositionsBf16(const float *rows, int64_t count, int64_t width, int64_t heads, bf16 *out)
{
    const int64_t dk = width / heads, pairs = dk / 2, stride = packedPositionStride(count);
    auto *words = reinterpret_cast<uint32_t *>(out);
    std::memset(out, 0, sizeof(bf16) * static_cast<std::size_t>(2 * heads * pairs * stride));
#pragma omp parallel for schedule(static)
    for (int64_t r = 0; r < count; ++r)
        for (int64_t h = 0; h < heads; ++h)
            for (int64_t p = 0; p < pairs; ++p) {
                const float *x = rows + r * width + h * dk + 2 * p;
                words[(h * pairs + p) * stride + r] = static_cast<uint32_t>(roundToBf16(x[0]))
                    | (static_cast<uint32_t>(roundToBf16(x[1])) << 16);
            }
}

bool allowAvx512(bool allowed)
{
#ifdef KORVANE_AVX512_KERNELS
    avx512Allowed = allowed;
    return useAvx512();
#else
    (void)allowed;
    return false;
#endif
}

void relativePositionTable(int64_t frames, int64_t width, float *table)
{
    const int64_t rows = 2 * frames - 1;
    const float step = static_cast<float>(-(std::log(10000.0) / static_cast<double>(width)));
#pragma omp parallel for schedule(static)
    for (int64_t j = 0; j < rows; ++j) {
        const float r = static_cast<float>(frames - 1 - j);
        float *row = table + j * width;
        for (int64_t i = 0; i < width / 2; ++i) {
            const float w
                = static_cast<float>(std::exp(static_cast<double>(static_cast<float>(2 * i) * step)));
            const float angle = r * w;
            row[2 * i] = static_cast<float>(std::sin(static_cast<double>(angle)));
            row[2 * i + 1] = static_cast<float>(std::cos(static_cast<double>(angle)));
        }
    }
}

} // namespace korvane::kernels
