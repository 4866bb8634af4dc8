// SPDX-License-Identifier: MIT
#include "engine/runtime/JointDecision.h"

#include "engine/runtime/CpuFeatures.h"
#include "engine/runtime/FastExp.h"
#include "engine/runtime/ModelError.h"
#include "engine/runtime/Networks.h"
#include "engine/runtime/PredictionGuard.h"
#include "engine/runtime/TargetClones.h"

#include <cblas.h>

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace korvane {

namespace {

// The network name that every invalid-input error raised in this file carries, so a message names
// the joint it came from.
constexpr std::string_view kNetwork = "JointDecision";

// [1, N, 1] input with non-negative strides, gathered into `into` [N]. Returns
// whether the gathered values differ from what `into` held.
Result<bool> gatherStep(const FeatureProvider &inputs, const std::string &name, int64_t n,
    std::vector<float> &into, std::vector<float> &scratch)
{
    // find gives nullptr for an absent name, so an absent feature and an empty array both end in
    // the same "missing input" error.
    const MultiArray *array = inputs.find(name);
    if (!array || array->empty())
        return ModelError::invalidInputError(kNetwork, "missing input \"" + name + "\"");
    if (array->type() != ElementType::float32 || !array->hasShape({ 1, n, 1 }))
        return ModelError::invalidInputError(kNetwork,
            "\"" + name + "\" is " + array->describe() + ", expected [1, " + std::to_string(n)
                + ", 1] float32");
    // Only the stride of the middle dimension matters: with shape [1, n, 1] the other two
    // dimensions hold one element each.
    const int64_t stride = array->strides()[1];
    if (stride < 0)
        return ModelError::invalidInputError(kNetwork, "\"" + name + "\" has a negative stride");
    // The copy goes into scratch, not into `into`, so the previous input is still there for the
    // comparison. With stride 1 the n values are contiguous; with a larger stride they are picked
    // out of a wider row.
    cblas_scopy(static_cast<int>(n), array->data<float>(), static_cast<int>(stride), scratch.data(), 1);
    // The comparison is bitwise: 0.0 and -0.0 count as a change. On a match `into` is left as it
    // was and the caller keeps its cached projection.
    if (std::memcmp(scratch.data(), into.data(), sizeof(float) * n) == 0)
        return false;
    // After the swap, scratch holds the old values, which the next gather overwrites. Both vectors
    // are sized at load, so no allocation happens here.
    into.swap(scratch);
    return true;
}

// Gives a one-element output array, taken from the caller's backing of that name when there is one
// and from the pool otherwise.
Result<MultiArray> scalarOutput(
    const PredictionOptions &options, OutputArrayPool &pool, const std::string &name, ElementType type)
{
    auto it = options.outputBackings.find(name);
    if (it == options.outputBackings.end()) {
        auto array = pool.acquire({ 1 }, type);
        if (array.empty())
            return ModelError::allocationFailedError("the JointDecision output \"" + name + "\"");
        return array;
    }
    const MultiArray &backing = it->second;
    // A backing passes with any shape as long as it holds exactly one element of the right type,
    // for example [1, 1, 1].
    if (backing.empty() || backing.type() != type || backing.count() != 1)
        return ModelError::invalidInputError(kNetwork,
            "the backing of \"" + name + "\" is " + backing.describe() + ", expected one "
                + std::string(elementTypeName(type)) + " element");
    return backing;
}

// std::max_element's answer (the first of the largest values; a NaN is never larger, and
// a NaN first stays the answer) in two vector passes: the largest value, then the first
// place that holds it. The scalar loop is one long chain of dependent comparisons.
__attribute__((target("avx512f"))) int firstLargestAvx512(const float *v, int n)
{
    // Without this return, best would start as NaN and stay NaN through every max, and no lane
    // would ever compare equal to it.
    if (std::isnan(v[0]))
        return 0;
    // max(x, best) keeps best where x is NaN. (The zero-masking forms: GCC 12 takes the
    // others' undefined pass-through operand for an uninitialised read.)
    __m512 best = _mm512_set1_ps(v[0]);
    // Full blocks of 16 first; a remainder of 1 to 15 values is handled once, with a mask.
    int i = 0;
    for (; i + 16 <= n; i += 16)
        best = _mm512_maskz_max_ps(0xFFFF, _mm512_loadu_ps(v + i), best);
    if (i < n) {
        // Example: n = 20 leaves i = 16, so the mask is (1 << 4) - 1 = 0b1111, one bit for each of
        // the last four values.
        const auto tail = static_cast<__mmask16>((1u << (n - i)) - 1u);
        // Lanes outside the mask keep best, so the zeros that the masked load puts there never
        // take part in the max.
        best = _mm512_mask_max_ps(best, tail, _mm512_maskz_loadu_ps(tail, v + i), best);
    }
    alignas(64) float lanes16[16];
    _mm512_store_ps(lanes16, best);
    // Every lane starts from v[0] and the max never takes a NaN, so the 16 lanes hold only real
    // values and their max is the largest value of v.
    const __m512 largest = _mm512_set1_ps(*std::max_element(lanes16, lanes16 + 16));
    // Second pass: the first block with a lane equal to the largest value settles the answer. The
    // masked loads never read past n, and the ordered compare never matches a NaN.
    for (i = 0; i < n; i += 16) {
        const auto lanes = static_cast<__mmask16>(n - i >= 16 ? 0xFFFFu : (1u << (n - i)) - 1u);
        const __mmask16 equal
            = _mm512_mask_cmp_ps_mask(lanes, _mm512_maskz_loadu_ps(lanes, v + i), largest, _CMP_EQ_OQ);
        if (equal)
            return i + std::countr_zero(static_cast<unsigned>(equal));
    }
    return 0; // not reached: the largest value is one of them
}

// Below 16 values, or without AVX-512, std::max_element is used directly; both paths return the
// same index.
int firstLargest(const float *v, int n)
{
    if (n >= 16 && CpuFeatures::current().avx512)
        return firstLargestAvx512(v, n);
    return static_cast<int>(std::max_element(v, v + n) - v);
}

// Token: argmax over the V + 1 token logits (blank included, the first of equal
// values); duration class: argmax over the E duration logits that follow.
JointDecision::Decision decisionFrom(const float *logits, int V, int E)
{
    JointDecision::Decision d;
    // Example: V = 8192 gives 8193 token logits, the blank at index 8192, and the duration logits
    // start at logits + 8193.
    d.tokenId = firstLargest(logits, V + 1);
    const float *durations = logits + V + 1;
    d.durationClass = static_cast<int>(std::max_element(durations, durations + E) - durations);
    return d;
}

// tokenProbability in float32 with the polynomial exp, 16 partial sums that vectorise,
// for the reduced-precision weights (whose logits are coarser than its rounding).
KORVANE_CLONES float tokenProbabilityFast(const float *logits, int V, int token)
{
    // top is the largest logit, so every exponent is at most 0 and exp cannot overflow. The
    // token's own term is exp(0) = 1, which makes 1 / sum its probability.
    const float top = logits[token];
    constexpr int kLanes = 16;
    float lanes[kLanes] = {};
    int k = 0;
    // Each lane takes every 16th term, so the inner loop has no dependency between lanes. Example:
    // V + 1 = 8193 gives 512 full blocks covering 8192 terms, and the loop below adds the last
    // one.
    for (; k + kLanes <= V + 1; k += kLanes)
        for (int j = 0; j < kLanes; ++j)
            lanes[j] += polynomialExp(logits[k + j] - top);
    float sum = 0.0f;
    for (float lane : lanes)
        sum += lane;
    for (; k <= V; ++k)
        sum += polynomialExp(logits[k] - top);
    return 1.0f / sum;
}

// softmax(y[0 .. V])[token] for the arg max token.
float tokenProbability(const float *logits, int V, int token)
{
    const float top = logits[token];
    // The sum runs in double, so thousands of small terms are not lost against the leading 1.
    double sum = 0.0;
    for (int k = 0; k <= V; ++k)
        sum += std::exp(static_cast<double>(logits[k] - top));
    return static_cast<float>(1.0 / sum);
}

// The token's probability as the output layer's storage calls for: float32's exact
// arithmetic, or the faster sum for the reduced-precision weights.
float tokenProbabilityFor(PackedMatrix::Storage storage, const float *logits, int V, int token)
{
    // Only float32 storage takes the double path; every other storage takes the vectorised float32
    // sum.
    return storage == PackedMatrix::Storage::float32 ? tokenProbability(logits, V, token)
                                                     : tokenProbabilityFast(logits, V, token);
}

} // namespace

Result<JointDecision::Config> JointDecision::configFrom(const nlohmann::json &cfg)
{
    // The object has no file behind it; here it is only used for its config-reading and
    // config-error helpers.
    const ModelWeights weights(nullptr);
    auto classes = weights.integer(cfg, "num_classes", 1, 1 << 20);
    if (!classes)
        return classes.error();
    auto extra = weights.integer(cfg, "num_extra_outputs", 1, 64);
    if (!extra)
        return extra.error();
    auto jointHidden = weights.integer(cfg, "jointnet.joint_hidden", 1, 1 << 14);
    if (!jointHidden)
        return jointHidden.error();
    auto encoderHidden = weights.integer(cfg, "jointnet.encoder_hidden", 1, 1 << 14);
    if (!encoderHidden)
        return encoderHidden.error();
    auto predHidden = weights.integer(cfg, "jointnet.pred_hidden", 1, 1 << 14);
    if (!predHidden)
        return predHidden.error();

    // num_extra_outputs is not stored: it only has to agree with the length of durations, which is
    // checked below.
    Config c;
    c.numClasses = static_cast<int>(*classes);
    c.jointHidden = static_cast<int>(*jointHidden);
    c.encoderHidden = static_cast<int>(*encoderHidden);
    c.predHidden = static_cast<int>(*predHidden);
    const auto durations = cfg.find("durations");
    if (durations == cfg.end() || !durations->is_array())
        return weights.configError("\"durations\" is missing or not an array");
    for (const auto &d : *durations) {
        // Each entry has to be an integer frame count from 0 to 1000; a float or a string fails
        // here even when its value is in that range.
        if (!d.is_number_integer() || d.get<int64_t>() < 0 || d.get<int64_t>() > 1000)
            return weights.configError(
                "\"durations\" holds " + d.dump() + ", expected frame counts from 0 to 1000");
        c.durations.push_back(static_cast<int>(d.get<int64_t>()));
    }
    // Example: num_extra_outputs 5 accepts only a durations array of five entries.
    if (static_cast<int64_t>(c.durations.size()) != *extra)
        return weights.configError("\"num_extra_outputs\" is " + std::to_string(*extra) + " but there are "
            + std::to_string(c.durations.size()) + " durations");

    return c;
}

Result<std::shared_ptr<JointDecision>> JointDecision::load(
    std::shared_ptr<const ModelFile> file, PackedMatrix::Storage storage)
{
    ModelWeights weights(file);
    auto read = weights.readConfig(&configFrom);
    if (!read)
        return read.error();
    std::shared_ptr<JointDecision> joint(new JointDecision());
    Config &c = joint->config_;
    c = std::move(read).value();
    const int64_t V = c.numClasses, E = static_cast<int64_t>(c.durations.size()), J = c.jointHidden,
                  D = c.encoderHidden, H = c.predHidden;
    // Example: V = 8192 and E = 5 give 8198 output rows.
    const int64_t outputs = V + 1 + E;
    // With int8 only joint.pred, read at every emission, is int8. The output layer's
    // logits decide between near ties, and from 8-bit activations they move decisions of
    // the random reference network (as do the encoder's frames quantized to 8 bits for
    // joint.enc, which is projected once a window anyway): both stay bfloat16.
    const PackedMatrix::Storage wide
        = storage == PackedMatrix::Storage::int8 ? PackedMatrix::Storage::bfloat16 : storage;
    // Reads name.weight as [rows, columns] and name.bias as [rows], and packs them in the
    // requested storage; any read error is returned unchanged.
    auto linear = [&](const std::string &name, int64_t rows, int64_t columns, PackedMatrix &into,
                      PackedMatrix::Storage as) -> Result<void> {
        auto w = weights.floats(name + ".weight", { rows, columns });
        if (!w)
            return w.error();
        auto b = weights.floats(name + ".bias", { rows });
        if (!b)
            return b.error();
        into = PackedMatrix(w->data(), b->data(), rows, columns, as);
        return {};
    };
    // The name ".2" is used unless only ".1" exists. When neither exists, ".2" is requested, so
    // the error names it.
    const std::string outName
        = file->hasTensor("joint.joint_net.2.weight") || !file->hasTensor("joint.joint_net.1.weight")
        ? "joint.joint_net.2"
        : "joint.joint_net.1";
    if (auto r = linear("joint.enc", J, D, joint->enc_, wide); !r)
        return r.error();
    if (auto r = linear("joint.pred", J, H, joint->pred_, storage); !r)
        return r.error();
    if (auto r = linear(outName, outputs, J, joint->out_, wide); !r)
        return r.error();
    // Called only after all three layers have been packed.
    file->adviseDontNeed();

    // All scratch is sized here, so step and decide never grow it. encValid_ and decValid_ start
    // false, so the first call projects even if its gathered input equals these zeros.
    joint->encIn_.assign(D, 0.0f);
    joint->decIn_.assign(H, 0.0f);
    joint->encScratch_.assign(D, 0.0f);
    joint->decScratch_.assign(H, 0.0f);
    joint->encProj_.assign(J, 0.0f);
    joint->decProj_.assign(J, 0.0f);
    joint->hidden_.assign(J, 0.0f);
    joint->logits_.assign(outputs, 0.0f);
    // Room for framesAhead (4) frames at a time; decide never evaluates more than that.
    joint->aheadHidden_.assign(static_cast<std::size_t>(framesAhead * J), 0.0f);
    joint->aheadLogits_.assign(static_cast<std::size_t>(framesAhead * outputs), 0.0f);
    joint->aheadDecisions_.assign(framesAhead, {});

    ModelDescription &d = joint->description_;
    d.kind = "joint";
    d.inputs = { { "encoder_step", { 1, D, 1 }, ElementType::float32 },
        { "decoder_step", { 1, H, 1 }, ElementType::float32 } };
    d.outputs = { { "token_id", { 1 }, ElementType::int32 }, { "token_prob", { 1 }, ElementType::float32 },
        { "duration", { 1 }, ElementType::int32 } };
    return joint;
}

Result<FeatureProvider> JointDecision::predict(
    const FeatureProvider &inputs, const PredictionOptions &options)
{
    return predictIntoNew(inputs, options);
}

Result<void> JointDecision::predictInto(
    const FeatureProvider &inputs, FeatureProvider &outputs, const PredictionOptions &options)
{
    // The step runs through guardPrediction under the network's name.
    return guardPrediction(kNetwork, [&] { return step(inputs, outputs, options); });
}

Result<void> JointDecision::step(
    const FeatureProvider &inputs, FeatureProvider &outputs, const PredictionOptions &options)
{
    const int V = config_.numClasses, J = config_.jointHidden, D = config_.encoderHidden,
              H = config_.predHidden;
    const int E = static_cast<int>(config_.durations.size());
    // Example: V = 8192 and E = 5 give 8198 logits per row.
    const int rowWidth = V + 1 + E; // token logits, blank, duration logits

    // Both inputs are checked and gathered before any output is acquired, so a bad input returns
    // before an output array is taken.
    auto encoderChanged = gatherStep(inputs, "encoder_step", D, encIn_, encScratch_);
    if (!encoderChanged)
        return encoderChanged.error();
    auto decoderChanged = gatherStep(inputs, "decoder_step", H, decIn_, decScratch_);
    if (!decoderChanged)
        return decoderChanged.error();

    // All three outputs are obtained before any arithmetic; if one fails, `outputs` is left
    // untouched.
    auto tokenId = scalarOutput(options, pool_, "token_id", ElementType::int32);
    if (!tokenId)
        return tokenId.error();
    auto tokenProb = scalarOutput(options, pool_, "token_prob", ElementType::float32);
    if (!tokenProb)
        return tokenProb.error();
    auto duration = scalarOutput(options, pool_, "duration", ElementType::int32);
    if (!duration)
        return duration.error();

    // f = joint.enc(encoder_step), g = joint.pred(decoder_step), each [J]
    if (*encoderChanged || !encValid_) {
        // Also runs when encValid_ is false, for example after setEncoderFrames, even if the
        // gathered frame matches encIn_.
        enc_.multiply(encIn_.data(), D, 1, encProj_.data(), J);
        encValid_ = true;
    }
    if (*decoderChanged || !decValid_) {
        pred_.multiply(decIn_.data(), H, 1, decProj_.data(), J);
        decValid_ = true;
        aheadCount_ = 0; // the frames evaluated ahead belong to the previous step
    }
    // z = relu(f + g); y = W_out z + b_out, [V + 1 + E]
    for (int j = 0; j < J; ++j)
        hidden_[j] = std::max(0.0f, encProj_[j] + decProj_[j]);
    // One column through the output layer; decide goes through the same layer with up to
    // framesAhead columns.
    out_.multiply(hidden_.data(), J, 1, logits_.data(), rowWidth);

    const Decision decided = decisionFrom(logits_.data(), V, E);
    // The probability belongs to the network's own argmax and is computed before the script can
    // change the token, so a scripted token keeps the probability of the unscripted one.
    const float probability = tokenProbabilityFor(out_.storage(), logits_.data(), V, decided.tokenId);
    int token = decided.tokenId;
    int durationClass = decided.durationClass;
    if (decisionScript_)
        decisionScript_(token, durationClass);

    tokenId->data<int32_t>()[0] = token;
    tokenProb->data<float>()[0] = probability;
    duration->data<int32_t>()[0] = durationClass;

    // set replaces any earlier entries of these names in `outputs`.
    outputs.set("token_id", std::move(tokenId).value());
    outputs.set("token_prob", std::move(tokenProb).value());
    outputs.set("duration", std::move(duration).value());
    return {};
}

void JointDecision::setEncoderFrames(const float *frames, int64_t rowStride, int count)
{
    const int J = config_.jointHidden;
    // A negative count is treated as zero frames.
    frames_ = std::max(0, count);
    // frameProj_ is resized to the window, so this call may allocate, unlike step.
    frameProj_.resize(static_cast<std::size_t>(frames_) * J);
    enc_.multiply(frames, rowStride, frames_, frameProj_.data(), J);
    // The cached rows belong to the previous window's projections.
    aheadCount_ = 0;
    encValid_ = false; // the single-step path gathers its own frame again
}

void JointDecision::setDecoderStep(const float *decoderOutput, int64_t stride)
{
    const int H = config_.predHidden, J = config_.jointHidden;
    cblas_scopy(H, decoderOutput, static_cast<int>(stride), decScratch_.data(), 1);
    // Same bitwise test as gatherStep. It is skipped when decProj_ is not valid yet, so the first
    // call always projects.
    if (decValid_ && std::memcmp(decScratch_.data(), decIn_.data(), sizeof(float) * H) == 0)
        return;
    decIn_.swap(decScratch_);
    pred_.multiply(decIn_.data(), H, 1, decProj_.data(), J);
    decValid_ = true;
    aheadCount_ = 0;
}

JointDecision::Decision JointDecision::decide(int frame)
{
    const int V = config_.numClasses, J = config_.jointHidden;
    const int E = static_cast<int>(config_.durations.size());
    const int rowWidth = V + 1 + E;
    // A frame outside the cached window starts a new window at that frame.
    if (frame < aheadStart_ || frame >= aheadStart_ + aheadCount_) {
        // This frame and the next ones in one pass over the output layer's weights.
        aheadStart_ = frame;
        // The window is cut at the last frame. Example: frames_ = 10 and frame = 8 give
        // aheadCount_ = min(4, 2) = 2.
        aheadCount_ = std::min(framesAhead, frames_ - frame);
        for (int c = 0; c < aheadCount_; ++c) {
            const float *f = frameProj_.data() + static_cast<std::size_t>(frame + c) * J;
            float *z = aheadHidden_.data() + static_cast<std::size_t>(c) * J;
            // Same relu(f + g) as step, so a frame's logits match the single-step path bit for
            // bit.
            for (int j = 0; j < J; ++j)
                z[j] = std::max(0.0f, f[j] + decProj_[j]);
        }
        // One pass over the output layer's weights serves all aheadCount_ frames.
        out_.multiply(aheadHidden_.data(), J, aheadCount_, aheadLogits_.data(), rowWidth);
        for (int c = 0; c < aheadCount_; ++c)
            aheadDecisions_[c]
                = decisionFrom(aheadLogits_.data() + static_cast<std::size_t>(c) * rowWidth, V, E);
    }
    // The cached decision is copied, so the script changes only what is returned; a repeated
    // decide of the same frame starts from the network's own decision again.
    Decision d = aheadDecisions_[frame - aheadStart_];
    if (decisionScript_)
        decisionScript_(d.tokenId, d.durationClass);
    return d;
}

float JointDecision::probability(int frame) const
{
    const int V = config_.numClasses;
    const int rowWidth = V + 1 + static_cast<int>(config_.durations.size());
    // Reads the cached row, which holds that frame only while the frame is in the current window,
    // as it is right after decide(frame).
    const float *logits = aheadLogits_.data() + static_cast<std::size_t>(frame - aheadStart_) * rowWidth;
    return tokenProbabilityFor(out_.storage(), logits, V, aheadDecisions_[frame - aheadStart_].tokenId);
}

Result<std::shared_ptr<Model>> loadJointDecision(
    std::shared_ptr<const ModelFile> file, const ModelConfiguration &configuration)
{
    // The weight storage comes from the configuration through PackedMatrix::storageFor.
    auto joint = JointDecision::load(std::move(file), PackedMatrix::storageFor(configuration));
    if (!joint)
        return joint.error();
    return std::shared_ptr<Model>(std::move(joint).value());
}

} // namespace korvane
