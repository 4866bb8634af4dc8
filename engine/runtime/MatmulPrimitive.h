// SPDX-License-Identifier: MIT
#pragma once

#include "engine/runtime/EncoderKernels.h"
#include "engine/support/Error.h"

#include <oneapi/dnnl/dnnl.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvane {

// What a linear layer computes, y[M, N] = act(x[M, K] Wᵀ + b) (or y += ...), and in
// which element types. W is given in the checkpoint's Linear layout [N, K].
//
// int8: W is kept as int8 with one scale per output (given as quantizedWeights and
// weightScales, or quantized from weights at create()), x comes as rows quantized to
// 8 bits with a scale and zero point each (QuantizedRows), the products accumulate in
// int32, and the output is float32 (dstType is ignored).
struct MatmulLayer {
    enum class Activation { none, relu, swish };
    enum class Type { float32, bfloat16, int8 };

    int64_t outFeatures = 0; // N
    int64_t inFeatures = 0; // K
    const float *weights = nullptr; // [N, K], read only during create()
    const int8_t *quantizedWeights = nullptr; // [N, K] for int8, instead of weights
    const float *weightScales = nullptr; // [N], with quantizedWeights
    const float *bias = nullptr; // [N] or nullptr, copied during create()
    Type srcType = Type::float32; // also the type the weights are kept in
    Type dstType = Type::float32;
    Activation activation = Activation::none;
    bool accumulate = false; // y += result (a residual connection)
};

// Input rows of an int8 product: x[r][k] = scales[r] * (values[r * K + k] - zeros[r]).
struct QuantizedRows {
    const uint8_t *values = nullptr;
    const float *scales = nullptr;
    const int32_t *zeros = nullptr;
};

// One linear layer on oneDNN's matmul. The weights are reordered once, at create(),
// into the blocked layout the fastest kernel for this shape wants, in the source type
// (float32, or bfloat16 for the reduced-precision path). A primitive is built on the
// first call for each row count M and kept, so later calls with that M allocate
// nothing. Calls must not overlap; each call runs on all OpenMP threads.
class MatmulPrimitive {
public:
    static Result<std::unique_ptr<MatmulPrimitive>> create(
        const dnnl::engine &engine, const MatmulLayer &layer);

    // y = act(x Wᵀ + b) for rows rows of x [M, K] (row stride K) into y [M, N]
    // (row stride N). Errors are ModelError.
    Result<void> run(dnnl::stream &stream, const void *x, void *y, int64_t rows);
    // The same for an int8 layer: y [M, N] float32. products receives the int32 sums
    // [M, N] on the way (it grows as needed); the layers of a network share one, so that
    // it stays in the cache from one product to the next.
    // With requantize, y's rows are also quantized per row for a following int8 product;
    // y may then be null (unless the layer accumulates) when only those are wanted. after,
    // if given, gets each finished row of y (see dequantizeProducts).
    Result<void> run(dnnl::stream &stream, const QuantizedRows &x, float *y, int64_t rows,
        std::vector<int32_t> &products, const kernels::RowQuantization *requantize = nullptr,
        const kernels::RowEpilogue *after = nullptr);

    const MatmulLayer &layer() const { return layer_; }
    // oneDNN's name of the kernel chosen for the most recently prepared row count
    // ("brg:avx512_core_bf16").
    const std::string &implementation() const { return implementation_; }
    // Bytes of the reordered weights.
    std::size_t weightBytes() const
    {
        return weights_.get_desc().get_size() + sizeof(float) * weightScales_.size()
            + sizeof(int32_t) * weightSums_.size();
    }

private:
    struct Instance {
        dnnl::matmul primitive;
        dnnl::memory src;
        dnnl::memory dst;
        std::unordered_map<int, dnnl::memory> args; // shares src and dst above
    };
    // Row counts whose primitives are kept; beyond this many the cache starts over.
    static constexpr std::size_t maxCachedRowCounts = 16;

    MatmulPrimitive() = default;
    Result<Instance *> instanceFor(int64_t rows);

    dnnl::engine engine_;
    MatmulLayer layer_;
    dnnl::primitive_attr attr_;
    dnnl::memory weights_;
    dnnl::memory bias_;
    std::map<int64_t, Instance> instances_;
    std::string implementation_;
    // int8 layers: per-output scales and sums of the int8 weights.
    std::vector<float> weightScales_;
    std::vector<int32_t> weightSums_;
    std::vector<float> bias32_;
};

} // namespace korvane
