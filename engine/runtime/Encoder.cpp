// SPDX-License-Identifier: MIT
#include "engine/runtime/Encoder.h"

#include "engine/runtime/CpuFeatures.h"
#include "engine/runtime/EncoderKernels.h"
#include "engine/runtime/MatmulPrimitive.h"
#include "engine/runtime/ModelError.h"
#include "engine/runtime/ModelWeights.h"
#include "engine/runtime/Networks.h"
#include "engine/runtime/PredictionGuard.h"
#include "engine/runtime/Subsampling.h"
#include "engine/runtime/WeightQuantization.h"
#include "engine/support/AppLogger.h"

#include <nlohmann/json.hpp>
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

namespace korvane {

namespace {

using kernels::bf16;
using Type = MatmulLayer::Type;
using Activation = MatmulLayer::Activation;

// A configuration or weight problem; loadEncoder() adds the file's path.
Error loadError(const std::string &text)
{
    return ModelError::make(ModelError::invalidConfiguration, "encoder: " + text);
}
Error inputError(const std::string &text)
{
    return ModelError::invalidInputError("encoder", text);
}

float floatFromBits(uint32_t u)
{
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

float halfToFloat(uint16_t h)
{
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    uint32_t exponent = (h >> 10) & 0x1Fu;
    uint32_t mantissa = h & 0x3FFu;
    if (exponent == 0x1F)
        return floatFromBits(sign | 0x7F800000u | (mantissa << 13));
    if (exponent == 0) {
        if (mantissa == 0)
            return floatFromBits(sign);
        // Subnormal half: normalise it.
        int shift = 0;
        while (!(mantissa & 0x400u)) {
            mantissa <<= 1;
            ++shift;
        }
        mantissa &= 0x3FFu;
        exponent = static_cast<uint32_t>(1 - shift);
    }
    return floatFromBits(sign | ((exponent + 112u) << 23) | (mantissa << 13));
}

// A stored tensor as float32, whatever its element type.
Result<void> convertToFloat(const TensorView &view, std::vector<float> &out, const std::string &name)
{
    const int64_t n = view.count();
    out.resize(static_cast<std::size_t>(n));
    switch (view.type) {
    case ElementType::float32:
        std::memcpy(out.data(), view.data, sizeof(float) * n);
        return {};
    case ElementType::float16: {
        const auto *src = static_cast<const uint16_t *>(view.data);
        for (int64_t i = 0; i < n; ++i)
            out[i] = halfToFloat(src[i]);
        return {};
    }
    case ElementType::bfloat16: {
        const auto *src = static_cast<const uint16_t *>(view.data);
        for (int64_t i = 0; i < n; ++i)
            out[i] = floatFromBits(static_cast<uint32_t>(src[i]) << 16);
        return {};
    }
    default:
        return ModelError::make(ModelError::tensorMismatch,
            "Tensor '" + name + "' is " + std::string(elementTypeName(view.type))
                + "; encoder weights must be float32, float16 or bfloat16");
    }
}

#define KORVANE_TRY(expr)                                                                                    \
    do {                                                                                                     \
        auto result_ = (expr);                                                                               \
        if (!result_)                                                                                        \
            return result_.error();                                                                          \
    } while (0)

// A weight matrix as float32 values, or as int8 rows with one scale per row.
struct Matrix {
    std::vector<float> values;
    std::vector<int8_t> quantized; // int8 rows made or gathered here
    // Or int8 rows read in place from a weight source whose views last (a mapped file):
    // they are reordered into the product's own layout anyway, so they are not copied.
    std::span<const int8_t> stored;
    std::vector<float> scales;

    bool isQuantized() const { return !stored.empty() || !quantized.empty(); }
    std::span<const int8_t> int8Rows() const { return stored.empty() ? std::span(quantized) : stored; }
    // Float values [rows, columns] to int8 rows with their scales, by the rule a model
    // file's int8 matrices were made with. Done before any factor is folded in, so
    // that a matrix quantized here equals the stored one with the same factor.
    void quantize(int64_t rows, int64_t columns)
    {
        if (isQuantized())
            return;
        quantized.resize(static_cast<std::size_t>(rows * columns));
        scales.resize(static_cast<std::size_t>(rows));
        quantizeWeightRows(values.data(), rows, columns, quantized.data(), scales.data());
        values.clear();
    }
    // Multiplies rows [begin, end) of a matrix of `columns` columns by factor.
    void scaleRows(int64_t begin, int64_t end, int64_t columns, float factor)
    {
        if (isQuantized()) {
            for (int64_t r = begin; r < end; ++r)
                scales[r] *= factor;
        } else {
            for (int64_t i = begin * columns; i < end * columns; ++i)
                values[i] *= factor;
        }
    }
};

template <class T> void ensureSize(std::vector<T> &buffer, int64_t count)
{
    if (static_cast<int64_t>(buffer.size()) < count)
        buffer.resize(static_cast<std::size_t>(count));
}

// Reads one tensor, checked against its shape, as float32.
class WeightReader {
public:
    WeightReader(EncoderWeightSource &source, const EncoderConfig &config)
        : source_(source)
        , config_(config)
    {
    }

    // Tensor `id` of layer (or stage) `index`, named and shaped by the tensor table.
    Result<void> read(EncoderTensor id, int64_t index, std::vector<float> &out)
    {
        return read(encoderTensorName(id, index), encoderTensorShape(id, config_), out);
    }
    Result<void> readMatrix(EncoderTensor id, int64_t index, bool keepInt8, Matrix &out)
    {
        return readMatrix(encoderTensorName(id, index), encoderTensorShape(id, config_), keepInt8, out);
    }
    bool has(EncoderTensor id, int64_t index) const { return has(encoderTensorName(id, index)); }

    Result<void> read(const std::string &name, const std::vector<int64_t> &shape, std::vector<float> &out)
    {
        auto view = source_.tensor(name, shape);
        if (!view)
            return view.error();
        return convertToFloat(*view, out, name);
    }
    bool has(const std::string &name) const { return source_.has(name); }

    // A matrix [rows, ...]: int8 with its row scales ("<name>.scale") kept as they are
    // when keepInt8 is set, float32 otherwise (int8 then dequantized).
    Result<void> readMatrix(
        const std::string &name, const std::vector<int64_t> &shape, bool keepInt8, Matrix &out)
    {
        auto view = source_.tensor(name, shape);
        if (!view)
            return view.error();
        return fromView(*view, name, shape, keepInt8, out);
    }

    // A float32 matrix for a product that only reads it: the source's view itself when
    // stored as float32 (valid until the next call), otherwise converted into storage's
    // values.
    Result<const float *> floatMatrix(EncoderTensor id, int64_t index, Matrix &storage)
    {
        const std::string name = encoderTensorName(id, index);
        const auto shape = encoderTensorShape(id, config_);
        auto view = source_.tensor(name, shape);
        if (!view)
            return view.error();
        if (view->type == ElementType::float32)
            return static_cast<const float *>(view->data);
        KORVANE_TRY(fromView(*view, name, shape, false, storage));
        return storage.values.data();
    }

private:
    Result<void> fromView(const TensorView &view, const std::string &name, const std::vector<int64_t> &shape,
        bool keepInt8, Matrix &out)
    {
        out.quantized.clear();
        out.stored = {};
        if (view.type != ElementType::int8) {
            out.scales.clear();
            return convertToFloat(view, out.values, name);
        }
        const int64_t rows = shape.empty() ? 1 : shape[0];
        const int64_t columns = rows > 0 ? view.count() / rows : 0;
        const auto *q = static_cast<const int8_t *>(view.data);
        const auto count = static_cast<std::size_t>(view.count());
        // Read in place where the source's views last; otherwise copied before the
        // next call (for the scales) may end the view.
        const bool inPlace = keepInt8 && source_.viewsLast();
        if (!inPlace)
            out.quantized.assign(q, q + count);
        auto scales = source_.tensor(name + ".scale", { rows });
        if (!scales)
            return scales.error();
        KORVANE_TRY(convertToFloat(*scales, out.scales, name + ".scale"));
        if (keepInt8) {
            out.values.clear();
            if (inPlace)
                out.stored = std::span(q, count);
            return {};
        }
        out.values.resize(count);
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t c = 0; c < columns; ++c)
                out.values[r * columns + c]
                    = static_cast<float>(out.quantized[r * columns + c]) * out.scales[r];
        out.quantized.clear();
        out.scales.clear();
        return {};
    }

    EncoderWeightSource &source_;
    const EncoderConfig &config_;
};

} // namespace

// ---------------------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------------------

int64_t EncoderConfig::subsamplingStages() const
{
    return korvane::subsamplingStages(subsamplingFactor);
}

int64_t EncoderConfig::subsampledFeatures() const
{
    return subsampledLength(featIn, subsamplingStages());
}

int64_t EncoderConfig::encoderFrames(int64_t featureFrames) const
{
    return subsampledLength(featureFrames, subsamplingStages());
}

Result<void> EncoderConfig::validate() const
{
    auto bad = [](const std::string &key, int64_t value) {
        return loadError("config value " + key + " = " + std::to_string(value) + " is not supported");
    };
    if (featIn < 1 || featIn > 1024)
        return bad("feat_in", featIn);
    if (layers < 1 || layers > 256)
        return bad("n_layers", layers);
    if (dModel < 2 || dModel > 8192 || dModel % 2 != 0)
        return bad("d_model", dModel);
    if (heads < 1 || dModel % heads != 0)
        return bad("n_heads", heads);
    if (ffExpansionFactor < 1 || ffExpansionFactor > 16)
        return bad("ff_expansion_factor", ffExpansionFactor);
    if (convKernelSize < 1 || convKernelSize > 255 || convKernelSize % 2 == 0)
        return bad("conv_kernel_size", convKernelSize);
    if (subsamplingFactor != 2 && subsamplingFactor != 4 && subsamplingFactor != 8)
        return bad("subsampling_factor", subsamplingFactor);
    if (subsamplingChannels < 1 || subsamplingChannels > 4096)
        return bad("subsampling_conv_channels", subsamplingChannels);
    if (outputDim < 0 || outputDim > 65536)
        return bad("output_dim", outputDim);
    return {};
}

Result<EncoderConfig> EncoderConfig::fromJson(std::string_view text)
{
    const nlohmann::json root = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (root.is_discarded() || !root.is_object())
        return loadError("the \"config\" metadata is not a JSON object");
    return configFrom(root);
}

Result<EncoderConfig> EncoderConfig::configFrom(const nlohmann::json &root)
{
    using nlohmann::json;
    if (!root.is_object())
        return loadError("the \"config\" metadata is not a JSON object");
    // The encoder section itself, or a whole model config holding one.
    const json &j = (root.contains("encoder") && root["encoder"].is_object() && !root.contains("d_model"))
        ? root["encoder"]
        : root;

    EncoderConfig c;
    auto readInt = [&](const char *key, int64_t &out, bool required) -> Result<void> {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) {
            if (required)
                return loadError(std::string("config key ") + key + " is missing");
            return {};
        }
        if (it->is_number_integer()) {
            out = it->get<int64_t>();
            return {};
        }
        if (it->is_number_float() && std::floor(it->get<double>()) == it->get<double>()
            && std::fabs(it->get<double>()) < 0x1p62) {
            out = static_cast<int64_t>(it->get<double>());
            return {};
        }
        return loadError(std::string("config key ") + key + " is not an integer");
    };
    auto expect = [&](const char *key, const json &wanted) -> Result<void> {
        auto it = j.find(key);
        if (it == j.end() || it->is_null() || *it == wanted)
            return {};
        return loadError(std::string("config value ") + key + " = " + it->dump() + " is not supported (only "
            + wanted.dump() + ")");
    };

    KORVANE_TRY(readInt("feat_in", c.featIn, true));
    KORVANE_TRY(readInt("n_layers", c.layers, true));
    KORVANE_TRY(readInt("d_model", c.dModel, true));
    KORVANE_TRY(readInt("n_heads", c.heads, true));
    KORVANE_TRY(readInt("ff_expansion_factor", c.ffExpansionFactor, true));
    KORVANE_TRY(readInt("conv_kernel_size", c.convKernelSize, true));
    KORVANE_TRY(readInt("subsampling_factor", c.subsamplingFactor, true));
    KORVANE_TRY(readInt("subsampling_conv_channels", c.subsamplingChannels, true));
    if (c.subsamplingChannels == -1)
        c.subsamplingChannels = c.dModel;
    auto sub = j.find("subsampling");
    if (sub == j.end() || !sub->is_string())
        return loadError("config key subsampling is missing");
    KORVANE_TRY(expect("subsampling", "dw_striding"));
    auto xs = j.find("xscaling");
    if (xs == j.end() || !xs->is_boolean())
        return loadError("config key xscaling is missing or not a boolean");
    c.xscaling = xs->get<bool>();
    KORVANE_TRY(expect("use_bias", false));
    KORVANE_TRY(expect("self_attention_model", "rel_pos"));
    KORVANE_TRY(expect("conv_norm_type", "batch_norm"));
    KORVANE_TRY(expect("att_context_size", json::array({ -1, -1 })));
    KORVANE_TRY(expect("causal_downsampling", false));
    KORVANE_TRY(expect("untie_biases", true));
    // output_dim sits next to the encoder keys, or at the top of a whole model config.
    if (j.contains("output_dim"))
        KORVANE_TRY(readInt("output_dim", c.outputDim, false));
    else if (&j != &root && root.contains("output_dim") && root["output_dim"].is_number_integer())
        c.outputDim = root["output_dim"].get<int64_t>();
    KORVANE_TRY(c.validate());
    return c;
}

// ---------------------------------------------------------------------------------------
// Precision
// ---------------------------------------------------------------------------------------

EncoderPrecision encoderPrecisionFor(ComputeUnits units)
{
    if (units == ComputeUnits::cpuOnly)
        return EncoderPrecision::float32;
    if (int8ProductsNative())
        return EncoderPrecision::int8;
    return bf16ProductsNative() ? EncoderPrecision::bfloat16 : EncoderPrecision::float32;
}

ElementType encoderStoredType(const ModelFile &file)
{
    auto view = file.tensor(encoderTensorName(EncoderTensor::feedForward1Linear1Weight, 0));
    return view ? view->type : ElementType::float32;
}

Result<EncoderPrecision> chooseEncoderPrecision(const ModelConfiguration &configuration, ElementType stored)
{
    const bool storedInt8 = stored == ElementType::int8;
    const bool storedBf16 = stored == ElementType::bfloat16;
    auto refuse = [&](const std::string &why) -> Result<EncoderPrecision> {
        return loadError(
            std::string("precision ") + computePrecisionName(configuration.precision) + ": " + why);
    };
    auto lacks = [&](const char *wanted) {
        return refuse("the encoder's weights are stored as " + std::string(elementTypeName(stored)) + "; "
            + wanted + " needs a model imported with --precision " + wanted
            + (std::string(wanted) == "bfloat16" ? " or float32" : ""));
    };
    switch (configuration.precision) {
    case ComputePrecision::float32:
        if (storedInt8 || storedBf16)
            return lacks("float32");
        return EncoderPrecision::float32;
    case ComputePrecision::bfloat16:
        if (storedInt8)
            return lacks("bfloat16");
        // Emulated, bfloat16 would be slower than float32 and no more exact: asked for
        // by name, it is refused rather than failing inside oneDNN or crawling.
        if (!bf16ProductsNative())
            return refuse(bf16ProductsMissing());
        return EncoderPrecision::bfloat16;
    case ComputePrecision::int8:
        // Without VNNI (or with oneDNN kept below it) the 8-bit products would pair up
        // in saturating 16-bit sums.
        if (!int8ProductsNative())
            return refuse(int8ProductsMissing());
        return EncoderPrecision::int8;
    default:
        break;
    }
    if (storedInt8)
        return int8ProductsNative() ? EncoderPrecision::int8 : EncoderPrecision::float32;
    return encoderPrecisionFor(configuration.computeUnits);
}

const char *encoderPrecisionName(EncoderPrecision precision)
{
    switch (precision) {
    case EncoderPrecision::bfloat16:
        return "bfloat16";
    case EncoderPrecision::int8:
        return "int8";
    default:
        return "float32";
    }
}

// ---------------------------------------------------------------------------------------
// Network
// ---------------------------------------------------------------------------------------

struct Encoder::Impl {
    struct Norm {
        std::vector<float> gamma, beta; // [D]
    };
    struct Layer {
        Norm normFf1, normAtt, normConv, normFf2, normOut;
        std::unique_ptr<MatmulPrimitive> ff1In, ff1Out, ff2In,
            ff2Out; // In: swish; Out: y += ½ (weights halved)
        std::unique_ptr<MatmulPrimitive> qkv; // [3D, D], queries scaled by 1/sqrt(dk)
        std::unique_ptr<MatmulPrimitive> pos; // linear_pos
        std::unique_ptr<MatmulPrimitive> attOut; // y += ctx Woutᵀ
        std::unique_ptr<MatmulPrimitive> pointwise1, pointwise2; // [2D, D]; y += ... [D, D]
        std::vector<float> biasU, biasV; // [D], scaled like the queries
        std::vector<float> depthwiseKD; // [K, D], batch norm folded in
        std::vector<float> depthwiseBias; // [D]
        // linear_pos applied to the relative-position rows of distances
        // projectedFrames-1 .. -(projectedFrames-1): [2 projectedFrames - 1, D]. The rows do
        // not depend on the input, so windows up to kProjectedFramesLimit frames reuse them.
        // One form is kept: float32 where the float products take float32 inputs;
        // bfloat16 where they take bfloat16 (the products' inputs are rounded to it
        // anyway), widened for float32 attention on each call; with bfloat16 attention,
        // packed for it.
        std::vector<float> projectedTable;
        std::vector<bf16> projectedTableB;
        int64_t projectedFrames = 0;
        std::vector<bf16> projectedPacked;
    };
    // The projected relative positions a window's attention reads.
    struct Positions {
        const float *rows = nullptr; // [2T-1, D], float32 attention
        const bf16 *packed = nullptr; // bfloat16 attention: packPositionsBf16's layout
        int64_t stride = 0, firstRow = 0; // of packed
    };
    struct Stage {
        std::vector<float> depthwise9C, depthwiseBias; // [9, C], [C]
        std::unique_ptr<MatmulPrimitive> pointwise; // [C, C] + bias, ReLU
    };

    // Rows quantized for an int8 product, with a scale and zero point each.
    struct QuantizedBuffer {
        std::vector<uint8_t> values;
        std::vector<float> scales;
        std::vector<int32_t> zeros;
        void ensure(int64_t rows, int64_t width)
        {
            ensureSize(values, rows * width);
            ensureSize(scales, rows);
            ensureSize(zeros, rows);
        }
        QuantizedRows quantize(const float *x, int64_t rows, int64_t width)
        {
            kernels::quantizeRows(x, rows, width, values.data(), scales.data(), zeros.data());
            return this->rows();
        }
        // Where a kernel that quantizes as it goes writes, and what it leaves there.
        kernels::RowQuantization target() { return { values.data(), scales.data(), zeros.data() }; }
        QuantizedRows rows() const { return { values.data(), scales.data(), zeros.data() }; }
    };

    EncoderConfig config;
    bool reduced = false; // bfloat16 inputs for the layers' matrix products
    bool int8 = false; // int8 products for the layers' matrices (but the position projection)
    // On the int8 path, bfloat16 inputs (where the processor computes them) rather than
    // float32 for the products that stay float: the convolution module's pointwise ones
    // and the position projection.
    bool reducedFloat = false;
    // On the int8 path where the processor has AVX-512 BF16: attention with bfloat16
    // products (its error stays well under what the int8 products add).
    bool bf16Attention = false;
    // Whether the float products take bfloat16 inputs (all of them on the bfloat16 path).
    bool floatInputsReduced() const { return reduced || reducedFloat; }
    dnnl::engine engine { dnnl::engine::kind::cpu, 0 };
    dnnl::stream stream { engine };

    std::vector<float> conv0W9C, conv0Bias; // [9, C], [C]
    std::vector<Stage> stages;
    std::unique_ptr<MatmulPrimitive> preOut; // [D, W] with columns in channels-last order
    std::vector<Layer> layers;
    std::unique_ptr<MatmulPrimitive> projection;

    // Working buffers; they grow to the longest window seen and are then reused.
    std::vector<float> melT; // [Tf, feat_in]
    std::vector<float> subA, subB; // subsampling, channels-last [rows, cols, C]
    std::vector<float> x; // [T, D] the residual stream
    std::vector<float> normF; // [T, D]
    std::vector<bf16> normB; // [T, D]
    std::vector<float> hiddenF; // [T, F]
    std::vector<bf16> hiddenB; // [T, F]
    std::vector<float> qkv; // [T, 3D]
    // [2T-1, D] projected rows of windows past the limit, or widened from a bfloat16 table
    std::vector<float> positions;
    std::vector<bf16> positionsPacked; // the same packed for bfloat16 attention
    std::vector<float> attentionScratch; // bfloat16 attention's per-head buffers
    std::vector<float> context; // [T, D]
    std::vector<bf16> contextB; // [T, D]
    std::vector<float> pointwiseOut; // [T, 2D]
    std::vector<float> glu; // [T, D]
    std::vector<float> convF; // [T, D]
    std::vector<bf16> convB; // [T, D]
    std::vector<float> heads; // per head: qu, qv [T, dk], content [T, T], position [T, 2T-1]
    std::vector<float> table; // [2 tableFrames - 1, D] relative positions
    std::vector<bf16> tableB; // the same in bfloat16 (and table empty) where they are inputs
    int64_t tableFrames = 0;
    std::vector<float> projected; // [T, output_dim]
    QuantizedBuffer normQ, hiddenQ, contextQ; // int8 inputs: [T, D], [T, F], [T, D]
    std::vector<int32_t> products; // int8 products' int32 sums, [T, widest output]

    // Windows up to this many frames (20 s of audio) take their projected relative
    // positions from the per-layer tables; longer ones project them on each call.
    static constexpr int64_t kProjectedFramesLimit = 256;

    Result<void> load(EncoderWeightSource &source);
    Result<void> loadLayer(WeightReader &reader, int64_t index, Layer &layer);
    Result<std::unique_ptr<MatmulPrimitive>> linear(const float *weights, int64_t n, int64_t k,
        const float *bias, bool reducedInput, Type dst, Activation activation, bool accumulate) const;
    Result<std::unique_ptr<MatmulPrimitive>> linearInt8(
        const Matrix &weights, int64_t n, int64_t k, Activation activation, bool accumulate);

    Result<int64_t> subsample(int64_t validFrames);
    // next: the layer after this one (nullptr for the last). On the int8 path the last
    // product of a layer also makes the next layer's first normalised, quantized rows.
    Result<void> layerForward(Layer &layer, int64_t T, const Layer *next, bool firstNormDone);
    void attention(const Layer &layer, const Positions &positions, int64_t T);
    Result<Positions> projectedPositions(Layer &layer, int64_t T);
    void ensureTable(int64_t T);
    void ensureBuffers(int64_t T);
};

Result<std::unique_ptr<MatmulPrimitive>> Encoder::Impl::linear(const float *weights, int64_t n, int64_t k,
    const float *bias, bool reducedInput, Type dst, Activation activation, bool accumulate) const
{
    MatmulLayer layer;
    layer.outFeatures = n;
    layer.inFeatures = k;
    layer.weights = weights;
    layer.bias = bias;
    layer.srcType = reducedInput ? Type::bfloat16 : Type::float32;
    layer.dstType = dst;
    layer.activation = activation;
    layer.accumulate = accumulate;
    return MatmulPrimitive::create(engine, layer);
}

Result<std::unique_ptr<MatmulPrimitive>> Encoder::Impl::linearInt8(
    const Matrix &weights, int64_t n, int64_t k, Activation activation, bool accumulate)
{
    MatmulLayer layer;
    layer.outFeatures = n;
    layer.inFeatures = k;
    if (weights.isQuantized()) {
        layer.quantizedWeights = weights.int8Rows().data();
        layer.weightScales = weights.scales.data();
    } else {
        layer.weights = weights.values.data();
    }
    layer.srcType = Type::int8;
    layer.dstType = Type::float32;
    layer.activation = activation;
    layer.accumulate = accumulate;
    return MatmulPrimitive::create(engine, layer);
}

Result<void> Encoder::Impl::load(EncoderWeightSource &source)
{
    const EncoderConfig &c = config;
    const int64_t C = c.subsamplingChannels, D = c.dModel;
    WeightReader reader(source, c);
    std::vector<float> w, b;

    // Layer biases would be silently ignored; refuse them.
    if (reader.has(EncoderTensor::feedForward1Linear1Bias, 0) || reader.has(EncoderTensor::linearQBias, 0))
        return loadError("layer biases (use_bias true) are not supported");

    auto to9C = [C](const std::vector<float> &kernel) {
        std::vector<float> out(static_cast<std::size_t>(9 * C));
        for (int64_t ch = 0; ch < C; ++ch)
            for (int64_t k = 0; k < 9; ++k)
                out[k * C + ch] = kernel[ch * 9 + k];
        return out;
    };

    KORVANE_TRY(reader.read(EncoderTensor::preEncodeConv0Weight, 0, w));
    conv0W9C = to9C(w);
    KORVANE_TRY(reader.read(EncoderTensor::preEncodeConv0Bias, 0, conv0Bias));
    for (int64_t s = 0; s + 1 < c.subsamplingStages(); ++s) {
        Stage stage;
        KORVANE_TRY(reader.read(EncoderTensor::stageDepthwiseWeight, s, w));
        stage.depthwise9C = to9C(w);
        KORVANE_TRY(reader.read(EncoderTensor::stageDepthwiseBias, s, stage.depthwiseBias));
        KORVANE_TRY(reader.read(EncoderTensor::stagePointwiseWeight, s, w));
        KORVANE_TRY(reader.read(EncoderTensor::stagePointwiseBias, s, b));
        auto prim = linear(w.data(), C, C, b.data(), false, Type::float32, Activation::relu, false);
        if (!prim)
            return prim.error();
        stage.pointwise = std::move(*prim);
        stages.push_back(std::move(stage));
    }
    {
        // Our subsampled rows are channels-last (index f * C + c); the checkpoint's
        // flatten is channel-major (c * F + f). Permute the columns to match.
        const int64_t F = c.subsampledFeatures(), W = C * F;
        KORVANE_TRY(reader.read(EncoderTensor::preEncodeOutWeight, 0, w));
        KORVANE_TRY(reader.read(EncoderTensor::preEncodeOutBias, 0, b));
        std::vector<float> permuted(w.size());
        const float scale = c.xscaling ? static_cast<float>(std::sqrt(static_cast<double>(D))) : 1.0f;
        for (int64_t n = 0; n < D; ++n)
            for (int64_t ch = 0; ch < C; ++ch)
                for (int64_t f = 0; f < F; ++f)
                    permuted[n * W + f * C + ch] = w[n * W + ch * F + f] * scale;
        for (auto &v : b)
            v *= scale;
        auto prim = linear(permuted.data(), D, W, b.data(), false, Type::float32, Activation::none, false);
        if (!prim)
            return prim.error();
        preOut = std::move(*prim);
    }
    source.release();

    layers.resize(static_cast<std::size_t>(c.layers));
    for (int64_t i = 0; i < c.layers; ++i) {
        KORVANE_TRY(loadLayer(reader, i, layers[i]));
        source.release();
    }

    if (c.outputDim > 0) {
        KORVANE_TRY(reader.read(EncoderTensor::outputProjectionWeight, 0, w));
        KORVANE_TRY(reader.read(EncoderTensor::outputProjectionBias, 0, b));
        auto prim = linear(w.data(), c.outputDim, D, b.data(), false, Type::float32, Activation::none, false);
        if (!prim)
            return prim.error();
        projection = std::move(*prim);
        source.release();
    }
    return {};
}

Result<void> Encoder::Impl::loadLayer(WeightReader &reader, int64_t index, Layer &layer)
{
    const EncoderConfig &c = config;
    const int64_t D = c.dModel, F = c.ffWidth(), K = c.convKernelSize, dk = c.headWidth();
    const Type hiddenType = reduced ? Type::bfloat16 : Type::float32;
    std::vector<float> w;

    using enum EncoderTensor;
    auto norm = [&](EncoderTensor weight, EncoderTensor bias, Norm &out) -> Result<void> {
        KORVANE_TRY(reader.read(weight, index, out.gamma));
        return reader.read(bias, index, out.beta);
    };
    auto make = [&](std::unique_ptr<MatmulPrimitive> &out, const float *weights, int64_t n, int64_t k,
                    Type dst, Activation activation, bool accumulate) -> Result<void> {
        auto prim = linear(weights, n, k, nullptr, floatInputsReduced(), dst, activation, accumulate);
        if (!prim)
            return prim.error();
        out = std::move(*prim);
        return {};
    };

    KORVANE_TRY(norm(normFeedForward1Weight, normFeedForward1Bias, layer.normFf1));
    KORVANE_TRY(norm(normSelfAttWeight, normSelfAttBias, layer.normAtt));
    KORVANE_TRY(norm(normConvWeight, normConvBias, layer.normConv));
    KORVANE_TRY(norm(normFeedForward2Weight, normFeedForward2Bias, layer.normFf2));
    KORVANE_TRY(norm(normOutWeight, normOutBias, layer.normOut));

    // A layer matrix as a product: int8, or float32/bfloat16 inputs with float weights.
    // On the int8 path the matrices of isEncoderInt8Matrix are int8 from here on,
    // whether stored so or quantized now.
    Matrix m;
    auto readProductMatrix = [&](EncoderTensor id) -> Result<void> {
        const bool keepInt8 = int8 && encoderTensorInfo(id).int8Matrix;
        KORVANE_TRY(reader.readMatrix(id, index, keepInt8, m));
        if (keepInt8) {
            const auto shape = encoderTensorShape(id, c);
            m.quantize(shape[0], shape[1]);
        }
        return {};
    };
    auto product = [&](std::unique_ptr<MatmulPrimitive> &out, const Matrix &weights, int64_t n, int64_t k,
                       Type dst, Activation activation, bool accumulate) -> Result<void> {
        if (int8) {
            auto prim = linearInt8(weights, n, k, activation, accumulate);
            if (!prim)
                return prim.error();
            out = std::move(*prim);
            return {};
        }
        return make(out, weights.values.data(), n, k, dst, activation, accumulate);
    };

    // Feed-forwards: r = x + ½ linear2(silu(linear1(x))); the ½ goes into linear2.
    for (int which = 1; which <= 2; ++which) {
        KORVANE_TRY(readProductMatrix(which == 1 ? feedForward1Linear1Weight : feedForward2Linear1Weight));
        KORVANE_TRY(
            product(which == 1 ? layer.ff1In : layer.ff2In, m, F, D, hiddenType, Activation::swish, false));
        KORVANE_TRY(readProductMatrix(which == 1 ? feedForward1Linear2Weight : feedForward2Linear2Weight));
        m.scaleRows(0, D, F, 0.5f);
        KORVANE_TRY(product(
            which == 1 ? layer.ff1Out : layer.ff2Out, m, D, F, Type::float32, Activation::none, true));
    }

    // Attention: q, k and v in one product; 1/sqrt(dk) is folded into the queries and
    // the two position biases that are added to them.
    const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(dk)));
    Matrix qkv;
    const EncoderTensor qkvParts[3] = { linearQWeight, linearKWeight, linearVWeight };
    for (int part = 0; part < 3; ++part) {
        KORVANE_TRY(readProductMatrix(qkvParts[part]));
        if (part == 0)
            m.scaleRows(0, D, D, scale);
        if (part > 0 && m.isQuantized() != qkv.isQuantized())
            return loadError("the attention matrices of layer " + std::to_string(index)
                + " are stored in different element types");
        qkv.values.insert(qkv.values.end(), m.values.begin(), m.values.end());
        const std::span<const int8_t> rows = m.int8Rows();
        qkv.quantized.insert(qkv.quantized.end(), rows.begin(), rows.end());
        qkv.scales.insert(qkv.scales.end(), m.scales.begin(), m.scales.end());
    }
    KORVANE_TRY(product(layer.qkv, qkv, 3 * D, D, Type::float32, Activation::none, false));
    // A float product from float weights, whatever the stored type.
    auto floatProduct = [&](std::unique_ptr<MatmulPrimitive> &out, EncoderTensor id, int64_t n,
                            bool accumulate) -> Result<void> {
        auto weights = reader.floatMatrix(id, index, m);
        if (!weights)
            return weights.error();
        return make(out, *weights, n, D, Type::float32, Activation::none, accumulate);
    };
    // The position projection is made once per layer and kept: a float product (bfloat16
    // inputs on the bfloat16 path, and on the int8 path where the processor has them).
    KORVANE_TRY(floatProduct(layer.pos, linearPosWeight, D, false));
    KORVANE_TRY(readProductMatrix(linearOutWeight));
    KORVANE_TRY(product(layer.attOut, m, D, D, Type::float32, Activation::none, true));
    KORVANE_TRY(reader.read(posBiasU, index, layer.biasU));
    KORVANE_TRY(reader.read(posBiasV, index, layer.biasV));
    for (auto &x : layer.biasU)
        x *= scale;
    for (auto &x : layer.biasV)
        x *= scale;

    // Convolution module. Its pointwise products stay float on the int8 path too: in int8
    // they took a tenth of the int8 encoder's distance from float32 (relative L2 5.4%
    // against 4.8% on full-size random weights), for an eighth of a layer's product work.
    KORVANE_TRY(floatProduct(layer.pointwise1, pointwiseConv1Weight, 2 * D, false));
    KORVANE_TRY(floatProduct(layer.pointwise2, pointwiseConv2Weight, D, true));
    KORVANE_TRY(reader.read(depthwiseConvWeight, index, w));
    std::vector<float> scaleC(static_cast<std::size_t>(D), 1.0f);
    layer.depthwiseBias.assign(static_cast<std::size_t>(D), 0.0f);
    if (reader.has(batchNormWeight, index)) {
        std::vector<float> gamma, beta, mean, var;
        KORVANE_TRY(reader.read(batchNormWeight, index, gamma));
        KORVANE_TRY(reader.read(batchNormBias, index, beta));
        KORVANE_TRY(reader.read(batchNormRunningMean, index, mean));
        KORVANE_TRY(reader.read(batchNormRunningVar, index, var));
        for (int64_t ch = 0; ch < D; ++ch) {
            const double s = gamma[ch] / std::sqrt(static_cast<double>(var[ch]) + 1e-5);
            scaleC[ch] = static_cast<float>(s);
            layer.depthwiseBias[ch] = static_cast<float>(beta[ch] - mean[ch] * s);
        }
    } else if (reader.has(depthwiseConvBias, index)) {
        KORVANE_TRY(reader.read(depthwiseConvBias, index, layer.depthwiseBias));
    } else {
        return loadError("tensor " + encoderTensorName(batchNormWeight, index) + " (or the folded "
            + encoderTensorName(depthwiseConvBias, index) + ") is missing");
    }
    layer.depthwiseKD.resize(static_cast<std::size_t>(K * D));
    for (int64_t ch = 0; ch < D; ++ch)
        for (int64_t k = 0; k < K; ++k)
            layer.depthwiseKD[k * D + ch] = w[ch * K + k] * scaleC[ch];
    return {};
}

void Encoder::Impl::ensureTable(int64_t T)
{
    if (T <= tableFrames)
        return;
    // Round up so that slowly growing lengths do not rebuild the table each time.
    const int64_t frames = std::max<int64_t>((T + 63) / 64 * 64, 2 * tableFrames);
    const int64_t D = config.dModel, rows = 2 * frames - 1;
    // The length is recorded only once both tables are made: after a failed allocation
    // the old, shorter tables and their length stand.
    std::vector<float> made(static_cast<std::size_t>(rows * D), 0.0f);
    std::vector<bf16> madeB(floatInputsReduced() ? static_cast<std::size_t>(rows * D) : 0, 0);
    kernels::relativePositionTable(frames, D, made.data());
    // The position projection reads one of the two: the float32 table is dropped where
    // it takes bfloat16 inputs.
    if (floatInputsReduced()) {
        kernels::toBf16(made.data(), madeB.data(), rows * D);
        made = {};
    }
    table = std::move(made);
    tableB = std::move(madeB);
    tableFrames = frames;
}

void Encoder::Impl::ensureBuffers(int64_t T)
{
    const int64_t D = config.dModel, F = config.ffWidth(), dk = config.headWidth(), H = config.heads;
    ensureSize(x, T * D);
    ensureSize(qkv, T * 3 * D);
    if (T > kProjectedFramesLimit || (floatInputsReduced() && !bf16Attention)) {
        ensureSize(positions, (2 * T - 1) * D);
    }
    if (T > kProjectedFramesLimit && bf16Attention) {
        ensureSize(positionsPacked, 2 * H * (dk / 2) * kernels::packedPositionStride(2 * T - 1));
    }
    ensureSize(context, T * D);
    ensureSize(pointwiseOut, T * 2 * D);
    ensureSize(glu, T * D);
    if (bf16Attention)
        ensureSize(attentionScratch,
            static_cast<int64_t>(kernels::attentionScratchBytes(T, D, H) / sizeof(float)) + 16);
    else
        ensureSize(heads, H * (2 * T * dk + T * T + T * (2 * T - 1)));
    if (reduced) {
        ensureSize(normB, T * D);
        ensureSize(hiddenB, T * F);
        ensureSize(contextB, T * D);
        ensureSize(convB, T * D);
    } else {
        ensureSize(normF, T * D);
        if (!int8)
            ensureSize(hiddenF, T * F);
        ensureSize(convF, T * D);
    }
    if (int8) {
        normQ.ensure(T, D);
        hiddenQ.ensure(T, F);
        contextQ.ensure(T, D);
        if (reducedFloat) {
            ensureSize(normB, T * D);
            ensureSize(convB, T * D);
        }
        ensureSize(products, T * std::max(F, 3 * D));
    }
    if (config.outputDim > 0)
        ensureSize(projected, T * config.outputDim);
    ensureTable(T);
}

Result<int64_t> Encoder::Impl::subsample(int64_t validFrames)
{
    const int64_t C = config.subsamplingChannels;
    int64_t rows = (validFrames + 1) / 2, cols = (config.featIn + 1) / 2;
    ensureSize(subA, rows * cols * C);
    ensureSize(subB, ((rows + 1) / 2) * ((cols + 1) / 2) * C);
    // [T1, F1, C] = relu(conv0(features [Tf, feat_in]))
    kernels::subsampleFirstConv(
        melT.data(), validFrames, config.featIn, conv0W9C.data(), conv0Bias.data(), C, subA.data());
    for (auto &stage : stages) {
        // [T/2, F/2, C] depthwise, then the pointwise product with its ReLU.
        kernels::subsampleDepthwiseConv(
            subA.data(), rows, cols, stage.depthwise9C.data(), stage.depthwiseBias.data(), C, subB.data());
        rows = (rows + 1) / 2;
        cols = (cols + 1) / 2;
        KORVANE_TRY(stage.pointwise->run(stream, subB.data(), subA.data(), rows * cols));
    }
    // [T, D] = out(flatten([T, F, C]))
    ensureBuffers(rows);
    KORVANE_TRY(preOut->run(stream, subA.data(), x.data(), rows));
    return rows;
}

Result<Encoder::Impl::Positions> Encoder::Impl::projectedPositions(Layer &L, int64_t T)
{
    const int64_t D = config.dModel, H = config.heads;
    auto tableRows = [&](int64_t frames) {
        const int64_t row = tableFrames - frames; // row of relative distance frames-1
        return floatInputsReduced() ? static_cast<const void *>(tableB.data() + row * D)
                                    : static_cast<const void *>(table.data() + row * D);
    };
    Positions out;
    if (T > kProjectedFramesLimit) {
        KORVANE_TRY(L.pos->run(stream, tableRows(T), positions.data(), 2 * T - 1));
        out.rows = positions.data();
        if (bf16Attention) {
            kernels::packPositionsBf16(positions.data(), 2 * T - 1, D, H, positionsPacked.data());
            out.packed = positionsPacked.data();
            out.stride = kernels::packedPositionStride(2 * T - 1);
        }
        return out;
    }
    if (T > L.projectedFrames) {
        const int64_t frames = std::min<int64_t>(
            std::max<int64_t>((T + 63) / 64 * 64, 2 * L.projectedFrames), kProjectedFramesLimit);
        ensureTable(frames);
        const int64_t rows = 2 * frames - 1;
        std::vector<float> made(static_cast<std::size_t>(rows * D));
        KORVANE_TRY(L.pos->run(stream, tableRows(frames), made.data(), rows));
        if (bf16Attention) {
            // Only the packed form is kept.
            std::vector<bf16> packed(
                static_cast<std::size_t>(2 * H * (D / H / 2) * kernels::packedPositionStride(rows)));
            kernels::packPositionsBf16(made.data(), rows, D, H, packed.data());
            L.projectedPacked = std::move(packed);
        } else if (floatInputsReduced()) {
            std::vector<bf16> rounded(made.size());
            kernels::toBf16(made.data(), rounded.data(), rows * D);
            L.projectedTableB = std::move(rounded);
        } else {
            L.projectedTable = std::move(made);
        }
        L.projectedFrames = frames;
    }
    const int64_t firstRow = L.projectedFrames - T;
    if (bf16Attention) {
        out.packed = L.projectedPacked.data();
        out.stride = kernels::packedPositionStride(2 * L.projectedFrames - 1);
        out.firstRow = firstRow;
    } else if (floatInputsReduced()) {
        kernels::fromBf16(L.projectedTableB.data() + firstRow * D, positions.data(), (2 * T - 1) * D);
        out.rows = positions.data();
    } else {
        out.rows = L.projectedTable.data() + firstRow * D;
    }
    return out;
}

void Encoder::Impl::attention(const Layer &layer, const Positions &positions, int64_t T)
{
    const int64_t D = config.dModel, H = config.heads, dk = config.headWidth(), P = 2 * T - 1;
    if (positions.packed) {
        // 64-byte aligned start of the scratch
        auto *base = reinterpret_cast<char *>(attentionScratch.data());
        base += (64 - reinterpret_cast<uintptr_t>(base) % 64) % 64;
        kernels::relativeAttentionBf16(qkv.data(), T, D, H, layer.biasU.data(), layer.biasV.data(),
            positions.packed, positions.stride, positions.firstRow, context.data(), base);
        return;
    }
    const float *positionRows = positions.rows;
    const float *q = qkv.data();
    const float *k = qkv.data() + D;
    const float *v = qkv.data() + 2 * D;
    const int64_t perHead = 2 * T * dk + T * T + T * P;
#pragma omp parallel for schedule(static)
    for (int64_t h = 0; h < H; ++h) {
        float *qu = heads.data() + h * perHead;
        float *qv = qu + T * dk;
        float *content = qv + T * dk;
        float *position = content + T * T;
        const float *u = layer.biasU.data() + h * dk;
        const float *bv = layer.biasV.data() + h * dk;
        for (int64_t i = 0; i < T; ++i) {
            const float *qi = q + i * 3 * D + h * dk;
            for (int64_t d = 0; d < dk; ++d) {
                qu[i * dk + d] = qi[d] + u[d];
                qv[i * dk + d] = qi[d] + bv[d];
            }
        }
        // content [T, T] = qu kᵀ; position [T, 2T-1] = qv pᵀ (row-major sgemm; inside the
        // parallel loop oneDNN runs it on this thread alone).
        dnnl_sgemm('N', 'T', T, T, dk, 1.0f, qu, dk, k + h * dk, 3 * D, 0.0f, content, T);
        dnnl_sgemm('N', 'T', T, P, dk, 1.0f, qv, dk, positionRows + h * dk, D, 0.0f, position, P);
        kernels::relativeSoftmax(content, position, T);
        // context[:, head] [T, dk] = probabilities [T, T] v [T, dk]
        dnnl_sgemm('N', 'N', T, dk, T, 1.0f, content, T, v + h * dk, 3 * D, 0.0f, context.data() + h * dk, D);
    }
}

Result<void> Encoder::Impl::layerForward(Layer &L, int64_t T, const Layer *next, bool firstNormDone)
{
    const int64_t D = config.dModel;
    float *xs = x.data();
    void *norm = reduced ? static_cast<void *>(normB.data()) : static_cast<void *>(normF.data());
    void *hidden = reduced ? static_cast<void *>(hiddenB.data()) : static_cast<void *>(hiddenF.data());
    QuantizedRows normRows;
    auto layerNorm = [&](const Norm &n) {
        if (reduced) {
            kernels::layerNorm(xs, T, D, n.gamma.data(), n.beta.data(), normB.data());
        } else if (int8) {
            kernels::layerNormQuantized(
                xs, T, D, n.gamma.data(), n.beta.data(), normF.data(), normQ.target());
            normRows = normQ.rows();
        } else {
            kernels::layerNorm(xs, T, D, n.gamma.data(), n.beta.data(), normF.data());
        }
    };
    // y (+)= act(input W) for a product of the layer, whichever its precision; an int8
    // product may quantize its output for the next one as it goes, and hand each finished
    // row to `after`.
    auto product = [&](MatmulPrimitive &m, const void *input, const QuantizedRows &rows, void *y,
                       const kernels::RowQuantization *requantize = nullptr,
                       const kernels::RowEpilogue *after = nullptr) {
        return int8 ? m.run(stream, rows, static_cast<float *>(y), T, products, requantize, after)
                    : m.run(stream, input, y, T);
    };
    auto feedForward = [&](MatmulPrimitive &in, MatmulPrimitive &out,
                           const kernels::RowEpilogue *after = nullptr) -> Result<void> {
        // On the int8 path the hidden rows are only needed quantized, for the second product.
        const kernels::RowQuantization hiddenTarget = int8 ? hiddenQ.target() : kernels::RowQuantization {};
        KORVANE_TRY(product(in, norm, normRows, int8 ? nullptr : hidden, int8 ? &hiddenTarget : nullptr));
        return product(out, hidden, hiddenQ.rows(), xs, nullptr, after);
    };
    // On the int8 path the residual sums' rows go on into the next layer norm while they
    // are in the cache, in the same parallel region (the same arithmetic as layerNorm).
    auto normQuantizedRows = [&](const Norm &n) -> kernels::RowEpilogue {
        const kernels::RowQuantization target = normQ.target();
        return [this, &n, target, D](int64_t r, float *) {
            kernels::layerNormQuantizedRow(
                x.data(), r, D, n.gamma.data(), n.beta.data(), normF.data(), target);
        };
    };

    // x += ½ FF1(LN(x))
    if (!(int8 && firstNormDone))
        layerNorm(L.normFf1);
    normRows = normQ.rows();
    // x += MHA(LN(x)) with relative positions; LN(x) made as FF1's sums come out on the
    // int8 path
    if (int8) {
        const kernels::RowEpilogue attentionNorm = normQuantizedRows(L.normAtt);
        KORVANE_TRY(feedForward(*L.ff1In, *L.ff1Out, &attentionNorm));
    } else {
        KORVANE_TRY(feedForward(*L.ff1In, *L.ff1Out));
        layerNorm(L.normAtt);
    }
    KORVANE_TRY(product(*L.qkv, norm, normRows, qkv.data()));
    auto positionRows = projectedPositions(L, T);
    if (!positionRows)
        return positionRows.error();
    attention(L, *positionRows, T);
    const void *ctx = context.data();
    QuantizedRows contextRows;
    if (reduced) {
        kernels::toBf16(context.data(), contextB.data(), T * D);
        ctx = contextB.data();
    } else if (int8) {
        contextRows = contextQ.quantize(context.data(), T, D);
    }
    // x += Conv(LN(x)); its pointwise products are float (bfloat16 or float32 inputs) on
    // every path. On the int8 path LN(x) is made as the attention's sums come out.
    const bool convReduced = floatInputsReduced();
    const Norm &nc = L.normConv;
    if (int8) {
        const kernels::RowEpilogue convNorm = [&](int64_t r, float *row) {
            if (convReduced)
                kernels::layerNormRow(row, D, nc.gamma.data(), nc.beta.data(), normB.data() + r * D);
            else
                kernels::layerNormRow(row, D, nc.gamma.data(), nc.beta.data(), normF.data() + r * D);
        };
        KORVANE_TRY(product(*L.attOut, ctx, contextRows, xs, nullptr, &convNorm));
    } else {
        KORVANE_TRY(product(*L.attOut, ctx, contextRows, xs));
        if (convReduced)
            kernels::layerNorm(xs, T, D, nc.gamma.data(), nc.beta.data(), normB.data());
        else
            kernels::layerNorm(xs, T, D, nc.gamma.data(), nc.beta.data(), normF.data());
    }
    KORVANE_TRY(L.pointwise1->run(stream,
        convReduced ? static_cast<const void *>(normB.data()) : normF.data(), pointwiseOut.data(), T));
    const void *conv;
    if (convReduced) {
        kernels::convModuleMiddle(pointwiseOut.data(), T, D, L.depthwiseKD.data(), config.convKernelSize,
            L.depthwiseBias.data(), glu.data(), convB.data());
        conv = convB.data();
    } else {
        kernels::convModuleMiddle(pointwiseOut.data(), T, D, L.depthwiseKD.data(), config.convKernelSize,
            L.depthwiseBias.data(), glu.data(), convF.data());
        conv = convF.data();
    }
    KORVANE_TRY(L.pointwise2->run(stream, conv, xs, T));

    // x += ½ FF2(LN(x))
    layerNorm(L.normFf2);
    if (int8) {
        // x = LN_out(x) row by row in place as FF2's sums come out, then the next layer's
        // first LN(x) quantized for its first product.
        const kernels::RowEpilogue outNorm = [&](int64_t r, float *row) {
            kernels::layerNormRow(row, D, L.normOut.gamma.data(), L.normOut.beta.data(), row);
            if (next)
                kernels::layerNormQuantizedRow(xs, r, D, next->normFf1.gamma.data(),
                    next->normFf1.beta.data(), normF.data(), normQ.target());
        };
        return feedForward(*L.ff2In, *L.ff2Out, &outNorm);
    }
    KORVANE_TRY(feedForward(*L.ff2In, *L.ff2Out));

    // x = LN_out(x), row by row in place
    kernels::layerNorm(xs, T, D, L.normOut.gamma.data(), L.normOut.beta.data(), xs);
    return {};
}

Encoder::Encoder()
    : impl_(std::make_unique<Impl>())
{
}
Encoder::~Encoder() = default;

Result<std::shared_ptr<Encoder>> Encoder::create(
    const EncoderConfig &config, EncoderWeightSource &weights, EncoderPrecision precision)
{
    KORVANE_TRY(config.validate());
    if (precision == EncoderPrecision::int8 && config.int8InputsLimit() < config.ffWidth())
        return loadError("int8 matrix products over " + std::to_string(config.ffWidth())
            + " inputs (the feed-forward width) could overflow their int32 sums; int8 allows at most "
            + std::to_string(config.int8InputsLimit()));
    // Without VNNI oneDNN sums pairs of 8-bit products in saturating 16 bits: refuse
    // rather than compute clipped results.
    if (precision == EncoderPrecision::int8 && !int8ProductsNative())
        return loadError(int8ProductsMissing());
    std::shared_ptr<Encoder> encoder(new Encoder());
    encoder->config_ = config;
    encoder->precision_ = precision;
    encoder->impl_->config = config;
    encoder->impl_->reduced = precision == EncoderPrecision::bfloat16;
    encoder->impl_->int8 = precision == EncoderPrecision::int8;
    encoder->impl_->reducedFloat = precision == EncoderPrecision::int8 && bf16ProductsNative();
    encoder->impl_->bf16Attention = encoder->impl_->reducedFloat && kernels::attentionBf16Available()
        && kernels::attentionBf16Fits(config.dModel, config.heads);
    try {
        KORVANE_TRY(encoder->impl_->load(weights));
    } catch (const std::bad_alloc &) {
        return ModelError::allocationFailedError("the encoder's weights");
    } catch (const dnnl::error &e) {
        return loadError(std::string("oneDNN: ") + e.what());
    }
    ModelDescription &d = encoder->description_;
    d.kind = "encoder";
    d.inputs = { { "mel", { 1, config.featIn, -1 }, ElementType::float32 },
        { "mel_length", { 1 }, ElementType::int32 } };
    d.outputs = { { "encoder", { 1, config.outputWidth(), -1 }, ElementType::float32 },
        { "encoder_length", { 1 }, ElementType::int32 } };
    AppLogger("Encoder").info("Encoder: " + std::to_string(config.layers) + " layers, d_model "
        + std::to_string(config.dModel) + ", " + encoderPrecisionName(precision) + ", " + dnnlIsaName());
    return encoder;
}

std::size_t Encoder::weightBytes() const
{
    std::size_t total = 0;
    auto add = [&](const std::unique_ptr<MatmulPrimitive> &m) {
        if (m)
            total += m->weightBytes();
    };
    for (auto &s : impl_->stages)
        add(s.pointwise);
    add(impl_->preOut);
    add(impl_->projection);
    for (auto &l : impl_->layers) {
        for (auto *m : { &l.ff1In, &l.ff1Out, &l.ff2In, &l.ff2Out, &l.qkv, &l.pos, &l.attOut, &l.pointwise1,
                 &l.pointwise2 })
            add(*m);
        total += sizeof(float)
            * (l.depthwiseKD.size() + l.depthwiseBias.size() + l.biasU.size() + l.biasV.size()
                + 10 * l.normOut.gamma.size());
    }
    return total;
}

std::string Encoder::matmulImplementation() const
{
    if (impl_->layers.empty() || !impl_->layers[0].ff1In)
        return {};
    return impl_->layers[0].ff1In->implementation();
}

Result<int64_t> Encoder::encode(const float *mel, int64_t melStride, int64_t frameStride, int64_t validFrames,
    float *out, int64_t outFrames)
{
    Impl &m = *impl_;
    const int64_t width = config_.outputWidth();
    const int64_t T = config_.encoderFrames(validFrames);
    if (T > outFrames)
        return inputError(
            "output has " + std::to_string(outFrames) + " frames, " + std::to_string(T) + " needed");
    if (T == 0) {
        std::fill(out, out + width * outFrames, 0.0f);
        return int64_t { 0 };
    }
    try {
        // Features as a [Tf, feat_in] image: time is the height, mel the width.
        ensureSize(m.melT, validFrames * config_.featIn);
        for (int64_t t = 0; t < validFrames; ++t)
            for (int64_t f = 0; f < config_.featIn; ++f)
                m.melT[t * config_.featIn + f] = mel[f * melStride + t * frameStride];

        auto frames = m.subsample(validFrames);
        if (!frames)
            return frames.error();
        for (std::size_t i = 0; i < m.layers.size(); ++i)
            KORVANE_TRY(
                m.layerForward(m.layers[i], T, i + 1 < m.layers.size() ? &m.layers[i + 1] : nullptr, i > 0));
        const float *y = m.x.data();
        if (m.projection) {
            KORVANE_TRY(m.projection->run(m.stream, m.x.data(), m.projected.data(), T));
            y = m.projected.data();
        }
        // [T, width] -> [width, outFrames], zero past the valid frames
#pragma omp parallel for schedule(static)
        for (int64_t c = 0; c < width; ++c) {
            float *row = out + c * outFrames;
            for (int64_t t = 0; t < T; ++t)
                row[t] = y[t * width + c];
            std::fill(row + T, row + outFrames, 0.0f);
        }
    } catch (const std::bad_alloc &) {
        return ModelError::allocationFailedError(
            "the encoder's buffers for " + std::to_string(validFrames) + " feature frames");
    }
    return T;
}

Result<FeatureProvider> Encoder::predict(const FeatureProvider &inputs, const PredictionOptions &options)
{
    return guardPrediction("encoder", [&] { return compute(inputs, options); });
}

Result<FeatureProvider> Encoder::compute(const FeatureProvider &inputs, const PredictionOptions &options)
{
    const MultiArray *mel = inputs.find("mel");
    if (!mel || mel->empty())
        return inputError("input \"mel\" is missing");
    const auto &shape = mel->shape();
    if (mel->type() != ElementType::float32 || shape.size() != 3 || shape[0] != 1
        || shape[1] != config_.featIn || shape[2] < 1)
        return inputError("input \"mel\" must be float32 [1, " + std::to_string(config_.featIn)
            + ", frames], got " + mel->describe());
    const MultiArray *length = inputs.find("mel_length");
    if (!length || length->empty() || length->count() < 1)
        return inputError("input \"mel_length\" is missing");
    const int64_t frames = shape[2];
    const double lengthValue = length->get(0);
    if (!(lengthValue >= 0 && lengthValue <= static_cast<double>(frames))
        || std::floor(lengthValue) != lengthValue)
        return inputError("input \"mel_length\" = " + std::to_string(lengthValue) + " is outside 0..."
            + std::to_string(frames));
    const int64_t valid = static_cast<int64_t>(lengthValue);
    const int64_t T = config_.encoderFrames(frames);
    const int64_t width = config_.outputWidth();

    MultiArray encoded, encodedLength;
    if (auto it = options.outputBackings.find("encoder"); it != options.outputBackings.end()) {
        encoded = it->second;
        if (encoded.type() != ElementType::float32 || encoded.shape() != std::vector<int64_t> { 1, width, T }
            || !encoded.isContiguous())
            return inputError("output backing \"encoder\" must be contiguous float32 [1, "
                + std::to_string(width) + ", " + std::to_string(T) + "], got " + encoded.describe());
    } else {
        encoded = MultiArray::allocate({ 1, width, T }, ElementType::float32, false);
        if (encoded.empty())
            return ModelError::allocationFailedError("the encoder's output");
    }
    if (auto it = options.outputBackings.find("encoder_length"); it != options.outputBackings.end()) {
        encodedLength = it->second;
        if (encodedLength.count() != 1)
            return inputError("output backing \"encoder_length\" must have one element");
    } else {
        encodedLength = MultiArray::allocate({ 1 }, ElementType::int32);
        if (encodedLength.empty())
            return ModelError::allocationFailedError("the encoder's output length");
    }

    const auto &strides = mel->strides();
    auto result = encode(mel->data<float>(), strides[1], strides[2], valid, encoded.data<float>(), T);
    if (!result)
        return result.error();
    encodedLength.set(0, static_cast<double>(*result));
    FeatureProvider outputs;
    outputs.set("encoder", encoded);
    outputs.set("encoder_length", encodedLength);
    return outputs;
}

Result<std::shared_ptr<Model>> loadEncoder(
    std::shared_ptr<const ModelFile> file, const ModelConfiguration &configuration)
{
    // Configuration problems found here name the file; tensor errors already do.
    auto withPath = [&](const Error &error) {
        if (error.is(ModelError::domain, ModelError::invalidConfiguration))
            return ModelError::invalidConfigurationError(file->path(), error.description);
        return error;
    };
    const std::string kind = file->metadataValue("kind");
    if (!kind.empty() && kind != "encoder")
        return withPath(loadError("the file is of kind \"" + kind + "\""));
    auto config = ModelWeights(file).readConfig(&EncoderConfig::configFrom);
    if (!config)
        return config.error();
    auto precision = chooseEncoderPrecision(configuration, encoderStoredType(*file));
    if (!precision)
        return withPath(precision.error());
    // The automatic choice does not pick int8 for layers too wide for it (Encoder::create
    // refuses an explicit int8 for them).
    if (*precision == EncoderPrecision::int8 && configuration.precision == ComputePrecision::automatic
        && config->ffWidth() > config->int8InputsLimit())
        precision = bf16ProductsNative() && encoderStoredType(*file) != ElementType::int8
            ? EncoderPrecision::bfloat16
            : EncoderPrecision::float32;
    ModelFileWeightSource source(file);
    auto encoder = Encoder::create(*config, source, *precision);
    if (!encoder)
        return withPath(encoder.error());
    return std::shared_ptr<Model>(std::move(*encoder));
}

} // namespace korvane
