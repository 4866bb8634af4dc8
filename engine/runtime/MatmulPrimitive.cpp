// SPDX-License-Identifier: MIT
#include "engine/runtime/MatmulPrimitive.h"

#include <cstring>

namespace korvane {

namespace {

using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;

dt dnnlType(MatmulSpec::Type type) { return type == MatmulSpec::Type::bfloat16 ? dt::bf16 : dt::f32; }

Error matmulError(const std::string &what)
{
    return Error{"ModelError", 0, "Matrix product setup failed: " + what};
}

// The row count used to choose the weights' layout. The blocked layouts oneDNN picks
// depend on N, K and the instruction set, not on M; 128 rows is a typical window.
constexpr int64_t layoutProbeRows = 128;

} // namespace

Result<std::unique_ptr<MatmulPrimitive>> MatmulPrimitive::create(const dnnl::engine &engine, const MatmulSpec &spec)
{
    if (spec.outFeatures <= 0 || spec.inFeatures <= 0 || !spec.weights)
        return matmulError("empty weights");
    std::unique_ptr<MatmulPrimitive> self(new MatmulPrimitive());
    self->engine_ = engine;
    self->spec_ = spec;
    self->spec_.weights = nullptr;
    self->spec_.bias = nullptr;
    try {
        dnnl::post_ops ops;
        if (spec.activation == MatmulSpec::Activation::relu)
            ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
        else if (spec.activation == MatmulSpec::Activation::swish)
            ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_swish, 1.0f, 0.0f);
        if (spec.accumulate)
            ops.append_sum(1.0f);
        self->attr_.set_post_ops(ops);

        const int64_t N = spec.outFeatures, K = spec.inFeatures;
        dnnl::memory::desc src({layoutProbeRows, K}, dnnlType(spec.srcType), tag::ab);
        dnnl::memory::desc wei({K, N}, dnnlType(spec.srcType), tag::any);
        dnnl::memory::desc dst({layoutProbeRows, N}, dnnlType(spec.dstType), tag::ab);
        dnnl::memory::desc bias({1, N}, dt::f32, tag::ab);
        auto desc = spec.bias ? dnnl::matmul::desc(src, wei, bias, dst) : dnnl::matmul::desc(src, wei, dst);
        dnnl::matmul::primitive_desc pd(desc, self->attr_, engine);

        // The checkpoint's [N, K] rows are the columns of the [K, N] operand: format "ba".
        dnnl::memory plain({{K, N}, dt::f32, tag::ba}, engine, const_cast<float *>(spec.weights));
        self->weights_ = dnnl::memory(pd.weights_desc(), engine);
        dnnl::stream stream(engine);
        dnnl::reorder(plain, self->weights_).execute(stream, plain, self->weights_);
        stream.wait();
        if (spec.bias) {
            self->bias_ = dnnl::memory(bias, engine);
            std::memcpy(self->bias_.get_data_handle(), spec.bias, sizeof(float) * N);
        }
    } catch (const dnnl::error &e) {
        return matmulError(e.what());
    }
    return self;
}

Result<MatmulPrimitive::Instance *> MatmulPrimitive::instanceFor(int64_t rows)
{
    auto it = instances_.find(rows);
    if (it != instances_.end())
        return &it->second;
    if (instances_.size() >= maxCachedRowCounts)
        instances_.clear();
    try {
        const int64_t N = spec_.outFeatures, K = spec_.inFeatures;
        dnnl::memory::desc src({rows, K}, dnnlType(spec_.srcType), tag::ab);
        dnnl::memory::desc dst({rows, N}, dnnlType(spec_.dstType), tag::ab);
        auto desc = bias_ ? dnnl::matmul::desc(src, weights_.get_desc(), bias_.get_desc(), dst)
                          : dnnl::matmul::desc(src, weights_.get_desc(), dst);
        dnnl::matmul::primitive_desc pd(desc, attr_, engine_);
        Instance instance{dnnl::matmul(pd), dnnl::memory(src, engine_, nullptr), dnnl::memory(dst, engine_, nullptr),
                          {}};
        instance.args = {{DNNL_ARG_SRC, instance.src}, {DNNL_ARG_WEIGHTS, weights_}, {DNNL_ARG_DST, instance.dst}};
        if (bias_)
            instance.args.emplace(DNNL_ARG_BIAS, bias_);
        implementation_ = pd.impl_info_str();
        return &instances_.emplace(rows, std::move(instance)).first->second;
    } catch (const dnnl::error &e) {
        return matmulError(std::string(e.what()) + " for " + std::to_string(rows) + " rows");
    }
}

Result<void> MatmulPrimitive::run(dnnl::stream &stream, const void *x, void *y, int64_t rows)
{
    if (rows <= 0)
        return {};
    auto instance = instanceFor(rows);
    if (!instance)
        return instance.error();
    Instance &in = **instance;
    try {
        in.src.set_data_handle(const_cast<void *>(x));
        in.dst.set_data_handle(y);
        in.primitive.execute(stream, in.args);
        stream.wait();
    } catch (const dnnl::error &e) {
        return matmulError(e.what());
    }
    return {};
}

} // namespace korvane
