// SPDX-License-Identifier: MIT
#include "engine/runtime/MatmulPrimitive.h"

#include "engine/runtime/EncoderKernels.h"
#include "engine/runtime/WeightQuantization.h"

#include <cstring>

namespace korvane {

namespace {

using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;

// Element type of the source and, for float layers, the output. int8 layers take unsigned 8-bit
// source rows.
dt dnnlType(MatmulLayer::Type type)
{
    switch (type) {
    case MatmulLayer::Type::bfloat16:
        return dt::bf16;
    case MatmulLayer::Type::int8:
        return dt::u8;
    default:
        return dt::f32;
    }
}

// int8 weights are signed, unlike the unsigned source; the other types use the same element type
// as the source.
dt weightType(MatmulLayer::Type type)
{
    return type == MatmulLayer::Type::int8 ? dt::s8 : dnnlType(type);
}

// int8 products end in int32 sums; scales, bias, activation and the residual sum are
// applied afterwards by dequantizeProducts (oneDNN 2.6 has no per-row input scales, and
// its fast int8 kernels take no output scales).
dt dstType(const MatmulLayer &layer)
{
    return layer.srcType == MatmulLayer::Type::int8 ? dt::s32 : dnnlType(layer.dstType);
}

// Every setup and run failure in this file becomes this error, with code 0 and the cause appended.
Error matmulError(const std::string &what)
{
    return Error { "ModelError", 0, "Matrix product setup failed: " + what };
}

// The row count used to choose the weights' layout. The blocked layouts oneDNN picks
// depend on N, K and the instruction set, not on M; 128 rows is a typical window.
constexpr int64_t layoutProbeRows = 128;

} // namespace

Result<std::unique_ptr<MatmulPrimitive>> MatmulPrimitive::create(
    const dnnl::engine &engine, const MatmulLayer &layer)
{
    const bool isInt8 = layer.srcType == MatmulLayer::Type::int8;
    // An int8 layer may bring pre-quantized weights instead of float ones; a float layer must have
    // float weights.
    if (layer.outFeatures <= 0 || layer.inFeatures <= 0
        || !(layer.weights || (isInt8 && layer.quantizedWeights)))
        return matmulError("empty weights");
    if (layer.quantizedWeights && !layer.weightScales)
        return matmulError("int8 weights without scales");
    std::unique_ptr<MatmulPrimitive> self(new MatmulPrimitive());
    self->engine_ = engine;
    self->layer_ = layer;
    // The stored copy keeps no caller pointers: the weights, scales and bias are copied below, so
    // the caller's buffers need not outlive create.
    self->layer_.weights = nullptr;
    self->layer_.bias = nullptr;
    self->layer_.quantizedWeights = nullptr;
    self->layer_.weightScales = nullptr;
    const int64_t N = layer.outFeatures, K = layer.inFeatures;
    try {
        dnnl::post_ops ops;
        // Post-ops are fused only for float layers. For int8, swish and accumulation are applied
        // in dequantizeProducts, which takes a swish flag but no ReLU, so ReLU is refused.
        if (!isInt8) {
            if (layer.activation == MatmulLayer::Activation::relu)
                ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
            else if (layer.activation == MatmulLayer::Activation::swish)
                ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_swish, 1.0f, 0.0f);
            // The sum post-op adds the product to what y already holds, so y must carry the
            // residual before run.
            if (layer.accumulate)
                ops.append_sum(1.0f);
        } else if (layer.activation == MatmulLayer::Activation::relu) {
            return matmulError("int8 layers take no ReLU");
        }
        self->attr_.set_post_ops(ops);

        // Only float layers fuse the bias; an int8 layer keeps it in bias32_ for
        // dequantizeProducts.
        const bool fusedBias = layer.bias && !isInt8;
        dnnl::memory::desc src({ layoutProbeRows, K }, dnnlType(layer.srcType), tag::ab);
        // tag::any lets oneDNN choose the weights' blocked layout; pd.weights_desc() then reports
        // that layout.
        dnnl::memory::desc wei({ K, N }, weightType(layer.srcType), tag::any);
        dnnl::memory::desc dst({ layoutProbeRows, N }, dstType(layer), tag::ab);
        dnnl::memory::desc bias({ 1, N }, dt::f32, tag::ab);
        auto desc = fusedBias ? dnnl::matmul::desc(src, wei, bias, dst) : dnnl::matmul::desc(src, wei, dst);
        dnnl::matmul::primitive_desc pd(desc, self->attr_, engine);

        self->weights_ = dnnl::memory(pd.weights_desc(), engine);
        dnnl::stream stream(engine);
        if (isInt8) {
            // [N, K] int8 rows with their scales; quantized here from float weights.
            std::vector<int8_t> quantized;
            const int8_t *q = layer.quantizedWeights;
            self->weightScales_.resize(static_cast<std::size_t>(N));
            // Pre-quantized weights come with their own scales; float weights are quantized row by
            // row into a local buffer.
            if (q) {
                std::memcpy(self->weightScales_.data(), layer.weightScales, sizeof(float) * N);
            } else {
                quantized.resize(static_cast<std::size_t>(N * K));
                quantizeWeightRows(layer.weights, N, K, quantized.data(), self->weightScales_.data());
                q = quantized.data();
            }
            self->weightSums_.resize(static_cast<std::size_t>(N));
            // The weight row sums are passed to dequantizeProducts along with the source rows'
            // zeros.
            kernels::int8RowSums(q, N, K, self->weightSums_.data());
            // The [N, K] rows are read as a [K, N] operand in "ba" order, the same view as the
            // float path.
            dnnl::memory plain({ { K, N }, dt::s8, tag::ba }, engine, const_cast<int8_t *>(q));
            dnnl::reorder(plain, self->weights_).execute(stream, plain, self->weights_);
            if (layer.bias)
                self->bias32_.assign(layer.bias, layer.bias + N);
        } else {
            // The checkpoint's [N, K] rows are the columns of the [K, N] operand: format "ba".
            dnnl::memory plain({ { K, N }, dt::f32, tag::ba }, engine, const_cast<float *>(layer.weights));
            dnnl::reorder(plain, self->weights_).execute(stream, plain, self->weights_);
            if (layer.bias) {
                self->bias_ = dnnl::memory(bias, engine);
                std::memcpy(self->bias_.get_data_handle(), layer.bias, sizeof(float) * N);
            }
        }
        // The wait lets the reorders finish before the local quantized buffer goes out of scope
        // and before create returns.
        stream.wait();
    } catch (const dnnl::error &e) {
        return matmulError(e.what());
    } catch (const std::bad_alloc &) {
        return matmulError("out of memory");
    }
    return self;
}

// One primitive per row count, built on first use. The returned pointer stays valid until a later
// call clears the cache.
Result<MatmulPrimitive::Instance *> MatmulPrimitive::instanceFor(int64_t rows)
{
    auto it = instances_.find(rows);
    if (it != instances_.end())
        return &it->second;
    // When the cache is full, all cached row counts are dropped at once rather than one at a time.
    if (instances_.size() >= maxCachedRowCounts)
        instances_.clear();
    try {
        const int64_t N = layer_.outFeatures, K = layer_.inFeatures;
        dnnl::memory::desc src({ rows, K }, dnnlType(layer_.srcType), tag::ab);
        dnnl::memory::desc dst({ rows, N }, dstType(layer_), tag::ab);
        auto desc = bias_ ? dnnl::matmul::desc(src, weights_.get_desc(), bias_.get_desc(), dst)
                          : dnnl::matmul::desc(src, weights_.get_desc(), dst);
        dnnl::matmul::primitive_desc pd(desc, attr_, engine_);
        // The memories are created with no data; run points them at the caller's buffers on each
        // call.
        Instance instance { dnnl::matmul(pd), dnnl::memory(src, engine_, nullptr),
            dnnl::memory(dst, engine_, nullptr), {} };
        instance.args = { { DNNL_ARG_SRC, instance.src }, { DNNL_ARG_WEIGHTS, weights_ },
            { DNNL_ARG_DST, instance.dst } };
        if (bias_)
            instance.args.emplace(DNNL_ARG_BIAS, bias_);
        // Holds the description of the most recently built primitive.
        implementation_ = pd.impl_info_str();
        return &instances_.emplace(rows, std::move(instance)).first->second;
    } catch (const dnnl::error &e) {
        return matmulError(std::string(e.what()) + " for " + std::to_string(rows) + " rows");
    }
}

Result<void> MatmulPrimitive::run(dnnl::stream &stream, const QuantizedRows &x, float *y, int64_t rows,
    std::vector<int32_t> &products, const kernels::RowQuantization *requantize,
    const kernels::RowEpilogue *after)
{
    if (layer_.srcType != MatmulLayer::Type::int8)
        return matmulError("quantized rows given to a "
            + std::string(layer_.srcType == MatmulLayer::Type::bfloat16 ? "bfloat16" : "float32") + " layer");
    // y may be null only when the results are requantized and the layer does not accumulate into
    // y.
    if (!y && (!requantize || layer_.accumulate))
        return matmulError("no output for an int8 layer's results");
    if (rows <= 0)
        return {};
    const int64_t N = layer_.outFeatures;
    // products only grows and is reused across calls. Example: 128 rows and N = 640 need 81920
    // int32 values.
    if (static_cast<int64_t>(products.size()) < rows * N) {
        try {
            products.resize(static_cast<std::size_t>(rows * N));
        } catch (const std::bad_alloc &) {
            return matmulError("out of memory for " + std::to_string(rows) + " rows");
        }
    }
    auto instance = instanceFor(rows);
    if (!instance)
        return instance.error();
    Instance &in = **instance;
    try {
        in.src.set_data_handle(const_cast<uint8_t *>(x.values));
        in.dst.set_data_handle(products.data());
        in.primitive.execute(stream, in.args);
        // The wait makes the products complete before dequantizeProducts reads them.
        stream.wait();
    } catch (const dnnl::error &e) {
        return matmulError(e.what());
    }
    // Turns the int32 sums into values using the source and weight scales, the zeros and row sums,
    // the bias, swish and accumulation, and writes y, the requantized rows, or both.
    kernels::dequantizeProducts(products.data(), rows, N, x.scales, x.zeros, weightScales_.data(),
        weightSums_.data(), bias32_.empty() ? nullptr : bias32_.data(),
        layer_.activation == MatmulLayer::Activation::swish, layer_.accumulate, y, requantize, after);
    return {};
}

Result<void> MatmulPrimitive::run(dnnl::stream &stream, const void *x, void *y, int64_t rows)
{
    if (layer_.srcType == MatmulLayer::Type::int8)
        return matmulError("an int8 layer needs quantized rows");
    if (rows <= 0)
        return {};
    auto instance = instanceFor(rows);
    if (!instance)
        return instance.error();
    Instance &in = **instance;
    try {
        in.src.set_data_handle(const_cast<void *>(x));
        // y receives the result directly in the layer's output type, with bias, activation and sum
        // fused.
        in.dst.set_data_handle(y);
        in.primitive.execute(stream, in.args);
        stream.wait();
    } catch (const dnnl::error &e) {
        return matmulError(e.what());
    }
    return {};
}

} // namespace korvane
