// SPDX-License-Identifier: MIT
#pragma once

#include "engine/runtime/ModelConfiguration.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace korvane {

// A linear layer's weights W [N, K] and bias b [N], packed for matrix-vector products
// of a few input vectors at a time: y_c = W x_c + b for c = 0 .. count - 1.
//
// The prediction network and the joint are bound by the bandwidth of their weights (one
// input vector per step), so the weights are kept in blocks of 16 rows, each block
// [K][16], read once per call however many vectors it multiplies, and optionally stored
// as bfloat16 (half the bytes; the products and sums stay float32). Every output is the
// bias plus the products in the order k = 0 .. K - 1, whatever the count, so one vector
// alone and the same vector among others give the same bits.
class PackedMatrix {
public:
    enum class Storage { float32, bfloat16 };
    // Most vectors one call multiplies; larger counts are split.
    static constexpr int maxVectors = 8;

    // float32 where the configuration asks for exact arithmetic (the float32 precision,
    // or the automatic one on cpuOnly), bfloat16 otherwise.
    static Storage storageFor(const ModelConfiguration &configuration);

    PackedMatrix() = default;
    // Packs weights [rows, columns] (row-major) and bias [rows] (nullptr: zero).
    PackedMatrix(const float *weights, const float *bias, int64_t rows, int64_t columns, Storage storage);

    // y[c * yStride + r] = b[r] + sum_k W[r][k] x[c * xStride + k] for c < count.
    void multiply(const float *x, int64_t xStride, int count, float *y, int64_t yStride) const;

    int64_t rows() const { return rows_; }
    int64_t columns() const { return columns_; }
    Storage storage() const { return storage_; }
    std::size_t bytes() const;
    bool empty() const { return rows_ == 0; }

private:
    int64_t rows_ = 0, columns_ = 0, blocks_ = 0;
    Storage storage_ = Storage::float32;
    std::vector<float> weights32_; // [blocks][K][16]
    std::vector<uint16_t> weights16_; // the same in bfloat16
    std::vector<float> bias_; // [blocks * 16]
};

} // namespace korvane
