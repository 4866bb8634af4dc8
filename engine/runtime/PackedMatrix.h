// SPDX-License-Identifier: MIT
#pragma once

#include "engine/runtime/ModelConfiguration.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace korvane {

// A linear layer's weights W [N, K] and bias b [N], packed for matrix-vector products
// of a few input vectors at a time: y_c = W x_c + b for c = 0 .. count - 1.
//
// The prediction network and the joint are bound by the bandwidth of their weights (one
// input vector per step), so the weights are kept in blocks of 16 rows, read once per
// call however many vectors it multiplies, and stored as one of:
//   float32   blocks [K][16]; every output is the bias plus the products in the order
//             k = 0 .. K - 1.
//   bfloat16  the same in half the bytes; the products and sums stay float32.
//   int8      a quarter of the bytes: each row's weights quantized symmetrically with one
//             scale per group of columns (w ≈ scale * q, q in -127..127, the rule of
//             quantizeWeightRows). Each input vector's group is quantized at the call
//             to 8 bits with its own scale and zero point (x ≈ s * (u - z), u in 0..255,
//             z = 0 for values that are all non-negative), and the products of a group
//             are summed exactly in int32 (AVX-512 VNNI where the processor has it):
//               y = b + sum over groups g of (scale_g * s_g) * (sum_k q u - z sum_k q)
//             Blocks [K/4][16][4]: four consecutive columns of a row side by side, as
//             VNNI's u8 x s8 products take them; each group starts on a multiple of 4
//             columns (zero columns pad it).
// With every storage, one vector alone and the same vector among others give the same
// bits, and every code path (AVX-512, AVX2, plain) gives the same bits for int8. Large
// matrices are split between the OpenMP threads, a contiguous range of blocks each
// (which changes no bits), unless another program keeps the other cores busy.
class PackedMatrix {
public:
    enum class Storage { float32, bfloat16, int8 };
    // Most vectors one call multiplies; larger counts are split.
    static constexpr int maxVectors = 8;

    // float32 where the configuration asks for exact arithmetic (the float32 precision,
    // or the automatic one on cpuOnly); int8 where the encoder's automatic choice is int8
    // (the processor adds 8-bit products straight into int32), bfloat16 otherwise.
    static Storage storageFor(const ModelConfiguration &configuration);

    PackedMatrix() = default;
    // Packs weights [rows, columns] (row-major) and bias [rows] (nullptr: zero). For
    // int8, groupColumns > 0 splits the columns into groups of that many (the last may be
    // shorter), each with its own scales; 0 makes all columns one group.
    PackedMatrix(const float *weights, const float *bias, int64_t rows, int64_t columns, Storage storage,
        int64_t groupColumns = 0);

    // y[c * yStride + r] = b[r] + sum_k W[r][k] x[c * xStride + k] for c < count.
    void multiply(const float *x, int64_t xStride, int count, float *y, int64_t yStride) const;

    // multiply for one vector in two parts, with the bits of the whole: the start
    // start[r] = b[r] + sum_{k < columns} W[r][k] x[k] of the leading columns, then
    // y[r] = start[r] + sum_{k >= firstColumn} W[r][k] x[k - firstColumn] of the rest. The
    // split falls on a group boundary (int8). A start that is used again (a layer input
    // that repeats) saves reading the leading columns' weights.
    void multiplyLeading(const float *x, int64_t columns, float *start) const;
    void multiplyTrailing(const float *start, const float *x, int64_t firstColumn, float *y) const;

    int64_t rows() const { return rows_; }
    int64_t columns() const { return columns_; }
    Storage storage() const { return storage_; }
    std::size_t bytes() const;
    bool empty() const { return rows_ == 0; }

    // Allocates 64-byte aligned memory, so that a block's 64-byte rows never straddle
    // two cache lines.
    template <typename T> struct AlignedAllocator {
        using value_type = T;
        AlignedAllocator() = default;
        template <typename U> AlignedAllocator(const AlignedAllocator<U> & /*other*/) { }
        T *allocate(std::size_t n)
        {
            return static_cast<T *>(::operator new (n * sizeof(T), std::align_val_t { 64 }));
        }
        void deallocate(T *p, std::size_t /*n*/) { ::operator delete (p, std::align_val_t { 64 }); }
        template <typename U> bool operator==(const AlignedAllocator<U> & /*other*/) const { return true; }
    };
    template <typename T> using AlignedVector = std::vector<T, AlignedAllocator<T>>;

private:
    void packInt8(const float *weights, int64_t groupColumns);
    // The columns firstColumn <= k < lastColumn (x[k - firstColumn]), from start in place
    // of the bias ([blocks * 16] values).
    void multiplyColumns(const float *x, int64_t xStride, int count, float *y, int64_t yStride,
        int64_t firstColumn, int64_t lastColumn, const float *start) const;
    void multiplyInt8(const float *x, int64_t xStride, int count, float *y, int64_t yStride,
        int64_t firstColumn, int64_t lastColumn, const float *start) const;

    int64_t rows_ = 0, columns_ = 0, blocks_ = 0;
    Storage storage_ = Storage::float32;
    AlignedVector<float> weights32_; // [blocks][K][16]
    AlignedVector<uint16_t> weights16_; // the same in bfloat16
    std::vector<float> bias_; // [blocks * 16]

    // int8: groups of groupColumns_ columns, each padded to quads of 4 columns.
    int64_t groups_ = 0, groupColumns_ = 0, quads_ = 0; // quads_: over all groups
    std::vector<int64_t> groupQuad_; // [groups + 1]: the first quad of each group, then quads_
    AlignedVector<int8_t> weights8_; // [blocks][quads][16][4]
    AlignedVector<float> scales8_; // [blocks][groups][16]
    AlignedVector<int32_t> sums8_; // [blocks][groups][16]: sum of each row's q in the group
};

} // namespace korvane
