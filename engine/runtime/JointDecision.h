// SPDX-License-Identifier: MIT
#pragma once

#include "engine/runtime/Model.h"
#include "engine/runtime/ModelWeights.h"
#include "engine/runtime/OutputArrayPool.h"
#include "engine/runtime/PackedMatrix.h"

#include <functional>
#include <memory>
#include <vector>

namespace korvane {

// The transducer's joint network (NeMo RNNTJoint with TDT durations) and the greedy
// decision on its output, for one encoder frame and one prediction-network output:
//   z = relu(joint.enc(encoder_step) + joint.pred(decoder_step))     [J]
//   y = output(z)                                                   [V + 1 + E]
//   token_id   = argmax y[0 .. V]        (V + 1 token logits, the blank V included)
//   token_prob = softmax(y[0 .. V])[token_id]
//   duration   = argmax y[V + 1 .. V + E] (the duration class, an index into
//                "durations", not the number of frames)
//
// Model file ("JointDecision.mlmodelc/coremldata.bin"):
//   metadata "kind" = "joint"; "config" = the JSON form of model_config.yaml's `joint`
//   section plus "durations" (model_defaults.tdt_durations); keys read:
//     "num_classes"               int, V (8192)
//     "num_extra_outputs"         int, E (5); must equal the number of durations
//     "durations"                 array of E non-negative ints ([0, 1, 2, 3, 4])
//     "jointnet.joint_hidden"     int, J (640)
//     "jointnet.encoder_hidden"   int, D (1024)
//     "jointnet.pred_hidden"      int, H (640)
//   tensors (float32, float16 or bfloat16; NeMo checkpoint names):
//     "joint.enc.weight" [J, D], "joint.enc.bias" [J]
//     "joint.pred.weight" [J, H], "joint.pred.bias" [J]
//     "joint.joint_net.2.weight" [V + 1 + E, J], "joint.joint_net.2.bias" [V + 1 + E]
//       ("joint.joint_net.1.*" is accepted instead: NeMo names the output layer
//       after its place in (ReLU, Dropout, Linear), and a config without joint
//       dropout has no Dropout)
//
// Features:
//   in  "encoder_step" float32 [1, D, 1], "decoder_step" float32 [1, H, 1]; any
//       non-negative strides (the encoder step is usually a view of one frame of the
//       encoder's output)
//   out "token_id" int32 [1], "token_prob" float32 [1], "duration" int32 [1]; a
//       backing may have any shape of one element ([1, 1, 1] in the decoder).
// Each projection is recomputed only when its input changed since the previous call
// (blank runs keep the decoder step, emissions keep the frame). No allocation per
// call with backed outputs; pooled outputs otherwise.
//
// A decoder can also hand over a whole window (setEncoderFrames, setDecoderStep, decide):
// the encoder side is then projected once for all frames, and while the decoder step
// holds, the output layer is evaluated for several frames ahead in one pass over its
// weights. Both ways compute each frame's logits with the same bits.
//
// The weights are kept as float32, bfloat16 or int8, as PackedMatrix::storageFor chooses
// for the configuration (with int8 only joint.pred is int8; the output layer and joint.enc
// stay bfloat16, see load); with the reduced
// precisions token_prob's softmax is summed in float32 with a polynomial exp (in double with the library's
// exp otherwise).
class JointDecision final : public Model {
public:
    struct Config {
        int numClasses = 0; // V: token ids 0 .. V - 1, blank V
        int jointHidden = 0; // J
        int encoderHidden = 0; // D
        int predHidden = 0; // H
        std::vector<int> durations;
    };

    static Result<std::shared_ptr<JointDecision>> load(std::shared_ptr<const ModelFile> file,
        PackedMatrix::Storage storage = PackedMatrix::Storage::float32);
    // The joint a "config" describes, when this runtime can run it; otherwise a ModelError
    // invalidConfiguration whose description is the bare problem (see Preprocessor).
    static Result<Config> configFrom(const nlohmann::json &config);

    const ModelDescription &description() const override { return description_; }
    Result<FeatureProvider> predict(
        const FeatureProvider &inputs, const PredictionOptions &options = {}) override;
    Result<void> predictInto(const FeatureProvider &inputs, FeatureProvider &outputs,
        const PredictionOptions &options = {}) override;

    const Config &config() const { return config_; }
    PackedMatrix::Storage storage() const { return out_.storage(); } // the output layer's

    // The raw output row y [V + 1 + E] of the last prediction (for parity checks).
    const std::vector<float> &lastLogits() const { return logits_; }

    // Sees every decision before it is returned, and may change it: the dictation
    // benchmark records a trained model's decisions with it and replays them over random
    // weights. Empty in normal use.
    using DecisionScript = std::function<void(int &tokenId, int &durationClass)>;
    void setDecisionScript(DecisionScript script) { decisionScript_ = std::move(script); }

    // --- A window at a time ---------------------------------------------------------
    // Projects the encoder side for `count` frames, frame f at frames[f * rowStride]
    // (D contiguous values each).
    void setEncoderFrames(const float *frames, int64_t rowStride, int count);
    // The prediction network's output [H] at `stride`; its projection is recomputed, and
    // the frames evaluated ahead dropped, only when it differs from the previous one.
    void setDecoderStep(const float *decoderOutput, int64_t stride);
    struct Decision {
        int tokenId = 0;
        int durationClass = 0;
    };
    // The decision for frame 0 <= frame < the count given to setEncoderFrames.
    Decision decide(int frame);
    // softmax(y[0 .. V])[argmax] of that frame, right after decide(frame).
    float probability(int frame) const;
    // Frames evaluated together ahead of the one asked for.
    static constexpr int framesAhead = 4;

private:
    Result<void> step(
        const FeatureProvider &inputs, FeatureProvider &outputs, const PredictionOptions &options);

    Config config_;
    ModelDescription description_;
    PackedMatrix enc_; // joint.enc [J, D]
    PackedMatrix pred_; // joint.pred [J, H]
    PackedMatrix out_; // output layer [V + 1 + E, J]

    // Scratch, sized at load.
    std::vector<float> encIn_, decIn_; // [D], [H] gathered inputs of the last call
    std::vector<float> encScratch_, decScratch_; // [D], [H] where the next inputs are gathered
    std::vector<float> encProj_, decProj_; // [J]
    bool encValid_ = false, decValid_ = false; // encProj_, decProj_ belong to encIn_, decIn_
    std::vector<float> hidden_; // [J]
    std::vector<float> logits_; // [V + 1 + E]
    OutputArrayPool pool_;
    DecisionScript decisionScript_;

    // A window at a time.
    std::vector<float> frameProj_; // [frames, J]
    int frames_ = 0;
    int aheadStart_ = 0, aheadCount_ = 0; // frames whose rows below are valid
    std::vector<float> aheadHidden_; // [framesAhead, J]
    std::vector<float> aheadLogits_; // [framesAhead, V + 1 + E]
    std::vector<Decision> aheadDecisions_; // [framesAhead]
};

} // namespace korvane
