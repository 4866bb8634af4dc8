// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// The encoder's element-wise and small convolution kernels: everything between its
// matrix products. Each kernel splits its rows over the OpenMP threads (the same
// pool oneDNN uses, so the two never oversubscribe the cores) and has code paths for
// AVX-512, AVX2 and plain x86-64, chosen at run time.
//
// Layouts: activations are row-major [time, channels]; "bf16" buffers hold bfloat16
// values as uint16_t (the upper half of a float32).
namespace korvane::kernels {

using bf16 = uint16_t;

// Rows quantized to 8 bits for the int8 matrix products: row r holds
// x = scale[r] * (q - zero[r]) with q in 0..255. Each row gets its own scale and zero
// point, so a frame of small values keeps its resolution beside a frame of large ones.
void quantizeRows(const float *x, int64_t rows, int64_t width, uint8_t *q, float *scales, int32_t *zeros);

// The sum of each int8 row q [rows, width] into sums [rows]: the weight sums an int8
// product subtracts its inputs' zero points with.
void int8RowSums(const int8_t *q, int64_t rows, int64_t width, int32_t *sums);

// A 64-bit checksum of bytes for telling damaged data from sound: any change of a word,
// and stripes of 64 bytes in another order, change it with overwhelming likelihood.
// Not for adversaries. As fast as memory can be read where the processor has AVX-512.
uint64_t checksum64(const void *data, std::size_t bytes);

// Where quantizeRows' results go: values [rows, width], one scale and zero point a row.
struct RowQuantization {
    uint8_t *values = nullptr;
    float *scales = nullptr;
    int32_t *zeros = nullptr;
};

// The float result of an int8 product from its int32 sums acc [rows, n] (row-major):
//   v = rowScale[r] * weightScale[c] * (acc[r][c] - rowZero[r] * weightSum[c]) (+ bias[c])
// where weightSum is the sum of each output's int8 weights; then SiLU when swish is
// set, and stored into out (or added to it when accumulate is set). With requantize, each
// row of out is then also quantized as quantizeRows does, while it is still in the cache;
// out may then be null (not with accumulate) when only the quantized rows are wanted.
// With after, each finished row of out (with out) is then handed to it on the thread
// that made it, while the row is still in the cache: a pass over the rows that follows
// the product (a layer norm) costs no second trip through memory and no second
// parallel region.
using RowEpilogue = std::function<void(int64_t row, float *values)>;
void dequantizeProducts(const int32_t *acc, int64_t rows, int64_t n, const float *rowScales,
    const int32_t *rowZeros, const float *weightScales, const int32_t *weightSums, const float *bias,
    bool swish, bool accumulate, float *out, const RowQuantization *requantize = nullptr,
    const RowEpilogue *after = nullptr);

// float32 -> bfloat16, rounding to nearest even.
void toBf16(const float *src, bf16 *dst, int64_t count);
void toBf16Rows(
    const float *src, int64_t srcStride, bf16 *dst, int64_t dstStride, int64_t rows, int64_t cols);
// bfloat16 -> float32 (exact).
void fromBf16(const bf16 *src, float *dst, int64_t count);

// LayerNorm over each row of x [rows, width] (eps 1e-5, biased variance):
// out = (x - mean) / sqrt(var + eps) * gamma + beta. out may be float32 or bf16.
void layerNorm(
    const float *x, int64_t rows, int64_t width, const float *gamma, const float *beta, float *out);
void layerNorm(const float *x, int64_t rows, int64_t width, const float *gamma, const float *beta, bf16 *out);
// layerNorm of one row (the same arithmetic as the whole-buffer forms); out may be x.
void layerNormRow(const float *x, int64_t width, const float *gamma, const float *beta, float *out);
void layerNormRow(const float *x, int64_t width, const float *gamma, const float *beta, bf16 *out);
// layerNormQuantized of row `row` of x, out and quantized.
void layerNormQuantizedRow(const float *x, int64_t row, int64_t width, const float *gamma, const float *beta,
    float *out, const RowQuantization &quantized);
// layerNorm into out, each row then quantized as quantizeRows does (one pass, while the
// row is in the cache).
void layerNormQuantized(const float *x, int64_t rows, int64_t width, const float *gamma, const float *beta,
    float *out, const RowQuantization &quantized);

// The convolution module's middle: GLU over a [T, 2D] product (first half the value,
// second half the gate), depthwise convolution over time with the kernel centred and
// zero padding at both ends, a per-channel bias (the folded batch norm), then SiLU.
// weightsKD is the depthwise kernel transposed to [K, D]. glu is scratch of [T, D].
void convModuleMiddle(const float *a2, int64_t frames, int64_t width, const float *weightsKD, int64_t kernel,
    const float *bias, float *glu, float *out);
void convModuleMiddle(const float *a2, int64_t frames, int64_t width, const float *weightsKD, int64_t kernel,
    const float *bias, float *glu, bf16 *out);

// First subsampling convolution: one input channel [rowsIn, colsIn] (time × mel),
// kernel 3×3, stride 2, zero padding 1, bias, ReLU -> [rowsOut, colsOut, C] channels-last.
// weights9C is the [C, 1, 3, 3] kernel transposed to [9, C].
void subsampleFirstConv(const float *in, int64_t rowsIn, int64_t colsIn, const float *weights9C,
    const float *bias, int64_t channels, float *out);

// Depthwise 3×3 stride-2 convolution with zero padding 1 and bias, channels-last:
// [rowsIn, colsIn, C] -> [ceil(rowsIn/2), ceil(colsIn/2), C]. weights9C as above.
void subsampleDepthwiseConv(const float *in, int64_t rowsIn, int64_t colsIn, const float *weights9C,
    const float *bias, int64_t channels, float *out);

// Attention probabilities of one head with relative positions:
//   a[i][j] = softmax_j(content[i][j] + position[i][T-1-i+j])
// content [T, T] holds qu·kᵀ and position [T, 2T-1] holds qv·pᵀ (the queries already
// scaled by 1/sqrt(dk)); row T-1-i+j of the position table is the relative distance
// i - j. content is overwritten with the probabilities.
void relativeSoftmax(float *content, const float *position, int64_t frames);

// Relative-position attention of all heads with bfloat16 products (AVX-512 BF16 or AMX): the
// scores qu·kᵀ + qv·pᵀ, their softmax and its product with the values take bfloat16
// inputs and sum in float32; the softmax itself is float32. Each row's position term is
// computed only over the T distances it uses.
//   qkv        [frames, 3 width]: queries (scaled by 1/sqrt(dk)), keys, values
//   biasU/V    [width] the position biases, scaled like the queries
//   positions  the projected relative positions from packPositionsBf16; row firstRow holds
//              distance frames-1, the window's rows follow it
//   context    [frames, width] out, head h in columns [h dk, (h+1) dk)
//   scratch    attentionScratchBytes(frames, width, heads) bytes, 64-byte aligned
// Only where attentionBf16Available().
bool attentionBf16Available();
// Whether that attention runs its products on AMX's tiles (where the processor has AMX
// and the kernel may use it), in blocks of 16 queries instead of 8.
bool attentionOnAmx();
// Whether the attention may use AMX (it does by default where the processor has it);
// false keeps it on AVX-512 BF16, for tests that compare the two. Returns attentionOnAmx().
bool allowAmx(bool allowed);
// Whether the kernel takes heads of this width (a multiple of 16, at most 512).
bool attentionBf16Fits(int64_t width, int64_t heads);
std::size_t attentionScratchBytes(int64_t frames, int64_t width, int64_t heads);
void relativeAttentionBf16(const float *qkv, int64_t frames, int64_t width, int64_t heads, const float *biasU,
    const float *biasV, const bf16 *positions, int64_t positionStride, int64_t firstRow, float *context,
    void *scratch);
// Projected position rows [count, width] as the attention above reads them: per head,
// pairs of adjacent columns side by side, [heads][dk / 2][positionStride][2], where
// positionStride = packedPositionStride(count) leaves zero rows past the last one.
int64_t packedPositionStride(int64_t count);
void packPositionsBf16(const float *rows, int64_t count, int64_t width, int64_t heads, bf16 *out);

// The sinusoidal table of relative positions r = n-1, n-2, ..., -(n-1): [2n-1, width],
// pe[j][2i] = sin(r·w_i), pe[j][2i+1] = cos(r·w_i), w_i = exp(-2i·ln(10000)/width),
// evaluated in float32 like the trained model's own table.
void relativePositionTable(int64_t frames, int64_t width, float *table);

// Whether kernels that have an AVX-512 form may use it (they do by default where the
// processor has it); false runs the portable loops, for tests that compare the two.
// Returns whether the AVX-512 forms now run.
bool allowAvx512(bool allowed);

} // namespace korvane::kernels
